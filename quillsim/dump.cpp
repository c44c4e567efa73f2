/*
 * quillsim dump [--records] FILE
 *
 * Prints a database file's header, then one line per record or resource.
 * With --records only the entry lines are printed, which is what tests
 * compare. A record line reads, for example:
 *
 *   0: attr=0x40 cat=1 id=1 size=3 text="Hi"
 *   3: attr=0x00 cat=0 id=4 size=37 date=2005-12-25 begin=10:00 end=11:30
 *      alarm=15m repeat=weekly every=1 until=forever days=Sun,Tue weekstart=0
 *      exceptions=2006-01-01 description="Meeting" note="Room 4"
 *
 * (the second on one line). Decoded fields by kind:
 *
 *   memo      text="..."
 *   hinote    flags=N level=N text="..."
 *   datebook  date=YYYY-MM-DD, then begin=HH:MM end=HH:MM or untimed;
 *             alarm=N{m|h|d}; repeat=daily|weekly|monthly-by-day|
 *             monthly-by-date|yearly every=N until=YYYY-MM-DD|forever, with
 *             days=Sun,... weekstart=N (weekly) or day=N (monthly by day);
 *             exceptions=DATE,...; description="..."; note="..." (each only
 *             when present)
 *   todo      due=YYYY-MM-DD|none priority=N complete=0|1 description="..."
 *             note="..."
 *   expense   date=YYYY-MM-DD type=N payment=N currency=N amount="..."
 *             vendor="..." city="..." attendees="..." note="..."
 *   address   flags=0xNN labels=Work,Home,Fax,Other,E-mail show=N (the phone
 *             shown, 1-5), then each stored field as KEY="..." (last,
 *             first, company, phone1..phone5, address, city, state, zip,
 *             country, title, custom1..custom4, note); a label or shown
 *             phone outside the known ones as its number
 *   other     data=HEX
 *
 * Times are the record's own fields, never converted, so a line does not
 * depend on the time zone or the day of the run. Texts are quoted with
 * \n, \t, \\, \" and \xNN escapes so a record stays on one line.
 */
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "dbtools.h"
#include "notes_screens.h"
#include "pictures.h"
#include "hhcomm/records.h"
#include "hhcomm/util.h"

namespace {

// Formats into a 256-byte buffer, so a longer result is cut at 255 characters. Use it for numbers
// and short names only; record texts and hex data are joined as std::string instead. The separate
// declaration carries the attribute that makes the compiler check arguments against the format.
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// A struct tm counts years from 1900 and months from 0, so tm_year 105, tm_mon 11, tm_mday 25
// gives 2005-12-25.
std::string day(const struct tm &t)
{
    return fmt("%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

// For NUL-terminated text. A null pointer gives an empty pair of quotes, so callers may pass a
// field the record does not have.
std::string quote(const char *text)
{
    return qs_quote_text(text, text ? strlen(text) : 0);
}

// Shows a type or creator code as its four characters. The loop counts to four rather than
// stopping at a NUL, so a zero byte appears as \x00.
std::string fourcc(uint32_t code)
{
    char s[5];
    printlong(code, s);
    std::string out;
    for (int i = 0; i < 4; i++) {
        unsigned char c = (unsigned char)s[i];
        // The backslash is escaped too, as \x5c, so that a literal one cannot be mistaken for the
        // start of an escape.
        if (c >= 0x20 && c < 0x7f && c != '\\')
            out += (char)c;
        else
            out += fmt("\\x%02x", c);
    }
    return out;
}

/* A header date as the handheld's wall clock. */
std::string header_date(time_t t)
{
    // Zero stands for a date that was never set, such as that of a database not yet backed up, and
    // must not print as 1970.
    if (t == 0)
        return "never";
    struct tm tm {};
    // The conversion uses the time zone of the running process, so header dates can differ between
    // machines, unlike the record lines.
    localtime_r(&t, &tm);
    return fmt("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
               tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Indexed by repeatType, so the order must follow the values of that enumeration.
const char *repeat_names[] = {"none",           "daily",           "weekly",
                              "monthly-by-day", "monthly-by-date", "yearly"};
// Indexed like repeatDays, where 0 is Sunday.
const char *day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Indexed by advanceUnits: an advance of 15 with unit 0 prints as 15m, with unit 1 as 15h.
const char alarm_units[] = {'m', 'h', 'd'};

// Builds the line from left to right and leaves out whatever the appointment lacks, so the order
// of these steps is the output format that tests compare.
std::string describe_appointment(const Appointment &a)
{
    std::string s = "date=" + day(a.begin);
    if (a.event)
        s += " untimed";
    else
        s += fmt(" begin=%02d:%02d end=%02d:%02d", a.begin.tm_hour, a.begin.tm_min,
                 a.end.tm_hour, a.end.tm_min);
    // The remainder keeps an unexpected unit from a damaged record inside the three-letter table;
    // repeat_names is indexed the same way below.
    if (a.alarm)
        s += fmt(" alarm=%d%c", a.advance, alarm_units[a.advanceUnits % 3]);
    if (a.repeatType != repeatNone) {
        s += fmt(" repeat=%s every=%d until=", repeat_names[a.repeatType % 6], a.repeatFrequency);
        // The end date is read only for a repeat that has one.
        s += a.repeatForever ? std::string("forever") : day(a.repeatEnd);
        if (a.repeatType == repeatWeekly) {
            s += " days=";
            bool first = true;
            for (int d = 0; d < 7; d++) {
                if (!a.repeatDays[d])
                    continue;
                s += first ? "" : ",";
                s += day_names[d];
                first = false;
            }
            // A weekly repeat with no day set still gets a value, days=none, rather than an empty
            // field.
            if (first)
                s += "none";
            s += fmt(" weekstart=%d", a.repeatWeekstart);
        } else if (a.repeatType == repeatMonthlyByDay) {
            s += fmt(" day=%d", a.repeatDay);
        }
    }
    // The key goes before the first date only and a comma before each later one, so two exceptions
    // read exceptions=2006-01-01,2006-01-08 and none prints nothing.
    for (int i = 0; i < a.exceptions; i++)
        s += (i ? "," : " exceptions=") + day(a.exception[i]);
    if (a.description)
        s += " description=" + quote(a.description);
    if (a.note)
        s += " note=" + quote(a.note);
    return s;
}

std::string describe_address(const Address &a)
{
    std::string s = fmt("flags=0x%02x labels=", a.labelFlags);
    for (int i = 0; i < ADDRESS_PHONES; i++) {
        // The label comes from the record, so it is checked against the eight known names before
        // it is used as an index.
        int l = a.phoneLabel[i];
        s += i ? "," : "";
        s += l >= 0 && l < 8 ? std::string(qs_address_label_names[l]) : fmt("%d", l);
    }
    // showPhone counts from 0, while the output counts from 1 to match the keys phone1 to phone5:
    // a stored 2 prints as show=3.
    s += fmt(" show=%d", a.showPhone + 1);
    for (int i = 0; i < ADDRESS_FIELDS; i++)
        if (a.entry[i])
            s += std::string(" ") + qs_address_field_keys[i] + "=" + quote(a.entry[i]);
    return s;
}

} // namespace

// Decides how records are decoded; the first match wins. Resource databases are ruled out first,
// because an application can share its creator with its data and its resources are not records.
qs_db_kind qs_db_kind_of(const hh_db_info &info)
{
    if (info.flags & DLP_DB_RESOURCE)
        return QS_KIND_OTHER;
    if (info.creator == makelong("memo"))
        return QS_KIND_MEMO;
    if (info.creator == makelong("date"))
        return QS_KIND_DATEBOOK;
    if (info.creator == makelong("todo"))
        return QS_KIND_TODO;
    if (info.creator == makelong("exps"))
        return QS_KIND_EXPENSE;
    if (info.creator == makelong("addr"))
        return QS_KIND_ADDRESS;
    // For this kind and the note pad either the creator or the database name is enough;
    // screenshots are known by name alone.
    if (info.creator == makelong(HINOTE_CREATOR) || strcmp(info.name, "Hi-NoteDB") == 0)
        return QS_KIND_HINOTE;
    if (info.creator == makelong("npad") || strcmp(info.name, "npadDB") == 0)
        return QS_KIND_NOTEPAD;
    if (strcmp(info.name, "ScreenShotDB") == 0)
        return QS_KIND_SCREENSHOT;
    return QS_KIND_OTHER;
}

const char *qs_db_kind_name(qs_db_kind kind)
{
    switch (kind) {
    case QS_KIND_MEMO: return "memo";
    case QS_KIND_DATEBOOK: return "datebook";
    case QS_KIND_TODO: return "todo";
    case QS_KIND_EXPENSE: return "expense";
    case QS_KIND_HINOTE: return "hinote";
    case QS_KIND_NOTEPAD: return "notepad";
    case QS_KIND_SCREENSHOT: return "screenshot";
    case QS_KIND_ADDRESS: return "address";
    default: return "other";
    }
}

// Parallel to the entry array of an Address: entry[3] is phone1 and entry[18] is note. Reordering
// the keys would mislabel fields without any error.
const char *const qs_address_field_keys[ADDRESS_FIELDS] = {
    "last",    "first",   "company", "phone1",  "phone2",  "phone3",  "phone4",
    "phone5",  "address", "city",    "state",   "zip",     "country", "title",
    "custom1", "custom2", "custom3", "custom4", "note"};
// Indexed by the phone label stored in the record. describe_address checks against the same count
// of 8, so the two must change together.
const char *const qs_address_label_names[8] = {"Work", "Home",  "Fax",   "Other",
                                               "E-mail", "Main", "Pager", "Mobile"};

// Stops at len or at the first NUL, whichever comes first, so it suits both C strings and
// fixed-size arrays that may be filled to the end.
std::string qs_quote_text(const char *text, size_t len)
{
    std::string out = "\"";
    for (size_t i = 0; text && i < len && text[i]; i++) {
        // Without the unsigned type a byte such as 0xe9 could be negative and print as \xffffffe9.
        unsigned char c = (unsigned char)text[i];
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            // Bytes above 0x7e are escaped as well, which keeps the output plain ASCII whatever
            // character set the handheld used.
            if (c < 0x20 || c > 0x7e)
                out += fmt("\\x%02x", c);
            else
                out += (char)c;
        }
    }
    return out + "\"";
}

// Writes two lower-case digits per byte, high half first: 0x4f becomes 4f. No data gives an empty
// string.
std::string qs_hex(const unsigned char *data, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; i++) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Each unpacking case frees its structure only after a successful unpack and then sets ok. A
// failed unpack leaves ok false and falls through to the hex form at the end, so a bad record
// still yields a line.
std::string qs_describe_record(qs_db_kind kind, const unsigned char *data, size_t size)
{
    std::string s;
    bool ok = false;
    switch (kind) {
    case QS_KIND_MEMO: {
        Memo m;
        if (unpack_Memo(&m, data, size) >= 0) {
            s = "text=" + quote(m.text);
            free_Memo(&m);
            ok = true;
        }
        break;
    }
    case QS_KIND_HINOTE: {
        HiNoteNote n;
        if (unpack_HiNoteNote(&n, data, size) >= 0) {
            s = fmt("flags=%d level=%d text=", n.flags, n.level) + quote(n.text);
            free_HiNoteNote(&n);
            ok = true;
        }
        break;
    }
    case QS_KIND_DATEBOOK: {
        Appointment a;
        if (unpack_Appointment(&a, data, size, 0) >= 0) {
            s = describe_appointment(a);
            free_Appointment(&a);
            ok = true;
        }
        break;
    }
    case QS_KIND_TODO: {
        ToDo t;
        if (unpack_ToDo(&t, data, size, 0) >= 0) {
            // The due date is used only when the item has one. Unlike an appointment's, the
            // description and note are always printed, empty when absent.
            s = "due=" + (t.indefinite ? std::string("none") : day(t.due)) +
                fmt(" priority=%d complete=%d description=", t.priority, t.complete) +
                quote(t.description) + " note=" + quote(t.note);
            free_ToDo(&t);
            ok = true;
        }
        break;
    }
    case QS_KIND_EXPENSE: {
        Expense e;
        if (unpack_Expense(&e, data, size) >= 0) {
            s = "date=" + day(e.date) +
                fmt(" type=%d payment=%d currency=%d", e.type, e.payment, e.currency) +
                " amount=" + quote(e.amount) + " vendor=" + quote(e.vendor) +
                " city=" + quote(e.city) + " attendees=" + quote(e.attendees) +
                " note=" + quote(e.note);
            free_Expense(&e);
            ok = true;
        }
        break;
    }
    case QS_KIND_ADDRESS: {
        Address a;
        if (unpack_Address(&a, data, size) >= 0) {
            s = describe_address(a);
            free_Address(&a);
            ok = true;
        }
        break;
    }
    case QS_KIND_NOTEPAD:
        s = qs_describe_notepad(data, size);
        // The describer reports failure through this exact word rather than a return code, so the
        // two must agree.
        ok = s != "undecodable";
        break;
    case QS_KIND_SCREENSHOT:
        s = qs_describe_screenshot(data, size);
        // Screenshots return from here and bypass ok: the word data asks for the full hex, an
        // empty string gives only the byte count, and anything else is printed as it stands.
        if (s == "data")
            return "data=" + qs_hex(data, size);
        return s.empty() ? fmt("data of %zu bytes", size) : s;
    default:
        return "data=" + qs_hex(data, size);
    }
    // The raw bytes follow the word, so two different undecodable records still compare as
    // different.
    if (!ok)
        return "undecodable data=" + qs_hex(data, size);
    return s;
}

// The index is not checked, so it must be below the number of entries. The line has no newline at
// its end; the caller adds it.
std::string qs_entry_line(const hh_db_image &db, size_t index)
{
    const hh_db_entry &e = db.entries[index];
    // Resources have a type and no attributes or category, and their data is always shown as hex.
    if (db.info.flags & DLP_DB_RESOURCE)
        return fmt("%zu: type=", index) + fourcc(e.type) +
               fmt(" id=%u size=%zu data=", e.id, e.data.size()) + qs_hex(e.data.data(), e.data.size());
    std::string line = fmt("%zu: attr=0x%02x cat=%d id=%u size=%zu ", index, e.attr, e.category,
                           e.id, e.data.size());
    return line + qs_describe_record(qs_db_kind_of(db.info), e.data.data(), e.data.size());
}

namespace {

void print_header(const hh_db_image &db)
{
    // Passing the size of the array bounds the read even if the name has no terminator.
    printf("name: %s\n", qs_quote_text(db.info.name, sizeof db.info.name).c_str());
    printf("attributes: 0x%04x\n", db.info.flags);
    printf("type: %s\n", fourcc(db.info.type).c_str());
    printf("creator: %s\n", fourcc(db.info.creator).c_str());
    printf("version: %d\n", db.info.version);
    printf("created: %s\n", header_date(db.info.create_date).c_str());
    printf("modified: %s\n", header_date(db.info.modify_date).c_str());
    printf("backed up: %s\n", header_date(db.info.backup_date).c_str());
    printf("modification number: %u\n", db.info.modnum);
    printf("unique ID seed: %u\n", db.unique_id_seed);
    printf("kind: %s\n", qs_db_kind_name(qs_db_kind_of(db.info)));
    if (db.has_app_info)
        printf("app info: %zu bytes\n", db.app_info.size());
    else
        printf("app info: none\n");
    /* Every kind we decode opens its block with the category block. */
    CategoryAppInfo cat;
    // The order of the tests matters: unpacking runs only when there is a block of a known kind,
    // and cat is read only after it succeeded.
    if (db.has_app_info && qs_db_kind_of(db.info) != QS_KIND_OTHER &&
        unpack_CategoryAppInfo(&cat, db.app_info.data(), db.app_info.size()) >= 0) {
        // Unused category slots have an empty name and are skipped, so the printed numbers may
        // have gaps.
        for (int i = 0; i < 16; i++)
            if (cat.name[i][0])
                printf("category %d: %s id=%u%s\n", i, quote(cat.name[i]).c_str(), cat.ID[i],
                       cat.renamed[i] ? " renamed" : "");
        printf("last unique ID: %u\n", cat.lastUnique);
    }
    if (db.has_sort_info)
        printf("sort info: %zu bytes\n", db.sort_info.size());
    else
        printf("sort info: none\n");
    printf("%s: %zu\n", db.info.flags & DLP_DB_RESOURCE ? "resources" : "records",
           db.entries.size());
}

} // namespace

// Returns 0 on success and 1 for a usage, load or write error. Errors go to stderr, which keeps
// stdout fit for comparison.
int quillsim_dump_main(int argc, char **argv)
{
    bool records_only = false;
    const char *path = nullptr;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--records") == 0) {
            // A lone dash is not taken as an option but as a file name.
            records_only = true;
        } else if (argv[i][0] == '-' && argv[i][1]) {
            fprintf(stderr, "quillsim dump: unknown option %s\n", argv[i]);
            return 1;
        } else if (path) {
            fprintf(stderr, "quillsim dump: only one file at a time\n");
            return 1;
        } else {
            path = argv[i];
        }
    }
    if (!path) {
        fprintf(stderr, "usage: quillsim dump [--records] FILE\n");
        return 1;
    }
    hh_db_image db;
    if (hh_db_image_load(path, &db) < 0) {
        // EINVAL is read as malformed contents; other values are reported as system errors, such
        // as a file that does not exist.
        fprintf(stderr, "quillsim dump: %s: %s\n", path,
                errno == EINVAL ? "not a valid database file" : strerror(errno));
        return 1;
    }
    if (!records_only)
        print_header(db);
    for (size_t i = 0; i < db.entries.size(); i++)
        printf("%s\n", qs_entry_line(db, i).c_str());
    // Output is buffered, so a full disk may show only when it is flushed. Without this test a
    // truncated dump could end with status 0.
    if (fflush(stdout) != 0) {
        fprintf(stderr, "quillsim dump: write error: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
