// Appointments: the worked examples as golden bytes in both directions,
// every optional part, and records cut short.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "calendar_day.h"
#include "hhcomm/buffer.h"
#include "hhcomm/records.h"

namespace {

using bytes = std::vector<unsigned char>;


// Packs into a fresh buffer and copies the bytes out before the buffer is freed. The return value
// must equal the number of bytes in the buffer, so a refused appointment (-1 against 0 bytes)
// fails the test that asked for it.
bytes pack(const Appointment &a)
{
    hh_buffer *buf = hh_buffer_new(0);
    int n = pack_Appointment(&a, buf, 0);
    bytes out(buf->data, buf->data + buf->used);
    EXPECT_EQ(n, (int)out.size());
    hh_buffer_free(buf);
    return out;
}

// Begin and end times are at 0 to 3, the date at 4, flags at 6, alarm at 8, repeat at 10,
// exception count at 18, exception date at 20, description at 22 and note at 30. A date packs as
// (year - 1904) << 9 | month << 5 | day, so 25 December 2005 is 101 << 9 | 12 << 5 | 25 = 0xcb99.
// BadInputFails patches this record by offset, so a change of layout here must be carried over
// there.
const bytes meeting_bytes = {0x0a, 0x00, 0x0b, 0x1e, 0xcb, 0x99, 0x7c, 0x00, 0x0f, 0x00,
                             0x02, 0x00, 0xff, 0xff, 0x01, 0x05, 0x00, 0x00, 0x00, 0x01,
                             0xcc, 0x21, 'M',  'e',  'e',  't',  'i',  'n',  'g',  0x00,
                             'R',  'o',  'o',  'm',  ' ',  '4',  0x00};

TEST(Appointment, WeeklyMeetingGoldenBytes)
{
    struct tm skip = day(2006, 1, 1);
    Appointment a{};
    a.begin = day(2005, 12, 25, 10, 0);
    a.end = day(2005, 12, 25, 11, 30);
    a.alarm = 1;
    a.advance = 15;
    a.advanceUnits = advMinutes;
    a.repeatType = repeatWeekly;
    a.repeatForever = 1;
    a.repeatFrequency = 1;
    a.repeatDays[0] = a.repeatDays[2] = 1;
    a.exceptions = 1;
    // a borrows the local date and the string literals, so it must not go to free_Appointment; the
    // unpacked b does.
    a.exception = &skip;
    a.description = (char *)"Meeting";
    a.note = (char *)"Room 4";
    ASSERT_EQ(meeting_bytes.size(), 37u);
    EXPECT_EQ(pack(a), meeting_bytes);

    Appointment b;
    ASSERT_EQ(unpack_Appointment(&b, meeting_bytes.data(), meeting_bytes.size(), 0), 37);
    EXPECT_EQ(b.event, 0);
    EXPECT_EQ(b.begin.tm_year, 105);
    EXPECT_EQ(b.begin.tm_mon, 11);
    EXPECT_EQ(b.begin.tm_mday, 25);
    EXPECT_EQ(b.begin.tm_hour, 10);
    EXPECT_EQ(b.begin.tm_wday, 0); // a Sunday, so asctime() reads right
    EXPECT_EQ(b.end.tm_hour, 11);
    EXPECT_EQ(b.end.tm_min, 30);
    EXPECT_EQ(b.alarm, 1);
    EXPECT_EQ(b.advance, 15);
    EXPECT_EQ(b.advanceUnits, advMinutes);
    EXPECT_EQ(b.repeatType, repeatWeekly);
    EXPECT_EQ(b.repeatForever, 1);
    EXPECT_EQ(b.repeatFrequency, 1);
    // The day mask 0x05 has bits 0 and 2 set.
    EXPECT_EQ((std::vector<int>(b.repeatDays, b.repeatDays + 7)),
              (std::vector<int>{1, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(b.repeatWeekstart, 0);
    ASSERT_EQ(b.exceptions, 1);
    EXPECT_EQ(b.exception[0].tm_year, 106);
    EXPECT_EQ(b.exception[0].tm_mday, 1);
    EXPECT_STREQ(b.description, "Meeting");
    EXPECT_STREQ(b.note, "Room 4");
    EXPECT_EQ(pack(b), meeting_bytes);
    free_Appointment(&b);
    EXPECT_EQ(b.description, nullptr);
}

TEST(Appointment, UntimedHolidayGoldenBytes)
{
    // Four 0xff bytes in place of the times mark an untimed event, and flags of 0x04 say that only
    // a description follows.
    const bytes holiday = {0xff, 0xff, 0xff, 0xff, 0xcb, 0x45, 0x04, 0x00,
                           'H',  'o',  'l',  'i',  'd',  'a',  'y',  0x00};
    Appointment a{};
    a.event = 1;
    a.begin = day(2005, 10, 5, 17, 45); // the time of an untimed event is not written
    a.description = (char *)"Holiday";
    EXPECT_EQ(pack(a), holiday);

    Appointment b;
    ASSERT_EQ(unpack_Appointment(&b, holiday.data(), holiday.size(), 0), 16);
    EXPECT_EQ(b.event, 1);
    EXPECT_EQ(b.begin.tm_mday, 5);
    EXPECT_EQ(b.begin.tm_hour, 0);
    EXPECT_EQ(b.alarm, 0);
    EXPECT_EQ(b.repeatType, repeatNone);
    EXPECT_EQ(b.exception, nullptr);
    EXPECT_EQ(b.note, nullptr);
    free_Appointment(&b);
}

TEST(Appointment, RepeatKindsRoundTrip)
{
    Appointment a{};
    a.begin = day(2006, 1, 20, 9, 0);
    a.end = day(2006, 1, 20, 9, 15);
    a.repeatType = repeatMonthlyByDay;
    a.repeatEnd = day(2006, 6, 30);
    a.repeatFrequency = 1;
    // 19 is 2 * 7 + 5: week 2 counted from 0, day 5 counted from Sunday. It packs as 0x13.
    a.repeatDay = 19; // 3rd Friday
    bytes b = pack(a);
    // No description and no note: neither flag, no text bytes.
    EXPECT_EQ(bytes(b.begin(), b.end()),
              (bytes{0x09, 0x00, 0x09, 0x0f, 0xcc, 0x34, 0x20, 0x00, 0x03, 0x00, 0xcc, 0xde,
                     0x01, 0x13, 0x00, 0x00}));

    // One row for each repeat kind. Day 34 is 4 * 7 + 6, the highest code that five weeks of seven
    // days can give, and the mask 0x3e sets bits 1 to 5, Monday to Friday.
    struct Case {
        int type, day, weekstart, days_mask;
    } cases[] = {{repeatDaily, 0, 0, 0},        {repeatWeekly, 0, 1, 0x3e},
                 {repeatMonthlyByDay, 34, 0, 0}, {repeatMonthlyByDate, 0, 0, 0},
                 {repeatYearly, 0, 0, 0}};
    for (const Case &c : cases) {
        Appointment r{};
        r.begin = day(2007, 3, 1, 8, 0);
        r.end = day(2007, 3, 1, 8, 30);
        r.alarm = 1;
        r.advance = 2;
        r.advanceUnits = advDays;
        r.repeatType = c.type;
        r.repeatForever = 0;
        r.repeatEnd = day(2008, 3, 1);
        r.repeatFrequency = 3;
        r.repeatDay = c.day;
        r.repeatWeekstart = c.weekstart;
        for (int d = 0; d < 7; d++)
            r.repeatDays[d] = (c.days_mask >> d) & 1;
        r.note = (char *)"";
        bytes packed = pack(r);
        Appointment back;
        ASSERT_GT(unpack_Appointment(&back, packed.data(), packed.size(), 0), 0) << c.type;
        EXPECT_EQ(back.repeatType, c.type);
        EXPECT_EQ(back.repeatForever, 0);
        EXPECT_EQ(back.repeatEnd.tm_year, 108);
        EXPECT_EQ(back.repeatFrequency, 3);
        // The weekly mask and the monthly day code share one byte of the record, so the weekly row
        // must give 0 here and not 0x3e.
        EXPECT_EQ(back.repeatDay, c.day);
        EXPECT_EQ(back.repeatWeekstart, c.weekstart);
        EXPECT_EQ(back.advanceUnits, advDays);
        EXPECT_EQ(back.description, nullptr);
        ASSERT_NE(back.note, nullptr); // present though empty
        EXPECT_STREQ(back.note, "");
        // This also covers repeatDays, which has no check of its own in the loop.
        EXPECT_EQ(pack(back), packed) << c.type;
        free_Appointment(&back);
    }
}

TEST(Appointment, BadInputFails)
{
    // Every cut of the meeting record short of its note's NUL fails.
    for (size_t cut = 0; cut < meeting_bytes.size(); cut++) {
        // b is dropped without free_Appointment, so a failed unpack must not leave pointers in it.
        Appointment b;
        EXPECT_EQ(unpack_Appointment(&b, meeting_bytes.data(), cut, 0), -1) << cut;
        EXPECT_EQ(b.description, nullptr);
        EXPECT_EQ(b.exception, nullptr);
    }
    // Each row overwrites two neighbouring bytes of a good record. 0xca19 is 101 << 9 | 0 << 5 |
    // 25, so its month is 0; 0xcc5e is 102 << 9 | 2 << 5 | 30. An exception count of 0x101 asks
    // for 514 bytes of dates where only 17 bytes remain after offset 20.
    struct Case {
        const char *what;
        size_t at;
        unsigned char value, next;
    } cases[] = {{"no date", 4, 0xff, 0xff},      {"month 0", 4, 0xca, 0x19},
                 {"30 February", 4, 0xcc, 0x5e},  {"hour 24", 0, 24, 0x00},
                 {"minute 60", 2, 11, 60},        {"alarm unit 3", 8, 15, 3},
                 {"repeat type 6", 10, 6, 0},     {"exceptions 0x101", 18, 1, 1}};
    for (const Case &c : cases) {
        bytes b = meeting_bytes;
        b[c.at] = c.value;
        b[c.at + 1] = c.next;
        Appointment a;
        EXPECT_EQ(unpack_Appointment(&a, b.data(), b.size(), 0), -1) << c.what;
    }
    // Trailing bytes after the note (newer Calendar data) are left alone.
    bytes longer = meeting_bytes;
    longer.insert(longer.end(), {1, 2, 3});
    Appointment a;
    // The result is the length consumed, 37 of the 40 bytes.
    EXPECT_EQ(unpack_Appointment(&a, longer.data(), longer.size(), 0), 37);
    free_Appointment(&a);

    // A date with no packed form leaves the buffer empty.
    Appointment bad{};
    // The packed year counts from 1904, so 1890 would be negative.
    bad.begin = day(1890, 1, 1, 1, 0);
    bad.end = bad.begin;
    hh_buffer *buf = hh_buffer_new(0);
    EXPECT_EQ(pack_Appointment(&bad, buf, 0), -1);
    EXPECT_EQ(buf->used, 0u);
    hh_buffer_free(buf);
}

// Unpacking picks the layout by length: 280 bytes put the start of week at 278, and 278 bytes put
// it at 276.
TEST(Appointment, AppInfoLayouts)
{
    AppointmentAppInfo ai{};
    strcpy(ai.category.name[0], "Unfiled");
    ai.startOfWeek = 1;
    bytes b(280, 0xEE);
    ASSERT_EQ(pack_AppointmentAppInfo(&ai, b.data(), b.size()), 280);
    EXPECT_EQ(bytes(b.begin() + 276, b.end()), (bytes{0, 0, 1, 0}));
    AppointmentAppInfo back;
    ASSERT_EQ(unpack_AppointmentAppInfo(&back, b.data(), b.size()), 280);
    EXPECT_EQ(back.startOfWeek, 1);
    EXPECT_STREQ(back.category.name[0], "Unfiled");
    bytes pp(b.begin(), b.begin() + 278); // start of week at 276
    // The shortened copy still holds the long layout's zero at 276, so the value has to be set in
    // its new place.
    pp[276] = 1;
    pp[277] = 0;
    ASSERT_EQ(unpack_AppointmentAppInfo(&back, pp.data(), pp.size()), 278);
    EXPECT_EQ(back.startOfWeek, 1);
    EXPECT_EQ(unpack_AppointmentAppInfo(&back, b.data(), 200), -1);
}

} // namespace
