// Edits made in the view reach the desktop copy, and edits of the desktop
// copy reach the view: changed, new and deleted entries of each kind, what
// the handheld cannot hold (reported with its line, kept in the file, left
// out of the handheld), files that cannot be read, links, and a file the
// user changes while a sync runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "view/view.h"
#include "view_fixture.h"

namespace
{

// Most tests follow one path: export a demo database into a scratch directory, change the files or
// the database, import into a copy, and compare entries, reports and files with what went in. The
// export has to come first, since it writes the files that are edited and the record of what was
// written, which lets a later import tell a deletion from an entry never seen. The struct below
// holds the directory, the reports and the next record id for one test. Times are read in Berlin
// local time, because this initialiser sets TZ before any test body runs.
const int berlin = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return 0;
}();

/* What a sync does around the view: the import, the handheld giving new
 * records their ids, the export. */
struct user {
    scratch dir;
    // Nothing in this struct empties the list, so a test that judges one later step by its reports
    // has to clear it before that step.
    std::vector<std::string> reports;
    // Starts well away from the demo records, whose ids begin at 0xB0C001, so an id given here
    // cannot be mistaken for one of theirs.
    uint32_t next_id = 0x900001;
    // Demands success. A failed ASSERT leaves this helper and not the calling test, and a test
    // that expects the export to fail calls view_export_db itself and checks the result.
    void export_db(const hh_db_image &db)
    {
        ASSERT_EQ(view_export_db(dir.path, db.info.name, db, &reports), 0) << joined(reports);
    }
    // Hands the result back unchecked, because some tests expect a negative one. The database is
    // changed in place, so callers pass a copy when they need the old entries to compare with.
    int import_db(hh_db_image *db) { return view_import_db(dir.path, db->info.name, db, &reports); }
    void sync(hh_db_image *db)
    {
        import_db(db);
        for (hh_db_entry &e : db->entries)
            if (e.id == 0) e.id = next_id++;
        export_db(*db);
    }
    std::string file(const std::string &rel) const { return read_text(dir.at(rel)); }
    // Replaces the first match and no other, so the search text must be long enough to pick the
    // right entry. If it is missing, the assertion fails and the file stays unwritten, which shows
    // up a change in the exported form.
    void edit(const std::string &rel, const std::string &from, const std::string &to)
    {
        std::string s = file(rel);
        size_t at = s.find(from);
        ASSERT_NE(at, std::string::npos) << from << " not in " << rel;
        s.replace(at, from.size(), to);
        write_text(dir.at(rel), s);
    }
};

// The pointer leads into db.entries and goes stale once that vector grows or shrinks. A null
// result is how the tests recognise a deleted record.
const hh_db_entry *by_id(const hh_db_image &db, uint32_t id)
{
    for (const hh_db_entry &e : db.entries)
        if (e.id == id) return &e;
    return nullptr;
}

// Uses EXPECT because a fatal assertion cannot stand in a function that returns a value. The
// strings inside the result are allocated by the unpacking, so the caller releases them with
// free_Appointment.
Appointment appointment(const hh_db_entry &e)
{
    Appointment a;
    EXPECT_GE(unpack_Appointment(&a, e.data.data(), e.data.size(), 0), 0);
    return a;
}

// Returns a std::string so that the name is copied out before the local unpacked block goes away.
// The index is a category slot from 0 to 15.
std::string category_name(const hh_db_image &db, int i)
{
    CategoryAppInfo c;
    unpack_CategoryAppInfo(&c, db.app_info.data(), db.app_info.size());
    return c.name[i];
}

// One edited property pair must change those times and nothing else: the description, note, alarm
// and id of the same record stay, and the other two records stay equal byte for byte.
TEST(ViewEdits, AnEventsTimeChanged)
{
    user u;
    hh_db_image db = demo_db("DatebookDB");
    u.export_db(db);
    // Start and end are replaced together, so the meeting keeps its length of one hour: 10:00 to
    // 11:00 becomes 14:30 to 15:30.
    u.edit("calendar.ics", "DTSTART:20261222T100000\r\nDTEND:20261222T110000",
           "DTSTART:20261222T143000\r\nDTEND:20261222T153000");
    hh_db_image copy = db;
    ASSERT_EQ(u.import_db(&copy), 0);
    EXPECT_TRUE(u.reports.empty()) << joined(u.reports);
    ASSERT_EQ(copy.entries.size(), 3u);
    Appointment a = appointment(copy.entries[0]);
    EXPECT_EQ(a.begin.tm_hour, 14);
    EXPECT_EQ(a.begin.tm_min, 30);
    EXPECT_EQ(a.end.tm_hour, 15);
    EXPECT_STREQ(a.description, "Team meeting");
    EXPECT_STREQ(a.note, "Room 4");
    EXPECT_EQ(a.advance, 15);
    free_Appointment(&a);
    EXPECT_EQ(copy.entries[0].id, db.entries[0].id);
    EXPECT_EQ(copy.entries[1].data, db.entries[1].data);
    EXPECT_EQ(copy.entries[2].data, db.entries[2].data);
    /* After the sync the file holds the event as the view writes it. */
    u.export_db(copy);
    EXPECT_NE(u.file("calendar.ics").find("DTSTART:20261222T143000\r\nDTEND:20261222T153000"), std::string::npos);
    // A second import right after the export must find nothing to do. A difference here would mean
    // that the view's own output is read back as an edit.
    hh_db_image again = copy;
    ASSERT_EQ(u.import_db(&again), 0);
    EXPECT_EQ(again.entries.size(), 3u);
    EXPECT_EQ(again.entries[0].data, copy.entries[0].data);
}

// The item carries properties that the expected record has no field for, such as CREATED and
// X-MOZ-GENERATION. They must pass without a report, unlike content the user would miss.
TEST(ViewEdits, AToDoItemAddedByAnotherProgram)
{
    user u;
    hh_db_image db = demo_db("ToDoDB");
    u.export_db(db);
    // The end line of the calendar is the anchor for inserting, so the replacement has to finish
    // with that same line again.
    u.edit("todo.ics", "END:VCALENDAR",
           "BEGIN:VTODO\r\nCREATED:20261210T090000Z\r\nLAST-MODIFIED:20261210T090000Z\r\n"
           "DTSTAMP:20261210T090000Z\r\nUID:7d2f4ab0-55a1-4c6b-9e1f-3f7c2b8e0a11\r\n"
           "SUMMARY:Return library books\r\nPRIORITY:2\r\nSTATUS:NEEDS-ACTION\r\n"
           "DUE;VALUE=DATE:20270105\r\nX-MOZ-GENERATION:1\r\nCATEGORIES:Personal\r\n"
           "DESCRIPTION:Three of them\\, overdue\r\nEND:VTODO\r\nEND:VCALENDAR");
    hh_db_image copy = db;
    ASSERT_EQ(u.import_db(&copy), 0);
    EXPECT_TRUE(u.reports.empty()) << joined(u.reports);
    ASSERT_EQ(copy.entries.size(), 4u);
    const hh_db_entry &n = copy.entries[3];
    EXPECT_EQ(n.id, 0u);
    EXPECT_EQ(n.category, 2);
    ToDo t{};
    // The fields of struct tm count years from 1900 and months from 0, so 127, 0 and 5 stand for
    // the 20270105 of the DUE line.
    t.due.tm_year = 127;
    t.due.tm_mon = 0;
    t.due.tm_mday = 5;
    t.priority = 1; /* iCalendar 2 is nearest the handheld's 1 */
    t.description = (char *)"Return library books";
    t.note = (char *)"Three of them, overdue";
    EXPECT_EQ(n.data, packed(t));
    /* The handheld gives it an id; the file then carries it. */
    u.sync(&copy);
    EXPECT_NE(u.file("todo.ics").find("UID:ToDoDB-00900001@tidewire"), std::string::npos);
    // The other program's UID is gone after the export: the item is now known by the handheld's
    // id, and keeping both would leave two names for one record.
    EXPECT_EQ(u.file("todo.ics").find("7d2f4ab0"), std::string::npos);
}

TEST(ViewEdits, ACardDeleted)
{
    user u;
    hh_db_image db = demo_db("AddressDB");
    u.export_db(db);
    std::string s = u.file("contacts.vcf");
    // The search text runs from BEGIN to the UID, so the match starts at the first byte of the
    // wanted card and cannot begin inside the one before it.
    size_t from = s.find("BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//tidewire//ferry view//EN\r\nUID:AddressDB-00b0c002");
    ASSERT_NE(from, std::string::npos);
    // The 11 is the length of the END:VCARD line with its CR and LF, so the cut takes the whole
    // line and the next card starts cleanly.
    size_t to = s.find("END:VCARD\r\n", from) + 11;
    write_text(u.dir.at("contacts.vcf"), s.substr(0, from) + s.substr(to));
    hh_db_image copy = db;
    ASSERT_EQ(u.import_db(&copy), 0);
    ASSERT_EQ(copy.entries.size(), 3u);
    EXPECT_EQ(by_id(copy, 0xB0C002), nullptr);
    EXPECT_NE(by_id(copy, 0xB0C003), nullptr);
}

// Phone numbers sit in numbered fields with a label each, and the vCard shows just the label as a
// type. The import has to put each edited number back into the field it came from rather than fill
// the fields in file order.
TEST(ViewEdits, ACardsPhonesEditedKeepTheirFields)
{
    user u;
    hh_db_image db = demo_db("AddressDB");
    u.export_db(db);
    /* A new number for the mobile, a second e-mail (a field was free),
     * the shown phone moved to home, a title. */
    u.edit("contacts.vcf", "TEL;TYPE=WORK,PREF:+44 20 7946 0001", "TEL;TYPE=WORK:+44 20 7946 0001");
    // Together with the edit before it, this moves PREF from the work number to the home number,
    // which must come back as a different shown phone.
    u.edit("contacts.vcf", "TEL;TYPE=HOME:+44 20 7946 0002", "TEL;TYPE=HOME,PREF:+44 20 7946 0002");
    u.edit("contacts.vcf", "TEL;TYPE=CELL:+44 7700 900001", "TEL;TYPE=CELL:+44 7700 900099");
    u.edit("contacts.vcf", "N:Lister;Joseph;;;\r\n", "N:Lister;Joseph;;;\r\nEMAIL:jl@example.org\r\nTITLE:Surgeon\r\n");
    hh_db_image copy = db;
    ASSERT_EQ(u.import_db(&copy), 0);
    EXPECT_TRUE(u.reports.empty()) << joined(u.reports);
    Address a;
    ASSERT_GE(unpack_Address(&a, copy.entries[0].data.data(), copy.entries[0].data.size()), 0);
    EXPECT_STREQ(a.entry[entryPhone4], "+44 7700 900099");
    // The entry names count phones from 1 and the label array from 0, so entryPhone4 belongs to
    // phoneLabel[3].
    EXPECT_EQ(a.phoneLabel[3], phoneMobile);
    EXPECT_STREQ(a.entry[entryPhone1], "+44 20 7946 0001");
    // The shown phone is also counted from 0: 1 means the second phone field, the home number that
    // now has PREF.
    EXPECT_EQ(a.showPhone, 1);
    EXPECT_EQ(a.labelFlags, 3);
    // The same variable is unpacked into again below, so the strings of the first card are
    // released here or they would be lost.
    free_Address(&a);
    ASSERT_GE(unpack_Address(&a, copy.entries[2].data.data(), copy.entries[2].data.size()), 0);
    EXPECT_STREQ(a.entry[entryPhone1], "555-0199");
    EXPECT_EQ(a.phoneLabel[0], phoneMain);
    EXPECT_STREQ(a.entry[entryPhone5], "jl@example.org"); /* the E-mail field */
    EXPECT_STREQ(a.entry[entryTitle], "Surgeon");
    free_Address(&a);
    // The attribute has to survive an edit that rebuilds the record's data. Losing it would make a
    // private card visible on the handheld.
    EXPECT_EQ(copy.entries[2].attr & DLP_ATTR_SECRET, DLP_ATTR_SECRET);
}

TEST(ViewEdits, MemosRenamedAndAddedInANewCategory)
{
    user u;
    hh_db_image db = demo_db("MemoDB");
    u.export_db(db);
    ASSERT_TRUE(exists(u.dir.at("memos/Personal/Shopping.txt")));
    // The first line of a memo is its title. The changed title does not match the file name yet,
    // and the import must still see the same memo under its old id; the export renames the file
    // afterwards.
    write_text(u.dir.at("memos/Personal/Shopping.txt"), "Groceries\nTea, bread, apples\n");
    ASSERT_EQ(mkdir(u.dir.at("memos/Recipes").c_str(), 0755), 0);
    // CR LF line ends are accepted on the way in. The memo holds plain LF without the last line
    // end, and the export writes LF with one added.
    write_text(u.dir.at("memos/Recipes/Soup.txt"), "Soup\r\nLeeks\r\nPotatoes\r\n");
    hh_db_image copy = db;
    ASSERT_EQ(u.import_db(&copy), 0);
    EXPECT_TRUE(u.reports.empty()) << joined(u.reports);
    ASSERT_EQ(copy.entries.size(), 4u);
    EXPECT_EQ(by_id(copy, 0xB0C002)->data, memo_bytes("Groceries\nTea, bread, apples"));
    EXPECT_EQ(by_id(copy, 0xB0C002)->category, 2);
    EXPECT_EQ(copy.entries[3].id, 0u);
    EXPECT_EQ(copy.entries[3].data, memo_bytes("Soup\nLeeks\nPotatoes"));
    // A folder with an unknown name takes the first free category slot. Slots 0, 1 and 2 are
    // Unfiled, Business and Personal, so Recipes becomes 3.
    EXPECT_EQ(copy.entries[3].category, 3);
    EXPECT_EQ(category_name(copy, 3), "Recipes");
    CategoryAppInfo c;
    unpack_CategoryAppInfo(&c, copy.app_info.data(), copy.app_info.size());
    EXPECT_EQ(c.ID[3], 128); /* a desktop's category id */
    // The new category is written into the existing block, whose size must not change, since any
    // data after the category part belongs to the application.
    EXPECT_EQ(copy.app_info.size(), db.app_info.size());

    // Plays the handheld's part. Only the memo from the new folder has id 0 at this point, so one
    // fixed id is enough.
    for (hh_db_entry &e : copy.entries)
        if (e.id == 0) e.id = 0xB0C004;
    u.export_db(copy);
    EXPECT_FALSE(exists(u.dir.at("memos/Personal/Shopping.txt")));
    EXPECT_EQ(u.file("memos/Personal/Groceries.txt"), "Groceries\nTea, bread, apples\n");
    EXPECT_EQ(u.file("memos/Recipes/Soup.txt"), "Soup\nLeeks\nPotatoes\n");
    hh_db_image again = copy;
    ASSERT_EQ(u.import_db(&again), 0);
    EXPECT_TRUE(u.reports.empty()) << joined(u.reports);
    ASSERT_EQ(again.entries.size(), 4u);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(again.entries[i].data, copy.entries[i].data);
}

// A memo's folder is its category, so a file moved between folders is a change of category and not
// a deletion with a new memo. The count stays at three: one of three memos is removed and one is
// added at the top level.
TEST(ViewEdits, MemosDeletedMovedAndWhatTheFolderSays)
{
    user u;
    hh_db_image db = demo_db("MemoDB");
    u.export_db(db);
    std::remove(u.dir.at("memos/Unfiled/Welcome to tidewire.txt").c_str());
    ASSERT_EQ(rename(u.dir.at("memos/Business/Quarterly report.txt").c_str(),
                     u.dir.at("memos/Personal/Quarterly report.txt").c_str()), 0);
    write_text(u.dir.at("memos/Top level.txt"), "Top level\n");
    // Neither this file nor the hidden one below may become a memo, and neither causes a report:
    // other files may lie in the folders without disturbing a sync.
    write_text(u.dir.at("memos/Personal/notes.md"), "not a memo\n");
    write_text(u.dir.at("memos/Personal/.hidden.txt"), "not a memo\n");
    hh_db_image copy = db;
    ASSERT_EQ(u.import_db(&copy), 0);
    EXPECT_TRUE(u.reports.empty()) << joined(u.reports);
    ASSERT_EQ(copy.entries.size(), 3u);
    EXPECT_EQ(by_id(copy, 0xB0C003), nullptr);
    EXPECT_EQ(by_id(copy, 0xB0C001)->category, 2); /* moved: the same memo */
    EXPECT_EQ(by_id(copy, 0xB0C001)->data, db.entries[0].data);
    EXPECT_EQ(copy.entries[2].data, memo_bytes("Top level"));
    // A file directly under memos has no folder to name its category, so it goes into slot 0,
    // Unfiled.
    EXPECT_EQ(copy.entries[2].category, 0);
}

// The opposite direction: the databases change and the files follow. No import is needed before
// the second export, because the files are still as the first one left them.
TEST(ViewEdits, TheHandheldsChangesReachTheFiles)
{
    user u;
    hh_db_image memo = demo_db("MemoDB"), dates = demo_db("DatebookDB");
    u.export_db(memo);
    u.export_db(dates);
    /* On the handheld: a category renamed, a memo edited, one deleted, one
     * added; an event deleted. */
    CategoryAppInfo c;
    unpack_CategoryAppInfo(&c, memo.app_info.data(), memo.app_info.size());
    strcpy(c.name[1], "Work");
    // Packing into the same buffer is possible because just the text of one fixed-size name
    // changed, so the block keeps its length.
    pack_CategoryAppInfo(&c, memo.app_info.data(), memo.app_info.size());
    memo.entries[1].data = memo_bytes("Shopping\nTea, bread, apples, milk");
    memo.entries.erase(memo.entries.begin() + 2);
    // The handheld's text is Windows-1252, where byte E9 is an accented e. In the files the same
    // letter must appear as the UTF-8 bytes C3 A9, in the file name as well as in the text.
    memo.entries.push_back(record(0xB0C009, 2, memo_bytes("Caf\xe9s to try")));
    dates.entries.erase(dates.entries.begin());
    u.export_db(memo);
    u.export_db(dates);
    EXPECT_TRUE(u.reports.empty()) << joined(u.reports);
    // A renamed category moves its memos to the new folder, and the old folder must go too, or the
    // next import could meet a category that no longer exists.
    EXPECT_FALSE(exists(u.dir.at("memos/Business")));
    EXPECT_EQ(u.file("memos/Work/Quarterly report.txt"), "Quarterly report\nDraft due on Friday.\n");
    EXPECT_EQ(u.file("memos/Personal/Shopping.txt"), "Shopping\nTea, bread, apples, milk\n");
    EXPECT_FALSE(exists(u.dir.at("memos/Unfiled/Welcome to tidewire.txt")));
    EXPECT_EQ(u.file("memos/Personal/Caf\xc3\xa9s to try.txt"), "Caf\xc3\xa9s to try\n");
    EXPECT_EQ(u.file("calendar.ics").find("Team meeting"), std::string::npos);
    EXPECT_NE(u.file("calendar.ics").find("Christmas Eve"), std::string::npos);
}

/* What the handheld cannot hold: reported with the line, left out of the
 * handheld, kept in the file by the next export. */
TEST(ViewEdits, WhatTheHandheldCannotHoldIsReportedAndKept)
{
    const struct {
        const char *what, *event, *report;
        int line; /* of the report, counted from the event's BEGIN line as 1 */
    } cases[] = {
        {"an hourly repeat", "DTSTART:20270110T090000\r\nRRULE:FREQ=HOURLY;INTERVAL=4\r\nSUMMARY:Pills",
         "RRULE with this FREQ: the handheld has no form for this repeat", 3},
        {"BYSETPOS", "DTSTART:20270129T090000\r\nRRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1\r\nSUMMARY:Payroll",
         "RRULE with BYYEARDAY, BYWEEKNO or BYSETPOS: the handheld has no form for this repeat", 3},
        {"two alarms", "DTSTART:20270110T090000\r\nSUMMARY:Dentist\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
                       "TRIGGER:-PT15M\r\nEND:VALARM\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-P1D\r\n"
                       "END:VALARM",
         "2 alarms at different times: the handheld's event has one", 10},
        {"days with times", "DTSTART:20270110T090000\r\nDTEND:20270112T170000\r\nSUMMARY:Conference",
         "spans several days with times", 3},
        {"a location", "DTSTART:20270110T090000\r\nSUMMARY:Lunch\r\nLOCATION:Corner Cafe",
         "LOCATION: the handheld's datebook has no place for a location", 4},
        {"a character", "DTSTART:20270110T090000\r\nSUMMARY:Done \xe2\x9c\x93",
         "SUMMARY has \xe2\x80\x9c\xe2\x9c\x93\xe2\x80\x9d (U+2713), which the handheld's code page (Windows-1252) lacks", 3},
        {"two categories", "DTSTART:20270110T090000\r\nSUMMARY:Both\r\nCATEGORIES:Business,Personal",
         "CATEGORIES holds Business, Personal, and a record of the handheld has one category", 4},
        {"a moved occurrence", "UID:series\r\nDTSTART:20270110T090000\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Walk\r\n"
                                "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:series\r\nRECURRENCE-ID:20270112T090000\r\n"
                                "DTSTART:20270112T100000\r\nSUMMARY:Walk",
         "a changed occurrence (RECURRENCE-ID)", 9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case keeps the kept event of one case out of the line numbers
        // and reports of the next.
        user u;
        hh_db_image db = demo_db("DatebookDB");
        u.export_db(db);
        // The case with the moved occurrence closes its first event and opens a second inside the
        // text, so this wrapping yields two complete events.
        std::string block = std::string("BEGIN:VEVENT\r\n") + c.event + "\r\nEND:VEVENT\r\n";
        std::string before = u.file("calendar.ics");
        int first = (int)std::count(before.begin(), before.end(), '\n'); /* END:VCALENDAR's line */
        u.edit("calendar.ics", "END:VCALENDAR\r\n", block + "END:VCALENDAR\r\n");
        hh_db_image copy = db;
        ASSERT_EQ(u.import_db(&copy), 0);
        EXPECT_EQ(copy.entries.size(), 3u) << "the event is left out of the handheld";
        ASSERT_TRUE(reported(u.reports, c.report)) << joined(u.reports);
        if (c.line) {
            EXPECT_TRUE(reported(u.reports, "calendar.ics:" + std::to_string(first + c.line - 1) + ":") ||
                        reported(u.reports, "calendar.ics:" + std::to_string(first + c.line - 1) + " "))
                << joined(u.reports);
        }
        // Emptied so that the check after the second import cannot be met by what the first import
        // reported.
        u.reports.clear();
        u.export_db(copy);
        // The whole block is searched for as one string, so the export must keep the event byte
        // for byte and in one piece, not write it anew from parsed values.
        EXPECT_NE(u.file("calendar.ics").find(block), std::string::npos) << "kept in the file";
        /* The next sync reports it again, and still leaves it out. */
        ASSERT_EQ(u.import_db(&copy), 0);
        EXPECT_EQ(copy.entries.size(), 3u);
        EXPECT_TRUE(reported(u.reports, c.report)) << joined(u.reports);
    }
}

// Unlike a new event, this one already has a record. The record stays at its last good version
// while the file keeps the user's text, and the two may differ over several syncs without either
// being lost.
TEST(ViewEdits, AnEditTheHandheldCannotTakeKeepsTheRecord)
{
    user u;
    hh_db_image db = demo_db("DatebookDB");
    u.export_db(db);
    u.edit("calendar.ics", "SUMMARY:Christmas Eve", "SUMMARY:Christmas Eve \xe2\x98\x83");
    hh_db_image copy = db;
    ASSERT_EQ(u.import_db(&copy), 0);
    EXPECT_TRUE(reported(u.reports, "calendar.ics:24 (UID DatebookDB-00b0c002@tidewire): SUMMARY has")) << joined(u.reports);
    EXPECT_EQ(copy.entries[1].data, db.entries[1].data);
    u.export_db(copy);
    EXPECT_NE(u.file("calendar.ics").find("Christmas Eve \xe2\x98\x83"), std::string::npos);
    std::string now = u.file("calendar.ics");
    // The first and the last match are the same place, so the UID occurs once: the kept text
    // stands in for the record's event and is not added beside it.
    EXPECT_EQ(now.find("UID:DatebookDB-00b0c002"), now.rfind("UID:DatebookDB-00b0c002")) << "no second copy of the event";
    /* The user gives up the edit by removing the event: the handheld's
     * version comes back, nothing is deleted. */
    std::string s = u.file("calendar.ics");
    size_t from = s.find("BEGIN:VEVENT\r\nUID:DatebookDB-00b0c002");
    size_t to = s.find("END:VEVENT\r\n", from) + 12;
    write_text(u.dir.at("calendar.ics"), s.substr(0, from) + s.substr(to));
    u.reports.clear();
    ASSERT_EQ(u.import_db(&copy), 0);
    // Removing an event normally deletes its record, but here the file held an edit that never
    // reached the handheld, so the removal is taken as dropping that edit.
    EXPECT_EQ(copy.entries.size(), 3u);
    EXPECT_TRUE(reported(u.reports, "the handheld's version is written back")) << joined(u.reports);
    u.export_db(copy);
    // The line end in the search text matters: without it, the summary with the extra character
    // would match as well.
    EXPECT_NE(u.file("calendar.ics").find("SUMMARY:Christmas Eve\r\n"), std::string::npos);
}

// One bad line stops the whole file from being used, including the valid edit made beside it.
// Taking part of a file could make entries after the bad line look deleted.
TEST(ViewEdits, AFileThatCannotBeReadIsLeftAsItIs)
{
    user u;
    hh_db_image db = demo_db("DatebookDB");
    u.export_db(db);
    u.edit("calendar.ics", "SUMMARY:Stand-up\r\n", "SUMMARY:Stand-up\r\nthis line has no colon\r\n");
    u.edit("calendar.ics", "SUMMARY:Christmas Eve", "SUMMARY:Christmas");
    // Kept to prove that the export leaves every byte alone, the bad line included, although the
    // database has changed by then.
    std::string written = u.file("calendar.ics");
    hh_db_image copy = db;
    EXPECT_LT(u.import_db(&copy), 0);
    EXPECT_TRUE(reported(u.reports, "calendar.ics:33: not a property line")) << joined(u.reports);
    EXPECT_TRUE(reported(u.reports, "DatebookDB syncs without changes from it")) << joined(u.reports);
    for (size_t i = 0; i < db.entries.size(); i++)
        EXPECT_EQ(copy.entries[i].data, db.entries[i].data);
    u.reports.clear();
    db.entries.pop_back(); /* the handheld deletes one meanwhile */
    u.export_db(db);
    EXPECT_EQ(u.file("calendar.ics"), written);
    EXPECT_TRUE(reported(u.reports, "left as it is, since it could not be read")) << joined(u.reports);
    /* Mended, it is read: the edit goes in, the handheld's deletion stays. */
    u.edit("calendar.ics", "this line has no colon\r\n", "");
    copy = db;
    u.reports.clear();
    ASSERT_EQ(u.import_db(&copy), 0);
    EXPECT_TRUE(u.reports.empty()) << joined(u.reports);
    // The file still holds the third event, but the handheld deleted it while the file was
    // unreadable. It must not return as a new event, so two entries remain.
    ASSERT_EQ(copy.entries.size(), 2u);
    Appointment a = appointment(copy.entries[1]);
    EXPECT_STREQ(a.description, "Christmas");
    free_Appointment(&a);
}

// The edit falls between the import and the export. Writing the file then would destroy text the
// sync has never seen, so the export leaves it, still succeeds, and the next import picks the edit
// up.
TEST(ViewEdits, AFileChangedDuringTheSyncIsLeftForTheNext)
{
    user u;
    hh_db_image db = demo_db("ToDoDB");
    u.export_db(db);
    hh_db_image copy = db;
    ASSERT_EQ(u.import_db(&copy), 0);
    u.edit("todo.ics", "SUMMARY:Send invoices", "SUMMARY:Send all invoices");
    std::string edited = u.file("todo.ics");
    u.export_db(copy);
    EXPECT_EQ(u.file("todo.ics"), edited);
    EXPECT_TRUE(reported(u.reports, "todo.ics: left as it is: it was changed after the view last wrote or read it"))
        << joined(u.reports);
    u.reports.clear();
    ASSERT_EQ(u.import_db(&copy), 0);
    ToDo t;
    unpack_ToDo(&t, copy.entries[0].data.data(), copy.entries[0].data.size(), 0);
    EXPECT_STREQ(t.description, "Send all invoices");
    free_ToDo(&t);
    /* Without a sync (ferry view) a file holding edits is not written. */
    scratch other;
    std::vector<std::string> r;
    ASSERT_EQ(view_write_db(other.path, "ToDoDB", db, &r), 0);
    // An added blank line changes no entry, yet it is enough for the file to count as edited, and
    // writing without a sync must then keep its hands off.
    write_text(other.at("todo.ics"), read_text(other.at("todo.ics")) + "\r\n");
    std::string mine = read_text(other.at("todo.ics"));
    ASSERT_EQ(view_write_db(other.path, "ToDoDB", db, &r), 0);
    EXPECT_EQ(read_text(other.at("todo.ics")), mine);
    EXPECT_TRUE(reported(r, "left as it is")) << joined(r);
}

// An absent file or a lost record of the last export says nothing about what the user meant to
// delete. In both cases all four records must stay, and the import may add or change but not
// remove.
TEST(ViewEdits, MissingFilesAndRecordsAreNoDeletions)
{
    user u;
    hh_db_image db = demo_db("AddressDB");
    u.export_db(db);
    std::remove(u.dir.at("contacts.vcf").c_str());
    hh_db_image copy = db;
    ASSERT_EQ(u.import_db(&copy), 0);
    EXPECT_EQ(copy.entries.size(), 4u);
    EXPECT_TRUE(reported(u.reports, "contacts.vcf: missing: nothing is read from it")) << joined(u.reports);
    u.export_db(copy);
    EXPECT_TRUE(exists(u.dir.at("contacts.vcf")));
    /* Without the record of what was written, entries are matched by UID
     * and nothing is taken as deleted. */
    std::remove(u.dir.at(".view/AddressDB.json").c_str());
    u.edit("contacts.vcf", "TITLE:Inventor", "TITLE:Mathematician");
    std::string s = u.file("contacts.vcf");
    size_t from = s.find("BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//tidewire//ferry view//EN\r\nUID:AddressDB-00b0c004");
    // Cuts off the last card. A vCard file has no enclosing end line, so what remains is still
    // complete, and its missing card looks the same as one never written.
    write_text(u.dir.at("contacts.vcf"), s.substr(0, from));
    copy = db;
    u.reports.clear();
    ASSERT_EQ(u.import_db(&copy), 0);
    EXPECT_TRUE(u.reports.empty()) << joined(u.reports);
    EXPECT_EQ(copy.entries.size(), 4u);
    Address a;
    unpack_Address(&a, copy.entries[0].data.data(), copy.entries[0].data.size());
    EXPECT_STREQ(a.entry[entryTitle], "Mathematician");
    free_Address(&a);
    // The range includes the record whose card was cut off: it must be there and unchanged.
    for (size_t i = 1; i < 4; i++)
        EXPECT_EQ(copy.entries[i].data, db.entries[i].data);
    /* A first sync (no desktop copy yet, so no application block): the
     * view is not read. */
    hh_db_image none = empty_db("AddressDB");
    none.has_app_info = false;
    none.app_info.clear();
    ASSERT_EQ(u.import_db(&none), 0);
    EXPECT_TRUE(none.entries.empty());
}

// Copying an event in another program can leave two with one UID. The first keeps the record, and
// the second becomes a new entry with id 0, so neither overwrites the other.
TEST(ViewEdits, ACopiedEventIsANewOne)
{
    user u;
    hh_db_image db = demo_db("DatebookDB");
    u.export_db(db);
    std::string s = u.file("calendar.ics");
    size_t from = s.find("BEGIN:VEVENT\r\nUID:DatebookDB-00b0c002");
    size_t to = s.find("END:VEVENT\r\n", from) + 12;
    std::string copy_block = s.substr(from, to - from);
    // Start and end both move by seven days. The end date of an all-day event is the day after it,
    // so 24 and 25 December become 31 December and 1 January.
    copy_block = std::regex_replace(copy_block, std::regex("20261224"), "20261231");
    copy_block = std::regex_replace(copy_block, std::regex("20261225"), "20270101");
    write_text(u.dir.at("calendar.ics"), s.substr(0, to) + copy_block + s.substr(to));
    hh_db_image copy = db;
    ASSERT_EQ(u.import_db(&copy), 0);
    EXPECT_TRUE(reported(u.reports, "a second event with this UID: taken as a new one")) << joined(u.reports);
    ASSERT_EQ(copy.entries.size(), 4u);
    EXPECT_EQ(copy.entries[1].data, db.entries[1].data);
    EXPECT_EQ(copy.entries[3].id, 0u);
    Appointment a = appointment(copy.entries[3]);
    EXPECT_EQ(a.begin.tm_mday, 31);
    free_Appointment(&a);
}

// Three of the 16 slots are in use, so the names Project 0 to Project 12 fill slots 3 to 15 and
// Project 13 finds none left. An item whose category cannot be made is left out, not filed
// elsewhere.
TEST(ViewEdits, CategoriesAreNamedAndCounted)
{
    user u;
    hh_db_image db = demo_db("ToDoDB");
    u.export_db(db);
    std::string items;
    for (int i = 0; i < 14; i++)
        items += "BEGIN:VTODO\r\nUID:new-" + std::to_string(i) + "\r\nSUMMARY:Item " + std::to_string(i) +
                 "\r\nCATEGORIES:Project " + std::to_string(i) + "\r\nEND:VTODO\r\n";
    items += "BEGIN:VTODO\r\nUID:case\r\nSUMMARY:Cased\r\nCATEGORIES:bUSINESS\r\nEND:VTODO\r\n";
    items += "BEGIN:VTODO\r\nUID:long\r\nSUMMARY:Long\r\nCATEGORIES:A name far too long\r\nEND:VTODO\r\n";
    u.edit("todo.ics", "END:VCALENDAR", items + "END:VCALENDAR");
    hh_db_image copy = db;
    ASSERT_EQ(u.import_db(&copy), 0);
    /* 13 free slots: the 14th new name does not fit. */
    EXPECT_EQ(copy.entries.size(), 3u + 13 + 1);
    EXPECT_TRUE(reported(u.reports, "CATEGORIES category \"Project 13\" is new and all 16 category slots are taken"))
        << joined(u.reports);
    EXPECT_TRUE(reported(u.reports, "longer than the 15 bytes a category name holds")) << joined(u.reports);
    EXPECT_EQ(category_name(copy, 15), "Project 12");
    // The item with the overlong name came last in the file and was left out, so the last entry is
    // the one before it. Its category matched without regard to case, and so it used no slot.
    EXPECT_EQ(copy.entries.back().category, 1); /* bUSINESS is Business */
}

TEST(ViewEdits, LinksAreNeverFollowed)
{
    user u;
    scratch outside;
    write_text(outside.at("target"), "not the view's\n");
    hh_db_image db = demo_db("DatebookDB");
    ASSERT_EQ(symlink(outside.at("target").c_str(), u.dir.at("calendar.ics").c_str()), 0);
    hh_db_image copy = db;
    EXPECT_LT(u.import_db(&copy), 0);
    EXPECT_TRUE(reported(u.reports, "calendar.ics: a symbolic link (the view never follows one)")) << joined(u.reports);
    // Called directly because the helper demands success, and here the export must refuse to
    // replace or write through the link.
    EXPECT_LT(view_export_db(u.dir.path, "DatebookDB", db, &u.reports), 0);
    EXPECT_EQ(read_text(outside.at("target")), "not the view's\n");

    /* A memo folder that is a link: not read, not written through, and its
     * memos are not taken as deleted. */
    hh_db_image memo = demo_db("MemoDB");
    u.export_db(memo);
    ASSERT_EQ(system(("rm -rf '" + u.dir.at("memos/Personal") + "'").c_str()), 0);
    ASSERT_EQ(mkdir(outside.at("elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.at("elsewhere").c_str(), u.dir.at("memos/Personal").c_str()), 0);
    u.reports.clear();
    copy = memo;
    // One unreadable folder does not fail the import as the linked calendar file did: the other
    // folders are still read, and the memo from this one is kept as it was.
    ASSERT_EQ(u.import_db(&copy), 0);
    EXPECT_EQ(copy.entries.size(), 3u);
    EXPECT_TRUE(reported(u.reports, "memos/Personal: not read")) << joined(u.reports);
    EXPECT_LT(view_export_db(u.dir.path, "MemoDB", copy, &u.reports), 0);
    EXPECT_TRUE(reported(u.reports, "memos/Personal/Shopping.txt: not written: Personal: a symbolic link"))
        << joined(u.reports);
    EXPECT_TRUE(std::filesystem::is_empty(outside.at("elsewhere")));
    /* A link in place of a memo file. */
    ASSERT_EQ(symlink(outside.at("target").c_str(), u.dir.at("memos/Unfiled/Link.txt").c_str()), 0);
    u.reports.clear();
    copy = memo;
    ASSERT_EQ(u.import_db(&copy), 0);
    EXPECT_EQ(copy.entries.size(), 3u);
    EXPECT_TRUE(reported(u.reports, "memos/Unfiled/Link.txt: not read")) << joined(u.reports);
    EXPECT_EQ(read_text(outside.at("target")), "not the view's\n");
}

TEST(ViewEdits, CharactersOutsideTheCodePageInAMemo)
{
    user u;
    hh_db_image db = demo_db("MemoDB");
    u.export_db(db);
    write_text(u.dir.at("memos/Unfiled/Plans.txt"), "Plans\nTrain to K\xc3\xb6ln\nSnow \xe2\x9d\x84 forecast\n");
    // A lone byte E9 followed by a line end is not valid UTF-8. The file is reported and not
    // guessed to be in another encoding.
    write_text(u.dir.at("memos/Unfiled/Latin1.txt"), "Caf\xe9\n");
    hh_db_image copy = db;
    ASSERT_EQ(u.import_db(&copy), 0);
    EXPECT_EQ(copy.entries.size(), 3u);
    EXPECT_TRUE(reported(u.reports, "memos/Unfiled/Plans.txt:3: text has \xe2\x80\x9c\xe2\x9d\x84\xe2\x80\x9d (U+2744)"))
        << joined(u.reports);
    EXPECT_TRUE(reported(u.reports, "memos/Unfiled/Latin1.txt: is not UTF-8 (byte \\xE9)")) << joined(u.reports);
    u.export_db(copy);
    // Neither file has a record behind it, and the export must not clear them away as leftovers of
    // deleted memos.
    EXPECT_TRUE(exists(u.dir.at("memos/Unfiled/Plans.txt")));
    EXPECT_EQ(u.file("memos/Unfiled/Latin1.txt"), "Caf\xe9\n");
}

} // namespace

namespace
{

/* A memo file unchanged since it was written is known by its signature;
 * an edit that keeps its size still changes the signature and is read. */
TEST(ViewEdits, AnEditKeepingTheSizeIsFound)
{
    user u;
    hh_db_image db = demo_db("MemoDB");
    u.export_db(db);
    sleep(3); /* older than the two seconds a signature waits for */
    hh_db_image copy = db;
    ASSERT_EQ(u.import_db(&copy), 0);
    // Exported again after the wait, when the files are old enough for their signatures to go into
    // the index.
    u.export_db(copy);
    EXPECT_NE(u.file("memos/.index").find("\"sig\""), std::string::npos);
    // The size does not give this edit away, so an import that skipped files by size alone would
    // miss it.
    write_text(u.dir.at("memos/Personal/Shopping.txt"), "Shopping\nTea, bread, melons\n");
    ASSERT_EQ(u.import_db(&copy), 0);
    EXPECT_EQ(by_id(copy, 0xB0C002)->data, memo_bytes("Shopping\nTea, bread, melons"));
    EXPECT_EQ(by_id(copy, 0xB0C001)->data, db.entries[0].data);
}

} // namespace

namespace
{

/* vCards the address book cannot hold: reported with the line, left out,
 * kept in the file; a card from another program that it can hold goes in. */
TEST(ViewEdits, CardsTheAddressBookCannotHold)
{
    // The texts hold just the lines that matter; the loop adds BEGIN, VERSION and END. In the case
    // with six numbers, four TEL and two EMAIL lines compete for five fields, and the card is
    // refused whole rather than cut down to five.
    const struct {
        const char *what, *card, *report;
    } cases[] = {
        {"a birthday", "N:Doe;Jane;;;\r\nBDAY:1990-01-01", "BDAY: the handheld's address book has no place for it"},
        {"a middle name", "N:Doe;Jane;Q;;", "N holds a middle name, a prefix or a suffix"},
        {"a post office box", "N:Doe;Jane;;;\r\nADR:PO Box 1;;Main St;Town;;1;UK", "ADR holds a post office box"},
        {"six numbers", "N:Doe;Jane;;;\r\nTEL:1\r\nTEL:2\r\nTEL:3\r\nTEL:4\r\nEMAIL:a@b\r\nEMAIL:c@d",
         "6 phone numbers and e-mail addresses, and the card has five fields for them"},
        {"vCard 2.1", "N:Doe;Jane;;;\r\nTEL;HOME;ENCODING=QUOTED-PRINTABLE:=31",
         "TEL with ENCODING: only plain UTF-8 text is read"},
        {"two addresses", "N:Doe;Jane;;;\r\nADR:;;1 St;A;;;\r\nADR:;;2 St;B;;;", "a second ADR"},
        {"a unit", "N:Doe;Jane;;;\r\nORG:Engines;Research", "ORG holds a unit"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        user u;
        hh_db_image db = demo_db("AddressDB");
        u.export_db(db);
        std::string card = std::string("BEGIN:VCARD\r\nVERSION:3.0\r\n") + c.card + "\r\nEND:VCARD\r\n";
        // Cards simply follow one another in the file, so a new one can be appended without
        // finding an end line first.
        write_text(u.dir.at("contacts.vcf"), u.file("contacts.vcf") + card);
        hh_db_image copy = db;
        ASSERT_EQ(u.import_db(&copy), 0);
        EXPECT_EQ(copy.entries.size(), 4u);
        EXPECT_TRUE(reported(u.reports, c.report)) << joined(u.reports);
        u.export_db(copy);
        // The card must come through as the same bytes, since the file is the one place where it
        // exists.
        EXPECT_NE(u.file("contacts.vcf").find(card), std::string::npos);
    }
    /* As an address program writes one: grouped lines, its own X-
     * properties, FN, a work e-mail shown first. */
    user u;
    hh_db_image db = demo_db("AddressDB");
    u.export_db(db);
    // Property groups, lower-case parameter names, several types on a line and unknown X-
    // properties all have to be read or passed over without a report.
    write_text(u.dir.at("contacts.vcf"),
               u.file("contacts.vcf") +
                   "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Apple Inc.//macOS 14//EN\r\nN:Herschel;Caroline;;;\r\n"
                   "FN:Caroline Herschel\r\nitem1.EMAIL;type=INTERNET;type=WORK;type=pref:ch@stars.example\r\n"
                   "item1.X-ABLabel:_$!<Work>!$_\r\nTEL;type=CELL;type=VOICE:+44 7700 900555\r\n"
                   "NOTE:Comets\\, eight of them\r\nX-ABUID:5C7B:ABPerson\r\nUID:ab-1234\r\nEND:VCARD\r\n");
    hh_db_image copy = db;
    ASSERT_EQ(u.import_db(&copy), 0);
    EXPECT_TRUE(u.reports.empty()) << joined(u.reports);
    ASSERT_EQ(copy.entries.size(), 5u);
    Address a;
    ASSERT_GE(unpack_Address(&a, copy.entries[4].data.data(), copy.entries[4].data.size()), 0);
    EXPECT_STREQ(a.entry[entryLastname], "Herschel");
    EXPECT_STREQ(a.entry[entryFirstname], "Caroline");
    // The e-mail comes before the number in the card but lands in the fifth field, and the number
    // in the first: the field is chosen by kind and not by order.
    EXPECT_STREQ(a.entry[entryPhone5], "ch@stars.example");
    EXPECT_STREQ(a.entry[entryPhone1], "+44 7700 900555");
    EXPECT_EQ(a.phoneLabel[0], phoneMobile);
    // Counted from 0, so 4 is the fifth field, the e-mail address that carries the pref type.
    EXPECT_EQ(a.showPhone, 4);
    EXPECT_EQ(a.labelFlags, 3);
    EXPECT_STREQ(a.entry[entryNote], "Comets, eight of them");
    free_Address(&a);
}

} // namespace
