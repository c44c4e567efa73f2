/*
 * The desktop folder's own files: the journal (written line by line, a line
 * cut short by a crash left out and cleared before the next), the PC id and
 * user.txt, and the user folder's name.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "sync/desktop.h"

namespace
{

struct scratch {
    std::string dir;
    scratch()
    {
        char t[] = "/tmp/sync-desktop-XXXXXX";
        dir = mkdtemp(t);
    }
    ~scratch() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

void write(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

std::string read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

journal_entry entry(uint32_t seq, const std::string &text, uint32_t conflict_of = 0)
{
    journal_entry j;
    j.seq = seq;
    j.conflict_of = conflict_of;
    j.source_id = 0;
    j.record.id = 0;
    j.record.attr = DLP_ATTR_SECRET;
    j.record.category = 3;
    j.record.type = 0;
    j.record.data.assign(text.begin(), text.end());
    return j;
}

TEST(desktop, journal_round_trip)
{
    scratch s;
    std::string path = s.dir + "/MemoDB.journal", error;
    std::vector<journal_entry> got;
    EXPECT_EQ(desktop_read_journal(path, &got, &error), 0);
    journal_entry a = entry(1, std::string("one\0\xff", 5), 0xB0C001), b = entry(2, "");
    ASSERT_EQ(desktop_journal_write(path, a, false, &error), 0);
    a.new_id = 0xB0C010;
    ASSERT_EQ(desktop_journal_write(path, a, true, &error), 0);
    ASSERT_EQ(desktop_journal_write(path, b, false, &error), 0);
    ASSERT_EQ(desktop_read_journal(path, &got, &error), 1) << error;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].new_id, 0xB0C010u);
    EXPECT_EQ(got[0].conflict_of, 0xB0C001u);
    EXPECT_EQ(got[0].record.data, a.record.data);
    EXPECT_EQ(got[0].record.attr, DLP_ATTR_SECRET);
    EXPECT_EQ(got[0].record.category, 3);
    EXPECT_EQ(got[1].new_id, 0u);
    EXPECT_TRUE(got[1].record.data.empty());
    ASSERT_EQ(desktop_journal_remove(path, &error), 0);
    EXPECT_EQ(desktop_read_journal(path, &got, &error), 0);
}

/* A last line without its line end was being written when the sync was
 * cut: its write never went out, so it is left out, and the next line
 * written replaces it. */
TEST(desktop, journal_line_cut_short)
{
    scratch s;
    std::string path = s.dir + "/MemoDB.journal", error;
    write(path, "new 1 0 0 0 0 6f6e65\nid 1 b0c010\nnew 2 0 0 0 0 74");
    std::vector<journal_entry> got;
    ASSERT_EQ(desktop_read_journal(path, &got, &error), 1) << error;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].new_id, 0xB0C010u);
    ASSERT_EQ(desktop_journal_write(path, entry(2, "two"), false, &error), 0);
    EXPECT_EQ(read(path), "new 1 0 0 0 0 6f6e65\nid 1 b0c010\nnew 2 0 0 10 3 74776f\n");
}

/* A damaged journal is an error, never taken for none. */
TEST(desktop, journal_damaged)
{
    const char *cases[] = {
        "gibberish\n",
        "new 1 0 0 0 0 6f6\n",         /* odd hex */
        "new 1 0 0 0 0 zz\n",          /* not hex */
        "new 1 0 0 100 0 61\n",        /* attribute too large */
        "new 1 0 0 0 10 61\n",         /* category 16 */
        "id 7 b0c010\n",               /* an id for no write */
        "new 1 0 0 0 0 61\nid 1 0\n",  /* id 0 */
        "new 1 0 0 0 0 61\nid 1 1000000\n", /* more than 24 bits */
    };
    scratch s;
    std::string path = s.dir + "/X.journal", error;
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        write(path, c);
        std::vector<journal_entry> got;
        error.clear();
        EXPECT_EQ(desktop_read_journal(path, &got, &error), -1);
        EXPECT_NE(error.find("cannot be read"), std::string::npos);
    }
}

TEST(desktop, pc_id_made_once_and_checked)
{
    scratch s;
    std::string dir = s.dir + "/D", error;
    uint32_t a = 0, b = 0;
    ASSERT_EQ(desktop_pc_id(dir, &a, &error), 0) << error;
    EXPECT_NE(a, 0u);
    ASSERT_EQ(desktop_pc_id(dir, &b, &error), 0);
    EXPECT_EQ(a, b);
    char line[16];
    std::snprintf(line, sizeof line, "0x%08x\n", a);
    EXPECT_EQ(read(dir + "/pc-id"), line);
    for (const char *bad : {"", "0x0\n", "hello\n", "0x123456789\n"}) {
        write(dir + "/pc-id", bad);
        EXPECT_EQ(desktop_pc_id(dir, &b, &error), -1) << bad;
    }
}

TEST(desktop, user_file)
{
    scratch s;
    std::string name, error;
    uint32_t id = 0;
    EXPECT_EQ(desktop_read_user(s.dir, &name, &id, &error), 0);
    ASSERT_EQ(desktop_write_user(s.dir, "Ada Lovelace", 1815, &error), 0);
    EXPECT_EQ(read(s.dir + "/user.txt"), "name: Ada Lovelace\nid: 1815\n");
    ASSERT_EQ(desktop_read_user(s.dir, &name, &id, &error), 1);
    EXPECT_EQ(name, "Ada Lovelace");
    EXPECT_EQ(id, 1815u);
    write(s.dir + "/user.txt", "name: Ada\n");
    EXPECT_EQ(desktop_read_user(s.dir, &name, &id, &error), -1);
}

TEST(desktop, user_folder_names_are_file_safe)
{
    EXPECT_EQ(desktop_user_folder("Ada Lovelace"), "Ada Lovelace");
    EXPECT_EQ(desktop_user_folder("../etc"), "%2E.%2Fetc");
    EXPECT_EQ(desktop_user_folder(".."), "%2E%2E");
    EXPECT_EQ(desktop_user_folder("a\x1b[2Jb"), "a%1B[2Jb");
}

/* A database file that is there but cannot be read is an error, with the
 * file named; a missing one is not. */
TEST(desktop, unreadable_database_file)
{
    scratch s;
    std::string path = s.dir + "/MemoDB.pdb", error;
    hh_db_image db;
    EXPECT_EQ(desktop_load_image(path, &db, &error), 0);
    write(path, "short");
    EXPECT_EQ(desktop_load_image(path, &db, &error), -1);
    EXPECT_NE(error.find(path), std::string::npos);
    mkdir((s.dir + "/dir.pdb").c_str(), 0777);
    EXPECT_EQ(desktop_load_image(s.dir + "/dir.pdb", &db, &error), -1);
}

} // namespace
