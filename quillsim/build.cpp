/*
 * quillsim build SPEC.json OUT
 *
 * Writes a database file (OUT, replaced atomically) from a JSON
 * description, so tests can set up a handheld's store or an input file
 * without a handheld. Example, a datebook with two appointments:
 *
 *   {
 *     "name": "DatebookDB",          at most 31 bytes (required)
 *     "type": "DATA",                four characters (default "DATA")
 *     "creator": "date",             four characters (required)
 *     "attributes": "0x0008",        database attributes (default 0)
 *     "version": 0,                  (default 0)
 *     "modnum": 0,                   modification number (default 0)
 *     "seed": 0,                     unique-ID seed (default: the highest record ID)
 *     "created": "2005-03-03 14:23:21",   the handheld's wall clock, or calendar
 *     "modified": "2005-03-03 14:23:21",  seconds as a number; created defaults
 *     "backed_up": 0,                     to now, modified to created, backed_up
 *                                         to 0 (never)
 *     "categories": ["Unfiled", "Business", "Personal"],
 *     "start_of_week": 0,
 *     "records": [
 *       {"id": 1, "category": 1, "date": "2005-12-25", "begin": "10:00",
 *        "end": "11:30", "alarm": "15m", "repeat": "weekly", "every": 1,
 *        "days": ["Sun", "Tue"], "exceptions": ["2006-01-01"],
 *        "description": "Meeting", "note": "Room 4"},
 *       {"id": 2, "archived": true, "date": "2005-10-05", "description": "Holiday"}
 *     ]
 *   }
 *
 * Numbers may also be texts in C notation ("0x40"). Keys:
 *
 * Application block (optional; none when neither key is given):
 *   "categories": up to 16 names, slot by slot ("" leaves a slot empty); slot
 *     i gets unique ID i. The block is the category block followed by the
 *     kind's standard tail: memo "sort_order" (default 0), datebook
 *     "start_of_week" (0), todo "sort_order" (0) and "dirty" (0), expense
 *     "sort_order" (0) and no custom currencies, notepad the handheld's six
 *     bytes 00 00 00 00 02 00, address "field_labels" (up to 22 texts of at
 *     most 15 bytes, slot by slot, over the handheld's English labels "Last
 *     name" ... "Custom 1" ... "Mobile"; every label marked renamed, as on
 *     the handheld), "country" (0-255, default 23, United States) and
 *     "sort_by_company" (0); Hi-Note and other kinds have the category
 *     block alone.
 *   "app_info": the raw block as hex ("" is an empty block).
 * "sort_info": the raw sort block as hex (optional).
 *
 * "kind": how records are given: "memo", "datebook", "todo", "expense",
 *   "address", "hinote", "notepad", "screenshot" or "other". Default: from
 *   the creator, as `quillsim dump` decodes it ('memo', 'date', 'todo',
 *   'exps', 'addr', 'HiNt' or the name "Hi-NoteDB", 'npad' or the name
 *   "npadDB", the name "ScreenShotDB").
 *
 * "records": a list; each record has
 *   "id" (default: position + 1), "category" (0-15, default 0), "attr"
 *   (DLP-style attribute byte: 0x80 deleted, 0x40 dirty, 0x20 busy,
 *   0x10 secret, 0x08 archived; default 0) and the flags "deleted",
 *   "dirty", "busy", "secret", "archived" (true adds the bit), then either
 *   "hex" (the raw record) or the fields of its kind:
 *     memo      "text"
 *     hinote    "text", "flags" (default 64), "level" (default 0)
 *     datebook  "date" (YYYY-MM-DD, required); "begin" and "end" (HH:MM;
 *               without "begin" the event is untimed; "end" defaults to
 *               "begin"); "alarm" ("15m", "2h", "1d"); "repeat" ("daily",
 *               "weekly", "monthly-by-day", "monthly-by-date", "yearly")
 *               with "every" (default 1), "until" (YYYY-MM-DD; default
 *               forever), "days" (weekly: ["Sun", ...]), "weekstart"
 *               (weekly: 0 or 1), "day" (monthly by day: week*7 + weekday,
 *               week 4 = last); "exceptions" (a list of dates);
 *               "description" and "note" (absent ones are left out)
 *     todo      "due" (YYYY-MM-DD; absent or "none": no due date),
 *               "priority" (default 1), "complete" (default false),
 *               "description", "note"
 *     expense   "date" (required), "type" and "payment" (a code, or a name
 *               from the standard lists, as costpush matches them),
 *               "currency" (default 0), "amount", "vendor", "city",
 *               "attendees", "note"
 *     address   the texts "last", "first", "company", "phone1".."phone5",
 *               "address", "city", "state", "zip", "country", "title",
 *               "custom1".."custom4", "note" (absent or empty ones are not
 *               stored); "labels" (the five phone fields' labels: "Work",
 *               "Home", "Fax", "Other", "E-mail", "Main", "Pager", "Mobile"
 *               or a number 0-15; default Work, Home, Fax, Other, E-mail),
 *               "show" (the phone shown in the list, 1-5, default 1),
 *               "flags" (the label word's top byte, default 3 as on the
 *               handheld's own cards)
 *     notepad   "created" ("YYYY-MM-DD HH:MM:SS", default "2026-12-21
 *               08:52:56"), "changed" (default created), "alarm" (sets the
 *               alarm flag), "name" (sets the name flag; absent: no name);
 *               weekdays are worked out. "picture": false leaves the picture
 *               block out; otherwise "width" (default 152), "height"
 *               (default: the rows given, or 352), "version" (default 1),
 *               "reserved" (the field after the height, default 1), and
 *               either "rows" (texts, '#' a black pixel, anything else
 *               white; encoded as plain rows for version 0, else as the
 *               handheld's run-length pairs ending in a 0 byte, left out
 *               with "end_mark": false) or "data" (the data bytes as hex,
 *               for PNG data or anything else)
 *     screenshot one record object may make several records (consecutive
 *               ids from "id", default one past the previous record's; the
 *               attribute keys apply to all): "size" N (a raw record of N
 *               bytes, each "fill", default 0); or a raw 160 x 160 screen
 *               of "depth" 1, 2, 4, 8 or 16; or, when "width", "height" or
 *               "mark" is given, a headed picture: "width", "height"
 *               (default 160), "depth" (any 1-255), "mark" (hex, default
 *               "fedecebe"), "records" (the header's count; default as many
 *               as the data needs: 61430 data bytes in the first record,
 *               61440 in each further one). Pixels: "pixels" (values from
 *               the first pixel, in row order), then "fill" (default 0);
 *               depth 8 adds "palette" ([r, g, b] entries from index 0;
 *               the rest grey, index i as i, i, i) after the pixels;
 *               "extra" N adds N zero bytes after it all
 *     other     only "hex"
 *   A record deleted or busy has no category in the file: it reads back
 *   as 0. An archived record that is not deleted is written deleted too.
 *
 * "resources": a list instead of "records", making a resource database
 *   (attribute 0x0001 is set); each has "type" (four characters), "id"
 *   (0-65535) and "hex".
 *
 * Camera pictures, made from an image instead of "records" (see
 * hhcomm/src/records/CAMERA-FORMATS.md for the records):
 *   "veo": {...}   a Veo Traveler picture database (type and creator
 *     default to "EZVI" and "ODI2"): record 0 the picture header, then one
 *     band record for every four rows. Keys: "image" (a P6 pixmap file,
 *     its path relative to the current directory) or "pattern"
 *     ("testcard", the default; "gradient"; "texture", the test card with
 *     a camera-like grain) with "width" (default 640; even, 4-640) and
 *     "height" (default 480); "date" (YYYY-MM-DD, default 2003-07-04);
 *     "quality" (0-65535, default 0, carried in the header).
 *   "palmpix": [{...}, ...]  an ArchImage database (type and creator
 *     default to "Imag" and "PPix"): for each picture a header record and
 *     its data records. Keys: "name" (1-32 bytes, default "Picture N"),
 *     "image" or "pattern" as above with "width" and "height" (default
 *     320 x 240; 2-1024 each), "taken" ("YYYY-MM-DD HH:MM:SS", default
 *     2002-11-05 09:04:30).
 *   Record IDs are 1, 2, ... in order; attributes and categories 0.
 *
 * Texts are taken byte for byte (a JSON text's UTF-8 bytes).
 */
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <strings.h>

#include "dbtools.h"
#include "hhcomm/notepad.h"
#include "notes_screens.h"
#include "pictures.h"
#include "hhcomm/records.h"
#include "hhcomm/util.h"

using nlohmann::json;

namespace {

struct builder {
    std::string error;
    bool fail(const std::string &where, const std::string &what)
    {
        error = where.empty() ? what : where + ": " + what;
        return false;
    }
};

/* A number, or a text in C notation. */
bool get_number(builder &b, const json &v, const std::string &where, long long lo, long long hi,
                long long *out)
{
    long long n;
    if (v.is_number_integer()) {
        n = v.get<long long>();
    } else if (v.is_boolean()) {
        n = v.get<bool>() ? 1 : 0;
    } else if (v.is_string()) {
        const std::string &s = v.get_ref<const std::string &>();
        char *end = nullptr;
        errno = 0;
        n = strtoll(s.c_str(), &end, 0);
        if (s.empty() || *end || errno)
            return b.fail(where, "expected a number");
    } else {
        return b.fail(where, "expected a number");
    }
    if (n < lo || n > hi)
        return b.fail(where, "out of range " + std::to_string(lo) + ".." + std::to_string(hi));
    *out = n;
    return true;
}

bool opt_number(builder &b, const json &obj, const char *key, const std::string &where,
                long long lo, long long hi, long long dflt, long long *out)
{
    *out = dflt;
    if (!obj.contains(key))
        return true;
    return get_number(b, obj[key], where + "." + key, lo, hi, out);
}

bool get_text(builder &b, const json &obj, const char *key, const std::string &where,
              std::string *out, bool *present = nullptr)
{
    if (present)
        *present = obj.contains(key);
    out->clear();
    if (!obj.contains(key))
        return true;
    if (!obj[key].is_string())
        return b.fail(where + "." + key, "expected a text");
    *out = obj[key].get<std::string>();
    if (out->find('\0') != std::string::npos)
        return b.fail(where + "." + key, "a text cannot hold a NUL byte");
    return true;
}

bool get_hex(builder &b, const json &v, const std::string &where, std::vector<unsigned char> *out)
{
    if (!v.is_string())
        return b.fail(where, "expected hex digits");
    std::string s;
    for (char c : v.get<std::string>())
        if (!isspace((unsigned char)c))
            s += c;
    if (s.size() % 2)
        return b.fail(where, "odd number of hex digits");
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        char pair[3] = {s[i], s[i + 1], 0};
        if (!isxdigit((unsigned char)pair[0]) || !isxdigit((unsigned char)pair[1]))
            return b.fail(where, "expected hex digits");
        out->push_back((unsigned char)strtoul(pair, nullptr, 16));
    }
    return true;
}

bool get_fourcc(builder &b, const json &obj, const char *key, const std::string &where,
                const char *dflt, uint32_t *out)
{
    std::string s = dflt ? dflt : "";
    if (obj.contains(key)) {
        if (!obj[key].is_string())
            return b.fail(where + key, "expected four characters");
        s = obj[key].get<std::string>();
    } else if (!dflt) {
        return b.fail(where + key, "required");
    }
    if (s.size() != 4)
        return b.fail(where + key, "expected four characters");
    *out = makelong(s.c_str());
    return true;
}

bool parse_day(builder &b, const json &v, const std::string &where, struct tm *t)
{
    *t = {};
    int y, m, d;
    char extra;
    if (!v.is_string() ||
        sscanf(v.get_ref<const std::string &>().c_str(), "%d-%d-%d%c", &y, &m, &d, &extra) != 3)
        return b.fail(where, "expected YYYY-MM-DD");
    /* Fields far out of range would overflow the arithmetic below. */
    if (y < 1904 || y > 2031 || m < 1 || m > 12 || d < 1 || d > 31)
        return b.fail(where, "not a date the handheld can hold (1904-2031)");
    t->tm_year = y - 1900;
    t->tm_mon = m - 1;
    t->tm_mday = d;
    struct tm norm = *t;
    timegm(&norm);
    if (hh_pack_date(t) == 0xFFFF || norm.tm_mon != t->tm_mon || norm.tm_mday != d)
        return b.fail(where, "not a date the handheld can hold (1904-2031)");
    return true;
}

bool parse_clock(builder &b, const json &v, const std::string &where, int *hour, int *minute)
{
    char extra;
    if (!v.is_string() ||
        sscanf(v.get_ref<const std::string &>().c_str(), "%d:%d%c", hour, minute, &extra) != 2 ||
        *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59)
        return b.fail(where, "expected HH:MM");
    return true;
}

/* A header date: the handheld's wall clock as text, or calendar seconds. */
bool parse_stamp(builder &b, const json &obj, const char *key, time_t dflt, time_t *out)
{
    *out = dflt;
    if (!obj.contains(key))
        return true;
    const json &v = obj[key];
    if (v.is_number_integer()) {
        *out = (time_t)v.get<long long>();
        return true;
    }
    struct tm tm {};
    char extra;
    if (!v.is_string() ||
        sscanf(v.get_ref<const std::string &>().c_str(), "%d-%d-%d %d:%d:%d%c", &tm.tm_year,
               &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &extra) != 6)
        return b.fail(key, "expected \"YYYY-MM-DD HH:MM:SS\" or a number");
    /* A year or month far out of range would overflow the arithmetic
     * below; the other fields only go to mktime. */
    if (tm.tm_year < 1 || tm.tm_year > 9999 || tm.tm_mon < 1 || tm.tm_mon > 12)
        return b.fail(key, "expected \"YYYY-MM-DD HH:MM:SS\" or a number");
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    *out = mktime(&tm);
    return true;
}

bool kind_from_name(const std::string &s, qs_db_kind *kind)
{
    for (int k = QS_KIND_OTHER; k <= QS_KIND_ADDRESS; k++) {
        if (s == qs_db_kind_name((qs_db_kind)k)) {
            *kind = (qs_db_kind)k;
            return true;
        }
    }
    return false;
}

/* A code from a number or a name in a null-terminated table. */
bool table_code(builder &b, const json &obj, const char *key, const std::string &where,
                const char **table, int dflt, int *out)
{
    *out = dflt;
    if (!obj.contains(key))
        return true;
    const json &v = obj[key];
    if (v.is_string()) {
        for (int i = 0; table[i]; i++) {
            if (strcasecmp(table[i], v.get_ref<const std::string &>().c_str()) == 0) {
                *out = i;
                return true;
            }
        }
    }
    long long n;
    if (!get_number(b, v, where + "." + key, 0, 255, &n))
        return b.fail(where + "." + key, "expected a code or a name from the standard list");
    *out = (int)n;
    return true;
}

bool build_app_info(builder &b, const json &spec, qs_db_kind kind, hh_db_image *db)
{
    if (spec.contains("app_info")) {
        db->has_app_info = true;
        return get_hex(b, spec["app_info"], "app_info", &db->app_info);
    }
    if (!spec.contains("categories"))
        return true;
    const json &names = spec["categories"];
    if (!names.is_array() || names.size() > 16)
        return b.fail("categories", "expected a list of at most 16 names");
    CategoryAppInfo cat{};
    for (size_t i = 0; i < names.size(); i++) {
        if (!names[i].is_string() || names[i].get_ref<const std::string &>().size() > 15)
            return b.fail("categories", "each name is a text of at most 15 bytes");
        std::string name = names[i].get<std::string>();
        memcpy(cat.name[i], name.data(), name.size());
        if (!name.empty()) {
            cat.ID[i] = (unsigned char)i;
            cat.lastUnique = (unsigned char)i;
        }
    }
    long long sort, week, dirty, country, by_company;
    if (!opt_number(b, spec, "country", "", 0, 255, 23, &country) ||
        !opt_number(b, spec, "sort_by_company", "", 0, 255, 0, &by_company) ||
        !opt_number(b, spec, "sort_order", "", 0, 255, 0, &sort) ||
        !opt_number(b, spec, "start_of_week", "", 0, 1, 0, &week) ||
        !opt_number(b, spec, "dirty", "", 0, 0xFFFF, 0, &dirty))
        return false;
    unsigned char block[1024];
    int n;
    switch (kind) {
    case QS_KIND_ADDRESS: {
        AddressAppInfo ai{};
        ai.category = cat;
        static const char *standard[ADDRESS_LABELS] = {
            "Last name", "First name", "Company",  "Work",     "Home",     "Fax",
            "Other",     "E-mail",     "Address",  "City",     "State",    "Zip Code",
            "Country",   "Title",      "Custom 1", "Custom 2", "Custom 3", "Custom 4",
            "Note",      "Main",       "Pager",    "Mobile"};
        for (int i = 0; i < ADDRESS_LABELS; i++) {
            strcpy(ai.labels[i], standard[i]);
            ai.labelRenamed[i] = 1;
        }
        if (spec.contains("field_labels")) {
            const json &labels = spec["field_labels"];
            if (!labels.is_array() || labels.size() > ADDRESS_LABELS)
                return b.fail("field_labels", "expected a list of at most 22 labels");
            for (size_t i = 0; i < labels.size(); i++) {
                if (!labels[i].is_string() || labels[i].get_ref<const std::string &>().size() > 15)
                    return b.fail("field_labels", "each label is a text of at most 15 bytes");
                memset(ai.labels[i], 0, sizeof ai.labels[i]);
                memcpy(ai.labels[i], labels[i].get_ref<const std::string &>().data(),
                       labels[i].get_ref<const std::string &>().size());
            }
        }
        ai.country = (int)country;
        ai.sortByCompany = (int)by_company;
        n = pack_AddressAppInfo(&ai, block, sizeof block);
        break;
    }
    case QS_KIND_MEMO: {
        MemoAppInfo ai{cat, (int)sort};
        n = pack_MemoAppInfo(&ai, block, sizeof block);
        break;
    }
    case QS_KIND_DATEBOOK: {
        AppointmentAppInfo ai{cat, (int)week};
        n = pack_AppointmentAppInfo(&ai, block, sizeof block);
        break;
    }
    case QS_KIND_TODO: {
        ToDoAppInfo ai{cat, (int)dirty, (int)sort};
        n = pack_ToDoAppInfo(&ai, block, sizeof block);
        break;
    }
    case QS_KIND_EXPENSE: {
        ExpenseAppInfo ai{};
        ai.category = cat;
        ai.sortOrder = (int)sort;
        n = pack_ExpenseAppInfo(&ai, block, sizeof block);
        break;
    }
    case QS_KIND_NOTEPAD: {
        NotePadAppInfo ai{};
        ai.category = cat;
        n = pack_NotePadAppInfo(&ai, block, sizeof block);
        break;
    }
    default:
        n = pack_CategoryAppInfo(&cat, block, sizeof block);
    }
    if (n < 0)
        return b.fail("categories", "cannot pack the application block");
    db->has_app_info = true;
    db->app_info.assign(block, block + n);
    return true;
}

bool build_appointment(builder &b, const json &r, const std::string &where, hh_buffer *buf)
{
    Appointment a{};
    if (!r.contains("date"))
        return b.fail(where + ".date", "required");
    if (!parse_day(b, r["date"], where + ".date", &a.begin))
        return false;
    a.end = a.begin;
    if (r.contains("begin")) {
        if (!parse_clock(b, r["begin"], where + ".begin", &a.begin.tm_hour, &a.begin.tm_min))
            return false;
        a.end = a.begin;
        if (r.contains("end") &&
            !parse_clock(b, r["end"], where + ".end", &a.end.tm_hour, &a.end.tm_min))
            return false;
    } else {
        a.event = 1;
    }
    if (r.contains("alarm")) {
        int advance;
        char unit, extra;
        const char *units = "mhd";
        if (!r["alarm"].is_string() ||
            sscanf(r["alarm"].get_ref<const std::string &>().c_str(), "%d%c%c", &advance, &unit,
                   &extra) != 2 ||
            !strchr(units, unit) || advance < -128 || advance > 127)
            return b.fail(where + ".alarm", "expected a number and m, h or d (\"15m\")");
        a.alarm = 1;
        a.advance = advance;
        a.advanceUnits = (int)(strchr(units, unit) - units);
    }
    if (r.contains("repeat")) {
        static const char *types[] = {"none",           "daily",           "weekly",
                                      "monthly-by-day", "monthly-by-date", "yearly"};
        int type = -1;
        if (r["repeat"].is_string())
            for (int i = 0; i < 6; i++)
                if (r["repeat"].get_ref<const std::string &>() == types[i])
                    type = i;
        if (type < 0)
            return b.fail(where + ".repeat",
                          "expected daily, weekly, monthly-by-day, monthly-by-date or yearly");
        a.repeatType = type;
        long long every, weekstart, day;
        if (!opt_number(b, r, "every", where, 0, 255, 1, &every) ||
            !opt_number(b, r, "weekstart", where, 0, 1, 0, &weekstart) ||
            !opt_number(b, r, "day", where, 0, 34, 0, &day))
            return false;
        a.repeatFrequency = (int)every;
        a.repeatWeekstart = (int)weekstart;
        a.repeatDay = (int)day;
        a.repeatForever = 1;
        if (r.contains("until")) {
            a.repeatForever = 0;
            if (!parse_day(b, r["until"], where + ".until", &a.repeatEnd))
                return false;
        }
        if (r.contains("days")) {
            static const char *names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
            if (!r["days"].is_array())
                return b.fail(where + ".days", "expected a list of day names");
            for (const json &d : r["days"]) {
                int found = -1;
                for (int i = 0; i < 7; i++)
                    if (d.is_string() && strcasecmp(d.get_ref<const std::string &>().c_str(), names[i]) == 0)
                        found = i;
                if (found < 0)
                    return b.fail(where + ".days", "expected Sun, Mon, Tue, Wed, Thu, Fri or Sat");
                a.repeatDays[found] = 1;
            }
        }
    }
    std::vector<struct tm> exceptions;
    if (r.contains("exceptions")) {
        if (!r["exceptions"].is_array())
            return b.fail(where + ".exceptions", "expected a list of dates");
        for (const json &d : r["exceptions"]) {
            struct tm t;
            if (!parse_day(b, d, where + ".exceptions", &t))
                return false;
            exceptions.push_back(t);
        }
        a.exceptions = (int)exceptions.size();
        a.exception = exceptions.empty() ? nullptr : exceptions.data();
    }
    std::string description, note;
    bool has_description, has_note;
    if (!get_text(b, r, "description", where, &description, &has_description) ||
        !get_text(b, r, "note", where, &note, &has_note))
        return false;
    a.description = has_description ? description.data() : nullptr;
    a.note = has_note ? note.data() : nullptr;
    if (pack_Appointment(&a, buf, 0) < 0)
        return b.fail(where, "cannot pack the appointment");
    return true;
}

bool build_todo(builder &b, const json &r, const std::string &where, hh_buffer *buf)
{
    ToDo t{};
    t.indefinite = 1;
    if (r.contains("due") && !(r["due"].is_string() && r["due"] == "none")) {
        t.indefinite = 0;
        if (!parse_day(b, r["due"], where + ".due", &t.due))
            return false;
    }
    long long priority, complete;
    std::string description, note;
    if (!opt_number(b, r, "priority", where, 0, 127, 1, &priority) ||
        !opt_number(b, r, "complete", where, 0, 1, 0, &complete) ||
        !get_text(b, r, "description", where, &description) ||
        !get_text(b, r, "note", where, &note))
        return false;
    t.priority = (int)priority;
    t.complete = (int)complete;
    t.description = description.data();
    t.note = note.data();
    if (pack_ToDo(&t, buf, 0) < 0)
        return b.fail(where, "cannot pack the item");
    return true;
}

bool build_expense(builder &b, const json &r, const std::string &where, hh_buffer *buf)
{
    Expense e{};
    if (!r.contains("date"))
        return b.fail(where + ".date", "required");
    if (!parse_day(b, r["date"], where + ".date", &e.date))
        return false;
    long long currency;
    if (!table_code(b, r, "type", where, ExpenseTypeNames, 0, &e.type) ||
        !table_code(b, r, "payment", where, ExpensePaymentNames, 0, &e.payment) ||
        !opt_number(b, r, "currency", where, 0, 255, 0, &currency))
        return false;
    e.currency = (int)currency;
    std::string texts[5];
    const char *keys[5] = {"amount", "vendor", "city", "attendees", "note"};
    for (int i = 0; i < 5; i++)
        if (!get_text(b, r, keys[i], where, &texts[i]))
            return false;
    e.amount = texts[0].data();
    e.vendor = texts[1].data();
    e.city = texts[2].data();
    e.attendees = texts[3].data();
    e.note = texts[4].data();
    if (pack_Expense(&e, buf) < 0)
        return b.fail(where, "cannot pack the expense");
    return true;
}

bool build_address(builder &b, const json &r, const std::string &where, hh_buffer *buf)
{
    Address a{};
    long long show, flags;
    if (!opt_number(b, r, "show", where, 1, 5, 1, &show) ||
        !opt_number(b, r, "flags", where, 0, 255, 3, &flags))
        return false;
    a.showPhone = (int)show - 1;
    a.labelFlags = (int)flags;
    for (int i = 0; i < ADDRESS_PHONES; i++)
        a.phoneLabel[i] = i; /* Work, Home, Fax, Other, E-mail */
    if (r.contains("labels")) {
        const json &labels = r["labels"];
        if (!labels.is_array() || labels.size() > ADDRESS_PHONES)
            return b.fail(where + ".labels", "expected a list of at most 5 labels");
        for (size_t i = 0; i < labels.size(); i++) {
            int found = -1;
            if (labels[i].is_string())
                for (int l = 0; l < 8; l++)
                    if (strcasecmp(labels[i].get_ref<const std::string &>().c_str(),
                                   qs_address_label_names[l]) == 0)
                        found = l;
            long long number;
            if (found < 0) {
                if (!get_number(b, labels[i], where + ".labels", 0, 15, &number))
                    return b.fail(where + ".labels",
                                  "expected Work, Home, Fax, Other, E-mail, Main, Pager, Mobile "
                                  "or a number 0-15");
                found = (int)number;
            }
            a.phoneLabel[i] = found;
        }
    }
    std::string texts[ADDRESS_FIELDS];
    for (int i = 0; i < ADDRESS_FIELDS; i++) {
        if (!get_text(b, r, qs_address_field_keys[i], where, &texts[i]))
            return false;
        a.entry[i] = texts[i].data();
    }
    if (pack_Address(&a, buf) < 0)
        return b.fail(where, "cannot pack the card");
    return true;
}

bool build_record(builder &b, const json &r, size_t index, qs_db_kind kind, hh_db_entry *entry)
{
    std::string where = "records[" + std::to_string(index) + "]";
    if (!r.is_object())
        return b.fail(where, "expected an object");
    long long id, attr, category;
    if (!opt_number(b, r, "id", where, 0, 0xFFFFFF, (long long)index + 1, &id) ||
        !opt_number(b, r, "attr", where, 0, 0xFF, 0, &attr) ||
        !opt_number(b, r, "category", where, 0, 15, 0, &category))
        return false;
    static const struct {
        const char *key;
        int bit;
    } flags[] = {{"deleted", DLP_ATTR_DELETED}, {"dirty", DLP_ATTR_DIRTY},
                 {"busy", DLP_ATTR_BUSY},       {"secret", DLP_ATTR_SECRET},
                 {"archived", DLP_ATTR_ARCHIVED}};
    for (const auto &f : flags) {
        if (!r.contains(f.key))
            continue;
        if (!r[f.key].is_boolean())
            return b.fail(where + "." + f.key, "expected true or false");
        if (r[f.key].get<bool>())
            attr |= f.bit;
    }
    entry->id = (uint32_t)id;
    entry->attr = (int)attr;
    entry->category = (int)category;
    entry->type = 0;
    if (r.contains("hex"))
        return get_hex(b, r["hex"], where + ".hex", &entry->data);

    hh_buffer *buf = hh_buffer_new(0);
    if (!buf)
        return b.fail(where, "out of memory");
    bool ok = true;
    switch (kind) {
    case QS_KIND_MEMO: {
        std::string text;
        ok = get_text(b, r, "text", where, &text);
        Memo m{text.data()};
        if (ok && pack_Memo(&m, buf) < 0)
            ok = b.fail(where, "cannot pack the memo");
        break;
    }
    case QS_KIND_HINOTE: {
        std::string text;
        long long fl, level;
        ok = get_text(b, r, "text", where, &text) &&
             opt_number(b, r, "flags", where, 0, 255, 64, &fl) &&
             opt_number(b, r, "level", where, 0, 255, 0, &level);
        if (ok) {
            HiNoteNote n{(int)fl, (int)level, text.data()};
            std::vector<unsigned char> out(text.size() + 3);
            int len = pack_HiNoteNote(&n, out.data(), out.size());
            if (len < 0 || hh_buffer_append(buf, out.data(), (size_t)len) < 0)
                ok = b.fail(where, "cannot pack the note");
        }
        break;
    }
    case QS_KIND_DATEBOOK: ok = build_appointment(b, r, where, buf); break;
    case QS_KIND_TODO: ok = build_todo(b, r, where, buf); break;
    case QS_KIND_EXPENSE: ok = build_expense(b, r, where, buf); break;
    case QS_KIND_ADDRESS: ok = build_address(b, r, where, buf); break;
    case QS_KIND_NOTEPAD: {
        std::vector<unsigned char> note;
        if (!qs_build_notepad(r, where, &note, &b.error))
            ok = false;
        else if (hh_buffer_append(buf, note.data(), note.size()) < 0)
            ok = b.fail(where, "out of memory");
        break;
    }
    default: ok = b.fail(where, "this kind of database takes only \"hex\" records");
    }
    if (ok)
        entry->data.assign(buf->data, buf->data + buf->used);
    hh_buffer_free(buf);
    return ok;
}

/* A screen shot is one record, or several for a picture that needs them;
 * they get consecutive ids, from "id" (default: one past the last entry's),
 * and share the attributes and category. */
bool build_screenshot(builder &b, const json &r, size_t index, hh_db_image *db)
{
    std::string where = "records[" + std::to_string(index) + "]";
    if (!r.is_object())
        return b.fail(where, "expected an object");
    /* The common keys, read as for any record. */
    json common = json::object();
    for (const char *key : {"attr", "category", "deleted", "dirty", "busy", "secret", "archived"})
        if (r.contains(key))
            common[key] = r[key];
    common["hex"] = "";
    hh_db_entry proto;
    if (!build_record(b, common, index, QS_KIND_OTHER, &proto))
        return false;
    long long id;
    uint32_t next = db->entries.empty() ? 1 : db->entries.back().id + 1;
    if (!opt_number(b, r, "id", where, 0, 0xFFFFFF, next, &id))
        return false;
    std::vector<std::vector<unsigned char>> records;
    if (r.contains("hex")) {
        records.emplace_back();
        if (!get_hex(b, r["hex"], where + ".hex", &records.back()))
            return false;
    } else if (!qs_build_screenshot(r, where, &records, &b.error)) {
        return false;
    }
    for (auto &data : records) {
        hh_db_entry e = proto;
        e.id = (uint32_t)id++ & 0xFFFFFF;
        e.data = std::move(data);
        db->entries.push_back(std::move(e));
    }
    return true;
}

bool build(builder &b, const json &spec, hh_db_image *db)
{
    if (!spec.is_object())
        return b.fail("", "the description must be a JSON object");
    *db = {};
    if (!spec.contains("name") || !spec["name"].is_string())
        return b.fail("name", "required text");
    std::string name = spec["name"].get<std::string>();
    if (name.empty() || name.size() > 31 || name.find('\0') != std::string::npos)
        return b.fail("name", "1 to 31 bytes");
    memcpy(db->info.name, name.data(), name.size());
    /* A camera's pictures have the camera's codes unless told otherwise. */
    const bool veo = spec.contains("veo"), palmpix = spec.contains("palmpix");
    if (!get_fourcc(b, spec, "type", "", veo ? "EZVI" : palmpix ? "Imag" : "DATA",
                    &db->info.type) ||
        !get_fourcc(b, spec, "creator", "", veo ? "ODI2" : palmpix ? "PPix" : nullptr,
                    &db->info.creator))
        return false;
    long long attributes, version, modnum;
    if (!opt_number(b, spec, "attributes", "", 0, 0xFFFF, 0, &attributes) ||
        !opt_number(b, spec, "version", "", 0, 0xFFFF, 0, &version) ||
        !opt_number(b, spec, "modnum", "", 0, 0xFFFFFFFFLL, 0, &modnum))
        return false;
    bool resource = spec.contains("resources");
    if (resource && spec.contains("records"))
        return b.fail("", "give either records or resources");
    db->info.flags = (int)attributes | (resource ? DLP_DB_RESOURCE : 0);
    db->info.version = (int)version;
    db->info.modnum = (uint32_t)modnum;
    if (!parse_stamp(b, spec, "created", time(nullptr), &db->info.create_date) ||
        !parse_stamp(b, spec, "modified", db->info.create_date, &db->info.modify_date) ||
        !parse_stamp(b, spec, "backed_up", 0, &db->info.backup_date))
        return false;

    qs_db_kind kind = qs_db_kind_of(db->info);
    if (spec.contains("kind")) {
        if (!spec["kind"].is_string() || !kind_from_name(spec["kind"].get<std::string>(), &kind))
            return b.fail("kind", "expected memo, datebook, todo, expense, address, hinote, "
                                  "notepad, screenshot or other");
    }
    if (!build_app_info(b, spec, kind, db))
        return false;
    if (spec.contains("sort_info")) {
        db->has_sort_info = true;
        if (!get_hex(b, spec["sort_info"], "sort_info", &db->sort_info))
            return false;
    }

    if (veo || palmpix) {
        if ((veo && palmpix) || spec.contains("records") || resource)
            return b.fail("", "give one of veo, palmpix, records or resources");
        std::string error;
        if (!(veo ? qs_build_veo(spec["veo"], db, &error)
                  : qs_build_palmpix(spec["palmpix"], db, &error)))
            return b.fail("", error);
    }

    const char *list_key = resource ? "resources" : "records";
    if (spec.contains(list_key)) {
        const json &list = spec[list_key];
        if (!list.is_array() || list.size() > 65535)
            return b.fail(list_key, "expected a list of at most 65535 entries");
        if (kind != QS_KIND_SCREENSHOT || resource)
            db->entries.resize(list.size());
        for (size_t i = 0; i < list.size(); i++) {
            if (!resource && kind == QS_KIND_SCREENSHOT) {
                if (!build_screenshot(b, list[i], i, db))
                    return false;
                continue;
            }
            hh_db_entry &e = db->entries[i];
            if (!resource) {
                if (!build_record(b, list[i], i, kind, &e))
                    return false;
                continue;
            }
            std::string where = "resources[" + std::to_string(i) + "]";
            long long id;
            if (!list[i].is_object())
                return b.fail(where, "expected an object");
            if (!get_fourcc(b, list[i], "type", where + ".", nullptr, &e.type) ||
                !opt_number(b, list[i], "id", where, 0, 0xFFFF, 0, &id))
                return false;
            e.id = (uint32_t)id;
            if (list[i].contains("hex") && !get_hex(b, list[i]["hex"], where + ".hex", &e.data))
                return false;
        }
    }
    uint32_t highest = 0;
    if (!resource)
        for (const hh_db_entry &e : db->entries)
            highest = e.id > highest ? e.id : highest;
    long long seed;
    if (!opt_number(b, spec, "seed", "", 0, 0xFFFFFFFFLL, highest, &seed))
        return false;
    db->unique_id_seed = (uint32_t)seed;
    return true;
}

} // namespace

int qs_build_image(const json &spec, hh_db_image *out, std::string *error)
{
    builder b;
    bool ok;
    /* The checks above keep every access to its right type; this is only
     * the last line of defence against a library exception escaping. */
    try {
        ok = build(b, spec, out);
    } catch (const std::exception &e) {
        ok = b.fail("", e.what());
    }
    if (!ok && error)
        *error = b.error;
    return ok ? 0 : -1;
}

int quillsim_build_main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: quillsim build SPEC.json OUT\n");
        return 1;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        fprintf(stderr, "quillsim build: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    json spec = json::parse(text.str(), nullptr, false);
    if (spec.is_discarded()) {
        fprintf(stderr, "quillsim build: %s: not valid JSON\n", argv[1]);
        return 1;
    }
    hh_db_image db;
    std::string error;
    if (qs_build_image(spec, &db, &error) < 0) {
        fprintf(stderr, "quillsim build: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    if (hh_db_image_save(argv[2], db) < 0) {
        fprintf(stderr, "quillsim build: %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    return 0;
}
