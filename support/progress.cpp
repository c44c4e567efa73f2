/*
 * The progress line (progress.h). It is drawn with a carriage return and
 * "erase to the end of the line" (ESC [ K), so a shorter state leaves no
 * tail of a longer one, and flushed at every draw: standard output is
 * fully buffered when it is not a terminal, but the line is only drawn on
 * one, where the flush is what makes it appear.
 */
#include "support/progress.h"

#include <unistd.h>

#include "support/conduit.h"

namespace
{

void draw(progress_meter *line, const char *state, std::chrono::steady_clock::time_point now)
{
    std::fprintf(line->out, "\r   %s, %s\033[K", line->title.c_str(), state);
    std::fflush(line->out);
    line->shown = true;
    line->fresh = false;
    line->drawn_at = now;
}

} // namespace

bool progress_wanted(void)
{
    return !quiet && isatty(fileno(stdout));
}

std::string progress_title(const char *kind, int index, int total, const char *name)
{
    std::string title = std::string(kind) + " " + std::to_string(index);
    if (total > 0) title += " of " + std::to_string(total);
    if (name && *name) title += ": " + printable_name(name);
    return title;
}

void progress_start(progress_meter *line, bool on, const std::string &title)
{
    line->on = on;
    line->title = title;
    line->fresh = true;
}

void progress_show(progress_meter *line, const char *state)
{
    if (!line->on) return;
    draw(line, state, std::chrono::steady_clock::now());
}

void progress_count_at(progress_meter *line, long done, long total, const char *unit,
                       std::chrono::steady_clock::time_point now)
{
    if (!line->on) return;
    bool due = line->fresh || (total > 0 && done >= total) ||
               now - line->drawn_at >= std::chrono::milliseconds(PROGRESS_INTERVAL_MS);
    if (!due) return;
    char state[96];
    if (total > 0)
        std::snprintf(state, sizeof state, "%ld of %ld %s", done, total, unit);
    else
        std::snprintf(state, sizeof state, "%ld %s", done, unit);
    draw(line, state, now);
}

void progress_count(progress_meter *line, long done, long total, const char *unit)
{
    progress_count_at(line, done, total, unit, std::chrono::steady_clock::now());
}

void progress_end(progress_meter *line, const char *state)
{
    if (!line->on) return;
    draw(line, state, std::chrono::steady_clock::now());
    std::fputc('\n', line->out);
    std::fflush(line->out);
    line->shown = false;
}

void progress_clear(progress_meter *line)
{
    if (!line->on || !line->shown) return;
    std::fputs("\r\033[K", line->out);
    std::fflush(line->out);
    line->shown = false;
}
