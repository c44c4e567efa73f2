// A calendar as a common calendar program exports it (time zones with their
// VTIMEZONE definitions, a COUNT rule, an all-day event, events over
// several days, alarms, a task, X- properties) read into an empty datebook:
// what the handheld can hold becomes records in the desktop's local time,
// the rest is reported with its line and kept in the file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixture_file.h"
#include "view/view.h"
#include "view_fixture.h"

namespace
{

const int berlin = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return 0;
}();

struct tm day(int y, int m, int d, int hh = 0, int mm = 0)
{
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = hh;
    t.tm_min = mm;
    return t;
}

TEST(ViewCalendarProgram, ImportsWithTheReportsItNeeds)
{
    scratch s;
    std::string fixture = fixture_contents(std::string(FIXTURES_DIR) + "/view/calendar-program.ics");
    write_text(s.at("calendar.ics"), fixture);
    hh_db_image db = empty_db("DatebookDB");
    std::vector<std::string> reports;
    ASSERT_EQ(view_import_db(s.path, "DatebookDB", &db, &reports), 0);

    std::vector<std::string> want_reports = {
        "calendar.ics:79 (UID a91f0d3b-27c4-4e58-b6e2-0d7c4f1e9a63): the event lasts 14 days, and the "
        "handheld's events last one day",
        "calendar.ics:89 (UID c3d8e6f2-91ab-4c07-8e5d-7a2b1f0c6d48): the event spans several days with "
        "times, and the handheld's events with times end on the day they start",
        "calendar.ics:113 (UID 8d05e3c1-4f72-4a9b-bd1e-63f0a2c7e914): RRULE in a time zone other than the "
        "desktop's: its time moves to 14:00 on 2027-03-15 with daylight saving time; the handheld repeats "
        "an event at one time: the handheld has no form for this repeat",
        "calendar.ics:128 (UID 6c1a9e47-0b3d-4f28-a5e6-d49b2c7f1083): LOCATION: the handheld's datebook "
        "has no place for a location",
        "calendar.ics:146 (UID 9a3e1f0c-7b52-4d86-b0c4-2e6d8f1a5b39): a VTODO: to-do items go into todo.ics",
    };
    EXPECT_EQ(reports, want_reports);

    std::vector<bytes> want;
    Appointment review{};
    review.begin = day(2027, 1, 7, 14, 0);
    review.end = day(2027, 1, 7, 15, 30);
    review.alarm = 1;
    review.advance = 15;
    review.advanceUnits = advMinutes;
    review.repeatType = repeatWeekly;
    review.repeatFrequency = 1;
    review.repeatEnd = day(2027, 3, 11); /* COUNT=10 */
    review.repeatDays[4] = 1;
    review.description = (char *)"Engine review";
    want.push_back(packed(review));
    Appointment whit{};
    whit.event = 1;
    whit.begin = whit.end = day(2027, 5, 17);
    whit.description = (char *)"Whit Monday";
    want.push_back(packed(whit));
    Appointment call{};
    call.begin = day(2027, 1, 20, 16, 0); /* 10:00 in New York */
    call.end = day(2027, 1, 20, 16, 30);
    call.alarm = 1;
    call.advance = 1;
    call.advanceUnits = advHours;
    call.description = (char *)"Call with Mary (New York)";
    call.note = (char *)"About the translation, and the notes.\nBring the draft.";
    want.push_back(packed(call));
    Appointment flight{};
    flight.begin = day(2027, 2, 12, 7, 30); /* 06:30 UTC */
    flight.end = day(2027, 2, 12, 10, 20);
    flight.description = (char *)"Flight to Lisbon";
    want.push_back(packed(flight));
    Appointment birthday{};
    birthday.event = 1;
    birthday.begin = birthday.end = day(2027, 12, 10);
    birthday.alarm = 1;
    birthday.advance = 1;
    birthday.advanceUnits = advDays;
    birthday.repeatType = repeatYearly;
    birthday.repeatFrequency = 1;
    birthday.repeatForever = 1;
    birthday.description = (char *)"Ada's birthday";
    want.push_back(packed(birthday));

    ASSERT_EQ(db.entries.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(db.entries[i].id, 0u);
        EXPECT_EQ(db.entries[i].data, want[i]) << describe(db, db.entries[i]);
    }
    EXPECT_EQ(db.entries[0].category, 1);
    EXPECT_EQ(db.entries[4].attr & DLP_ATTR_SECRET, DLP_ATTR_SECRET);

    /* After the sync: the records in the view's own form, the events the
     * handheld could not take as they were, with the time zones they use. */
    uint32_t id = 0x700001;
    for (hh_db_entry &e : db.entries) e.id = id++;
    reports.clear();
    ASSERT_EQ(view_export_db(s.path, "DatebookDB", db, &reports), 0);
    EXPECT_TRUE(reports.empty()) << joined(reports);
    std::string now = read_text(s.at("calendar.ics"));
    for (const char *uid : {"a91f0d3b", "c3d8e6f2", "8d05e3c1", "6c1a9e47", "9a3e1f0c"}) {
        size_t b = fixture.rfind("BEGIN:", fixture.find(uid));
        size_t e = fixture.find("END:V", fixture.find(uid));
        e = fixture.find("\r\n", e) + 2;
        EXPECT_NE(now.find(fixture.substr(b, e - b)), std::string::npos) << uid << " kept as it was";
    }
    EXPECT_NE(now.find("TZID:America/New_York"), std::string::npos);
    EXPECT_NE(now.find("UID:DatebookDB-00700001@tidewire"), std::string::npos);
    EXPECT_EQ(now.find("0b4c5f1e"), std::string::npos);
    nlohmann::json j = read_with_python(s.path);
    if (!j.is_null()) {
        EXPECT_EQ(j.value("disagree", nlohmann::json::array()), nlohmann::json::array()) << j.dump(1);
        EXPECT_EQ(j["calendar"].size(), 9u);
    }
    /* The next sync takes nothing new and reports the same. */
    reports.clear();
    hh_db_image again = db;
    ASSERT_EQ(view_import_db(s.path, "DatebookDB", &again, &reports), 0);
    EXPECT_EQ(again.entries.size(), db.entries.size());
    EXPECT_EQ(reports.size(), want_reports.size()) << joined(reports);
}

} // namespace
