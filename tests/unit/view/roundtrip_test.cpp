// Round trips: the view of every record the demo store and the recordings
// hold, and of generated datebook and ToDo records, read back gives the
// same records byte for byte: unchanged (the record of what was written),
// mapped anew onto their records (every entry taken as edited), and taken
// as new records (no ids at all).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

#include "view/view.h"
#include "view_fixture.h"

namespace
{

const int berlin = [] {
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    return 0;
}();

struct db_case {
    std::string what;
    hh_db_image db;
};

std::vector<db_case> cases()
{
    std::vector<db_case> out;
    for (const char *name : {"DatebookDB", "ToDoDB", "AddressDB", "MemoDB"})
        out.push_back({std::string("demo ") + name, demo_db(name)});
    for (auto &[name, db] : recorded_dbs())
        out.push_back({"recorded " + name, db});
    out.push_back({"generated DatebookDB", generated_datebook()});
    out.push_back({"generated ToDoDB", generated_todo()});
    hh_db_image memos = empty_db("MemoDB");
    memos.entries = {record(0x400001, 1, memo_bytes("Caf\xe9 au lait\n\nthree lines")),
                     record(0x400002, 1, memo_bytes("Caf\xe9 au lait\nthe same title")),
                     record(0x400003, 2, memo_bytes("../../etc/passwd\nnot a path"), DLP_ATTR_SECRET),
                     record(0x400004, 0, memo_bytes("")),
                     record(0x400005, 0, memo_bytes(".hidden -x \x01 100%\n")),
                     record(0x400006, 0, memo_bytes(std::string(3000, 'x'))),
                     record(0x400007, 0, memo_bytes("Windows\r\nline ends\r\n"))};
    out.push_back({"generated MemoDB", memos});
    return out;
}

std::string name_of(const hh_db_image &db)
{
    return db.info.name;
}

std::string file_of(const std::string &db)
{
    return db == "DatebookDB" ? "calendar.ics" : db == "ToDoDB" ? "todo.ics" : db == "AddressDB" ? "contacts.vcf" : "memos";
}

void expect_same(const hh_db_image &want, const hh_db_image &got, const std::string &what)
{
    ASSERT_EQ(got.entries.size(), want.entries.size()) << what;
    for (size_t i = 0; i < want.entries.size(); i++) {
        const hh_db_entry &w = want.entries[i], &g = got.entries[i];
        EXPECT_EQ(g.id, w.id) << what << " record " << i;
        EXPECT_EQ(g.data, w.data) << what << ": " << describe(want, w) << "\nbecame " << describe(got, g);
        EXPECT_EQ(g.category, w.category) << what << ": " << describe(want, w);
        EXPECT_EQ(g.attr & DLP_ATTR_SECRET, w.attr & DLP_ATTR_SECRET) << what << ": " << describe(want, w);
    }
    EXPECT_EQ(got.app_info, want.app_info) << what;
}

/* Every written entry's recorded text replaced, so that each is mapped
 * onto its record as an edit would be. */
void forget_texts(const std::string &path)
{
    std::string s = read_text(path);
    s = std::regex_replace(s, std::regex("\"[0-9a-f]{16}\""), "\"0000000000000000\"");
    write_text(path, s);
}

TEST(ViewRoundTrip, UnchangedAndEveryEntryMappedAnew)
{
    for (const db_case &c : cases()) {
        SCOPED_TRACE(c.what);
        scratch s;
        std::string db = name_of(c.db);
        std::vector<std::string> reports;
        ASSERT_EQ(view_export_db(s.path, db, c.db, &reports), 0);
        EXPECT_TRUE(reports.empty()) << joined(reports);

        hh_db_image back = c.db;
        ASSERT_EQ(view_import_db(s.path, db, &back, &reports), 0);
        EXPECT_TRUE(reports.empty()) << joined(reports);
        expect_same(c.db, back, c.what + ", read back unchanged");

        std::string state = db == "MemoDB" ? s.at("memos/.index") : s.at(".view/" + db + ".json");
        ASSERT_TRUE(exists(state));
        forget_texts(state);
        back = c.db;
        ASSERT_EQ(view_import_db(s.path, db, &back, &reports), 0);
        EXPECT_TRUE(reports.empty()) << joined(reports);
        expect_same(c.db, back, c.what + ", every entry mapped onto its record");

        /* The same files written again from the same records: byte for
         * byte what was there. */
        std::string before = db == "MemoDB" ? "" : read_text(s.at(file_of(db)));
        ASSERT_EQ(view_export_db(s.path, db, c.db, &reports), 0);
        EXPECT_TRUE(reports.empty()) << joined(reports);
        if (db != "MemoDB") {
            EXPECT_EQ(read_text(s.at(file_of(db))), before);
        }
    }
}

/* Without ids (no UIDs, no record of what was written, no records in the
 * desktop copy), every entry is a new record: for the datebook, the ToDo
 * list and memos, the same bytes. An address card is laid out in the
 * fields of a new card, so it is compared with its record only through the
 * unchanged and mapped trips above; a memo file does not say whether the
 * memo is private (an edited memo keeps its record's bit). */
TEST(ViewRoundTrip, EveryEntryAsANewRecord)
{
    for (const db_case &c : cases()) {
        std::string db = name_of(c.db);
        if (db == "AddressDB") continue;
        SCOPED_TRACE(c.what);
        scratch s;
        std::vector<std::string> reports;
        ASSERT_EQ(view_export_db(s.path, db, c.db, &reports), 0);
        hh_db_image fresh = c.db;
        fresh.entries.clear();
        if (db == "MemoDB") {
            std::remove(s.at("memos/.index").c_str());
        } else {
            std::remove(s.at(".view/" + db + ".json").c_str());
            std::string f = read_text(s.at(file_of(db)));
            write_text(s.at(file_of(db)), std::regex_replace(f, std::regex("UID:[^\r]*\r\n"), ""));
        }
        ASSERT_EQ(view_import_db(s.path, db, &fresh, &reports), 0);
        EXPECT_TRUE(reports.empty()) << joined(reports);
        std::vector<std::pair<int, bytes>> want, got;
        int secret = db == "MemoDB" ? 0 : DLP_ATTR_SECRET;
        for (const hh_db_entry &e : c.db.entries) want.push_back({e.category * 256 + (e.attr & secret), e.data});
        for (const hh_db_entry &e : fresh.entries) {
            EXPECT_EQ(e.id, 0u);
            got.push_back({e.category * 256 + (e.attr & DLP_ATTR_SECRET), e.data});
        }
        if (db == "MemoDB") {
            std::sort(want.begin(), want.end());
            std::sort(got.begin(), got.end());
        }
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++)
            EXPECT_EQ(got[i], want[i]) << describe(c.db, c.db.entries[i]);
    }
}

} // namespace
