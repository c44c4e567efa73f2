// Database files: the layout, the attribute mapping, atomic saving, and
// clean failure on truncated or hostile files.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "hhcomm/file.h"
#include "hhcomm/util.h"

namespace {

using bytes = std::vector<unsigned char>;

// A MemoDB without an application block holding "Hi" (dirty, category 1,
// ID 1) and "Bye" (deleted and archived, ID 2), as built by hand.
bytes memo_example()
{
    // These bytes start at file offset 0x20. The count is at 0x4c, the two 8-byte entries at 0x4e
    // and 0x56, the gap at 0x5e and the data at 0x60. No record length is stored: the first record
    // runs from 0x60 to the next offset 0x63 (3 bytes), the last from 0x63 to the end of the file
    // at 0x67 (4 bytes). Tests below patch these offsets directly, so moving a byte here breaks
    // them.
    const unsigned char rest[] = {
        0x00, 0x08, 0x00, 0x00, 0xbe, 0x4c, 0xce, 0x59, 0xbe, 0x4c, 0xce, 0x59,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 'D',  'A',  'T',  'A',  'm',  'e',  'm',  'o',
        0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
        0x00, 0x00, 0x00, 0x60, 0x41, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x63, 0x88, 0x00, 0x00, 0x02,
        0x00, 0x00,
        'H',  'i',  0x00, 'B',  'y',  'e',  0x00,
    };
    // The vector starts zeroed, which supplies the NUL and the padding of the 32-byte name field;
    // the copy below brings only the six letters.
    bytes f(32 + sizeof rest, 0);
    memcpy(f.data(), "MemoDB", 6);
    memcpy(f.data() + 32, rest, sizeof rest);
    return f;
}

// Starts from a zeroed entry, so the resource type stays 0. The data is exactly the text, without
// the trailing NUL that the records in memo_example have.
hh_db_entry record(uint32_t id, int attr, int category, const std::string &text)
{
    hh_db_entry e{};
    e.id = id;
    e.attr = attr;
    e.category = category;
    e.data.assign(text.begin(), text.end());
    return e;
}

// Uses EXPECT because it returns a value. If serializing fails, the caller goes on with whatever
// is in out.
bytes serialize(const hh_db_image &db)
{
    bytes out;
    EXPECT_EQ(hh_db_image_serialize(db, &out), 0);
    return out;
}

TEST(DbFile, WorkedExampleReadsAndWritesBackIdentically)
{
    bytes f = memo_example();
    // 78 bytes of header and count, 2 x 8 of entries, 2 of gap and 3 + 4 of data make 103.
    ASSERT_EQ(f.size(), 103u);
    hh_db_image db;
    ASSERT_EQ(hh_db_image_parse(f.data(), f.size(), &db), 0);
    EXPECT_STREQ(db.info.name, "MemoDB");
    EXPECT_EQ(db.info.flags, 0x0008);
    EXPECT_EQ(db.info.type, makelong("DATA"));
    EXPECT_EQ(db.info.creator, makelong("memo"));
    EXPECT_EQ(db.info.modnum, 2u);
    // Compared after converting back to Palm seconds, because the Unix value depends on the local
    // time zone.
    EXPECT_EQ(hh_time_to_palm(db.info.create_date), 0xbe4cce59u);
    EXPECT_EQ(db.info.backup_date, 0);
    EXPECT_EQ(db.unique_id_seed, 3u);
    // Both block offsets in the header are 0, which stands for no block at all; an empty block
    // would be a different state.
    EXPECT_FALSE(db.has_app_info);
    EXPECT_FALSE(db.has_sort_info);
    ASSERT_EQ(db.entries.size(), 2u);
    // Through DLP: (0x40, category 1) and (0x88, category 0).
    EXPECT_EQ(db.entries[0].attr, 0x40);
    // In the file, byte 0x41 holds the flag 0x40 and category 1 together. In 0x88 the low 8 is the
    // archive flag, so it must not be reported as category 8.
    EXPECT_EQ(db.entries[0].category, 1);
    EXPECT_EQ(db.entries[0].id, 1u);
    EXPECT_EQ(db.entries[0].data, (bytes{'H', 'i', 0}));
    EXPECT_EQ(db.entries[1].attr, 0x88);
    EXPECT_EQ(db.entries[1].category, 0);
    EXPECT_EQ(db.entries[1].data, (bytes{'B', 'y', 'e', 0}));
    EXPECT_EQ(serialize(db), f);
}

TEST(DbFile, ReadsAFileWithoutTheGap)
{
    // Another tool's layout: data straight after the entry list.
    bytes f = memo_example();
    // The entry list lies before the erased bytes and stays where it is, but the data moves down
    // by two, so both stored offsets drop by 2: 0x60 to 0x5e and 0x63 to 0x61.
    f.erase(f.begin() + 0x5e, f.begin() + 0x60);
    set_long(&f[0x4e], 0x5e);
    set_long(&f[0x56], 0x61);
    hh_db_image db;
    ASSERT_EQ(hh_db_image_parse(f.data(), f.size(), &db), 0);
    ASSERT_EQ(db.entries.size(), 2u);
    EXPECT_EQ(db.entries[0].data, (bytes{'H', 'i', 0}));
    EXPECT_EQ(db.entries[1].data, (bytes{'B', 'y', 'e', 0}));
    // Written back in the standard layout, gap included.
    EXPECT_EQ(serialize(db), memo_example());
}

TEST(DbFile, AttributeMappingBothWays)
{
    // Flags and category share one byte, with the low four bits used for either. A plain record
    // keeps its category there, as in 0x40 | 15 = 0x4f. With deleted (0x80) or busy (0x20) set,
    // those bits hold the archive flag 0x08 instead and the category is lost. Archived alone
    // therefore cannot be stored: 0x08 would read back as category 8, so it goes out as 0x88.
    struct Case {
        int attr, category;
        unsigned char file_byte;
        int read_attr, read_category;
    } cases[] = {
        {0x00, 5, 0x05, 0x00, 5},
        {0x40, 15, 0x4f, 0x40, 15},
        {0x10, 2, 0x12, 0x10, 2},         // private keeps its category
        {0x80, 3, 0x80, 0x80, 0},         // deleted: no category stored
        {0x88, 3, 0x88, 0x88, 0},         // deleted and archived
        {0x08, 4, 0x88, 0x88, 0},         // archived alone is written deleted too
        {0x20, 7, 0x20, 0x20, 0},         // busy
        {0x28, 7, 0x28, 0x28, 0},         // busy and archived
        {0xC0 | 0x10, 9, 0xD0, 0xD0, 0},  // deleted, dirty, private
    };
    for (const Case &c : cases) {
        // The braces zero the header fields; a leftover resource flag would change the entry
        // layout this test indexes into.
        hh_db_image db{};
        db.entries.push_back(record(1, c.attr, c.category, "x"));
        bytes f = serialize(db);
        // The entry list starts at 78, and the first four bytes of an entry are its data offset,
        // so the attribute byte is the fifth.
        EXPECT_EQ(f[78 + 4], c.file_byte) << "attr " << c.attr;
        hh_db_image back;
        ASSERT_EQ(hh_db_image_parse(f.data(), f.size(), &back), 0);
        EXPECT_EQ(back.entries[0].attr, c.read_attr) << "attr " << c.attr;
        EXPECT_EQ(back.entries[0].category, c.read_category) << "attr " << c.attr;
    }
}

TEST(DbFile, BlocksAndZeroRecordsRoundTrip)
{
    // Block lengths are not stored in the file, so a block ends where the next thing begins: the
    // sort block, the first record or the end of the file. The combinations cover each of these
    // ends.
    struct Case {
        bool app, sort;
        size_t records;
    } cases[] = {{false, false, 0}, {true, false, 0}, {true, true, 0},
                 {false, true, 2}, {true, true, 3}, {true, false, 1}};
    for (const Case &c : cases) {
        hh_db_image db{};
        strcpy(db.info.name, "ToDoDB");
        db.info.type = makelong("DATA");
        db.info.creator = makelong("todo");
        db.info.version = 3;
        db.has_app_info = c.app;
        if (c.app)
            db.app_info.assign(282, 0x11);
        db.has_sort_info = c.sort;
        if (c.sort)
            db.sort_info = {1, 2, 3};
        // Record 1 is empty, so with three records it shares its offset with record 2, and with
        // two its offset is the end of the file. The parser must accept equal offsets. IDs from
        // 0x10000 up need the third ID byte, and attribute 0x40 lets the category be stored.
        for (size_t i = 0; i < c.records; i++)
            db.entries.push_back(record(0x10000 + i, 0x40, (int)i, i == 1 ? "" : "text"));
        bytes f = serialize(db);
        hh_db_image back;
        ASSERT_EQ(hh_db_image_parse(f.data(), f.size(), &back), 0);
        EXPECT_EQ(back.has_app_info, c.app);
        EXPECT_EQ(back.app_info, db.app_info);
        EXPECT_EQ(back.has_sort_info, c.sort);
        EXPECT_EQ(back.sort_info, db.sort_info);
        ASSERT_EQ(back.entries.size(), c.records);
        for (size_t i = 0; i < c.records; i++) {
            EXPECT_EQ(back.entries[i].id, db.entries[i].id);
            EXPECT_EQ(back.entries[i].data, db.entries[i].data);
            EXPECT_EQ(back.entries[i].category, db.entries[i].category);
        }
        // Serializing the parsed copy must give the same bytes, which also covers header fields
        // not compared above.
        EXPECT_EQ(serialize(back), f);
    }
}

TEST(DbFile, ResourceDatabase)
{
    // With the resource flag set, an entry is ten bytes instead of eight: type (4), ID (2), offset
    // (4). The ID is therefore read at 82 and the offset at 84, and the first data lies at 78 + 2
    // * 10 + 2 = 100.
    hh_db_image db{};
    strcpy(db.info.name, "LedX");
    db.info.flags = DLP_DB_RESOURCE;
    db.info.version = 1;
    db.info.type = makelong("appl");
    db.info.creator = makelong("LedX");
    hh_db_entry a{};
    a.type = makelong("MBAR");
    a.id = 1000;
    a.data = {1, 2, 3};
    hh_db_entry b{};
    b.type = makelong("code");
    b.id = 0;
    db.entries = {a, b};
    bytes f = serialize(db);
    ASSERT_EQ(f.size(), 78u + 2 * 10 + 2 + 3);
    EXPECT_EQ(get_short(&f[32]), 1u);
    EXPECT_EQ(get_long(&f[78]), makelong("MBAR"));
    EXPECT_EQ(get_short(&f[82]), 1000u);
    EXPECT_EQ(get_long(&f[84]), 100u);

    // mkstemp writes the chosen name into this array, so it cannot be a string literal. The
    // descriptor is closed straight away because the save call works from the path.
    char path[] = "/tmp/tidewire-file-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(hh_db_image_save(path, db), 0);
    hh_file *file = hh_file_open(path);
    ASSERT_NE(file, nullptr);
    hh_db_info info;
    ASSERT_EQ(hh_file_get_info(file, &info), 0);
    EXPECT_EQ(info.flags & DLP_DB_RESOURCE, DLP_DB_RESOURCE);
    // Starts at -1 so that a call which returned 0 without setting it could not pass.
    int count = -1;
    ASSERT_EQ(hh_file_get_entries(file, &count), 0);
    EXPECT_EQ(count, 2);
    const void *data;
    size_t size;
    uint32_t type;
    int id;
    ASSERT_EQ(hh_file_read_resource(file, 0, &data, &size, &type, &id), 0);
    EXPECT_EQ(type, makelong("MBAR"));
    EXPECT_EQ(id, 1000);
    EXPECT_EQ(size, 3u);
    ASSERT_EQ(hh_file_read_resource(file, 1, &data, &size, &type, &id), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_NE(hh_file_read_resource(file, 2, &data, &size, &type, &id), 0);
    // Both outputs start with values that are wrong for a missing block, a non-null pointer and
    // size 1. The call must succeed and overwrite them with null and 0.
    const void *app = &app;
    size_t app_size = 1;
    ASSERT_EQ(hh_file_get_app_info(file, &app, &app_size), 0);
    EXPECT_EQ(app, nullptr);
    EXPECT_EQ(app_size, 0u);
    hh_file_close(file);
    unlink(path);
}

TEST(DbFile, ReaderCallsOnARecordFile)
{
    char path[] = "/tmp/tidewire-file-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    bytes f = memo_example();
    ASSERT_EQ(write(fd, f.data(), f.size()), (ssize_t)f.size());
    close(fd);
    hh_file *file = hh_file_open(path);
    ASSERT_NE(file, nullptr);
    const void *data;
    size_t size;
    int attr, category;
    uint32_t id;
    ASSERT_EQ(hh_file_read_record(file, 1, &data, &size, &attr, &category, &id), 0);
    EXPECT_EQ(size, 4u);
    // Four bytes are compared, so the record's own NUL is included.
    EXPECT_EQ(memcmp(data, "Bye", 4), 0);
    EXPECT_EQ(attr, 0x88);
    EXPECT_EQ(id, 2u);
    // The outputs a caller does not need may be null.
    ASSERT_EQ(hh_file_read_record(file, 0, &data, &size, nullptr, nullptr, nullptr), 0);
    EXPECT_NE(hh_file_read_record(file, 2, &data, &size, &attr, &category, &id), 0);
    // The index is signed, so a negative one has to be refused as well as one past the end.
    EXPECT_NE(hh_file_read_record(file, -1, &data, &size, &attr, &category, &id), 0);
    // The database kind is checked too: index 0 exists here, but it is a record and cannot be read
    // as a resource.
    EXPECT_NE(hh_file_read_resource(file, 0, &data, &size, nullptr, nullptr), 0);
    hh_file_close(file);

    // Saving over it replaces it whole and leaves no temporary file behind.
    hh_db_image db{};
    strcpy(db.info.name, "Other");
    ASSERT_EQ(hh_db_image_save(path, db), 0);
    hh_db_image back;
    ASSERT_EQ(hh_db_image_load(path, &back), 0);
    EXPECT_STREQ(back.info.name, "Other");
    // A size limit below the file's refuses it unread; at its size it loads.
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    // errno is cleared first so that a value left by an earlier call cannot satisfy the check. The
    // limit is inclusive: one byte less than the file's size fails, the exact size loads.
    errno = 0;
    EXPECT_EQ(hh_db_image_load(path, &back, (size_t)st.st_size - 1), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(hh_db_image_load(path, &back, (size_t)st.st_size), 0);
    unlink(path);

    errno = 0;
    EXPECT_EQ(hh_file_open("/nonexistent/tidewire.pdb"), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST(DbFile, TruncatedAndHostileFilesFailCleanly)
{
    const bytes good = memo_example();
    struct Case {
        const char *what;
        bytes f;
    };
    std::vector<Case> cases;
    // 77 is one byte short of the header and count, 78 has those but no entries, 85 is one short
    // of the first entry, and 93 one short of the list's end at 78 + 2 * 8 = 94.
    for (size_t cut : {0, 1, 31, 77, 78, 85, 93}) // header, entry list
        cases.push_back({"cut", bytes(good.begin(), good.begin() + cut)});
    {
        bytes f = good; // a record offset past the end of the file
        // The file is 0x67 bytes long. An offset of 0x67 would be a legal empty record, so 0x68 is
        // the first value to refuse.
        set_long(&f[0x56], 0x68);
        cases.push_back({"offset past EOF", f});
    }
    {
        bytes f = good; // decreasing offsets
        // Each offset on its own is within the file and past the list, which ends at 0x5e. Only
        // their order is wrong: the first size would be 0x5f - 0x61 = -2, a huge number once
        // unsigned.
        set_long(&f[0x56], 0x5f);
        set_long(&f[0x4e], 0x61);
        cases.push_back({"decreasing", f});
    }
    {
        bytes f = good; // an offset into the entry list
        // The entry list covers 0x4e to 0x5d, so data at 0x50 would overlap it.
        set_long(&f[0x4e], 0x50);
        cases.push_back({"into the list", f});
    }
    {
        bytes f = good; // an application block past the end
        set_long(&f[0x34], 0xFFFFFFF0u);
        cases.push_back({"app info past EOF", f});
    }
    {
        bytes f = good; // sort block before the application block
        // The application block would end where the sort block starts, giving it 0x60 - 0x61 = -1
        // bytes.
        set_long(&f[0x34], 0x61);
        set_long(&f[0x38], 0x60);
        cases.push_back({"sort before app", f});
    }
    {
        bytes f = good; // a count far beyond the file
        // 65535 entries of 8 bytes would take 524280 bytes, so the count must be measured against
        // the file size before the list is walked.
        set_short(&f[0x4c], 0xFFFF);
        cases.push_back({"huge count", f});
    }
    {
        bytes f = good; // a resource file's entries are larger: 2 x 10 bytes no longer fit before data
        // Read as resources, the list needs 78 + 2 * 10 = 98 bytes and only 96 are left; read as
        // records it would have ended at 94 and fitted.
        set_short(&f[0x20], 0x0001);
        f.resize(96);
        cases.push_back({"resource cut", f});
    }
    for (const Case &c : cases) {
        hh_db_image db;
        // Cleared for each case, or the EINVAL of the previous one would hide a failure that
        // forgot to set it.
        errno = 0;
        EXPECT_EQ(hh_db_image_parse(c.f.data(), c.f.size(), &db), -1) << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }

    // Cut inside the data: still a file, the last record just gets shorter.
    hh_db_image db;
    // The last record starts at 0x63, so a length of 0x65 leaves it two bytes. The end of the file
    // is its only bound, and a cut there cannot be detected.
    ASSERT_EQ(hh_db_image_parse(good.data(), 0x65, &db), 0);
    EXPECT_EQ(db.entries[1].data.size(), 2u);
    // The last record ends exactly at the end of the file: zero bytes.
    ASSERT_EQ(hh_db_image_parse(good.data(), 0x63, &db), 0);
    EXPECT_EQ(db.entries[1].data.size(), 0u);
}

TEST(DbFile, NameIsBoundedBothWays)
{
    bytes f = memo_example();
    memset(f.data(), 'N', 32); // no NUL in the name field
    hh_db_image db;
    ASSERT_EQ(hh_db_image_parse(f.data(), f.size(), &db), 0);
    // All 32 characters survive reading, so the name in memory needs room for a 33rd byte, the
    // NUL. This file does not round-trip: writing gives up the last character to keep the field
    // terminated.
    EXPECT_EQ(strlen(db.info.name), 32u);
    bytes out = serialize(db);
    EXPECT_EQ(out[30], 'N');
    EXPECT_EQ(out[31], 0); // written as 31 characters and a NUL
}

} // namespace

namespace {

// Palm seconds count local wall-clock time from 1904.
TEST(PalmTime, LocalWallClockFrom1904)
{
    // The text is copied because setenv may invalidate the pointer getenv returned. Afterwards old
    // only tells whether TZ was set, which keeps an unset variable distinct from an empty one.
    const char *old = getenv("TZ");
    std::string saved = old ? old : "";
    // 1904 lies 2082844800 seconds before 1970, and 3192704601 - 2082844800 = 1109859801. In CET-1
    // the local clock is an hour ahead of UTC, so the same wall-clock reading happens 3600 seconds
    // earlier. The last row is the largest 32-bit Palm time; its Unix value exceeds 31 bits and
    // would be spoiled by signed 32-bit arithmetic.
    struct Case {
        const char *tz;
        uint32_t palm;
        time_t unix_time;
    } cases[] = {
        {"UTC0", 3192704601u, 1109859801},      // 2005-03-03 14:23:21
        {"CET-1", 3192704601u, 1109859801 - 3600},
        {"UTC0", 0xFFFFFFFFu, 2212122495},      // 2040-02-06 06:28:15
    };
    for (const Case &c : cases) {
        setenv("TZ", c.tz, 1);
        // Makes the C library take up the new TZ before the conversions run.
        tzset();
        EXPECT_EQ(hh_palm_to_time(c.palm), c.unix_time) << c.tz;
        EXPECT_EQ(hh_time_to_palm(c.unix_time), c.palm) << c.tz;
    }
    // Zero means no date in both directions, so it is not shifted by the distance between 1904 and
    // 1970.
    EXPECT_EQ(hh_palm_to_time(0), 0);
    EXPECT_EQ(hh_time_to_palm(0), 0u);
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // The zone is process-wide, so it must be put back for the tests that run after this one.
    tzset();
}

} // namespace

namespace {

// Loads the file once through the library, only to see that it is accepted, then returns its raw
// bytes read with stdio. Callers can then parse the bytes themselves and compare the output with
// them. If the file cannot be opened, the load has already failed the test and the result is
// empty.
bytes read_fixture(const char *name)
{
    std::string path = std::string(FIXTURES_DIR) + "/pdb/" + name;
    hh_db_image db;
    EXPECT_EQ(hh_db_image_load(path.c_str(), &db), 0) << path;
    FILE *f = fopen(path.c_str(), "rb");
    bytes out;
    if (!f)
        return out;
    // An int, because in a char the byte 0xFF could not be told from EOF and reading might stop
    // early.
    int c;
    while ((c = fgetc(f)) != EOF)
        out.push_back((unsigned char)c);
    fclose(f);
    return out;
}

TEST(DbFile, FixturesReadAndWriteBack)
{
    EXPECT_EQ(read_fixture("memo-example.pdb"), memo_example());
    for (const char *name : {"memo-example.pdb", "AppointmentDB.pdb", "LedX.prc"}) {
        bytes f = read_fixture(name);
        hh_db_image db;
        ASSERT_EQ(hh_db_image_parse(f.data(), f.size(), &db), 0) << name;
        EXPECT_EQ(serialize(db), f) << name;
    }
    // Another tool's file without the gap reads as the same database.
    bytes f = read_fixture("memo-nogap.pdb");
    hh_db_image db;
    ASSERT_EQ(hh_db_image_parse(f.data(), f.size(), &db), 0);
    EXPECT_EQ(serialize(db), memo_example());

    bytes a = read_fixture("AppointmentDB.pdb");
    // db still holds the memo database, so the count of five also shows that parsing replaces the
    // old entries.
    ASSERT_EQ(hh_db_image_parse(a.data(), a.size(), &db), 0);
    ASSERT_EQ(db.entries.size(), 5u);
    EXPECT_EQ(db.entries[3].attr, 0x88); // archived
    EXPECT_EQ(db.entries[4].attr, 0x80); // deleted
    EXPECT_EQ(db.app_info.size(), 280u);
}

} // namespace
