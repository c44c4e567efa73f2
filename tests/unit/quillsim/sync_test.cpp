/*
 * The handheld's side of a two-way sync, as a Palm OS 4.1 handheld answers
 * it: the record bits WriteRecord keeps, what ReadNextModifiedRec returns,
 * what CleanUpDatabase and ResetSyncFlags change (records, modification
 * number, dates), CreateDB's flags and dates, the user record's sync dates
 * around WriteUserInfo and EndOfSync, the clock, Memo Pad's re-sort, and a
 * sync that writes nothing changing nothing on disk.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "init.h"
#include "qs_fixture.h"

namespace
{

// Two moments far apart, so that a date stamped during a test cannot be mistaken for one left
// alone.
const time_t clock_now = 1800000000, long_ago = 1700000000;

// Has the signature of time(), null argument included, so it can stand in for the session's clock.
// As it never advances, stamped dates can be compared exactly.
time_t fake_time(time_t *t)
{
    if (t) *t = clock_now;
    return clock_now;
}

// Encodes a time in the eight-byte form that dates have inside requests.
bytes date_bytes(time_t t)
{
    bytes d(8);
    dlp_date_encode(t, d.data());
    return d;
}

// The test framework builds a new fixture for each test, so changes to the store do not carry
// over. The session works on st through a pointer, which is why tests can inspect st directly
// after a call.
struct sync : ::testing::Test {
    qs_store st = memory_store();
    qs_session s;

    /* MemoDB with one record of each kind of attributes. */
    void SetUp() override
    {
        qs_database memo;
        memo.image = empty_image("MemoDB", "DATA", "memo");
        memo.image.has_app_info = true;
        memo.image.app_info = bytes(282, 0);
        // The bits are 0x80 deleted, 0x40 dirty, 0x10 secret and 0x08 archived. Record i gets ID
        // 0x100 + i and category i % 3, so record 4 is 0x104, deleted and dirty, in category 1.
        // Records with the deleted bit get no data.
        const int attrs[] = {0x00, 0x40, 0x80, 0x08, 0xC0, 0x48, 0x10, 0x50};
        for (uint32_t i = 0; i < 8; i++)
            memo.image.entries.push_back(hh_db_entry{
                0x100 + i, attrs[i], (int)(i % 3), 0,
                attrs[i] & 0x80 ? bytes{} : bytes{'m', (unsigned char)('a' + i), 0}});
        // The highest ID in use, so that IDs given to new records continue after the existing
        // ones.
        memo.image.unique_id_seed = 0x107;
        // The modification counts expected in the tests start from this 10.
        memo.image.info.modnum = 10;
        memo.image.info.flags = DLP_DB_BACKUP | 0x0004; /* AppInfoDirty too */
        memo.image.info.modify_date = memo.image.info.backup_date = long_ago;
        st.dbs.push_back(memo);
        qs_session_start(&s, &st);
        s.host_time = fake_time;
    }

    // Looks the entry up on each call, so it stays right after st.dbs has grown. MemoDB must
    // remain the first entry.
    qs_database &memo() { return st.dbs[0]; }

    unsigned char open(const char *name, int mode)
    {
        // The request holds a zero byte, the mode, then the name. The buffer starts out as zeros
        // and has one byte to spare, which ends the name. Mode 0x80 opens for reading, 0xC0 for
        // reading and writing.
        bytes a(2 + strlen(name) + 1, 0);
        a[1] = (unsigned char)mode;
        memcpy(a.data() + 2, name, strlen(name));
        dlp_response r = call(&s, request(DLP_OpenDB, {arg(0x20, a)}));
        // A fatal ASSERT cannot be used in a function that returns a value, so the failure is
        // recorded and 0 is returned in place of a handle.
        EXPECT_EQ(r.error, 0);
        return r.error ? 0 : r.args.at(0).data.at(0);
    }
    int error_of(int function, std::vector<dlp_arg> args)
    {
        return call(&s, request(function, std::move(args))).error;
    }
    /* WriteRecord; the ID the handheld answers, or 0. */
    uint32_t write(unsigned char h, uint32_t id, int attr, const char *text, int category = 0)
    {
        // The ID goes out with its high byte first: 0x101 becomes 0, 0, 1, 1. ID 0 asks for a new
        // record, and the answer then holds the ID it was given. The text follows with its closing
        // zero.
        bytes a = {h, 0x80, (unsigned char)(id >> 24), (unsigned char)(id >> 16),
                   (unsigned char)(id >> 8), (unsigned char)id, (unsigned char)attr,
                   (unsigned char)category};
        a.insert(a.end(), text, text + strlen(text) + 1);
        dlp_response r = call(&s, request(DLP_WriteRecord, {arg(0x20, a)}));
        EXPECT_EQ(r.error, 0);
        return r.error ? 0 : get_long(r.args.at(0).data.data());
    }
    /* Every ReadNextModifiedRec answer from the start: (ID, index, attributes). */
    std::vector<std::array<uint32_t, 3>> modified(unsigned char h, int function = 0x1F,
                                                  int category = -1)
    {
        // Reading goes on from where the handle last stopped, so without this reset a second call
        // on the same handle could miss records.
        EXPECT_EQ(error_of(DLP_ResetRecordIndex, {arg(0x20, {h})}), 0);
        std::vector<std::array<uint32_t, 3>> out;
        // The limit stops a handler that would keep answering forever; the normal end is the "not
        // found" error.
        for (int n = 0; n < 100; n++) {
            bytes a = {h};
            // The plain call takes only the handle. A category of 0 or more is added as a second
            // byte, for function 0x33.
            if (category >= 0) a.push_back((unsigned char)category);
            dlp_response r = call(&s, request(function, {arg(0x20, a)}));
            if (r.error) {
                EXPECT_EQ(r.error, DLP_ERR_NOT_FOUND);
                break;
            }
            // The answer starts with the ID in four bytes and the index in two; the attributes are
            // the byte at offset 8.
            const unsigned char *p = r.args.at(0).data.data();
            out.push_back({get_long(p), get_short(p + 4), p[8]});
        }
        return out;
    }
    std::vector<int> attrs()
    {
        std::vector<int> out;
        for (const hh_db_entry &e : memo().image.entries)
            out.push_back(e.attr);
        return out;
    }
};

// Records 0x100 and 0x106 are missing from the answer: their attributes, 0x00 and 0x10, have no
// dirty, deleted or archived bit, and being secret does not count as modified. The index is the
// position in the whole database, also when reading by category, so 0x104 keeps index 4 there.
TEST_F(sync, ReadNextModifiedRecReturnsDirtyDeletedAndArchivedInIndexOrder)
{
    /* Read-only, as a desktop that only looks. */
    unsigned char h = open("MemoDB", 0x80);
    using row = std::array<uint32_t, 3>;
    EXPECT_EQ(modified(h), (std::vector<row>{{0x101, 1, 0x40},
                                             {0x102, 2, 0x80},
                                             {0x103, 3, 0x08},
                                             {0x104, 4, 0xC0},
                                             {0x105, 5, 0x48},
                                             {0x107, 7, 0x50}}));
    /* The same rule within a category (0x33): records 1, 4 and 7 are in 1. */
    EXPECT_EQ(modified(h, 0x33, 1),
              (std::vector<row>{{0x101, 1, 0x40}, {0x104, 4, 0xC0}, {0x107, 7, 0x50}}));
    EXPECT_FALSE(memo().changed) << "reading changes nothing";
}

TEST_F(sync, WriteRecordKeepsTheAttributesItIsGiven)
{
    unsigned char h = open("MemoDB", 0xC0);
    uint32_t clean = write(h, 0, 0x00, "clean");
    uint32_t dirty = write(h, 0, 0x40, "dirty");
    uint32_t archived = write(h, 0, 0x88, "kept for the archive");
    // Three writes on top of the fixture's 10: 10 + 3 * 2 = 16.
    EXPECT_EQ(memo().image.info.modnum, 16u) << "+2 per WriteRecord";
    EXPECT_EQ(memo().image.info.modify_date, clock_now);
    std::vector<uint32_t> ids;
    for (auto &m : modified(h))
        ids.push_back(m[0]);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), clean), 0) << "written clean, read clean";
    EXPECT_EQ(std::count(ids.begin(), ids.end(), dirty), 1);
    // The archived record was the last one written, so it is the last entry. Its 0x88 was stored
    // as 0x08, without the deleted bit.
    EXPECT_EQ(memo().image.entries.back().id, archived);
    EXPECT_EQ(memo().image.entries.back().attr, DLP_ATTR_ARCHIVED)
        << "deleted and archived is archived";

    /* Rewriting a record: it is listed after the others. */
    write(h, 0x101, 0x00, "rewritten", 2);
    const hh_db_entry &last = memo().image.entries.back();
    EXPECT_EQ(last.id, 0x101u);
    EXPECT_EQ(last.attr, 0);
    EXPECT_EQ(last.category, 2);
    EXPECT_EQ(memo().image.entries[1].id, 0x102u);
    EXPECT_EQ(memo().image.entries.size(), 11u);
}

TEST_F(sync, CleanUpPurgesDeletedAndArchivedRecordsOnly)
{
    unsigned char h = open("MemoDB", 0xC0);
    ASSERT_EQ(error_of(DLP_CleanUpDatabase, {arg(0x20, {h})}), 0);
    // Records 0x102 to 0x105 go, each having the deleted or the archived bit. Dirty and secret
    // records stay, with their bits untouched.
    EXPECT_EQ(attrs(), (std::vector<int>{0x00, 0x40, 0x10, 0x50}));
    EXPECT_EQ(memo().image.info.modnum, 10u + 2 * 4) << "+2 per record purged";
    EXPECT_EQ(memo().image.info.modify_date, clock_now);
    // Purging counts as a modification but not as a backup.
    EXPECT_EQ(memo().image.info.backup_date, long_ago);
    EXPECT_EQ(memo().image.info.flags, DLP_DB_BACKUP | 0x0004);

    /* Nothing left to purge: nothing changes. */
    memo().changed = false;
    memo().image.info.modify_date = long_ago;
    ASSERT_EQ(error_of(DLP_CleanUpDatabase, {arg(0x20, {h})}), 0);
    EXPECT_EQ(memo().image.info.modnum, 18u);
    EXPECT_EQ(memo().image.info.modify_date, long_ago);
    EXPECT_FALSE(memo().changed);
    // A read-only handle is refused even though nothing is left to purge.
    unsigned char ro = open("MemoDB", 0x80);
    EXPECT_EQ(error_of(DLP_CleanUpDatabase, {arg(0x20, {ro})}), DLP_ERR_READ_ONLY);
}

TEST_F(sync, ResetSyncFlagsClearsOnlyTheDirtyBit)
{
    unsigned char h = open("MemoDB", 0xC0);
    ASSERT_EQ(error_of(DLP_ResetSyncFlags, {arg(0x20, {h})}), 0);
    // Four of the eight records had 0x40, which gives 10 + 4 = 14. The others keep their
    // attributes exactly, so 0xC0 turns into 0x80 and 0x48 into 0x08.
    EXPECT_EQ(attrs(), (std::vector<int>{0x00, 0x00, 0x80, 0x08, 0x80, 0x08, 0x10, 0x10}));
    EXPECT_EQ(memo().image.info.modnum, 10u + 4) << "+1 per record cleared";
    EXPECT_EQ(memo().image.info.modify_date, clock_now);
    // Unlike CleanUpDatabase, this call also stamps the backup date.
    EXPECT_EQ(memo().image.info.backup_date, clock_now);
    EXPECT_EQ(memo().image.info.flags, DLP_DB_BACKUP | 0x0004) << "database attributes stay";
    /* Deleted and archived records are still listed once their dirty bit is
     * gone: CleanUpDatabase must not purge what a desktop has not seen. */
    EXPECT_EQ(modified(h).size(), 4u);

    // Clear what the first call left, so that any change by the second would show.
    memo().changed = false;
    memo().image.info.modify_date = memo().image.info.backup_date = long_ago;
    ASSERT_EQ(error_of(DLP_ResetSyncFlags, {arg(0x20, {h})}), 0);
    EXPECT_EQ(memo().image.info.modnum, 14u);
    EXPECT_EQ(memo().image.info.modify_date, long_ago);
    EXPECT_EQ(memo().image.info.backup_date, long_ago);
    EXPECT_FALSE(memo().changed) << "nothing dirty: nothing changes";
}

TEST_F(sync, CreateDbSetsTheBackupBitAndDate)
{
    // Creator, type, then six zero bytes that include the requested flags. The backup bit found
    // below is therefore set by the handheld and not asked for.
    bytes a = {'m', 'e', 'm', 'o', 'D', 'A', 'T', 'A', 0, 0, 0, 0, 0, 0};
    for (const char *p = "NewDB"; *p; p++)
        a.push_back((unsigned char)*p);
    a.push_back(0);
    dlp_response r = call(&s, request(DLP_CreateDB, {arg(0x20, a)}));
    ASSERT_EQ(r.error, 0);
    unsigned char h = r.args.at(0).data.at(0);
    // Looks the database up by its open handle.
    r = call(&s, request(DLP_FindDB, {arg(0x21, {0x80, h})}));
    ASSERT_EQ(r.error, 0);
    // The flags are two bytes into the database's description, which starts at offset 10 of the
    // answer. 0x8008 is 0x8000, for a database that is open, plus the backup bit 0x0008.
    EXPECT_EQ(get_short(r.args[0].data.data() + 10 + 2), 0x8008u);
    // A reference to the live entry, so the count read after the two writes is the current one.
    // Nothing may be added to st.dbs while it is in use.
    const hh_db_info &info = st.dbs.back().image.info;
    EXPECT_EQ(info.create_date, clock_now);
    EXPECT_EQ(info.backup_date, info.create_date);
    EXPECT_EQ(info.modnum, 0u);
    write(h, 0, 0, "one");
    write(h, 0, 0, "two");
    // A new database counts from 0, and two writes add 2 each.
    EXPECT_EQ(info.modnum, 4u);
}

/* The user record's dates around WriteUserInfo and EndOfSync. */
TEST_F(sync, SyncDatesFollowWriteUserInfoAndEndOfSync)
{
    // Both differ from clock_now, so each date checked below tells where it came from: the
    // desktop, the earlier state or the handheld's own clock.
    const time_t written = 1790000000, before = 1780000000;
    enum { NONE = -1 };
    // In mod_flags, 0x20 hands over the date and 0x40 the PC's ID. A failed sync (status 3) moves
    // last_sync_date to the date written but leaves successful_sync_date at its old value. With no
    // WriteUserInfo, the clock supplies both dates only if there was none before and the sync
    // succeeded.
    const struct {
        const char *what;
        int mod_flags; /* WriteUserInfo's, or NONE */
        time_t last_before;
        int status;
        time_t successful, last;
        uint32_t pc;
        bool interrupted;
    } cases[] = {
        {"completed sync", 0x40 | 0x20, before, 0, written, written, 0x1234, false},
        {"failed sync", 0x40 | 0x20, before, 3, before, written, 0x1234, true},
        {"PC only", 0x40, before, 0, before, before, 0x1234, false},
        {"no WriteUserInfo", NONE, before, 0, before, before, 0, false},
        {"never synced, no WriteUserInfo", NONE, 0, 0, clock_now, clock_now, 0, false},
        {"never synced, failed", NONE, 0, 2, 0, 0, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qs_store store = memory_store();
        hh_user_info &u = store.device.user;
        // Both dates start out equal, so a case in which just one of them moves is easy to see.
        u.successful_sync_date = u.last_sync_date = c.last_before;
        qs_session ss;
        qs_session_start(&ss, &store);
        ss.host_time = fake_time;
        if (c.mod_flags != NONE) {
            // User ID 0, viewer ID 0 and PC ID 0x1234. The date, the flags and a name length of 0
            // are added next; the name is not flagged, so the old one must survive.
            bytes w = {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x12, 0x34};
            bytes d = date_bytes(written);
            w.insert(w.end(), d.begin(), d.end());
            w.push_back((unsigned char)c.mod_flags);
            w.push_back(0);
            ASSERT_EQ(call(&ss, request(DLP_WriteUserInfo, {arg(0x20, w)})).error, 0);
        }
        // The status takes two bytes, high byte first.
        ASSERT_EQ(call(&ss, request(DLP_EndOfSync, {arg(0x20, {0, (unsigned char)c.status})})).error,
                  0);
        EXPECT_EQ(u.successful_sync_date, c.successful);
        EXPECT_EQ(u.last_sync_date, c.last);
        EXPECT_EQ(u.last_sync_pc, c.pc);
        EXPECT_STREQ(u.username, "Palm OS Emulator");
        // Any status other than 0 adds one line to the log; success adds none.
        EXPECT_EQ(store.log, c.interrupted ? std::vector<std::string>{"HotSync operation was "
                                                                      "interrupted\n"}
                                           : std::vector<std::string>{});
        // The device counts as changed only if a date moved or a PC ID was written. "PC only" is
        // therefore a change, while a failed first sync without WriteUserInfo is not.
        EXPECT_EQ(store.device_changed, c.successful != c.last_before || c.last != c.last_before ||
                                            c.pc != 0);
    }
}

TEST_F(sync, BlankHandheldGetsItsUserAndTheClockIsSet)
{
    qs_store store = memory_store();
    std::string error;
    scratch_dir dir;
    // The last argument asks for a handheld without a user; the three checks after loading show
    // what that leaves empty.
    ASSERT_EQ(quillsim_init(dir.path + "/blank", false, &error, true), 0) << error;
    std::vector<std::string> warnings;
    ASSERT_EQ(qs_store_load(dir.path + "/blank", &store, &error, &warnings), 0) << error;
    EXPECT_EQ(store.device.user.user_id, 0u);
    EXPECT_STREQ(store.device.user.username, "");
    EXPECT_EQ(store.device.user.last_sync_pc, 0u);
    qs_session ss;
    qs_session_start(&ss, &store);
    ss.host_time = fake_time;
    dlp_response r = call(&ss, request(DLP_ReadUserInfo));
    ASSERT_EQ(r.error, 0);
    // Byte 28 follows three four-byte IDs and two eight-byte dates, and holds the length of the
    // name.
    EXPECT_EQ(r.args[0].data[28], 0) << "no name";

    // User ID 0x3039, which is 12345, then viewer ID 9 and PC ID 7. The resize fills the date with
    // zeros.
    bytes w = {0, 0, 0x30, 0x39, 0, 0, 0, 9, 0, 0, 0, 7};
    w.resize(20, 0);
    // Only the name (0x80) and the user ID (0x10) are flagged as changed. Viewer ID, PC ID and
    // date are in the request too but must be ignored, so they are still 0 afterwards.
    w.push_back(0x80 | 0x10);
    // The length counts the closing zero: five letters and one more.
    w.push_back(6);
    for (const char *p = "Grace"; *p; p++)
        w.push_back((unsigned char)*p);
    w.push_back(0);
    ASSERT_EQ(call(&ss, request(DLP_WriteUserInfo, {arg(0x20, w)})).error, 0);
    EXPECT_EQ(store.device.user.user_id, 12345u);
    EXPECT_STREQ(store.device.user.username, "Grace");
    EXPECT_EQ(store.device.user.viewer_id, 0u);
    EXPECT_EQ(store.device.user.last_sync_pc, 0u);
    EXPECT_EQ(store.device.user.last_sync_date, 0);

    /* SetSysDateTime moves the handheld's clock, and a bad date is refused. */
    ASSERT_EQ(call(&ss, request(DLP_SetSysDateTime, {arg(0x20, date_bytes(clock_now + 3600))}))
                  .error,
              0);
    // The new time is kept as a difference from the host's clock. The host stands still at
    // clock_now, so one hour ahead gives exactly 3600.
    EXPECT_EQ(store.device.clock_offset, 3600);
    r = call(&ss, request(DLP_GetSysDateTime));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(dlp_date_decode(r.args[0].data.data()), clock_now + 3600);
    bytes bad = date_bytes(clock_now);
    // The third byte is the month, and 13 is none. The refused request must leave the offset as it
    // was.
    bad[2] = 13;
    EXPECT_EQ(call(&ss, request(DLP_SetSysDateTime, {arg(0x20, bad)})).error, DLP_ERR_PARAM);
    EXPECT_EQ(store.device.clock_offset, 3600);
}

TEST_F(sync, MemoPadResortsMemoDbAfterASyncThatChangedIt)
{
    memo().image.app_info[280] = 1; /* sorted alphabetically */
    // The two records are in order already, so only the memo added later can make a sort
    // necessary.
    memo().image.entries = {{1, 0, 0, 0, {'b', 0}}, {2, 0, 0, 0, {'c', 0}}};
    // Copied after the sort setting was made, so Notes asks for sorting just as MemoDB does and
    // differs in name alone.
    qs_database other = memo();
    snprintf(other.image.info.name, sizeof other.image.info.name, "Notes");
    st.dbs.push_back(other); /* the same creator, not Memo Pad's own */
    unsigned char h = open("MemoDB", 0xC0), h2 = open("Notes", 0xC0);
    uint32_t a = write(h, 0, 0, "a new memo");
    write(h2, 0, 0, "a new note");
    // Read after the writes, so the one step expected below belongs to the sort.
    uint32_t modnum = memo().image.info.modnum;
    ASSERT_EQ(error_of(DLP_EndOfSync, {arg(0x20, {0, 0})}), 0);
    std::vector<uint32_t> ids;
    for (const hh_db_entry &e : memo().image.entries)
        ids.push_back(e.id);
    // "a new memo" was added at the end and has moved in front of "b" and "c". The sort as a whole
    // adds 1 to the modification number, not 1 per record.
    EXPECT_EQ(ids, (std::vector<uint32_t>{a, 1, 2}));
    EXPECT_EQ(memo().image.info.modnum, modnum + 1);
    // In "a new note" the third character is 'n'. The older records have only two bytes, so this
    // shows that the new note is still last.
    EXPECT_EQ(st.dbs[1].image.entries.back().data[2], 'n') << "Notes is left as written";

    /* A MemoDB the sync did not change stays as it is, in whatever order. */
    qs_store store = memory_store();
    qs_database m = memo();
    m.image.entries = {{1, 0, 0, 0, {'z', 0}}, {2, 0, 0, 0, {'a', 0}}};
    // The copy took over the mark from the write above. It has to be cleared, or this would count
    // as a database that the sync changed.
    m.changed = false;
    store.dbs.push_back(m);
    qs_session ss;
    qs_session_start(&ss, &store);
    ASSERT_EQ(call(&ss, request(DLP_EndOfSync, {arg(0x20, {0, 0})})).error, 0);
    // "z" still comes before "a", although the setting asks for alphabetical order.
    EXPECT_EQ(store.dbs[0].image.entries[0].id, 1u);
}

/* A whole sync that finds nothing to do, against a demo store on disk:
 * every database file is byte for byte what it was. */
TEST(SyncOnDisk, ASyncThatWritesNothingChangesNothing)
{
    scratch_dir dir;
    std::string path = dir.path + "/hh", error;
    ASSERT_EQ(quillsim_init(path, true, &error), 0) << error;
    std::map<std::string, bytes> before;
    // npadDB is never opened below, but saving must leave its file alone as well.
    for (const char *f : {"MemoDB.pdb", "ToDoDB.pdb", "DatebookDB.pdb", "npadDB.pdb"})
        before[f] = read_file(path + "/" + f);
    qs_store store;
    std::vector<std::string> warnings;
    ASSERT_EQ(qs_store_load(path, &store, &error, &warnings), 0) << error;
    qs_session s;
    qs_session_start(&s, &store);
    auto send = [&s](int function, std::vector<dlp_arg> args = {}) {
        return call(&s, request(function, std::move(args)));
    };
    ASSERT_EQ(send(DLP_ReadUserInfo).error, 0);
    for (const char *name : {"MemoDB", "ToDoDB", "DatebookDB"}) {
        // Opened for reading and writing, so the handheld would be free to change the database.
        bytes a = {0, 0xC0};
        a.insert(a.end(), name, name + strlen(name) + 1);
        dlp_response r = send(DLP_OpenDB, {arg(0x20, a)});
        ASSERT_EQ(r.error, 0);
        unsigned char h = r.args[0].data[0];
        ASSERT_EQ(send(DLP_ResetRecordIndex, {arg(0x20, {h})}).error, 0);
        EXPECT_EQ(send(DLP_ReadNextModifiedRec, {arg(0x20, {h})}).error, DLP_ERR_NOT_FOUND);
        // Reads from offset 0 with 0xFFFF as the length, the largest the field can hold, to get
        // the whole block without knowing its size.
        ASSERT_EQ(send(DLP_ReadAppBlock, {arg(0x20, {h, 0, 0, 0, 0xFF, 0xFF})}).error, 0);
        // These two calls can alter a database, but with no deleted, archived or dirty record they
        // have nothing to do and must not mark it changed.
        ASSERT_EQ(send(DLP_CleanUpDatabase, {arg(0x20, {h})}).error, 0);
        ASSERT_EQ(send(DLP_ResetSyncFlags, {arg(0x20, {h})}).error, 0);
        ASSERT_EQ(send(DLP_CloseDB, {arg(0x20, {h})}).error, 0);
    }
    ASSERT_EQ(send(DLP_EndOfSync, {arg(0x20, {0, 0})}).error, 0);
    ASSERT_EQ(qs_store_save(&store, &error), 0) << error;
    // Compares contents, so a counter or date changed inside a file would show too.
    for (auto &[f, b] : before)
        EXPECT_EQ(read_file(path + "/" + f), b) << f;
}

/* What `quillsim edit` leaves in a file is what the handheld serves after
 * loading it: 0x48 for an archived record (0xC8 in the file), 0xC0 for a
 * deleted one. */
TEST(SyncOnDisk, ArchivedAndDeletedRecordsSurviveTheFile)
{
    scratch_dir dir;
    std::string path = dir.path + "/hh", error;
    ASSERT_EQ(quillsim_init(path, true, &error), 0) << error;
    qs_store store;
    std::vector<std::string> warnings;
    ASSERT_EQ(qs_store_load(path, &store, &error, &warnings), 0) << error;
    int pos = qs_store_find(store, "MemoDB");
    // A negative position means not found, and the cast to size_t below would turn it into a huge
    // index.
    ASSERT_GE(pos, 0);
    std::vector<hh_db_entry> &entries = store.dbs[(size_t)pos].image.entries;
    entries[0].attr = 0x48;
    entries[1].attr = 0xC0;
    // Deleted records carry no data, as in the fixture's MemoDB.
    entries[1].data.clear();
    entries[2].attr = 0x08;
    // The entries were edited directly, so the database has to be marked by hand to be saved.
    store.dbs[(size_t)pos].changed = true;
    ASSERT_EQ(qs_store_save(&store, &error), 0) << error;
    bytes file = read_file(path + "/MemoDB.pdb");
    // The header takes 78 bytes and each record 8 more in the list that follows. Checking the size
    // first keeps the next line from reading past the end.
    ASSERT_GT(file.size(), 78u + 8 * 3);
    // A list entry begins with a four-byte offset, so the first record's attributes are at byte
    // 82. The file adds the deleted bit to an archived record: 0x48 | 0x80 = 0xC8.
    EXPECT_EQ(file[78 + 4], 0xC8) << "the file's form";
    qs_store again;
    ASSERT_EQ(qs_store_load(path, &again, &error, &warnings), 0) << error;
    const std::vector<hh_db_entry> &loaded = again.dbs[(size_t)qs_store_find(again, "MemoDB")].image.entries;
    // Loading takes the added bit off again, yet leaves it on the record that really was deleted.
    // The third record shows that archived without dirty survives as well.
    EXPECT_EQ(loaded[0].attr, 0x48);
    EXPECT_EQ(loaded[1].attr, 0xC0);
    EXPECT_EQ(loaded[2].attr, 0x08);
}

} // namespace
