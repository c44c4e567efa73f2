/*
 * DLP requests and responses in words: the function, the fields of the
 * requests a sync makes most, and every argument's first bytes. The link
 * library's trace (TIDEWIRE_TRACE=2) and quillsim --verbose print the same
 * lines, so a desktop's and the simulated handheld's view of a session can
 * be laid side by side.
 */
#include <algorithm>
#include <cstdio>
#include <string>

#include "hhcomm/dlp.h"
#include "hhcomm/trace.h"
#include "hhcomm/util.h"

// Turns decoded DLP messages into text lines for a person to read. The two print functions are the
// entry points: each writes a headline with the direction, the function's name and a short
// description, then hands the arguments to print_args for a hex listing. The describe functions
// look at a message's first argument and pick fields out of it at fixed offsets once its size
// allows, and they return an empty string for a function or a size they have no words for. Nothing
// here keeps state between calls or changes the message.
const char *dlp_error_name(int code)
{
    static const char *names[] = {"none",
                                  "system error",
                                  "illegal request",
                                  "not enough memory",
                                  "invalid parameter",
                                  "not found",
                                  "no database open",
                                  "database open",
                                  "too many open databases",
                                  "already exists",
                                  "cannot open",
                                  "record deleted",
                                  "record busy",
                                  "not supported",
                                  "unused",
                                  "read only",
                                  "not enough space",
                                  "limit exceeded",
                                  "sync cancelled",
                                  "bad argument wrapper",
                                  "argument missing",
                                  "bad argument size"};
    // The table is indexed by the code itself, so the order of its entries matters: 5 gives "not
    // found" and 21, the last entry, "bad argument size". Negative codes and 22 upwards fall
    // through to the text below.
    if (code >= 0 && code < (int)(sizeof names / sizeof names[0])) return names[code];
    return "unknown error";
}

// Prints one line per argument. The size given is the full one even when the bytes after it are
// cut short.
static void print_args(FILE *out, const char *prefix, const std::vector<dlp_arg> &args)
{
    for (const dlp_arg &a : args) {
        fprintf(out, "%s    arg 0x%02x, %zu bytes:", prefix, a.id, a.data.size());
        // Cuts a large argument, such as a record's contents, to 48 bytes so that it stays on one
        // line; a 50-byte argument shows 48 bytes and then "...".
        size_t shown = std::min<size_t>(a.data.size(), 48);
        for (size_t i = 0; i < shown; i++)
            fprintf(out, " %02x", a.data[i]);
        if (shown < a.data.size()) fprintf(out, " ...");
        fputc('\n', out);
    }
}

/* A short quoted text for the trace. */
static std::string quoted(const unsigned char *p, size_t n)
{
    // Stops at a NUL or after n bytes, whichever comes first, so the text need not be terminated.
    // With n of 0 the pointer is not read, and the result is a pair of quotes.
    std::string out = "\"";
    for (size_t i = 0; i < n && p[i]; i++) {
        // The length counts the opening quote, so 60 plain characters fit before the cut. An
        // escape is added whole, which lets the text run a few characters past that.
        if (out.size() > 60) {
            out += "...";
            break;
        }
        unsigned char c = p[i];
        if (c == '\n')
            out += "\\n";
        else if (c < 0x20 || c > 0x7E) {
            // Bytes outside printable ASCII become four characters, for example \xe9, so a name in
            // the handheld's own character set cannot upset the terminal or the line layout.
            char b[8];
            snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else
            out += (char)c;
    }
    return out + "\"";
}

static std::string code4(uint32_t v)
{
    // Four characters and the NUL. The text is copied into the returned string before this array
    // goes away.
    char b[5];
    return printlong(v, b);
}

/* The fields of the requests a sync makes most, in words. */
std::string dlp_describe_request(const dlp_request &req)
{
    char b[160];
    // Without arguments p is null and n is 0, so the size tests below also keep a null pointer
    // from being read.
    const dlp_arg *a = req.args.empty() ? nullptr : &req.args[0];
    const unsigned char *p = a ? a->data.data() : nullptr;
    size_t n = a ? a->data.size() : 0;
    switch (req.function) {
    case DLP_OpenDB:
        // Card, mode, then the name from byte 2; 3 bytes is the least that holds a name byte.
        if (n >= 3) {
            snprintf(b, sizeof b, "card %u, mode 0x%02x, ", p[0], p[1]);
            return b + quoted(p + 2, n - 2);
        }
        break;
    case DLP_DeleteDB:
        if (n >= 3) return quoted(p + 2, n - 2);
        break;
    case DLP_CreateDB:
        // The name starts at 14, after creator (4), type (4), card, an unused byte, flags (2) and
        // version (2), the order dlp_CreateDB packs.
        if (n >= 15)
            return quoted(p + 14, n - 14) + ", creator '" + code4(get_long(p)) + "', type '" +
                   code4(get_long(p + 4)) + "'";
        break;
    case DLP_CloseDB:
        // The argument id alone carries the meaning here: 0x21 has no data and closes every
        // database, while the other form holds a handle.
        if (a && a->id == 0x21) return "all";
        if (n >= 1) {
            snprintf(b, sizeof b, "handle %u", p[0]);
            return b;
        }
        break;
    case DLP_ReadRecord:
        // The argument id tells the two forms apart: 0x20 looks a record up by its 4-byte id, 0x21
        // by its 2-byte index, which makes that form two bytes shorter.
        if (a && a->id == 0x20 && n >= 10) {
            snprintf(b, sizeof b, "handle %u, id 0x%08x", p[0], get_long(p + 2));
            return b;
        }
        if (a && a->id == 0x21 && n >= 8) {
            snprintf(b, sizeof b, "handle %u, index %u", p[0], get_short(p + 2));
            return b;
        }
        break;
    case DLP_WriteRecord:
        if (n >= 8) {
            snprintf(b, sizeof b, "handle %u, id 0x%08x, attributes 0x%02x, category %u, %zu bytes",
                     p[0], get_long(p + 2), p[6], p[7], n - 8);
            return b;
        }
        break;
    case DLP_DeleteRecord:
        if (n >= 6) {
            // Byte 1 decides how the 4-byte id field is read. With 0x40 the category sits in its
            // low byte, which is p[5] because the field is big-endian.
            if (p[1] & 0x80)
                snprintf(b, sizeof b, "handle %u, all records", p[0]);
            else if (p[1] & 0x40)
                snprintf(b, sizeof b, "handle %u, category %u", p[0], p[5]);
            else
                snprintf(b, sizeof b, "handle %u, id 0x%08x", p[0], get_long(p + 2));
            return b;
        }
        break;
    case DLP_ReadDBList:
        if (n >= 4) {
            snprintf(b, sizeof b, "flags 0x%02x, card %u, from index %u", p[0], p[1],
                     get_short(p + 2));
            return b;
        }
        break;
    case DLP_ReadFeature:
        if (n >= 6) {
            snprintf(b, sizeof b, "'%s' %u", code4(get_long(p)).c_str(), get_short(p + 4));
            return b;
        }
        break;
    case DLP_AddSyncLogEntry:
        if (a) return quoted(p, n);
        break;
    case DLP_EndOfSync:
        if (n >= 2) {
            snprintf(b, sizeof b, "status %u", get_short(p));
            return b;
        }
        break;
    case DLP_WriteUserInfo:
        // Three 4-byte ids, an 8-byte date, the flags at 20 and the name's length at 21 come
        // before the name.
        if (n >= 22) {
            snprintf(b, sizeof b, "flags 0x%02x, user id %u, last PC %u, name ", p[20], get_long(p),
                     get_long(p + 8));
            return b + quoted(p + 22, n - 22);
        }
        break;
    case DLP_WriteNetSyncInfo:
        if (n >= 24) {
            snprintf(b, sizeof b, "flags 0x%02x, LANSync %u", p[0], p[1]);
            return b;
        }
        break;
    }
    // An empty result tells the callers to leave out the separator as well as the text.
    return "";
}

std::string dlp_describe_response(const dlp_response &res)
{
    char b[160];
    const dlp_arg *a = res.args.empty() ? nullptr : &res.args[0];
    const unsigned char *p = a ? a->data.data() : nullptr;
    size_t n = a ? a->data.size() : 0;
    switch (res.function) {
    case DLP_OpenDB:
    case DLP_CreateDB:
        if (n >= 1) {
            snprintf(b, sizeof b, "handle %u", p[0]);
            return b;
        }
        break;
    case DLP_ReadRecord:
    case DLP_ReadNextModifiedRec:
        // The byte count printed is the size the handheld states at offset 6, not a count of the
        // data bytes that came along.
        if (n >= 10) {
            snprintf(b, sizeof b, "id 0x%08x, index %u, %u bytes, attributes 0x%02x, category %u",
                     get_long(p), get_short(p + 4), get_short(p + 6), p[8], p[9]);
            return b;
        }
        break;
    case DLP_WriteRecord:
        if (n >= 4) {
            snprintf(b, sizeof b, "id 0x%08x", get_long(p));
            return b;
        }
        break;
    case DLP_ReadOpenDBInfo:
        if (n >= 2) {
            snprintf(b, sizeof b, "%u records", get_short(p));
            return b;
        }
        break;
    case DLP_ReadFeature:
        if (n >= 4) {
            snprintf(b, sizeof b, "0x%08x", get_long(p));
            return b;
        }
        break;
    case DLP_ReadUserInfo:
        // Byte 28 holds the name's length. It is limited to what follows the 30-byte header, so a
        // stated length beyond the argument does not carry the read past its end.
        if (n >= 30) {
            snprintf(b, sizeof b, "user id %u, last PC %u, name ", get_long(p), get_long(p + 8));
            return b + quoted(p + 30, std::min<size_t>(p[28], n - 30));
        }
        break;
    case DLP_ReadDBList:
        if (n >= 4) {
            // Byte 2 carries the "more" flag in its top bit and byte 3 the number of entries.
            snprintf(b, sizeof b, "last index %u, %s, %u entr%s", get_short(p),
                     (p[2] & 0x80) ? "more" : "no more", p[3], p[3] == 1 ? "y" : "ies");
            std::string out = b;
            size_t at = 4;
            for (unsigned i = 0; i < p[3] && at + 44 <= n && p[at] >= 44; i++) {
                out += i ? ", " : ": ";
                out += quoted(p + at + 44, p[at] - 44);
                // Entries differ in length, and each gives its own in its first byte. A database
                // named MemoDB takes 44 + 6 + 1 bytes, padded to 52, so the next entry starts 52
                // bytes on.
                at += p[at];
            }
            return out;
        }
        break;
    case DLP_ReadAppBlock:
    case DLP_ReadSortBlock:
        if (n >= 2) {
            // The stated block size and the bytes that came are shown side by side, as the two can
            // differ.
            snprintf(b, sizeof b, "block of %u bytes, %zu sent", get_short(p), n - 2);
            return b;
        }
        break;
    }
    return "";
}

void dlp_print_request(FILE *out, const char *prefix, const dlp_request &req)
{
    const char *name = dlp_function_name(req.function);
    std::string what = dlp_describe_request(req);
    // The name can be null for a function number the table lacks; the number in hex still
    // identifies it.
    fprintf(out, "%s> %s (0x%02x)%s%s\n", prefix, name ? name : "unknown", req.function,
            what.empty() ? "" : ": ", what.c_str());
    print_args(out, prefix, req.args);
}

void dlp_print_response(FILE *out, const char *prefix, const dlp_response &res)
{
    const char *name = dlp_function_name(res.function);
    // With an error code the fields are not described, but any arguments that came with it are
    // still listed below.
    if (res.error) {
        fprintf(out, "%s< %s: error 0x%04x (%s)\n", prefix, name ? name : "unknown", res.error,
                dlp_error_name(res.error));
    } else {
        std::string what = dlp_describe_response(res);
        fprintf(out, "%s< %s: ok%s%s\n", prefix, name ? name : "unknown",
                what.empty() ? "" : ", ", what.c_str());
    }
    print_args(out, prefix, res.args);
}
