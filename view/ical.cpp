/*
 * The iCalendar files' common part (ical.h). A file is read twice over: the
 * content lines and their BEGIN/END structure by view_scan (which knows the
 * line of everything, for reports, and keeps each entry's own text), and
 * the values by libical. The two must agree on the components, or the
 * file is not read.
 *
 * libical leaves the escapes of a CATEGORIES value to the caller when it
 * writes one and drops them when it reads one, so a category name holding
 * a comma would change on the way: the CATEGORIES line is written and read
 * here instead.
 */
#include "view/ical.h"

#include <algorithm>
#include <cstring>
#include <map>

// One lock for the calls into libical that parse, print and free components. It is recursive, so a
// thread that already holds it can call functions here that take it again.
std::recursive_mutex &ics_lock()
{
    static std::recursive_mutex m;
    return m;
}

// Freeing the calendar also frees its components, so the pointers in `comps` are valid only as
// long as this object lives.
ics_data::~ics_data()
{
    if (ical) {
        std::lock_guard<std::recursive_mutex> lock(ics_lock());
        icalcomponent_free(ical);
    }
}

// Only for a result that ics_parse filled in: the cast is unchecked, and `data` is set only when
// that parse succeeds. The reference is valid while something still holds `data`.
const ics_data &ics_of(const view_parsed &p)
{
    return *static_cast<const ics_data *>(p.data.get());
}

namespace
{

std::string upper(std::string s)
{
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    return s;
}

std::string trimmed(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

/* The unfolded lines of a component that are its own (not those of its
 * subcomponents). */
std::vector<size_t> own_lines(const view_component &c)
{
    /* The subcomponents come in file order: step over each. */
    std::vector<size_t> out;
    size_t k = 0;
    for (size_t i = c.first + 1; i < c.last; i++) {
        if (k < c.children.size() && i == c.children[k].first) {
            // Jumps to the child's END line; the loop's own step then moves past it.
            i = c.children[k++].last;
            continue;
        }
        out.push_back(i);
    }
    return out;
}

} // namespace

// Scans the text, has libical parse it, pairs the two results by position, and then gathers
// components into groups, one entry per group. On failure it returns -1 with `*line` and `*why`
// set and leaves `out` as it was, since nothing is added before the last check has passed.
int ics_parse(const std::string &text, const char *kind, view_ctx &ctx, view_parsed *out,
              int *line, std::string *why)
{
    auto d = std::make_shared<ics_data>();
    d->lines = view_unfold(text, &d->physical);
    std::vector<view_component> top;
    if (view_scan(d->lines, &top, line, why) < 0) return -1;
    if (top.size() != 1 || top[0].name != "VCALENDAR") {
        *line = top.empty() ? 1 : top[0].name != "VCALENDAR" ? top[0].line : top[1].line;
        *why = top.empty()                   ? "no BEGIN:VCALENDAR"
               : top[0].name != "VCALENDAR" ? "BEGIN:" + top[0].name + " where BEGIN:VCALENDAR belongs"
                                            : "a second VCALENDAR";
        return -1;
    }
    d->cal = top[0];
    for (size_t i : own_lines(d->cal)) {
        std::string name, value;
        view_split_line(d->lines[i].text, &name, &value);
        // A calendar without VERSION or CALSCALE passes; only a value that is there and differs is
        // refused.
        if (name == "VERSION" && trimmed(value) != "2.0") {
            *line = d->lines[i].line;
            *why = "VERSION:" + value + ": only iCalendar 2.0 is read";
            return -1;
        }
        if (name == "CALSCALE" && upper(trimmed(value)) != "GREGORIAN") {
            *line = d->lines[i].line;
            *why = "CALSCALE:" + value + ": only Gregorian dates are read";
            return -1;
        }
    }
    // libical gets the text as a C string and would stop at the first NUL, while the scan sees all
    // of it.
    if (text.find('\0') != std::string::npos) {
        *line = 1;
        *why = "the file holds a NUL byte";
        return -1;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(ics_lock());
        d->ical = icalparser_parse_string(text.c_str());
        if (d->ical && icalcomponent_isa(d->ical) == ICAL_VCALENDAR_COMPONENT)
            for (icalcomponent *c = icalcomponent_get_first_component(d->ical, ICAL_ANY_COMPONENT); c;
                 c = icalcomponent_get_next_component(d->ical, ICAL_ANY_COMPONENT))
                d->comps.push_back(c);
    }
    // A different count means that the same index could name two different components, so nothing
    // is read from the file.
    if (!d->ical || icalcomponent_isa(d->ical) != ICAL_VCALENDAR_COMPONENT ||
        d->comps.size() != d->cal.children.size()) {
        *line = d->cal.line;
        *why = "libical does not read the calendar's components";
        return -1;
    }

    std::map<std::string, size_t> series; /* UID -> group of its master */
    std::vector<bool> has_master;
    for (size_t i = 0; i < d->comps.size(); i++) {
        const view_component &sc = d->cal.children[i];
        icalcomponent *c = d->comps[i];
        if (sc.name == "VTIMEZONE") {
            icalproperty *tz = icalcomponent_get_first_property(c, ICAL_TZID_PROPERTY);
            view_kept k;
            k.key = std::string("TZID:") + (tz ? icalproperty_get_tzid(tz) : "");
            k.file = ctx.file;
            k.line = sc.line;
            // Time zones make no entry. Their text is kept as it stands in the file, and
            // ics_header writes it back by the "TZID:" key.
            k.text = view_raw(sc, d->lines, d->physical);
            out->support.push_back(k);
            continue;
        }
        /* X- components are a program's own (RFC 5545 lets a reader
         * ignore them). */
        if (sc.name.compare(0, 2, "X-") == 0) continue;
        const char *uid_text = icalcomponent_get_uid(c);
        std::string uid = uid_text ? uid_text : "";
        bool occurrence = icalcomponent_get_first_property(c, ICAL_RECURRENCEID_PROPERTY) != nullptr;
        size_t group;
        // Only components of the wanted kind with a UID can share a group; the others each get
        // their own.
        auto it = uid.empty() || sc.name != kind ? series.end() : series.find(uid);
        // An occurrence joins the latest group with its UID, and a master joins only if that group
        // has none yet, so either may come first in the file. Master, occurrence, master with one
        // UID give the groups {0, 1} and {2}: the second master starts a group of its own and so
        // shows up as a separate entry with the same key.
        if (it != series.end() && (occurrence || !has_master[it->second])) {
            group = it->second;
            d->groups[group].push_back(i);
            has_master[group] = has_master[group] || !occurrence;
        } else {
            group = d->groups.size();
            d->groups.push_back({i});
            has_master.push_back(!occurrence);
            if (!uid.empty() && sc.name == kind) series[uid] = group;
        }
    }
    for (size_t g = 0; g < d->groups.size(); g++) {
        view_entry e;
        // The first component in file order gives the entry its line and key, whether or not it is
        // the master.
        const view_component &first = d->cal.children[d->groups[g][0]];
        const char *uid = icalcomponent_get_uid(d->comps[d->groups[g][0]]);
        e.key = uid ? uid : "";
        e.line = first.line;
        for (size_t i : d->groups[g]) {
            // `text` is built from unfolded lines, so folding a line differently does not change
            // it; `raw` keeps the lines as the file has them.
            e.text += view_unfolded(d->cal.children[i], d->lines);
            e.raw += view_raw(d->cal.children[i], d->lines, d->physical);
        }
        // Leads from an entry back to its components through `groups`.
        e.index = g;
        out->entries.push_back(e);
    }
    out->data = d;
    return 0;
}

// Turns a libical time into the computer's local time. A date stays a date, a time without a zone
// is taken as it stands, and a UTC or TZID time is converted, which alone sets `*zoned`. `p`
// supplies the TZID parameter and may be null.
bool ics_local(const ics_data &d, icalproperty *p, icaltimetype t, ics_time *out, bool *zoned,
               std::string *why)
{
    *zoned = false;
    *out = ics_time{};
    if (icaltime_is_null_time(t)) {
        *why = "its date cannot be read";
        return false;
    }
    // Before any zone handling: shifting a plain date between zones could move it to the day
    // before or after.
    if (t.is_date) {
        out->year = t.year;
        out->month = t.month;
        out->day = t.day;
        out->date_only = true;
        return true;
    }
    icaltimezone *zone = nullptr;
    if (icaltime_is_utc(t)) {
        zone = icaltimezone_get_utc_timezone();
    } else if (icalparameter *tz = p ? icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER) : nullptr) {
        const char *id = icalparameter_get_tzid(tz);
        if (id) {
            // The file's own definition goes first, as a file may give its own rules under a
            // well-known name. An unknown zone is an error rather than local time, which would
            // shift the entry unnoticed.
            zone = icalcomponent_get_timezone(d.ical, id);
            if (!zone) zone = icaltimezone_get_builtin_timezone(id);
            if (!zone) zone = icaltimezone_get_builtin_timezone_from_tzid(id);
        }
        if (!zone) {
            *why = std::string("its time zone \"") + (id ? id : "") +
                   "\" is neither defined in the file nor known";
            return false;
        }
    }
    if (!zone) {
        out->year = t.year;
        out->month = t.month;
        out->day = t.day;
        out->hour = t.hour;
        out->minute = t.minute;
        out->second = t.second;
        return true;
    }
    // Goes through an absolute time: 12:00 UTC comes out as 14:00 where local time is two hours
    // ahead.
    time_t tt = icaltime_as_timet_with_zone(t, zone);
    struct tm lt {};
    if (!localtime_r(&tt, &lt)) {
        *why = "its time cannot be converted";
        return false;
    }
    out->year = lt.tm_year + 1900;
    out->month = lt.tm_mon + 1;
    out->day = lt.tm_mday;
    out->hour = lt.tm_hour;
    out->minute = lt.tm_min;
    out->second = lt.tm_sec;
    *zoned = true;
    return true;
}

// For a time that has no property of its own and belongs to the zone of `like`, which must carry a
// DTSTART. A TZID is found through the parameter of `like`; UTC has no parameter, so it is set on
// the time itself.
bool ics_local_like(const ics_data &d, icalproperty *like, icaltimetype t, ics_time *out,
                    std::string *why)
{
    icaltimetype start = icalproperty_get_dtstart(like);
    if (icaltime_is_utc(start)) t.zone = icaltimezone_get_utc_timezone();
    bool zoned;
    return ics_local(d, like, t, out, &zoned, why);
}

// Days from 1970-01-01 to a date, negative before it. The year is counted from March, so the leap
// day comes last and the month lengths follow one formula. 1970-01-01 counts as year 1969 with era
// 4, yoe 369 and doy 306; that makes doe 135080, and 4 * 146097 + 135080 - 719468 = 0. The date is
// not checked; ics_valid_date does that.
long ics_days(int y, int m, int d)
{
    y -= m <= 2;
    // Rounds down for negative years too, where plain division would round toward zero; `yoe` thus
    // stays within 0 to 399.
    long era = (y >= 0 ? y : y - 399) / 400;
    long yoe = y - era * 400;
    long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The inverse of ics_days. Day 0 gives era 4 and doe 135080, then yoe 369, doy 306 and mp 10,
// which is January 1; since the month is at most 2, the year goes from 1969 to 1970.
void ics_civil(long z, int *year, int *month, int *day)
{
    z += 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long y = yoe + era * 400;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    *day = (int)(doy - (153 * mp + 2) / 5 + 1);
    *month = (int)(mp < 10 ? mp + 3 : mp - 9);
    *year = (int)(y + (*month <= 2));
}

// 0 is Sunday, as in tm_wday. Day 0 gives 11 % 7 = 4. Before 1970 the remainder is negative, and
// the 11 keeps the sum above zero: day -1 gives 10 % 7 = 3, a Wednesday.
int ics_weekday(long days)
{
    return (int)((days % 7 + 11) % 7); /* 1970-01-01 was a Thursday */
}

bool ics_valid_date(int y, int m, int d)
{
    if (m < 1 || m > 12 || d < 1) return false;
    static const int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year and 1900 is not; February 29 passes only in a leap year.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= len[m - 1] + (m == 2 && leap);
}

// Midnight at the start of the day. tm_isdst is -1 so that mktime works out itself whether summer
// time applies.
struct tm ics_tm(long days)
{
    struct tm t {};
    int y, m, d;
    ics_civil(days, &y, &m, &d);
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_wday = ics_weekday(days);
    t.tm_isdst = -1;
    return t;
}

long ics_tm_days(const struct tm &t)
{
    return ics_days(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

// `nth` counts from 0, and only properties with this name use it up. If there are too few, the
// component's own line is returned, so a report has a line to point to.
int ics_line(const view_component &c, const std::string &name, int nth)
{
    for (const auto &[n, l] : c.props)
        if (n == name && nth-- == 0) return l;
    return c.line;
}

// The values are returned with their escapes still in place, so that ics_split_list can tell a
// comma in a name from one between names.
std::vector<std::pair<std::string, int>> ics_raw_values(const ics_data &d, const view_component &c,
                                                        const std::string &name)
{
    std::vector<std::pair<std::string, int>> out;
    for (size_t i : own_lines(c)) {
        std::string n, v;
        if (view_split_line(d.lines[i].text, &n, &v) && n == name) out.push_back({v, d.lines[i].line});
    }
    return out;
}

std::string ics_escape(const std::string &text) { return view_escape_text(text); }

// "a\,b,c" gives "a,b" and "c", and "\n" becomes a line break. A backslash at the very end is
// kept. An empty value gives one empty string, not an empty list.
std::vector<std::string> ics_split_list(const std::string &raw)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) {
            char n = raw[++i];
            out.back() += n == 'n' || n == 'N' ? '\n' : n;
        } else if (c == ',') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

// Returns the category slot for a component, or a negative value after a note. Names from several
// CATEGORIES lines are pooled and repeats dropped, so the same name given twice still counts as
// one.
int ics_category(const ics_data &d, const view_component &c, const hh_db_entry *base,
                 view_ctx &ctx, const std::string &uid)
{
    std::vector<std::string> names;
    int line = c.line;
    for (const auto &[raw, l] : ics_raw_values(d, c, "CATEGORIES")) {
        line = l;
        for (const std::string &n : ics_split_list(raw))
            if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end())
                names.push_back(n);
    }
    if (names.size() > 1) {
        std::string list;
        for (const std::string &n : names)
            list += (list.empty() ? "" : ", ") + n;
        view_note(ctx, line, uid, "CATEGORIES holds " + list +
                                      ", and a record of the handheld has one category");
        return -1;
    }
    std::string name = names.empty() ? "" : names[0];
    // An unchanged name keeps the record in its slot without a lookup. This also covers a slot
    // without a name: ics_categories_line writes nothing for it, and the missing line reads back
    // as an equal "".
    if (base && name == view_category_name(ctx.cats, base->category)) return base->category;
    std::string why;
    int slot = view_category_slot(&ctx.cats, name, &why);
    if (slot < 0) view_note(ctx, line, uid, "CATEGORIES " + why);
    return slot;
}

std::string ics_categories_line(view_ctx &ctx, int category)
{
    std::string name = view_category_name(ctx.cats, category);
    if (name.empty()) return "";
    return view_fold("CATEGORIES:" + ics_escape(name));
}

// CONFIDENTIAL counts as private too, as the answer is only yes or no. Without a CLASS property
// the answer is no.
bool ics_private(icalcomponent *c)
{
    icalproperty *p = icalcomponent_get_first_property(c, ICAL_CLASS_PROPERTY);
    if (!p) return false;
    icalproperty_class k = icalproperty_get_class(p);
    return k == ICAL_CLASS_PRIVATE || k == ICAL_CLASS_CONFIDENTIAL;
}

// False means that a note was made and the entry cannot be taken. A missing property is no error:
// the result is true, with `out` empty and `*present` false. An empty one differs only in
// `*present`, so a caller can tell "cleared" from "not mentioned".
bool ics_text(const ics_data &d, icalcomponent *c, const view_component &sc, icalproperty_kind kind,
              const char *name, view_ctx &ctx, const std::string &uid, std::string *out,
              bool *present)
{
    out->clear();
    *present = false;
    icalproperty *p = icalcomponent_get_first_property(c, kind);
    if (!p) {
        /* libical drops an empty TEXT property; the line says it is there. */
        for (const auto &[raw, line] : ics_raw_values(d, sc, name))
            if (raw.empty()) *present = true;
        return true;
    }
    if (icalcomponent_get_next_property(c, kind)) {
        // The 1 asks for the line of the second property, the one too many.
        view_note(ctx, ics_line(sc, name, 1), uid, std::string("a second ") + name +
                                                       ", and the handheld holds one");
        return false;
    }
    const char *v = icalvalue_get_text(icalproperty_get_value(p));
    std::string why;
    if (!view_text_in(v ? v : "", out, &why)) {
        view_note(ctx, ics_line(sc, name), uid, std::string(name) + " " + why);
        return false;
    }
    *present = true;
    return true;
}

// Tells libical's complaint about an empty text property, which ics_text accepts, from a real
// error. It matches the start of libical's message, so it depends on that wording.
bool ics_empty_text_error(icalproperty *error)
{
    const char *v = icalproperty_get_xlicerror(error);
    if (!v) return false;
    for (const char *name : {"SUMMARY", "DESCRIPTION", "LOCATION", "COMMENT", "CATEGORIES"})
        if (std::string(v).rfind(std::string("No value for ") + name + " property", 0) == 0) return true;
    return false;
}

// The start of a calendar file: the entries' components go after it, and ics_footer closes it. The
// time zones come first, so they are defined before the entries that name them.
std::string ics_header(view_ctx &ctx, const std::vector<view_kept> &kept)
{
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//tidewire//ferry view//EN\r\n"
                      "CALSCALE:GREGORIAN\r\n";
    for (const view_kept &k : kept)
        if (k.key.compare(0, 5, "TZID:") == 0) out += k.text;
    return out;
}

std::string ics_footer(view_ctx &ctx)
{
    return "END:VCALENDAR\r\n";
}

std::string ics_text_of(icalcomponent *c, const std::string &categories_line)
{
    char *s;
    {
        std::lock_guard<std::recursive_mutex> lock(ics_lock());
        // The _r form returns memory that the caller must free, hence the free below.
        s = icalcomponent_as_ical_string_r(c);
    }
    std::string text = s ? s : "";
    free(s);
    if (categories_line.empty()) return text;
    // A property belongs before the subcomponents: in an event with an alarm the line goes in
    // front of BEGIN:VALARM, else in front of the closing END. The 2 steps over the line break, so
    // the insertion starts on a new line.
    size_t at = text.find("\r\nBEGIN:", 1);
    if (at == std::string::npos) at = text.rfind("END:");
    else at += 2;
    if (at == std::string::npos) return text;
    return text.insert(at, categories_line);
}

// The stamp comes from the context, not from the clock, so the entries written with one context
// get the same one. A stamp of zero or less gives the start of 1970.
icalproperty *ics_stamp(view_ctx &ctx)
{
    icaltimetype t = icaltime_from_timet_with_zone(ctx.stamp > 0 ? ctx.stamp : 0, 0,
                                                   icaltimezone_get_utc_timezone());
    return icalproperty_new_dtstamp(t);
}
