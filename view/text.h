/*
 * Text helpers of the view: the handheld's code page (Windows-1252, through
 * glibc's iconv) to and from UTF-8, reports made safe for a terminal, the
 * hash that records what was written, and the content lines that iCalendar
 * and vCard share (RFC 5545 §3.1, RFC 2425 §5.8.1): unfolding, and the
 * BEGIN/END structure with the line of every property, so that reports can
 * name lines and every entry's own text can be compared and kept.
 */
#ifndef VIEW_TEXT_H
#define VIEW_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

/* The handheld's code page. */
extern const char *const view_code_page;

/* Handheld text to UTF-8. False when a byte has no character in the code
 * page (`*bad` is that byte). */
bool view_from_handheld(const std::string &in, std::string *out, unsigned char *bad);
/* UTF-8 to handheld text. False with `*why` ("has no “✓” (U+2713)", "is not
 * UTF-8") when a character cannot be held. */
bool view_to_handheld(const std::string &in, std::string *out, std::string *why);

/* A text for a report: control characters (C0, DEL, C1) as \xNN or \u00NN,
 * bytes that are not UTF-8 as \xNN; everything else as it is. */
std::string view_printable(const std::string &text);

/* A TEXT value escaped for a content line, the same in iCalendar and in
 * vCard 3.0: \\, \;, \, and \n. */
std::string view_escape_text(const std::string &text);

/* Whether the bytes are well-formed UTF-8. */
bool view_is_utf8(const std::string &text);

/* The number of characters of UTF-8 text (a byte that is not UTF-8 counts
 * as one). */
size_t view_utf8_length(const std::string &text);
/* At most `chars` characters of UTF-8 text, never cutting a character. */
std::string view_utf8_prefix(const std::string &text, size_t chars);

/* What the view records of a text: 16 hex digits (64-bit FNV-1a). */
std::string view_hash(const std::string &bytes);

/* One content line after unfolding: its text and the number of its first
 * physical line (from 1). */
struct view_line {
    std::string text;
    int line;
    size_t first_physical, last_physical;
};
/* The file as content lines: CRLF or LF line ends, a leading byte-order
 * mark dropped, a line starting with a space or a tab continuing the one
 * before it. Empty lines are left out. `physical` gets the file's lines as
 * they are (without line ends). */
std::vector<view_line> view_unfold(const std::string &content, std::vector<std::string> *physical);

/* A content line's name (without a group prefix, upper case) and the text
 * after the first colon that is not inside a quoted parameter. False when
 * the line has no such colon. */
bool view_split_line(const std::string &line, std::string *name, std::string *value);

/* A component: BEGIN:NAME ... END:NAME, with the line of each of its own
 * properties (name, line) in order, and its components. `first` and `last`
 * are indices into the unfolded lines; the physical lines of the whole
 * component are view_raw(). */
struct view_component {
    std::string name;
    int line = 0;
    size_t first = 0, last = 0;
    std::vector<std::pair<std::string, int>> props;
    std::vector<view_component> children;
    /* The line of the first property of that name, or the component's. */
    int line_of(const std::string &prop) const;
};
/* Reads the BEGIN/END structure of the whole file. 0, or -1 with the line
 * and why (a line without a colon, an END that closes nothing or another
 * component, a component left open, text outside every component). */
int view_scan(const std::vector<view_line> &lines, std::vector<view_component> *top, int *bad_line,
              std::string *why);
/* The component's text as the file holds it (physical lines joined with
 * CRLF, ending in CRLF), and as unfolded lines joined with LF (what is
 * compared). */
std::string view_raw(const view_component &c, const std::vector<view_line> &lines,
                     const std::vector<std::string> &physical);
std::string view_unfolded(const view_component &c, const std::vector<view_line> &lines);

/* A content line folded at 75 octets (never inside a UTF-8 character),
 * with CRLF line ends. */
std::string view_fold(const std::string &line);

#endif
