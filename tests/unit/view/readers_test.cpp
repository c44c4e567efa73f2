// What the view writes is what other programs read: calendar.ics and
// todo.ics through python3-icalendar and python3-vobject (which must agree),
// contacts.vcf through python3-vobject, each entry compared with its record
// field by field, and each repeat's dates (expanded by dateutil) compared
// with the handheld's own repeat rules, worked out here day by day.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "view/view.h"
#include "view_fixture.h"

namespace
{

// The lambda runs during static initialisation, so the process is in Berlin time before the first
// test starts; its return value carries nothing. The expectations below are computed in UTC and do
// not shift with this zone.
const int berlin = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return 0;
}();

using nlohmann::json;

// The view's own converter is not called, so a mistake there shows up as a difference. Bytes below
// 0x80 pass through, 0x80 and 0x84 have their own branches, and the rest are taken as the code
// point of the same number: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. That last rule
// holds from 0xA0 up, so test data using another byte below 0xA0 needs a branch of its own.
std::string utf8(const char *cp1252)
{
    std::string out;
    for (const unsigned char *p = (const unsigned char *)cp1252; *p; p++) {
        if (*p < 0x80) {
            out += (char)*p;
        } else if (*p == 0x80) {
            out += "\xe2\x82\xac";
        } else if (*p == 0x84) {
            out += "\xe2\x80\x9e";
        } else {
            out += (char)(0xC0 | (*p >> 6));
            out += (char)(0x80 | (*p & 0x3F));
        }
    }
    return out;
}

// A null pointer becomes JSON null while an empty string stays "", so a missing text and an empty
// one compare as different.
json text_or_null(const char *t)
{
    return t ? json(utf8(t)) : json(nullptr);
}

// Days since 1 January 1970, with the month counted from 1. timegm reads the fields as UTC, where
// a day has 86400 seconds; mktime would follow the Berlin zone, and its midnights are not
// multiples of 86400.
long days_of(int y, int m, int d)
{
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    return (long)(timegm(&t) / 86400);
}

// The inverse of days_of. gmtime_r also fills in tm_wday, which the repeat rules in occurs()
// depend on.
struct tm tm_of(long days)
{
    time_t s = (time_t)days * 86400;
    struct tm t;
    gmtime_r(&s, &t);
    return t;
}

std::string ymd(long days)
{
    struct tm t = tm_of(days);
    char b[16];
    std::strftime(b, sizeof b, "%Y%m%d", &t);
    return b;
}

std::string stamp(const struct tm &t, bool with_time)
{
    char b[32];
    // Seconds are written as 00. The date-only format leaves the hour and minute arguments unused,
    // which printf permits: 4 January 2027 at 9:00 gives 20270104T090000 or 20270104.
    std::snprintf(b, sizeof b, with_time ? "%04d%02d%02dT%02d%02d00" : "%04d%02d%02d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min);
    return b;
}

/* The handheld's repeat, day by day: does the appointment occur on `d`? */
bool occurs(const Appointment &a, long start, long d)
{
    // The first day counts even if the rule below would not pick it, for instance a weekly repeat
    // whose repeatDays leave out the weekday it starts on.
    if (d == start) return true;
    struct tm s = tm_of(start), t = tm_of(d);
    // Calendar months apart, whatever the day: 31 January to 1 March 2027 counts as 2.
    int months = (t.tm_year - s.tm_year) * 12 + t.tm_mon - s.tm_mon;
    switch (a.repeatType) {
    case repeatDaily:
        return (d - start) % a.repeatFrequency == 0;
    case repeatWeekly: {
        // week0 is the first day of the week holding the start, and the added 7 keeps the
        // remainder from going negative. For Monday 1 March 2027, a week starting on Sunday (0)
        // gives 28 February, one starting on Monday (1) gives 1 March itself. With a frequency of
        // 2 this decides which weeks are left out.
        long week0 = start - (tm_of(start).tm_wday - a.repeatWeekstart + 7) % 7;
        return a.repeatDays[t.tm_wday] && ((d - week0) / 7) % a.repeatFrequency == 0;
    }
    case repeatMonthlyByDate:
        // A month without that day has no occurrence and nothing moves to its last day: a repeat
        // on the 31st passes over September.
        return t.tm_mday == s.tm_mday && months % a.repeatFrequency == 0;
    case repeatMonthlyByDay: {
        // repeatDay is week * 7 + weekday, both from 0: 19 is week 2, weekday 5, the third Friday.
        // 19 March 2027 fits, as (19 - 1) / 7 is 2.
        int week = a.repeatDay / 7, wd = a.repeatDay % 7;
        if (t.tm_wday != wd || months % a.repeatFrequency) return false;
        // Week 4 means the last such weekday, be it the fourth or the fifth, so the test is
        // whether seven days later is another month: 28 March 2027 qualifies because 4 April
        // follows.
        if (week == 4) return tm_of(d + 7).tm_mon != t.tm_mon;
        return (t.tm_mday - 1) / 7 == week;
    }
    case repeatYearly:
        return t.tm_mon == s.tm_mon && t.tm_mday == s.tm_mday && (t.tm_year - s.tm_year) % a.repeatFrequency == 0;
    }
    return false;
}

json expected_occurrences(const Appointment &a)
{
    // Null stands for no repeat at all, which is not the same as an empty array.
    if (a.repeatType == repeatNone) return nullptr;
    long start = days_of(a.begin.tm_year + 1900, a.begin.tm_mon + 1, a.begin.tm_mday);
    // An endless repeat is followed to the end of 2031. This limit and the 60 dates below have to
    // match what the reader applies, since the two arrays are compared whole.
    long last = a.repeatForever ? days_of(2031, 12, 31)
                                : days_of(a.repeatEnd.tm_year + 1900, a.repeatEnd.tm_mon + 1, a.repeatEnd.tm_mday);
    json out = json::array();
    // The last day is included, and excepted days do not use up the 60: a daily repeat from 1
    // March 2027 with one exception runs to 30 April.
    for (long d = start; d <= last && out.size() < 60; d++) {
        if (!occurs(a, start, d)) continue;
        bool skipped = false;
        for (int i = 0; i < a.exceptions; i++)
            skipped |= days_of(a.exception[i].tm_year + 1900, a.exception[i].tm_mon + 1, a.exception[i].tm_mday) == d;
        if (!skipped) out.push_back(ymd(d));
    }
    return out;
}

// The result points into `list` and lasts only as long as it does. An entry without a uid yields
// null, which equals no string, so it is passed over.
const json *find_uid(const json &list, const std::string &uid)
{
    for (const json &e : list)
        if (e.value("uid", json()) == uid) return &e;
    return nullptr;
}

// The id is padded to eight lower-case hex digits: 0x200001 in DatebookDB gives
// DatebookDB-00200001@tidewire.
std::string uid(const char *db, uint32_t id)
{
    char b[64];
    std::snprintf(b, sizeof b, "%s-%08x@tidewire", db, id);
    return b;
}

// Category 0 is the unfiled one and is expected to leave no category in the file, hence the empty
// array.
json category(const hh_db_image &db, int c)
{
    CategoryAppInfo ai;
    if (c == 0 || unpack_CategoryAppInfo(&ai, db.app_info.data(), db.app_info.size()) < 0) return json::array();
    return json::array({utf8(ai.name[c])});
}

// Null is handed on so that the caller can skip. The checks are EXPECT because ASSERT returns
// without a value and cannot be used in this function.
json read_back(const std::string &dir)
{
    json j = read_with_python(dir);
    if (j.is_null()) return j;
    EXPECT_FALSE(j.contains("error")) << j.dump();
    EXPECT_EQ(j.value("disagree", json::array()), json::array()) << j["disagree"].dump(1);
    return j;
}

TEST(ViewReaders, EventsAsOtherProgramsReadThem)
{
    for (hh_db_image db : {demo_db("DatebookDB"), generated_datebook()}) {
        scratch s;
        std::vector<std::string> reports;
        ASSERT_EQ(view_export_db(s.path, "DatebookDB", db, &reports), 0) << joined(reports);
        json j = read_back(s.path);
        if (j.is_null()) GTEST_SKIP() << "python3 with vobject and icalendar is not installed";
        // Equal counts rule out extra events; the lookup by uid then finds each record's event
        // whatever the order in the file.
        ASSERT_EQ(j["calendar"].size(), db.entries.size());
        for (const hh_db_entry &e : db.entries) {
            SCOPED_TRACE(describe(db, e));
            const json *ev = find_uid(j["calendar"], uid("DatebookDB", e.id));
            ASSERT_NE(ev, nullptr);
            Appointment a;
            ASSERT_GE(unpack_Appointment(&a, e.data.data(), e.data.size(), 0), 0);
            // `ev` points to const json, whose operator[] needs the key to be there, so the reader
            // has to give absent properties as null. Only keys that may be missing are tested with
            // contains().
            EXPECT_EQ((*ev)["summary"], text_or_null(a.description));
            EXPECT_EQ((*ev)["description"], text_or_null(a.note));
            EXPECT_EQ((*ev)["dtstart"], stamp(a.begin, !a.event));
            long start = days_of(a.begin.tm_year + 1900, a.begin.tm_mon + 1, a.begin.tm_mday);
            if (a.event) {
                // DTEND is exclusive: an all-day event on 5 January ends on 20270106.
                EXPECT_EQ((*ev)["dtend"], ymd(start + 1));
            } else if (a.end.tm_hour * 60 + a.end.tm_min == a.begin.tm_hour * 60 + a.begin.tm_min) {
                EXPECT_FALSE(ev->contains("dtend"));
            } else {
                // The record's end counts by its time alone, and one earlier than the beginning
                // falls on the next day: 23:00 to 0:00 on 4 January ends at 20270105T000000. Going
                // through tm_of carries this over a month's end.
                bool next = a.end.tm_hour * 60 + a.end.tm_min < a.begin.tm_hour * 60 + a.begin.tm_min;
                struct tm end = tm_of(start + next);
                end.tm_hour = a.end.tm_hour;
                end.tm_min = a.end.tm_min;
                EXPECT_EQ((*ev)["dtend"], stamp(end, true));
            }
            // Indexed by advanceUnits, in seconds: two hours ahead is -7200. An alarm with an
            // advance of 0 expects [0], no alarm expects [].
            static const int unit[] = {60, 3600, 86400};
            EXPECT_EQ((*ev)["alarms"], a.alarm ? json::array({-a.advance * unit[a.advanceUnits]}) : json::array());
            EXPECT_EQ((*ev)["categories"], category(db, e.category));
            EXPECT_EQ((*ev)["class"], (e.attr & DLP_ATTR_SECRET) ? json("PRIVATE") : json(nullptr));
            EXPECT_EQ((*ev)["occurrences"], expected_occurrences(a));
            free_Appointment(&a);
        }
    }
}

TEST(ViewReaders, ToDoItemsAsOtherProgramsReadThem)
{
    for (hh_db_image db : {demo_db("ToDoDB"), generated_todo()}) {
        scratch s;
        std::vector<std::string> reports;
        ASSERT_EQ(view_export_db(s.path, "ToDoDB", db, &reports), 0) << joined(reports);
        json j = read_back(s.path);
        if (j.is_null()) GTEST_SKIP() << "python3 with vobject and icalendar is not installed";
        ASSERT_EQ(j["todo"].size(), db.entries.size());
        for (const hh_db_entry &e : db.entries) {
            SCOPED_TRACE(describe(db, e));
            const json *t = find_uid(j["todo"], uid("ToDoDB", e.id));
            ASSERT_NE(t, nullptr);
            ToDo td;
            ASSERT_GE(unpack_ToDo(&td, e.data.data(), e.data.size(), 0), 0);
            // Here empty text is expected to read back as absent, unlike an appointment's, where
            // only a null pointer is.
            EXPECT_EQ((*t)["summary"], *td.description ? json(utf8(td.description)) : json(nullptr));
            EXPECT_EQ((*t)["description"], *td.note ? json(utf8(td.note)) : json(nullptr));
            if (td.indefinite)
                EXPECT_FALSE(t->contains("due"));
            else
                EXPECT_EQ((*t)["due"], stamp(td.due, false));
            // Priorities 1 to 5 spread over iCalendar's 1 to 9 as 1, 3, 5, 7, 9; 0 means none was
            // set.
            EXPECT_EQ((*t)["priority"], td.priority ? json(2 * td.priority - 1) : json(nullptr));
            EXPECT_EQ((*t)["status"], td.complete ? "COMPLETED" : "NEEDS-ACTION");
            EXPECT_EQ((*t)["categories"], category(db, e.category));
            EXPECT_EQ((*t)["class"], (e.attr & DLP_ATTR_SECRET) ? json("PRIVATE") : json(nullptr));
            free_ToDo(&td);
        }
    }
}

TEST(ViewReaders, CardsAsOtherProgramsReadThem)
{
    hh_db_image db = demo_db("AddressDB");
    scratch s;
    std::vector<std::string> reports;
    ASSERT_EQ(view_export_db(s.path, "AddressDB", db, &reports), 0) << joined(reports);
    json j = read_back(s.path);
    if (j.is_null()) GTEST_SKIP() << "python3 with vobject is not installed";
    // Arrays compare element by element, so the order of the cards, of the numbers and of each
    // TYPE list counts, while the order of keys does not. In the raw string \n stays two
    // characters until the JSON parser makes it a newline. The last card has no person's name, so
    // its FN is the company.
    json want = json::parse(R"([
      {"uid": "AddressDB-00b0c001@tidewire", "fn": "Charles Babbage",
       "n": ["Babbage", "Charles", "", "", ""], "org": ["Analytical Engines Ltd"], "title": "Inventor",
       "note": "Difference engine\nAnalytical engine", "class": null,
       "adr": ["", "", "1 Dorset Street", "London", "", "W1U 4EG", "United Kingdom"],
       "tel": [["+44 20 7946 0001", ["PREF", "WORK"]], ["+44 20 7946 0002", ["HOME"]],
               ["+44 20 7946 0003", ["FAX"]], ["+44 7700 900001", ["CELL"]]],
       "email": [["charles@engines.example", ["INTERNET"]]], "categories": ["Business"],
       "custom": {"X-PALM-CUSTOM1": ["1791-12-26", "Birthday"]}},
      {"uid": "AddressDB-00b0c002@tidewire", "fn": "Mary Somerville",
       "n": ["Somerville", "Mary", "", "", ""], "org": null, "title": null, "note": null, "class": null,
       "adr": null, "tel": [["+44 20 7946 0100", ["HOME", "PREF"]], ["+44 20 7946 0101", []]],
       "email": [], "categories": ["Personal"], "custom": {}},
      {"uid": "AddressDB-00b0c003@tidewire", "fn": "Joseph Lister",
       "n": ["Lister", "Joseph", "", "", ""], "org": null, "title": null, "note": null, "class": "PRIVATE",
       "adr": null, "tel": [["555-0199", ["PREF"]]], "email": [], "categories": [], "custom": {}},
      {"uid": "AddressDB-00b0c004@tidewire", "fn": "Royal Society",
       "n": ["", "", "", "", ""], "org": ["Royal Society"], "title": null, "note": null, "class": null,
       "adr": null, "tel": [["+44 20 7451 2500", ["WORK"]], ["555-0142", ["PAGER", "PREF"]]],
       "email": [], "categories": ["Business"], "custom": {}}])");
    EXPECT_EQ(j["contacts"], want) << j["contacts"].dump(1);
}

} // namespace
