// quillsim build and dump: a JSON description of each record kind gives
// the right bytes and the one-line listing reads them back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "dbtools.h"
#include "hhcomm/records.h"
#include "hhcomm/util.h"

using nlohmann::json;

namespace {

// A refused description is recorded as a failure, but the image is still returned, so callers
// check the entry count before they index into it. Text that is not JSON at all makes json::parse
// throw instead.
hh_db_image build_ok(const char *text)
{
    hh_db_image db;
    std::string error;
    EXPECT_EQ(qs_build_image(json::parse(text), &db, &error), 0) << error;
    return db;
}

// One listing line per entry, in stored order, so a whole database can be compared at once.
std::vector<std::string> lines(const hh_db_image &db)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < db.entries.size(); i++)
        out.push_back(qs_entry_line(db, i));
    return out;
}

TEST(DbTools, DatebookFromJson)
{
    hh_db_image db = build_ok(R"({"name": "DatebookDB", "creator": "date",
        "categories": ["Unfiled", "Business"], "start_of_week": 1,
        "records": [
          {"id": 7, "category": 1, "dirty": true, "date": "2005-12-25", "begin": "10:00",
           "end": "11:30", "alarm": "15m", "repeat": "weekly", "every": 1,
           "days": ["Sun", "Tue"], "exceptions": ["2006-01-01"],
           "description": "Meeting", "note": "Room 4"},
          {"archived": true, "date": "2005-10-05", "description": "Holiday"},
          {"date": "2006-01-20", "begin": "09:00", "repeat": "monthly-by-day", "day": 19,
           "until": "2006-06-30"}]})");
    // Dates pack seven bits of years since 1904, four of month and five of day: 0xcb99 is 101, 12,
    // 25, or 2005-12-25, and the exception 0xcc21 is 2006-01-01. The day byte 0x05 has bit 0 for
    // Sunday and bit 2 for Tuesday, and the end date 0xffff means forever. With 22 bytes up to the
    // exception, 8 for "Meeting" and 7 for "Room 4", the record has 37.
    const std::vector<unsigned char> meeting = {
        0x0a, 0x00, 0x0b, 0x1e, 0xcb, 0x99, 0x7c, 0x00, 0x0f, 0x00, 0x02, 0x00, 0xff,
        0xff, 0x01, 0x05, 0x00, 0x00, 0x00, 0x01, 0xcc, 0x21, 'M',  'e',  'e',  't',
        'i',  'n',  'g',  0x00, 'R',  'o',  'o',  'm',  ' ',  '4',  0x00};
    ASSERT_EQ(db.entries.size(), 3u);
    EXPECT_EQ(db.entries[0].data, meeting);
    EXPECT_EQ(db.app_info.size(), 280u);
    // The week start of the whole database is stored here; the weekstart=0 in the listing belongs
    // to the repeating event and is separate.
    EXPECT_EQ(db.app_info[278], 1);
    // The seed follows the highest ID in use. Records without an ID are numbered by their place in
    // the list, so the second and third get 2 and 3 although the first has 7.
    EXPECT_EQ(db.unique_id_seed, 7u);
    // Missing values show their defaults: no begin makes an event untimed, a begin without an end
    // gives an end at the same time, and a repeat without "every" repeats at each step.
    EXPECT_EQ(lines(db), (std::vector<std::string>{
        "0: attr=0x40 cat=1 id=7 size=37 date=2005-12-25 begin=10:00 end=11:30 alarm=15m "
        "repeat=weekly every=1 until=forever days=Sun,Tue weekstart=0 exceptions=2006-01-01 "
        "description=\"Meeting\" note=\"Room 4\"",
        "1: attr=0x08 cat=0 id=2 size=16 date=2005-10-05 untimed description=\"Holiday\"",
        "2: attr=0x00 cat=0 id=3 size=16 date=2006-01-20 begin=09:00 end=09:00 "
        "repeat=monthly-by-day every=1 until=2006-06-30 day=19"}));
}

TEST(DbTools, OtherKindsFromJson)
{
    hh_db_image todo = build_ok(R"({"name": "ToDoDB", "creator": "todo", "records": [
        {"due": "2005-12-25", "priority": 2, "complete": true, "description": "Buy milk",
         "note": "2%"},
        {"priority": 4, "description": "x"}]})");
    // Both texts are stored with a NUL even when empty. The first item is 2 bytes of date, 1 of
    // priority, 9 for "Buy milk" and 3 for "2%", 15 in all; the second is 3 + 2 + 1 = 6.
    EXPECT_EQ(lines(todo), (std::vector<std::string>{
        "0: attr=0x00 cat=0 id=1 size=15 due=2005-12-25 priority=2 complete=1 "
        "description=\"Buy milk\" note=\"2%\"",
        "1: attr=0x00 cat=0 id=2 size=6 due=none priority=4 complete=0 description=\"x\" "
        "note=\"\""}));

    hh_db_image exps = build_ok(R"({"name": "ExpenseDB", "creator": "exps",
        "categories": ["Unfiled"], "records": [
        {"date": "2001-10-05", "type": "bus fare", "payment": "Cash", "amount": "10.00"}]})");
    EXPECT_EQ(exps.app_info.size(), 276u + 114);
    // The type is found by name whatever its case. Six fixed bytes, "10.00" with its NUL and four
    // empty texts of one byte each make 16.
    EXPECT_EQ(lines(exps), (std::vector<std::string>{
        "0: attr=0x00 cat=0 id=1 size=16 date=2001-10-05 type=2 payment=1 currency=0 "
        "amount=\"10.00\" vendor=\"\" city=\"\" attendees=\"\" note=\"\""}));

    hh_db_image memo = build_ok(R"({"name": "MemoDB", "creator": "memo",
        "categories": ["Unfiled"], "sort_order": 1, "records": [
        {"text": "a\tb\nc \"q\" \\ \u00e9\u0001", "secret": true, "category": 3},
        {"hex": "ff"}]})");
    EXPECT_EQ(memo.app_info.size(), 282u);
    EXPECT_EQ(memo.app_info[280], 1);
    EXPECT_EQ(lines(memo), (std::vector<std::string>{
        "0: attr=0x10 cat=3 id=1 size=16 text=\"a\\tb\\nc \\\"q\\\" \\\\ \\xc3\\xa9\\x01\"",
        "1: attr=0x00 cat=0 id=2 size=1 text=\"\\xff\""}));

    hh_db_image note = build_ok(R"({"name": "Hi-NoteDB", "creator": "HiNt", "records": [
        {"text": "n.txt\nhello"}, {"hex": "00"}]})");
    // A single byte cannot hold both flags and level, so the second record is listed as raw hex
    // instead of failing the whole listing.
    EXPECT_EQ(lines(note), (std::vector<std::string>{
        "0: attr=0x00 cat=0 id=1 size=14 flags=64 level=0 text=\"n.txt\\nhello\"",
        "1: attr=0x00 cat=0 id=2 size=1 undecodable data=00"}));

    // A "resources" list makes this a resource database, and blanks between hex bytes are allowed.
    hh_db_image prc = build_ok(R"({"name": "LedX", "type": "appl", "creator": "LedX",
        "resources": [{"type": "MBAR", "id": 1000, "hex": "01 02"}]})");
    EXPECT_EQ(prc.info.flags, DLP_DB_RESOURCE);
    EXPECT_EQ(lines(prc), (std::vector<std::string>{"0: type=MBAR id=1000 size=2 data=0102"}));
}

TEST(DbTools, AddressFromJson)
{
    // The handheld's own card (Doe, Jane, Work and E-mail), then a card with
    // labels by name and number, a company and a shown phone.
    hh_db_image db = build_ok(R"({"name": "AddressDB", "creator": "addr",
        "categories": ["Unfiled"], "field_labels": ["Surname"], "country": 8, "records": [
        {"last": "Doe", "first": "Jane", "phone1": "555-0101", "phone5": "jd@example.com",
         "show": 5},
        {"company": "Engines", "phone2": "1", "labels": ["Main", "mobile", 9], "show": 2,
         "flags": 0, "note": "", "secret": true}]})");
    ASSERT_EQ(db.entries.size(), 2u);
    // The literal is split after \x00 because the D of "Doe" would count as another hex digit, and
    // after "Jane\0" because the following 555 would extend the octal escape. The first 4 in 0x44
    // is the shown phone less one, and the digits 4, 3, 2, 1, 0 are the labels of phones 5 down to
    // 1. In 0x8b, bits 0, 1, 3 and 7 mark the fields present: last, first, phone1 and phone5.
    std::string doe("\x03\x44\x32\x10\x00\x00\x00\x8b\x00"
                    "Doe\0Jane\0" "555-0101\0jd@example.com\0", 42);
    EXPECT_EQ(db.entries[0].data, std::vector<unsigned char>(doe.begin(), doe.end()));
    ASSERT_EQ(db.app_info.size(), 638u);
    // Field labels lie 16 bytes apart from offset 282. Only the first was given, so the others
    // must keep their default names.
    EXPECT_STREQ((const char *)db.app_info.data() + 282, "Surname");
    EXPECT_STREQ((const char *)db.app_info.data() + 282 + 16, "First name");
    EXPECT_STREQ((const char *)db.app_info.data() + 282 + 16 * 14, "Custom 1");
    EXPECT_EQ(db.app_info[634], 8);
    // In the second card three labels are given, by name in either case or by number, and the last
    // two phones keep their defaults. Its empty note is not stored: 9 bytes of header, 8 for
    // "Engines" and 2 for "1" make 19.
    EXPECT_EQ(lines(db), (std::vector<std::string>{
        "0: attr=0x00 cat=0 id=1 size=42 flags=0x03 labels=Work,Home,Fax,Other,E-mail show=5 "
        "last=\"Doe\" first=\"Jane\" phone1=\"555-0101\" phone5=\"jd@example.com\"",
        "1: attr=0x10 cat=0 id=2 size=19 flags=0x00 labels=Main,Mobile,9,Other,E-mail show=2 "
        "company=\"Engines\" phone2=\"1\""}));
}

TEST(DbTools, BadDescriptionsAreRefused)
{
    // Each description is valid JSON, so the refusal comes from qs_build_image. The message is
    // compared whole, since it has to name the place, such as records[0].date, as well as the
    // reason.
    struct Case {
        const char *spec, *message;
    } cases[] = {
        {R"([])", "the description must be a JSON object"},
        {R"({"creator": "memo"})", "name: required text"},
        {R"({"name": "MemoDB"})", "creator: required"},
        {R"({"name": "MemoDB", "creator": "mem"})", "creator: expected four characters"},
        {R"({"name": "MemoDB", "creator": "memo", "records": [{"text": 1}]})",
         "records[0].text: expected a text"},
        {R"({"name": "MemoDB", "creator": "memo", "records": [{"category": 16}]})",
         "records[0].category: out of range 0..15"},
        {R"({"name": "MemoDB", "creator": "memo", "records": [{"hex": "abc"}]})",
         "records[0].hex: odd number of hex digits"},
        {R"({"name": "DatebookDB", "creator": "date", "records": [{"date": "2005-02-30"}]})",
         "records[0].date: not a date the handheld can hold (1904-2031)"},
        {R"({"name": "DatebookDB", "creator": "date", "records": [{"date": "2005-02-03",
             "begin": "25:00"}]})",
         "records[0].begin: expected HH:MM"},
        {R"({"name": "X", "creator": "abcd", "records": [{"text": "t"}]})",
         "records[0]: this kind of database takes only \"hex\" records"},
        {R"({"name": "X", "creator": "abcd", "records": [], "resources": []})",
         "give either records or resources"},
        {R"({"name": "AddressDB", "creator": "addr", "records": [{"labels": ["Car"]}]})",
         "records[0].labels: expected Work, Home, Fax, Other, E-mail, Main, Pager, Mobile or a "
         "number 0-15"},
        {R"({"name": "AddressDB", "creator": "addr", "records": [{"show": 6}]})",
         "records[0].show: out of range 1..5"},
    };
    for (const Case &c : cases) {
        hh_db_image db;
        std::string error;
        EXPECT_EQ(qs_build_image(json::parse(c.spec), &db, &error), -1) << c.spec;
        EXPECT_EQ(error, c.message) << c.spec;
    }
}

TEST(DbTools, DumpFailsCleanlyOnABadFile)
{
    // This has to be a writable array, because mkstemp puts the chosen name in place of the X's.
    char path[] = "/tmp/tidewire-dump-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "MemoDB", 6), 6); // far too short for a header
    close(fd);
    char name[] = "dump", records[] = "--records";
    char *argv[] = {name, records, path, nullptr};
    EXPECT_EQ(quillsim_dump_main(3, argv), 1);
    // Without a file name the command must also end with status 1; argc leaves out the closing
    // null.
    char *none[] = {name, nullptr};
    EXPECT_EQ(quillsim_dump_main(1, none), 1);
    unlink(path);
}

} // namespace
