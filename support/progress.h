/*
 * The progress line of long work: one line on a terminal, redrawn in place
 * while a database or a picture crosses the link, for example
 *
 *   "   Database 2 of 5: MemoDB, 120 of 300 records"
 *   "   Picture 1 of 3: Photo 3, 96 of 480 rows"
 *
 * A title (what is being worked on) and a state (how far it is). Counts are
 * redrawn by time, a few times a second, however fast or slow the link:
 * each redraw is a write to the terminal, and a count that moves every few
 * milliseconds would be unreadable anyway. A title's first drawing and its
 * last count (done == total) are always drawn. Nothing is drawn when the
 * line is off: with --quiet, or when standard output is not a terminal.
 */
#ifndef SUPPORT_PROGRESS_H
#define SUPPORT_PROGRESS_H

#include <chrono>
#include <cstdio>
#include <string>

enum { PROGRESS_INTERVAL_MS = 250 };

struct progress_meter {
    bool on = false;
    std::string title;
    FILE *out = stdout;
    bool shown = false; /* something of this line is on the screen */
    bool fresh = false; /* nothing of this title was drawn yet */
    std::chrono::steady_clock::time_point drawn_at{};
};

/* Whether a program's progress line is wanted: --quiet not given and
 * standard output a terminal. */
bool progress_wanted(void);

/* "KIND INDEX of TOTAL: NAME"; without " of TOTAL" when total is 0 or
 * less, without ": NAME" when the name is null or empty. The name comes
 * from the handheld and is shown through printable_name, so it cannot move
 * the cursor or retitle the terminal. */
std::string progress_title(const char *kind, int index, int total, const char *name);

/* Begins a title (shown as given: the caller has made any name in it
 * printable); nothing is drawn until a state or a count comes. */
void progress_start(progress_meter *line, bool on, const std::string &title);
/* Draws "TITLE, STATE" now. */
void progress_show(progress_meter *line, const char *state);
/* "TITLE, DONE of TOTAL UNIT" ("TITLE, DONE UNIT" for a total of 0 or
 * less: not known), drawn when nothing of the title was drawn yet, when it
 * is the last count (done >= total), or when PROGRESS_INTERVAL_MS have
 * passed since the line was last drawn. */
void progress_count(progress_meter *line, long done, long total, const char *unit);
void progress_count_at(progress_meter *line, long done, long total, const char *unit,
                       std::chrono::steady_clock::time_point now);
/* Draws "TITLE, STATE" and ends the line: it stays on the screen. */
void progress_end(progress_meter *line, const char *state);
/* Erases the line, so that whatever is printed next starts on a clean one. */
void progress_clear(progress_meter *line);

#endif
