/*
 * Note Pad notes and screen shots in quillsim's store. Notes are packed with
 * hhcomm's Note Pad codec; their pictures are drawn as rows of text ('#'
 * black) and encoded as the handheld does: run-length pairs of at most 255
 * equal bytes, greedy, ended by a 0 byte (plain rows for version 0).
 * Screen shots follow the layouts glimpse reads (tools/glimpse/screenshot.h).
 */
#include "notes_screens.h"

#include <cstring>
#include <ctime>

#include "dbtools.h"
#include "hhcomm/notepad.h"
#include "hhcomm/util.h"
#include "npad_records.h"

using nlohmann::json;

namespace
{

// Base for the ids of the demo screen shot records: the first gets 0x00B0C001, and the seed stored
// with the database ends equal to the last id given out.
enum { DEMO_SEED = 0x00B0C000 };

// Always returns false, so a caller can report and leave in one step with `return fail(...)`.
// `error` is written without a null check, so it must point to a string.
bool fail(std::string *error, const std::string &where, const std::string &what)
{
    *error = where + ": " + what;
    return false;
}

// Reads an optional whole number given as JSON integer or text. An absent key yields `dflt`
// without the range check, so a caller can pass a default outside lo..hi to tell "not given"
// apart, as `records` does with -1. On failure `*out` holds `dflt`.
bool number(const json &obj, const char *key, const std::string &where, long long lo,
            long long hi, long long dflt, long long *out, std::string *error)
{
    *out = dflt;
    if (!obj.contains(key)) return true;
    const json &v = obj[key];
    long long n;
    if (v.is_number_integer()) {
        n = v.get<long long>();
    } else if (v.is_string()) {
        const std::string &s = v.get_ref<const std::string &>();
        char *end = nullptr;
        // strtoll sets errno on overflow but doesn't clear it, so an old value would look like a
        // failure here. Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8. The
        // empty text needs its own test, because there `*end` is already the terminator and it
        // would pass as 0.
        errno = 0;
        n = strtoll(s.c_str(), &end, 0);
        if (s.empty() || *end || errno) return fail(error, where + "." + key, "expected a number");
    } else {
        return fail(error, where + "." + key, "expected a number");
    }
    if (n < lo || n > hi)
        return fail(error, where + "." + key,
                    "out of range " + std::to_string(lo) + ".." + std::to_string(hi));
    *out = n;
    return true;
}

// Decodes hex text to bytes. White space is dropped before the digits are paired, so "FE DE" and
// "FEDE" give the same two bytes, and an empty text gives an empty vector and success. After a bad
// digit `out` keeps the bytes decoded so far.
bool hex(const json &v, const std::string &where, std::vector<unsigned char> *out,
         std::string *error)
{
    if (!v.is_string()) return fail(error, where, "expected hex digits");
    std::string s;
    for (char c : v.get<std::string>())
        if (!isspace((unsigned char)c)) s += c;
    if (s.size() % 2) return fail(error, where, "odd number of hex digits");
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        // Both characters are tested before stoul, which would otherwise accept a pair such as
        // "+1" as a number and throw on one such as "zz".
        if (!isxdigit((unsigned char)s[i]) || !isxdigit((unsigned char)s[i + 1]))
            return fail(error, where, "expected hex digits");
        out->push_back((unsigned char)std::stoul(s.substr(i, 2), nullptr, 16));
    }
    return true;
}

/* "YYYY-MM-DD HH:MM:SS"; the weekday is worked out, as the handheld does
 * for the dates it writes. */
bool note_date(const json &obj, const char *key, const std::string &where, const char *dflt,
               NotePadDate *d, std::string *error)
{
    std::string text = dflt;
    if (obj.contains(key)) {
        if (!obj[key].is_string()) return fail(error, where + "." + key, "expected a text");
        text = obj[key].get<std::string>();
    }
    // Catches trailing text: "2026-12-21 08:52:56Z" fills seven items instead of six and is
    // refused.
    char extra;
    if (sscanf(text.c_str(), "%d-%d-%d %d:%d:%d%c", &d->year, &d->month, &d->day, &d->hour,
               &d->min, &d->sec, &extra) != 6 ||
        d->year < 0 || d->year > 0xFFFF || d->month < 1 || d->month > 12 || d->day < 1 ||
        d->day > 31 || d->hour < 0 || d->hour > 23 || d->min < 0 || d->min > 59 || d->sec < 0 ||
        d->sec > 59)
        return fail(error, where + "." + key, "expected \"YYYY-MM-DD HH:MM:SS\"");
    // tm counts years from 1900 and months from 0. timegm fills in tm_wday and works in UTC, so
    // the machine's time zone cannot move the date to another day; 2026-12-21 gives 1, Monday.
    // Only the weekday is taken back, the other fields stay as parsed.
    struct tm t {};
    t.tm_year = d->year - 1900;
    t.tm_mon = d->month - 1;
    t.tm_mday = d->day;
    timegm(&t);
    d->weekday = t.tm_wday;
    return true;
}

// Writes each run as count, then value. 300 zero bytes become 255 0 45 0, followed by the closing
// 0 if `end_mark` is set. A count is at least 1, so that closing 0 cannot be mistaken for one.
// Empty input gives just the end mark, or nothing.
void run_length(const std::vector<unsigned char> &bits, bool end_mark,
                std::vector<unsigned char> *out)
{
    out->clear();
    for (size_t i = 0; i < bits.size();) {
        size_t n = 1;
        while (i + n < bits.size() && n < 255 && bits[i + n] == bits[i]) n++;
        out->push_back((unsigned char)n);
        out->push_back(bits[i]);
        i += n;
    }
    if (end_mark) out->push_back(0);
}

// Gives the same form that note_date parses, so a date can be turned into text and used as the
// default for another one.
std::string date_text(const NotePadDate &d)
{
    char s[80];
    snprintf(s, sizeof s, "%04d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day, d.hour, d.min,
             d.sec);
    return s;
}

} // namespace

// Builds one packed note from its JSON description. `note` only borrows the text in `name` and the
// bytes in `data`, so both locals must stay alive and unchanged until pack_NotePad has run, and
// free_NotePad is not called on it. `*out` is replaced only on success.
bool qs_build_notepad(const json &r, const std::string &where, std::vector<unsigned char> *out,
                      std::string *error)
{
    // Zeroed first because the flags are gathered with |= and parts absent from the JSON are never
    // assigned.
    NotePad note{};
    if (!note_date(r, "created", where, "2026-12-21 08:52:56", &note.created, error)) return false;
    // A note without "changed" takes its creation date, passed on as text so that it goes through
    // the same parsing and weekday step.
    std::string created = date_text(note.created);
    if (!note_date(r, "changed", where, created.c_str(), &note.changed, error)) return false;
    if (r.contains("alarm")) {
        // The empty default is never parsed, since the key is known to be present here.
        if (!note_date(r, "alarm", where, "", &note.alarm, error)) return false;
        note.flags |= NOTEPAD_FLAG_ALARM;
    }
    std::string name;
    if (r.contains("name")) {
        if (!r["name"].is_string()) return fail(error, where + ".name", "expected a text");
        name = r["name"].get<std::string>();
        // The name is handed over as a bare pointer with no length, so a NUL inside it would cut
        // it short. An empty name is accepted and still sets the name flag.
        if (name.find('\0') != std::string::npos)
            return fail(error, where + ".name", "a text cannot hold a NUL byte");
        note.flags |= NOTEPAD_FLAG_NAME;
        note.name = name.data();
    }
    bool picture = true;
    if (r.contains("picture")) {
        if (!r["picture"].is_boolean())
            return fail(error, where + ".picture", "expected true or false");
        picture = r["picture"].get<bool>();
    }
    std::vector<unsigned char> data;
    if (picture) {
        note.flags |= NOTEPAD_FLAG_PICTURE;
        long long width, height, version, reserved;
        // The number of rows serves as the default height; with no rows, or an empty list, the
        // height is 352. An explicit height wins: surplus rows are ignored and missing ones stay
        // white.
        size_t rows = r.contains("rows") && r["rows"].is_array() ? r["rows"].size() : 0;
        if (!number(r, "width", where, 0, 0xFFFFFFFFLL, 152, &width, error) ||
            !number(r, "height", where, 0, 0xFFFFFFFFLL, rows ? (long long)rows : 352, &height,
                    error) ||
            !number(r, "version", where, 0, 0xFFFFFFFFLL, 1, &version, error) ||
            !number(r, "reserved", where, 0, 0xFFFFFFFFLL, 1, &reserved, error))
            return false;
        note.width = (uint32_t)width;
        note.height = (uint32_t)height;
        note.version = (uint32_t)version;
        note.reserved = (uint32_t)reserved;
        // Bytes given as "data" go in as they are, without encoding and without comparison to
        // width, height or version. "rows" and "end_mark" are then not used for the picture's
        // contents.
        if (r.contains("data")) {
            if (!hex(r["data"], where + ".data", &data, error)) return false;
        } else {
            if (r.contains("rows") && !r["rows"].is_array())
                return fail(error, where + ".rows", "expected a list of texts");
            // The limit covers only pictures drawn here, because their bitmap is allocated from
            // width and height. With "data" the two are just numbers in the note.
            if (width > 4096 || height > 4096)
                return fail(error, where, "a drawn picture is at most 4096 x 4096");
            size_t stride = NOTEPAD_ROW_BYTES(width);
            std::vector<unsigned char> bits(stride * (size_t)height, 0);
            for (size_t y = 0; y < rows && y < (size_t)height; y++) {
                if (!r["rows"][y].is_string())
                    return fail(error, where + ".rows", "expected a list of texts");
                const std::string &row = r["rows"][y].get_ref<const std::string &>();
                // The leftmost pixel is the highest bit of its byte: x = 10 sets 0x80 >> 2 = 0x20
                // in the row's byte 1. Rows shorter than the width stay white on the right, longer
                // ones are clipped.
                for (size_t x = 0; x < row.size() && x < (size_t)width; x++)
                    if (row[x] == '#') bits[y * stride + x / 8] |= (unsigned char)(0x80 >> (x % 8));
            }
            bool end_mark = true;
            if (r.contains("end_mark")) {
                if (!r["end_mark"].is_boolean())
                    return fail(error, where + ".end_mark", "expected true or false");
                end_mark = r["end_mark"].get<bool>();
            }
            if (version == NOTEPAD_VERSION_PLAIN)
                data = bits;
            else
                run_length(bits, end_mark, &data);
        }
        note.data_length = (uint32_t)data.size();
        // A picture without bytes keeps its picture flag and gets length 0 with a null pointer.
        note.data = data.empty() ? nullptr : data.data();
    }
    hh_buffer *buf = hh_buffer_new(0);
    if (!buf) return fail(error, where, "out of memory");
    int n = pack_NotePad(&note, buf);
    // The bytes are copied out before the buffer is freed, and the buffer is freed whether packing
    // worked or not.
    if (n >= 0) out->assign(buf->data, buf->data + buf->used);
    hh_buffer_free(buf);
    return n >= 0 || fail(error, where, "cannot pack the note");
}

// Turns a picture into database records: first the pixel data for its depth, then, for a headed
// picture, the header and the split into records. A raw picture is one record whatever its length.
// The fields are used unchecked; qs_build_screenshot checks those that come from JSON.
std::vector<std::vector<unsigned char>> qs_screenshot_records(const qs_screenshot &shot)
{
    size_t count = (size_t)shot.width * (size_t)shot.height;
    std::vector<unsigned char> data;
    // A pixel list shorter than the picture is completed with `fill`, so an empty list gives a
    // plain picture.
    auto pixel = [&](size_t i) { return i < shot.pixels.size() ? shot.pixels[i] : shot.fill; };
    switch (shot.depth) {
    case 1:
    case 2:
    case 4: {
        // Pixels are packed in one run with no padding between rows, and the total is rounded up
        // to a whole byte. 160 x 160 at depth 1 gives 3200 bytes.
        data.assign((count * shot.depth + 7) / 8, 0);
        unsigned mask = (1u << shot.depth) - 1;
        for (size_t i = 0; i < count; i++) {
            size_t bit = i * shot.depth;
            // As 1, 2 and 4 divide 8, a pixel never crosses a byte. At depth 2, pixel 5 starts at
            // bit 10, so it goes into byte 1 shifted left by 8 - 2 - 2 = 4. The mask keeps a value
            // too large for the depth from spilling into its neighbours.
            data[bit / 8] |= (unsigned char)((pixel(i) & mask) << (8 - shot.depth - bit % 8));
        }
        break;
    }
    case 8:
        for (size_t i = 0; i < count; i++) data.push_back((unsigned char)pixel(i));
        // The 256 palette entries follow the pixels, four bytes each: 160 x 160 gives 25600 + 1024
        // = 26624 bytes, the length qs_describe_screenshot looks for. An entry that is absent or
        // not three long becomes the grey i, i, i.
        for (size_t i = 0; i < 256; i++) {
            const std::vector<unsigned char> *e =
                i < shot.palette.size() && shot.palette[i].size() == 3 ? &shot.palette[i] : nullptr;
            data.push_back(0);
            for (int c = 0; c < 3; c++) data.push_back(e ? (*e)[c] : (unsigned char)i);
        }
        break;
    case 16:
        for (size_t i = 0; i < count; i++) {
            // High byte first, whatever the byte order of the machine running this.
            data.push_back((unsigned char)(pixel(i) >> 8));
            data.push_back((unsigned char)pixel(i));
        }
        break;
    // For other depths the data is zero bytes of the matching length; `pixels` and `fill` play no
    // part. From JSON only a headed picture gets here, as raw ones are held to the five depths
    // above.
    default: data.assign(count * (size_t)shot.depth / 8, 0);
    }
    // Added before the split, so the extra bytes can lengthen the last record or start a new one.
    data.resize(data.size() + shot.extra, 0);

    std::vector<std::vector<unsigned char>> records;
    if (!shot.headed) {
        records.push_back(std::move(data));
        return records;
    }
    /* 61430 data bytes after the header, then 61440 a record. */
    size_t pos = 0;
    // The header takes ten bytes: four of mark, width and height high byte first, depth, and the
    // record count. With 61430 data bytes the first record is then as long as a full later one,
    // 61440.
    std::vector<unsigned char> first(shot.mark, shot.mark + 4);
    first.push_back((unsigned char)(shot.width >> 8));
    first.push_back((unsigned char)shot.width);
    first.push_back((unsigned char)(shot.height >> 8));
    first.push_back((unsigned char)shot.height);
    first.push_back((unsigned char)shot.depth);
    // Holds the place of the record count, which is known only after the split and is written to
    // byte 9 at the end.
    first.push_back(0);
    size_t n = std::min(data.size(), (size_t)61430);
    first.insert(first.end(), data.begin(), data.begin() + (long)n);
    pos = n;
    records.push_back(std::move(first));
    // 320 x 240 at 16 bits is 153600 bytes and splits into 61430, 61440 and 30730. If everything
    // fitted in the first record, the loop adds none.
    while (pos < data.size()) {
        size_t m = std::min(data.size() - pos, (size_t)61440);
        records.emplace_back(data.begin() + (long)pos, data.begin() + (long)(pos + m));
        pos += m;
    }
    // A negative `header_records` means the real count; any other value is written even if it
    // disagrees with the records made.
    records[0][9] = (unsigned char)(shot.header_records >= 0 ? shot.header_records
                                                             : (int)records.size());
    return records;
}

// Reads one of two forms. With "size" the result is a single block of equal bytes and only "fill"
// is used besides; otherwise a picture is described and passed to qs_screenshot_records. `*out` is
// emptied first, so it is empty after a failure.
bool qs_build_screenshot(const json &r, const std::string &where,
                         std::vector<std::vector<unsigned char>> *out, std::string *error)
{
    out->clear();
    long long size, fill;
    if (!number(r, "fill", where, 0, 0xFFFF, 0, &fill, error)) return false;
    if (r.contains("size")) {
        /* A raw record of any length, every byte `fill`. */
        if (!number(r, "size", where, 0, 0xFFFF, 0, &size, error)) return false;
        // "fill" is read with the range of a 16-bit pixel, but in this form it is a single byte
        // and needs the narrower limit.
        if (fill > 255) return fail(error, where + ".fill", "a byte is 0..255");
        out->push_back(std::vector<unsigned char>((size_t)size, (unsigned char)fill));
        return true;
    }
    qs_screenshot shot;
    long long depth, width, height, records, extra;
    // Any one of these keys asks for a header. Depth alone leaves the shot raw at the default 160
    // x 160, and "records" then has no effect, since there is no header to hold it.
    shot.headed = r.contains("width") || r.contains("height") || r.contains("mark");
    if (!number(r, "depth", where, 1, 255, 1, &depth, error) ||
        !number(r, "width", where, 0, 0xFFFF, 160, &width, error) ||
        !number(r, "height", where, 0, 0xFFFF, 160, &height, error) ||
        !number(r, "records", where, 0, 255, -1, &records, error) ||
        !number(r, "extra", where, 0, 0xFFFF, 0, &extra, error))
        return false;
    shot.extra = (size_t)extra;
    if (!shot.headed && depth != 1 && depth != 2 && depth != 4 && depth != 8 && depth != 16)
        return fail(error, where + ".depth", "a raw screen shot has depth 1, 2, 4, 8 or 16");
    // The header keeps the record count in one byte, hence 255 records of 61440 bytes, times 8 for
    // bits. The product is made in 64 bits because the largest allowed width, height and depth
    // overflow 32.
    if ((uint64_t)width * (uint64_t)height * (uint64_t)depth > 8ull * 255 * 61440)
        return fail(error, where, "the picture does not fit in 255 records");
    shot.depth = (int)depth;
    shot.width = (int)width;
    shot.height = (int)height;
    shot.header_records = (int)records;
    shot.fill = (unsigned)fill;
    if (r.contains("mark")) {
        std::vector<unsigned char> mark;
        if (!hex(r["mark"], where + ".mark", &mark, error)) return false;
        // The length must be settled before the copy, which reads exactly four bytes. Without
        // "mark" the one qs_screenshot starts with is kept.
        if (mark.size() != 4) return fail(error, where + ".mark", "expected four bytes");
        memcpy(shot.mark, mark.data(), 4);
    }
    // Pixels run left to right, then top to bottom. The list may be shorter than the picture, and
    // values beyond its end are ignored.
    if (r.contains("pixels")) {
        if (!r["pixels"].is_array()) return fail(error, where + ".pixels", "expected numbers");
        for (const json &v : r["pixels"]) {
            if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 0xFFFF)
                return fail(error, where + ".pixels", "expected numbers 0..65535");
            shot.pixels.push_back((unsigned)v.get<long long>());
        }
    }
    // Accepted at any depth but used only at depth 8. Fewer than 256 entries are allowed; the rest
    // become greys.
    if (r.contains("palette")) {
        const json &p = r["palette"];
        if (!p.is_array() || p.size() > 256)
            return fail(error, where + ".palette", "expected at most 256 [r, g, b] entries");
        for (const json &e : p) {
            if (!e.is_array() || e.size() != 3)
                return fail(error, where + ".palette", "expected [r, g, b] entries");
            std::vector<unsigned char> rgb;
            for (const json &c : e) {
                if (!c.is_number_integer() || c.get<long long>() < 0 || c.get<long long>() > 255)
                    return fail(error, where + ".palette", "a colour is 0..255");
                rgb.push_back((unsigned char)c.get<long long>());
            }
            shot.palette.push_back(rgb);
        }
    }
    *out = qs_screenshot_records(shot);
    return true;
}

// Gives a one-line summary of a packed note, the reverse of qs_build_notepad. free_NotePad is
// called on both ways out, so whatever unpack_NotePad left in the note is released after a failure
// too.
std::string qs_describe_notepad(const unsigned char *data, size_t size)
{
    NotePad note;
    std::string s;
    if (unpack_NotePad(&note, data, size) < 0) {
        free_NotePad(&note);
        return "undecodable";
    }
    char line[160];
    // The texts from date_text are temporaries that last until the end of this statement, so their
    // c_str() pointers hold for the call but could not be stored for later.
    snprintf(line, sizeof line, "flags=0x%x created=%s changed=%s", note.flags,
             date_text(note.created).c_str(), date_text(note.changed).c_str());
    s = line;
    if (note.flags & NOTEPAD_FLAG_ALARM) s += " alarm=" + date_text(note.alarm);
    // The name is touched only when its flag is set, as strlen needs a real string.
    if (note.flags & NOTEPAD_FLAG_NAME) {
        s += " name=" + qs_quote_text(note.name, strlen(note.name));
    }
    if (note.flags & NOTEPAD_FLAG_PICTURE) {
        snprintf(line, sizeof line, " width=%u height=%u version=%u data=%u", note.width,
                 note.height, note.version, note.data_length);
        s += line;
    }
    free_NotePad(&note);
    return s;
}

// Names a record from its bytes alone. A headed picture is known by either mark and needs ten
// bytes, because the header is read up to data[9]. Its size is stored high byte first: 0x01 0x40
// is 320. The record count shown is the header's claim, not a count of records.
std::string qs_describe_screenshot(const unsigned char *data, size_t size)
{
    char line[120];
    if (size >= 10 && ((data[0] == 0xFE && data[1] == 0xDE && data[2] == 0xCE && data[3] == 0xBE) ||
                       (data[0] == 0xFE && data[1] == 0xFE && data[2] == 0xDE && data[3] == 0xDE))) {
        snprintf(line, sizeof line, "screenshot %ux%u depth=%u records=%u", data[4] << 8 | data[5],
                 data[6] << 8 | data[7], data[8], data[9]);
        return line;
    }
    // Raw shots carry no mark, so length is the only clue: 160 * 160 * depth / 8, plus 1024 bytes
    // of palette at depth 8. One extra byte is enough to miss the match.
    static const struct {
        size_t length;
        int depth;
    } raw[] = {{3200, 1}, {6400, 2}, {12800, 4}, {26624, 8}, {51200, 16}};
    for (const auto &r : raw) {
        if (size == r.length) {
            snprintf(line, sizeof line, "screenshot raw 160x160 depth=%d", r.depth);
            return line;
        }
    }
    /* A further record of a picture, or one of no known length. */
    return size <= 64 ? "data" : "";
}

// Appends two databases to `files`, starting each from the image `new_image` returns, and always
// returns true. The screen shots go through qs_screenshot_records, as those described in JSON do.
bool qs_add_demo_pictures(std::vector<std::pair<std::string, hh_db_image>> *files,
                          hh_db_image (*new_image)(const char *name, const char *creator))
{
    /* npadDB: the handheld's own notes, as it held them. */
    hh_db_image npad = new_image("npadDB", "npad");
    npad.app_info.assign(qs_npad_app_info, qs_npad_app_info + qs_npad_app_info_size);
    for (const qs_npad_record &r : qs_npad_records) {
        hh_db_entry e;
        e.id = r.id;
        e.attr = r.attr;
        e.category = r.category;
        e.type = 0;
        e.data.assign(r.data, r.data + r.size);
        npad.entries.push_back(std::move(e));
        // Keeps the seed at no less than the highest id among the notes, in whatever order they
        // are listed.
        if (r.id > npad.unique_id_seed) npad.unique_id_seed = r.id;
    }
    files->push_back({"npadDB.pdb", npad});

    /* ScreenShotDB: one screen shot of every kind. */
    hh_db_image shots = new_image("ScreenShotDB", "SnAp");
    shots.has_app_info = false;
    std::vector<qs_screenshot> list;
    for (int depth : {1, 2, 4}) {
        /* Grey bands, lightest at the top; depth 1 a chequerboard. */
        qs_screenshot s;
        s.depth = depth;
        // At depth 2 there are 4 levels, so y * 4 / 160 gives 0 for rows 0 to 39 and 3 for rows
        // 120 to 159. The chequerboard squares are 20 pixels wide.
        int levels = 1 << depth;
        for (int y = 0; y < 160; y++)
            for (int x = 0; x < 160; x++)
                s.pixels.push_back(depth == 1 ? ((x / 20 + y / 20) % 2)
                                              : (unsigned)(y * levels / 160));
        list.push_back(s);
    }
    {
        /* Depth 8: a palette of 256 colours, one stripe per 16 entries. */
        qs_screenshot s;
        s.depth = 8;
        // Red comes from the high four bits of the index, green from the low four, and blue falls
        // as the index rises: entry 0x35 is 0x30, 0x50, 0xCA.
        for (int i = 0; i < 256; i++)
            s.palette.push_back({(unsigned char)(i & 0xF0), (unsigned char)((i & 0x0F) << 4),
                                 (unsigned char)(255 - i)});
        for (int y = 0; y < 160; y++)
            for (int x = 0; x < 160; x++) s.pixels.push_back((unsigned)((y / 10) * 16 + x / 10));
        list.push_back(s);
    }
    // Packs 8-bit colours into 16 bits as 5 red, 6 green and 5 blue, dropping the low bits:
    // colour(0, 64, 255) is 16 << 5 | 31 = 0x021F.
    auto colour = [](int red, int green, int blue) {
        return (unsigned)((red >> 3) << 11 | (green >> 2) << 5 | (blue >> 3));
    };
    {
        /* Depth 16: red across, green down. */
        qs_screenshot s;
        s.depth = 16;
        for (int y = 0; y < 160; y++)
            for (int x = 0; x < 160; x++) s.pixels.push_back(colour(x * 255 / 159, y * 255 / 159, 96));
        list.push_back(s);
    }
    {
        /* A headed picture: 64 x 48 at 16 bits, blue with a white frame. */
        qs_screenshot s;
        s.headed = true;
        s.width = 64;
        s.height = 48;
        s.depth = 16;
        for (int y = 0; y < 48; y++)
            for (int x = 0; x < 64; x++)
                s.pixels.push_back(x == 0 || y == 0 || x == 63 || y == 47 ? 0xFFFF
                                                                          : colour(0, 64, 255));
        list.push_back(s);
    }
    {
        /* A picture of three records: 320 x 240 at 16 bits, the second mark. */
        qs_screenshot s;
        s.headed = true;
        s.width = 320;
        s.height = 240;
        s.depth = 16;
        memcpy(s.mark, "\xFE\xFE\xDE\xDE", 4);
        for (int y = 0; y < 240; y++)
            for (int x = 0; x < 320; x++)
                s.pixels.push_back(colour(255 - y, (x * 255) / 319, (x + y) % 256));
        list.push_back(s);
    }
    for (const qs_screenshot &s : list) {
        // The returned list lives until the loop ends, so each record's bytes can be moved out of
        // it rather than copied.
        for (std::vector<unsigned char> &data : qs_screenshot_records(s)) {
            hh_db_entry e;
            // The id is taken before the entry is added, so the + 1 starts the ids one above the
            // base. The seven pictures give nine records, since the last one fills three, and the
            // ids end at 0x00B0C009.
            e.id = DEMO_SEED + (uint32_t)shots.entries.size() + 1;
            e.attr = 0;
            e.category = 0;
            e.type = 0;
            e.data = std::move(data);
            shots.entries.push_back(std::move(e));
        }
    }
    shots.unique_id_seed = DEMO_SEED + (uint32_t)shots.entries.size();
    files->push_back({"ScreenShotDB.pdb", shots});
    return true;
}
