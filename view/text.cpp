/*
 * Code page conversion, report texts, hashing and content lines (text.h).
 * iconv descriptors are kept per thread, so that several syncs at once
 * never share one.
 */
#include "view/text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iconv.h>

// Converts text between the handheld's code page and UTF-8, and takes calendar and card files
// apart into lines and components. utf8_at is the decoder beneath the checks, counts, cuts and
// folds; convert serves both directions with a descriptor of the calling thread. For files,
// view_unfold comes first, view_scan builds a tree whose indices point into its lines, and
// view_raw and view_unfolded cut a component back out, so they need the very vectors the scan was
// made from.
const char *const view_code_page = "CP1252";

namespace
{

/* The code point at text[*i] and its length; -1 for a byte that does not
 * start a well-formed UTF-8 character (overlong forms, surrogates and
 * values above U+10FFFF included). */
long utf8_at(const std::string &text, size_t i, size_t *len)
{
    // The length is 1 until a whole character has been checked, so a caller that adds it after a
    // -1 steps over just the bad byte and its loop still ends. i must be inside the text.
    unsigned char c = (unsigned char)text[i];
    *len = 1;
    if (c < 0x80) return c;
    int n;
    long cp;
    // C0 and C1 could only begin overlong forms, so the range starts at C2. For C3 A9 the lead
    // gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 2;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 3;
        cp = c & 0x07;
    } else {
        return -1;
    }
    for (int k = 1; k <= n; k++) {
        if (i + k >= text.size()) return -1;
        unsigned char d = (unsigned char)text[i + k];
        if ((d & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (d & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 passes the loop with value 0, below
    // 0x800, and F4 90 80 80 comes to 0x110000.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return -1;
    *len = (size_t)n + 1;
    return cp;
}

/* One descriptor per direction and thread, opened once (opening one costs
 * more than most conversions). */
struct converter {
    iconv_t cd = (iconv_t)-1;
    converter(const char *to, const char *from) : cd(iconv_open(to, from)) {}
    ~converter()
    {
        if (cd != (iconv_t)-1) iconv_close(cd);
    }
};

iconv_t descriptor(bool to_handheld)
{
    // Both directions are opened on a thread's first call and closed when the thread ends, so a
    // caller must neither close the descriptor nor hand it to another thread.
    thread_local converter in(view_code_page, "UTF-8"), out("UTF-8", view_code_page);
    return to_handheld ? in.cd : out.cd;
}

bool ascii(const std::string &s)
{
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

bool convert(bool to_handheld, const std::string &in, std::string *out, size_t *bad_at)
{
    out->clear();
    /* ASCII is the same in both. */
    if (ascii(in)) {
        *out = in;
        return true;
    }
    iconv_t cd = descriptor(to_handheld);
    if (cd == (iconv_t)-1) {
        *bad_at = 0;
        return false;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr); /* a fresh shift state */
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    bool ok = true;
    char buf[1024];
    while (il > 0) {
        char *op = buf;
        size_t ol = sizeof buf;
        size_t r = iconv(cd, &ip, &il, &op, &ol);
        out->append(buf, (size_t)(op - buf));
        // E2BIG only means that buf is full: its content has been appended and the next round goes
        // on from ip. 2000 accented letters become 4000 bytes in rounds of 1024, 1024, 1024 and
        // 928. Another error, such as a character cut off at the end, stops with ip at the start
        // of the offending sequence.
        if (r == (size_t)-1 && errno != E2BIG) {
            ok = false;
            *bad_at = (size_t)(ip - in.data());
            break;
        }
    }
    return ok;
}

} // namespace

bool view_from_handheld(const std::string &in, std::string *out, unsigned char *bad)
{
    size_t at = 0;
    if (convert(false, in, out, &at)) return true;
    *bad = at < in.size() ? (unsigned char)in[at] : 0;
    return false;
}

bool view_to_handheld(const std::string &in, std::string *out, std::string *why)
{
    /* Checked first so that a byte that is not UTF-8 is named as such, and
     * a character the code page lacks is named by its code point. */
    for (size_t i = 0; i < in.size();) {
        size_t len;
        if (utf8_at(in, i, &len) < 0) {
            char b[64];
            std::snprintf(b, sizeof b, "is not UTF-8 (byte \\x%02X)", (unsigned char)in[i]);
            *why = b;
            return false;
        }
        i += len;
    }
    size_t at = 0;
    if (convert(true, in, out, &at)) return true;
    size_t len = 1;
    long cp = at < in.size() ? utf8_at(in, at, &len) : -1;
    char b[96];
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
        std::snprintf(b, sizeof b, "has U+%04lX, which the handheld's code page (Windows-1252) "
                                   "lacks", cp);
    else
        std::snprintf(b, sizeof b, "has \u201c%s\u201d (U+%04lX), which the handheld's code page "
                                   "(Windows-1252) lacks",
                      in.substr(at, len).c_str(), cp);
    *why = b;
    return false;
}

std::string view_escape_text(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == ';' || c == ',') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string view_printable(const std::string &text)
{
    std::string out;
    char b[16];
    // Line ends are escaped too, as \x0A, so a report text stays on one line. Backslashes pass
    // unchanged, so the result is for reading and cannot be turned back.
    for (size_t i = 0; i < text.size();) {
        size_t len;
        long cp = utf8_at(text, i, &len);
        if (cp < 0) {
            std::snprintf(b, sizeof b, "\\x%02X", (unsigned char)text[i]);
            out += b;
        } else if (cp < 0x20 || cp == 0x7F) {
            std::snprintf(b, sizeof b, "\\x%02lX", cp);
            out += b;
        } else if (cp >= 0x80 && cp < 0xA0) {
            std::snprintf(b, sizeof b, "\\u%04lX", cp);
            out += b;
        } else {
            out.append(text, i, len);
        }
        i += len;
    }
    return out;
}

bool view_is_utf8(const std::string &text)
{
    for (size_t i = 0; i < text.size();) {
        size_t len;
        if (utf8_at(text, i, &len) < 0) return false;
        i += len;
    }
    return true;
}

size_t view_utf8_length(const std::string &text)
{
    size_t n = 0;
    for (size_t i = 0; i < text.size(); n++) {
        size_t len;
        utf8_at(text, i, &len);
        i += len;
    }
    return n;
}

std::string view_utf8_prefix(const std::string &text, size_t chars)
{
    size_t i = 0;
    // Steps as view_utf8_length does, so the two agree on what one character is: three characters
    // of naïve are four bytes. A shorter text comes back whole.
    for (size_t n = 0; n < chars && i < text.size(); n++) {
        size_t len;
        utf8_at(text, i, &len);
        i += len;
    }
    return text.substr(0, i);
}

std::string view_hash(const std::string &bytes)
{
    // Stored records hold these digits, so another start value, multiplier or order of the two
    // steps would make files written earlier look changed. Empty input gives the start value
    // itself, cbf29ce484222325.
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    char b[20];
    std::snprintf(b, sizeof b, "%016llx", (unsigned long long)h);
    return b;
}

std::vector<view_line> view_unfold(const std::string &content, std::vector<std::string> *physical)
{
    physical->clear();
    size_t start = 0;
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
    while (start < content.size()) {
        size_t nl = content.find('\n', start);
        size_t end = nl == std::string::npos ? content.size() : nl;
        size_t stop = end > start && content[end - 1] == '\r' ? end - 1 : end;
        physical->push_back(content.substr(start, stop - start));
        start = nl == std::string::npos ? content.size() : nl + 1;
    }
    std::vector<view_line> out;
    for (size_t i = 0; i < physical->size(); i++) {
        const std::string &p = (*physical)[i];
        // Only the first blank is the fold mark; further ones are text. With nothing before it to
        // continue, a line that starts with a blank is kept as a line of its own.
        if (!p.empty() && (p[0] == ' ' || p[0] == '\t') && !out.empty()) {
            out.back().text += p.substr(1);
            out.back().last_physical = i;
            continue;
        }
        // Skipped here but still in physical, so line numbers and indices keep matching the file.
        if (p.empty()) continue;
        out.push_back(view_line{p, (int)i + 1, i, i});
    }
    return out;
}

bool view_split_line(const std::string &line, std::string *name, std::string *value)
{
    bool quoted = false;
    size_t name_end = std::string::npos;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        // A colon or semicolon inside quotes ends nothing: item1.TEL;X="a:b":555 gives TEL and
        // 555.
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        if ((c == ';' || c == ':') && name_end == std::string::npos) name_end = i;
        if (c == ':') {
            std::string n = line.substr(0, name_end);
            size_t dot = n.rfind('.');
            if (dot != std::string::npos) n = n.substr(dot + 1);
            for (char &k : n)
                if (k >= 'a' && k <= 'z') k = (char)(k - 'a' + 'A');
            *name = n;
            *value = line.substr(i + 1);
            return !n.empty();
        }
    }
    return false;
}

int view_component::line_of(const std::string &prop) const
{
    for (const auto &[n, l] : props)
        if (n == prop) return l;
    return line;
}

int view_scan(const std::vector<view_line> &lines, std::vector<view_component> *top, int *bad_line,
              std::string *why)
{
    top->clear();
    std::vector<view_component> open;
    for (size_t i = 0; i < lines.size(); i++) {
        std::string name, value;
        if (!view_split_line(lines[i].text, &name, &value)) {
            *bad_line = lines[i].line;
            *why = "not a property line (NAME:VALUE)";
            return -1;
        }
        // Component names are compared in upper case without trailing blanks, so begin:vtodo is
        // closed by END:VTODO.
        std::string v;
        for (char c : value)
            v += (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
        if (name == "BEGIN") {
            // Sixteen may be open at once; the seventeenth BEGIN is refused, which bounds the
            // depth of the tree for whatever walks it.
            if (open.size() >= 16) {
                *bad_line = lines[i].line;
                *why = "components nested too deep";
                return -1;
            }
            view_component c;
            c.name = v;
            c.line = lines[i].line;
            c.first = i;
            open.push_back(c);
        } else if (name == "END") {
            if (open.empty() || open.back().name != v) {
                *bad_line = lines[i].line;
                *why = open.empty() ? "END:" + v + " closes nothing"
                                    : "END:" + v + " where END:" + open.back().name + " (of line " +
                                          std::to_string(open.back().line) + ") belongs";
                return -1;
            }
            // Taken off the stack before it is attached, because the element then last is its
            // parent. Siblings therefore stand in file order.
            view_component c = std::move(open.back());
            open.pop_back();
            c.last = i;
            if (open.empty())
                top->push_back(std::move(c));
            else
                open.back().children.push_back(std::move(c));
        } else if (open.empty()) {
            *bad_line = lines[i].line;
            *why = "a property outside every component";
            return -1;
        } else {
            open.back().props.push_back({name, lines[i].line});
        }
    }
    // Only the innermost open component is named. After this or an earlier error, *top may already
    // hold components that closed properly.
    if (!open.empty()) {
        *bad_line = open.back().line;
        *why = "BEGIN:" + open.back().name + " is never ended";
        return -1;
    }
    return 0;
}

std::string view_raw(const view_component &c, const std::vector<view_line> &lines,
                     const std::vector<std::string> &physical)
{
    std::string out;
    // Runs over physical lines, so folds and empty lines inside the component stay as they are,
    // while a file with LF ends still gets CRLF.
    for (size_t i = lines[c.first].first_physical; i <= lines[c.last].last_physical; i++)
        out += physical[i] + "\r\n";
    return out;
}

std::string view_unfolded(const view_component &c, const std::vector<view_line> &lines)
{
    std::string out;
    for (size_t i = c.first; i <= c.last; i++)
        out += lines[i].text + "\n";
    return out;
}

std::string view_fold(const std::string &line)
{
    std::string out;
    size_t col = 0;
    for (size_t i = 0; i < line.size();) {
        size_t len;
        utf8_at(line, i, &len);
        // Tested before adding, so a three-byte character after 73 octets starts the next line
        // instead of making 76.
        if (col + len > 75) {
            out += "\r\n ";
            // The space that opens a continuation counts, which leaves 74 octets: 100 ASCII
            // letters become 75, then a space and 25.
            col = 1;
        }
        out.append(line, i, len);
        col += len;
        i += len;
    }
    return out + "\r\n";
}
