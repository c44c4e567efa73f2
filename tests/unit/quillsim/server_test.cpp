/*
 * The DLP server as a pure function: requests in, responses out, for the
 * behaviour the recordings do not show (bad arguments, handles, modes,
 * record ID sequences, iteration, the sync-log limit).
 */
#include <cstring>

#include <gtest/gtest.h>

#include "qs_fixture.h"

namespace
{

// Every test gets a new store with a record database and a resource database, and a session on it.
// The session works on st itself, so tests can alter st.dbs or st.device between requests and
// inspect the result afterwards.
struct server : ::testing::Test {
    qs_store st = memory_store();
    qs_session s;

    void SetUp() override
    {
        qs_database memo;
        // Three 3-byte records with IDs 0x100 to 0x102 in categories 0, 1 and 2. Only the middle
        // one is dirty. Many expected values below rest on these numbers.
        memo.image = empty_image("MemoDB", "DATA", "memo");
        memo.image.has_app_info = true;
        memo.image.app_info = bytes(282, 0);
        for (uint32_t i = 0; i < 3; i++)
            memo.image.entries.push_back(hh_db_entry{0x100 + i,
                                                     i == 1 ? DLP_ATTR_DIRTY : 0,
                                                     (int)i,
                                                     0,
                                                     {'m', (unsigned char)('0' + i), 0}});
        // The seed is the last ID in use, so the next new record would get 0x103.
        memo.image.unique_id_seed = 0x102;
        st.dbs.push_back(memo);
        qs_database prc;
        prc.image = empty_image("Rsrc", "appl", "RsRc");
        // The resource flag makes the server treat the entries as resources: record calls on this
        // database are refused. The entry carries its type in the fourth field.
        prc.image.info.flags = DLP_DB_RESOURCE;
        prc.image.entries.push_back(hh_db_entry{1000, 0, 0, makelong("tSTR"), {'x'}});
        prc.image.info.index = 1;
        st.dbs.push_back(prc);
        qs_session_start(&s, &st);
    }

    // Opens on card 0 and returns the handle, or the error negated so that the two cannot be
    // confused. Mode 0x80 reads and 0xC0 also writes. The zero-filled buffer is one byte longer
    // than the name, which supplies the terminator.
    int open(const char *name, int mode)
    {
        bytes a(2 + strlen(name) + 1, 0);
        a[1] = (unsigned char)mode;
        memcpy(a.data() + 2, name, strlen(name));
        dlp_response r = call(&s, request(DLP_OpenDB, {arg(0x20, a)}));
        if (r.error) return -r.error;
        return r.args.at(0).data.at(0);
    }
    // For calls where only the error matters. The request is still carried out in full, so any
    // change it makes to the store stays.
    int error_of(int function, std::vector<dlp_arg> args)
    {
        return call(&s, request(function, std::move(args))).error;
    }
};

// All rows run in order on one session with both databases open. The rows about a read-only
// handle, a second writer and deleting an open database depend on that.
TEST_F(server, BadRequestsGetTheDeviceErrors)
{
    int rw = open("MemoDB", 0xC0);
    ASSERT_EQ(rw, 1);
    int ro = open("Rsrc", 0x80);
    // Asserted because several rows below write handle 2 as a literal.
    ASSERT_EQ(ro, 2);
    unsigned char h = (unsigned char)rw;
    const struct {
        const char *what;
        int function;
        std::vector<dlp_arg> args;
        int error;
    } cases[] = {
        {"unknown function", 0x7E, {}, DLP_ERR_ILLEGAL_REQ},
        {"DLP 1.3 function", 0x3B, {}, DLP_ERR_ILLEGAL_REQ},
        {"DLP 1.2 function not offered", DLP_CallApplication, {}, DLP_ERR_NOT_SUPPORTED},
        {"argument missing", DLP_OpenDB, {}, DLP_ERR_ARG_MISSING},
        {"argument too short", DLP_ReadRecord, {arg(0x21, {h, 0, 0})}, DLP_ERR_ARG_SIZE},
        {"handle not open", DLP_ReadOpenDBInfo, {arg(0x20, {9})}, DLP_ERR_PARAM},
        {"record past the end",
         DLP_ReadRecord,
         {arg(0x21, {h, 0, 0, 3, 0, 0, 0xFF, 0xFF})},
         DLP_ERR_NOT_FOUND},
        {"record id unknown",
         DLP_ReadRecord,
         {arg(0x20, {h, 0, 0, 0, 9, 9, 0, 0, 0xFF, 0xFF})},
         DLP_ERR_NOT_FOUND},
        {"category above 15",
         DLP_WriteRecord,
         {arg(0x20, {h, 0x80, 0, 0, 0, 0, 0, 16, 'x', 0})},
         DLP_ERR_PARAM},
        {"record id above 24 bits",
         DLP_WriteRecord,
         {arg(0x20, {h, 0x80, 1, 0, 0, 0, 0, 0, 'x', 0})},
         DLP_ERR_PARAM},
        {"delete of a missing record",
         DLP_DeleteRecord,
         {arg(0x20, {h, 0, 0, 0, 9, 9})},
         DLP_ERR_NOT_FOUND},
        {"write through a read-only handle",
         DLP_WriteResource,
         {arg(0x20, {2, 0, 't', 'S', 'T', 'R', 0, 1, 0, 1, 'y'})},
         DLP_ERR_READ_ONLY},
        {"records of a resource database",
         DLP_ReadRecord,
         {arg(0x21, {2, 0, 0, 0, 0, 0, 0xFF, 0xFF})},
         DLP_ERR_NOT_SUPPORTED},
        {"resources of a record database",
         DLP_ReadResource,
         {arg(0x20, {h, 0, 0, 0, 0, 0, 0xFF, 0xFF})},
         DLP_ERR_NOT_SUPPORTED},
        {"no sort block",
         DLP_ReadSortBlock,
         {arg(0x20, {h, 0, 0, 0, 0xFF, 0xFF})},
         DLP_ERR_NOT_FOUND},
        {"app block offset past its end",
         DLP_ReadAppBlock,
         {arg(0x20, {h, 0, 0x10, 0, 0, 1})},
         DLP_ERR_PARAM},
        {"app block size beyond the data",
         DLP_WriteAppBlock,
         {arg(0x20, {h, 0, 0, 9, 1, 2})},
         DLP_ERR_ARG_SIZE},
        {"open database deleted",
         DLP_DeleteDB,
         {arg(0x20, {0, 0, 'R', 's', 'r', 'c', 0})},
         DLP_ERR_DATABASE_OPEN},
        {"second writer",
         DLP_OpenDB,
         {arg(0x20, {0, 0xC0, 'M', 'e', 'm', 'o', 'D', 'B', 0})},
         DLP_ERR_DATABASE_OPEN},
        {"card 1",
         DLP_OpenDB,
         {arg(0x20, {1, 0x80, 'M', 'e', 'm', 'o', 'D', 'B', 0})},
         DLP_ERR_NOT_FOUND},
        {"bad date",
         DLP_SetSysDateTime,
         {arg(0x20, {0x07, 0xEA, 13, 1, 0, 0, 0, 0})},
         DLP_ERR_PARAM},
        {"feature missing",
         DLP_ReadFeature,
         {arg(0x20, {'z', 'z', 'z', 'z', 0, 7})},
         DLP_ERR_NOT_FOUND},
        {"NetSync strings beyond the argument",
         DLP_WriteNetSyncInfo,
         {arg(0x20,
              bytes{0xF0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0})},
         DLP_ERR_ARG_SIZE},
        {"user name beyond the argument",
         DLP_WriteUserInfo,
         {arg(0x20,
              bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 5, 'A'})},
         DLP_ERR_ARG_SIZE},
        {"database name too long",
         DLP_CreateDB,
         {arg(0x20,
              [] {
                  // The fixed part of the request is 14 bytes, then comes a 40-character name. A
                  // database name has 32 bytes including its terminator, so it cannot fit.
                  bytes b = {'t', 'e', 's', 't', 'D', 'A', 'T', 'A', 0, 0, 0, 0, 0, 0};
                  b.insert(b.end(), 40, 'n');
                  b.push_back(0);
                  return b;
              }())},
         DLP_ERR_PARAM},
    };
    for (auto &c : cases) {
        dlp_response r = call(&s, request(c.function, c.args));
        EXPECT_EQ(r.error, c.error) << c.what;
        // An error response carries no arguments, so a client never gets half a result.
        if (r.error) {
            EXPECT_TRUE(r.args.empty()) << c.what;
        }
    }
    /* Nothing above changed a database. */
    EXPECT_FALSE(st.dbs[0].changed);
    // Refused writes and deletes must be refused before they touch anything, so the record count
    // and the changed flag are still as SetUp left them.
    EXPECT_EQ(st.dbs[0].image.entries.size(), 3u);
}

// With nothing open the error is a different one from that for a wrong handle: handle 9 gives
// DLP_ERR_PARAM in the table above because other databases are open there.
TEST_F(server, NoHandleOpenAtAll)
{
    EXPECT_EQ(error_of(DLP_ReadOpenDBInfo, {arg(0x20, {1})}), DLP_ERR_NONE_OPEN);
    EXPECT_EQ(error_of(DLP_CloseDB, {arg(0x20, {1})}), DLP_ERR_NONE_OPEN);
}

TEST_F(server, MalformedMessagesAreAnsweredNotFatal)
{
    // Each message promises more than it holds. The last one announces an argument of 0xFFFF bytes
    // and sends one, so the length must be checked against the message before it is used.
    const bytes cases[] = {
        {0x17, 0x01, 0x20},             /* wrapper cut short */
        {0x17, 0x02, 0x20, 0x01, 0x00}, /* two arguments announced, one sent */
        {0x21, 0x01, 0xA0, 0x00, 0xFF, 0xFF, 0x01},
    };
    for (const bytes &m : cases) {
        std::vector<unsigned char> out;
        ASSERT_EQ(qs_handle_message(&s, m.data(), m.size(), &out), 0);
        dlp_response r;
        ASSERT_EQ(dlp_decode_response(out.data(), out.size(), &r), 0);
        // The function byte is readable even when the arguments are not, so the client can match
        // the error to its request.
        EXPECT_EQ(r.function, m[0]);
        EXPECT_EQ(r.error, DLP_ERR_BAD_WRAPPER);
    }
    std::vector<unsigned char> out;
    // With no bytes at all there is no function to answer, and the caller gets a negative result
    // in place of a response.
    EXPECT_LT(qs_handle_message(&s, nullptr, 0, &out), 0);
}

TEST_F(server, NewRecordIdsFollowTheSeedAndSkipUsedOnes)
{
    int h = open("MemoDB", 0xC0);
    st.dbs[0].image.unique_id_seed = 0xFF; /* next 0x100..0x102 are taken */
    // A record ID of 0 asks the server to choose one. From seed 0xFF it tries 0x100, 0x101 and
    // 0x102, finds them used and settles on 0x103.
    dlp_response r =
        call(&s, request(DLP_WriteRecord,
                         {arg(0x20, {(unsigned char)h, 0x80, 0, 0, 0, 0, 0, 0, 'a', 0})}));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(get_long(r.args[0].data.data()), 0x103u);
    /* A known ID is replaced and listed after the others (as the handheld
     * does); an unknown one is created with it. */
    r = call(&s, request(DLP_WriteRecord,
                         {arg(0x20, {(unsigned char)h, 0x80, 0, 0, 1, 0, 0x08, 5, 'b', 0})}));
    ASSERT_EQ(r.error, 0);
    // Three records plus the new one make four; the replacement adds none. The order is now 0x101,
    // 0x102, 0x103, 0x100.
    ASSERT_EQ(st.dbs[0].image.entries.size(), 4u);
    EXPECT_EQ(st.dbs[0].image.entries[0].id, 0x101u);
    EXPECT_EQ(st.dbs[0].image.entries[3].id, 0x100u);
    EXPECT_EQ(st.dbs[0].image.entries[3].data, (bytes{'b', 0}));
    // The attribute byte 0x08 is stored as sent, with no dirty bit added.
    EXPECT_EQ(st.dbs[0].image.entries[3].attr, DLP_ATTR_ARCHIVED);
    EXPECT_EQ(st.dbs[0].image.entries[3].category, 5);
    r = call(&s, request(DLP_WriteRecord,
                         {arg(0x20, {(unsigned char)h, 0x80, 0, 0x12, 0x34, 0x56, 0, 0, 'c', 0})}));
    ASSERT_EQ(r.error, 0);
    // An ID the database does not have is accepted as given and is not replaced by one from the
    // seed.
    EXPECT_EQ(st.dbs[0].image.entries.back().id, 0x123456u);
    EXPECT_EQ(st.dbs[0].image.entries.size(), 5u);
    EXPECT_TRUE(st.dbs[0].changed);
}

TEST_F(server, DeleteAllAndRecordTooLarge)
{
    int h = open("MemoDB", 0xC0);
    // The data starts after an 8-byte head, so the write below carries 5 bytes against a limit of
    // 4.
    st.device.sys.max_rec_size = 4;
    EXPECT_EQ(error_of(DLP_WriteRecord,
                       {arg(0x20, {(unsigned char)h, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5})}),
              DLP_ERR_LIMIT_EXCEEDED);
    // Flag 0x80 deletes every record, and the ID field is left at 0. Reading index 0 afterwards
    // must report a missing record.
    EXPECT_EQ(error_of(DLP_DeleteRecord, {arg(0x20, {(unsigned char)h, 0x80, 0, 0, 0, 0})}), 0);
    EXPECT_TRUE(st.dbs[0].image.entries.empty());
    EXPECT_EQ(error_of(DLP_ReadRecord, {arg(0x21, {(unsigned char)h, 0, 0, 0, 0, 0, 0xFF, 0xFF})}),
              DLP_ERR_NOT_FOUND);
}

TEST_F(server, PartialRecordAndBlockReads)
{
    int h = open("MemoDB", 0x80);
    /* Record 0 from offset 1, one byte: the total size still says 3. */
    dlp_response r =
        call(&s, request(DLP_ReadRecord, {arg(0x21, {(unsigned char)h, 0, 0, 0, 0, 1, 0, 1})}));
    ASSERT_EQ(r.error, 0);
    // The head is ten bytes: ID 0x100, index 0, size 3, then attributes and category. The single
    // byte after it is '0', the second byte of "m0".
    EXPECT_EQ(r.args[0].data, (bytes{0, 0, 1, 0, 0, 0, 0, 3, 0, 0, '0'}));
    // Offset 0x100 and length 10 ask for bytes 256 to 265 of the 282. The reply starts with a
    // two-byte size that again gives the whole block and not the part sent.
    r = call(&s, request(DLP_ReadAppBlock, {arg(0x20, {(unsigned char)h, 0, 1, 0, 0, 10})}));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(r.args[0].data.size(), 2u + 10u);
    EXPECT_EQ(get_short(r.args[0].data.data()), 282u);
}

TEST_F(server, DbListPagingAndMoreFlag)
{
    /* Two RAM databases at indices 0 and 1 (one a resource database), plus
     * a ROM one at 5: the last RAM entry says "more" because of it. */
    qs_database rom;
    rom.image = empty_image("System", "rsrc", "psys");
    rom.image.info.index = 5;
    rom.rom = true;
    st.dbs.push_back(rom);
    // Flag 0x80 lists RAM, 0x40 lists ROM, and 0x20 asks for as many entries as fit. In the reply
    // the last index comes first, then the "more" byte at 2, the count at 3 and the first entry at
    // 4.
    auto list = [&](int flags, int start) {
        return call(&s, request(DLP_ReadDBList,
                                {arg(0x20, {(unsigned char)flags, 0, 0, (unsigned char)start})}));
    };
    dlp_response r = list(0x80, 1);
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(get_short(r.args[0].data.data()), 1u);
    EXPECT_EQ(r.args[0].data[2], 0x80);
    // The ROM database at index 5 causes the "more" flag above, yet it does not answer a RAM
    // request that starts at 2.
    EXPECT_EQ(list(0x80, 2).error, DLP_ERR_NOT_FOUND);
    r = list(0xA0, 0);
    EXPECT_EQ(r.args[0].data[2], 0x00) << "not full";
    EXPECT_EQ(r.args[0].data[3], 2);
    r = list(0x40, 0);
    EXPECT_EQ(get_short(r.args[0].data.data()), 5u);
    EXPECT_EQ(r.args[0].data[2], 0x00) << "nothing above 5";
    EXPECT_EQ(r.args[0].data[4 + 1], 0x00) << "ROM: miscFlags without RAM-based";
    EXPECT_EQ(list(0x80, 0).args[0].data[4 + 1], 0x40);
    // The second byte is the card, and there is no card 1.
    EXPECT_EQ(error_of(DLP_ReadDBList, {arg(0x20, {0x80, 1, 0, 0})}), DLP_ERR_NOT_FOUND);
    // Opening a ROM database for writing fails at once, not at the first write.
    EXPECT_EQ(open("System", 0xC0), -DLP_ERR_READ_ONLY);
}

TEST_F(server, ModifiedRecordsAndCategories)
{
    int h = open("MemoDB", 0xC0);
    unsigned char hh = (unsigned char)h;
    // The search keeps its position in the open database: the first call finds record 0x101, the
    // second finds nothing further.
    dlp_response r = call(&s, request(DLP_ReadNextModifiedRec, {arg(0x20, {hh})}));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(get_long(r.args[0].data.data()), 0x101u);
    EXPECT_EQ(get_short(r.args[0].data.data() + 4), 1u) << "index";
    EXPECT_EQ(error_of(DLP_ReadNextModifiedRec, {arg(0x20, {hh})}), DLP_ERR_NOT_FOUND);
    EXPECT_EQ(error_of(DLP_ResetRecordIndex, {arg(0x20, {hh})}), 0);
    // The record turns up again after the reset, so reading it did not clear its dirty bit.
    EXPECT_EQ(error_of(DLP_ReadNextModifiedRec, {arg(0x20, {hh})}), 0);
    /* Delete by category: the category is the ID field's low byte. */
    EXPECT_EQ(error_of(DLP_DeleteRecord, {arg(0x20, {hh, 0x40, 0, 0, 0, 2})}), 0);
    // Only record 0x102 was in category 2.
    ASSERT_EQ(st.dbs[0].image.entries.size(), 2u);
    // Categories run from 0 to 15. 16 is refused as a bad parameter, not treated as an empty
    // category.
    EXPECT_EQ(error_of(DLP_DeleteRecord, {arg(0x20, {hh, 0x40, 0, 0, 0, 16})}), DLP_ERR_PARAM);
}

TEST_F(server, CategoryMovesAndReads)
{
    unsigned char h = (unsigned char)open("MemoDB", 0xC0);
    /* Records are in categories 0, 1, 2; move 2 to 1, then walk category 1. */
    EXPECT_EQ(error_of(DLP_MoveCategory, {arg(0x20, {h, 2, 1, 0})}), 0);
    // Each call returns the next record of the category and moves the position on, so the loop
    // ends on the first error. Any error other than "not found" fails the test and still stops it.
    std::vector<uint32_t> ids;
    for (;;) {
        dlp_response r = call(&s, request(0x32, {arg(0x20, {h, 1})}));
        if (r.error) {
            EXPECT_EQ(r.error, DLP_ERR_NOT_FOUND);
            break;
        }
        ids.push_back(get_long(r.args[0].data.data()));
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{0x101, 0x102}));
    // The walk above used up the position, so without the reset the next search would start behind
    // the last record.
    EXPECT_EQ(error_of(DLP_ResetRecordIndex, {arg(0x20, {h})}), 0);
    dlp_response r = call(&s, request(0x33, {arg(0x20, {h, 1})}));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(get_long(r.args[0].data.data()), 0x101u) << "the only dirty one";
    // Record 0x102 is in category 1 as well by now, but moving it there did not make it count as
    // modified.
    EXPECT_EQ(error_of(0x33, {arg(0x20, {h, 1})}), DLP_ERR_NOT_FOUND);
    EXPECT_EQ(error_of(DLP_MoveCategory, {arg(0x20, {h, 16, 1, 0})}), DLP_ERR_PARAM);
}

TEST_F(server, SetDbInfoChangesWhatIsGiven)
{
    unsigned char h = (unsigned char)open("MemoDB", 0xC0);
    // The fixed part is 40 bytes: handle at 0, flags to clear at 2, flags to set at 4, version at
    // 6, type at 32, creator at 36. The name follows at 40. Fields left at zero, such as the type
    // here, keep their old value.
    bytes a(40, 0);
    a[0] = h;
    set_short(a.data() + 2, DLP_DB_BACKUP);            /* clear backup */
    set_short(a.data() + 4, 0x0010 | DLP_DB_RESOURCE); /* set OK-to-install; resource ignored */
    set_short(a.data() + 6, 0xFFFF);                   /* keep the version */
    set_long(a.data() + 36, makelong("MeMo"));
    const char name[] = "MemoDB-2";
    // sizeof counts the terminator, which the name on the wire needs.
    a.insert(a.end(), name, name + sizeof name);
    // Given a value of its own so that "keep the version" can be told from a version written as 0.
    st.dbs[0].image.info.version = 3;
    EXPECT_EQ(error_of(0x3A, {arg(0x20, a)}), 0);
    // A reference, so it shows the values after the call without being fetched again.
    const hh_db_info &info = st.dbs[0].image.info;
    EXPECT_EQ(info.flags, 0x0010);
    EXPECT_EQ(info.version, 3);
    EXPECT_EQ(info.type, makelong("DATA"));
    EXPECT_EQ(info.creator, makelong("MeMo"));
    EXPECT_STREQ(info.name, "MemoDB-2");
    EXPECT_TRUE(st.dbs[0].changed);
    // Five bytes include the terminator, so the name ends there and the rest of the old one is
    // ignored. The new name belongs to the other database, which makes the rename fail.
    memcpy(a.data() + 40, "Rsrc", 5);
    EXPECT_EQ(error_of(0x3A, {arg(0x20, a)}), DLP_ERR_ALREADY_EXISTS);
}

TEST_F(server, FindDbForms)
{
    int h = open("MemoDB", 0x80);
    /* By type and creator, continuing the search. */
    dlp_response r =
        call(&s, request(DLP_FindDB, {arg(0x22, {0x80, 0x80, 0, 0, 0, 0, 0, 0, 0, 0})}));
    ASSERT_EQ(r.error, 0);
    // The reply has ten bytes in front of the database entry, and the name sits 44 bytes into that
    // entry.
    EXPECT_EQ(std::string((char *)r.args[0].data.data() + 10 + 44), "MemoDB");
    // The second byte was 0x80 to start a search and is 0 to go on with it. Zero type and creator
    // match anything, so this call returns the second database and the next one finds none.
    r = call(&s, request(DLP_FindDB, {arg(0x22, {0x80, 0x00, 0, 0, 0, 0, 0, 0, 0, 0})}));
    ASSERT_EQ(r.error, 0);
    EXPECT_EQ(std::string((char *)r.args[0].data.data() + 10 + 44), "Rsrc");
    EXPECT_EQ(error_of(DLP_FindDB, {arg(0x22, {0x80, 0x00, 0, 0, 0, 0, 0, 0, 0, 0})}),
              DLP_ERR_NOT_FOUND);
    /* By handle with sizes: the open flag, and the block sizes. */
    r = call(&s, request(DLP_FindDB, {arg(0x21, {0xC0, (unsigned char)h})}));
    ASSERT_EQ(r.error, 0);
    // Bit 0x40 of the option byte asks for the sizes, which come as a second argument.
    ASSERT_EQ(r.args.size(), 2u);
    EXPECT_EQ(get_short(r.args[0].data.data() + 10 + 2) & DLP_DB_OPEN, DLP_DB_OPEN);
    // The index field holds 0xFFFF when the database was looked up by its handle.
    EXPECT_EQ(get_short(r.args[0].data.data() + 10 + 42), 0xFFFFu);
    // Three records, and the application block of 282 bytes that SetUp made.
    EXPECT_EQ(get_long(r.args[1].data.data()), 3u);
    EXPECT_EQ(get_long(r.args[1].data.data() + 12), 282u);
    EXPECT_EQ(error_of(DLP_FindDB, {}), DLP_ERR_ARG_MISSING);
}

TEST_F(server, SyncLogHoldsTwoKilobytes)
{
    bytes text(1000, 'a');
    text.push_back(0);
    // Two texts of 1000 characters stay under 2048 bytes; a third would bring the log to 3000.
    EXPECT_EQ(error_of(DLP_AddSyncLogEntry, {arg(0x20, text)}), 0);
    EXPECT_EQ(error_of(DLP_AddSyncLogEntry, {arg(0x20, text)}), 0);
    EXPECT_EQ(error_of(DLP_AddSyncLogEntry, {arg(0x20, text)}), DLP_ERR_LIMIT_EXCEEDED);
    // The refused entry is left out as a whole and not cut to the space that remains.
    EXPECT_EQ(st.log.size(), 2u);
}

TEST_F(server, UserInfoWriteChangesOnlyFlaggedFields)
{
    st.device.user.successful_sync_date = 1000000000;
    // Three 4-byte numbers (user, viewer, PC), an 8-byte date, the flag byte at 20 and the name
    // length at 21. Flag 0x80 selects the user ID alone, so the 8, the 9 and the date must be
    // ignored.
    bytes a = {0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 9, 0x07, 0xEA, 12, 1, 9, 0, 0, 0, 0x80, 0};
    EXPECT_EQ(error_of(DLP_WriteUserInfo, {arg(0x20, a)}), 0);
    EXPECT_EQ(st.device.user.user_id, 7u);
    EXPECT_EQ(st.device.user.viewer_id, 0u);
    EXPECT_EQ(st.device.user.last_sync_pc, 0u);
    EXPECT_EQ(st.device.user.last_sync_date, 0);
    EXPECT_STREQ(st.device.user.username, "Palm OS Emulator");
    // Flag 0x20 selects the date of the last sync. The date of the last successful sync is a
    // separate field and must keep its value.
    a[20] = 0x20;
    EXPECT_EQ(error_of(DLP_WriteUserInfo, {arg(0x20, a)}), 0);
    EXPECT_NE(st.device.user.last_sync_date, 0);
    EXPECT_EQ(st.device.user.successful_sync_date, 1000000000);
    EXPECT_TRUE(st.device_changed);
}

TEST_F(server, CloseAllAndHandlesReused)
{
    EXPECT_EQ(open("MemoDB", 0x80), 1);
    EXPECT_EQ(open("Rsrc", 0x80), 2);
    EXPECT_EQ(error_of(DLP_CloseDB, {arg(0x20, {1})}), 0);
    // Handle 1 is free again while 2 is still open, and the lowest free number is given out.
    EXPECT_EQ(open("MemoDB", 0x80), 1);
    // The argument ID 0x21 stands for "all databases" and carries no data.
    EXPECT_EQ(error_of(DLP_CloseDB, {arg(0x21, {})}), 0);
    EXPECT_TRUE(s.open.empty());
}

} // namespace

namespace
{

TEST(Faults, ParsedAndInjected)
{
    qs_fault f;
    std::string error;
    // Without #N the count stays 0, meaning that the fault is not tied to one particular call.
    ASSERT_EQ(qs_parse_fault("OpenConduit=0x12", &f, &error), 0) << error;
    EXPECT_EQ(f.function, DLP_OpenConduit);
    EXPECT_EQ(f.nth, 0);
    EXPECT_EQ(f.error, 0x12);
    // Function names are matched without regard to case, and N counts from 1.
    ASSERT_EQ(qs_parse_fault("writerecord#2=drop", &f, &error), 0) << error;
    EXPECT_EQ(f.function, DLP_WriteRecord);
    EXPECT_EQ(f.nth, 2);
    EXPECT_EQ(f.error, QS_FAULT_DROP);
    // The function may also be given by number. The error can be written in hex, as above, or in
    // decimal.
    ASSERT_EQ(qs_parse_fault("0x2a=17", &f, &error), 0) << error;
    EXPECT_EQ(f.function, DLP_AddSyncLogEntry);
    // Refused are a missing part, an unknown name or number, a count of 0, an error of 0, which
    // would mean success, and 0x10000, which does not fit the 16-bit error field.
    for (const char *bad : {"OpenConduit", "NoSuchCall=1", "OpenConduit=0", "OpenConduit=x",
                            "OpenConduit#0=1", "=1", "0x05=1", "OpenConduit=0x10000"})
        EXPECT_LT(qs_parse_fault(bad, &f, &error), 0) << bad;

    qs_store st = memory_store();
    qs_session s;
    qs_session_start(&s, &st);
    s.faults = {{DLP_ReadUserInfo, 2, DLP_ERR_SYSTEM}, {DLP_EndOfSync, 0, QS_FAULT_DROP}};
    const bytes read_user = {0x10, 0x00};
    std::vector<int> errors;
    for (int i = 0; i < 3; i++) {
        std::vector<unsigned char> out;
        ASSERT_EQ(qs_handle_message(&s, read_user.data(), read_user.size(), &out), 0);
        errors.push_back((int)get_short(out.data() + 2));
    }
    // The fault hits the second call only; the third is served as usual.
    EXPECT_EQ(errors, (std::vector<int>{0, DLP_ERR_SYSTEM, 0}));
    const bytes end = {0x2F, 0x01, 0x20, 0x02, 0x00, 0x00};
    std::vector<unsigned char> out;
    // A result of 1 tells the caller to drop the connection. There is no response to send, and the
    // session remembers it.
    EXPECT_EQ(qs_handle_message(&s, end.data(), end.size(), &out), 1);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(s.dropped);
}

/* stall: nothing to send, now or later; dup: the call is served and its
 * response is to go out twice. */
TEST(Faults, StallAndDuplicate)
{
    qs_fault f;
    std::string error;
    ASSERT_EQ(qs_parse_fault("WriteRecord#2=stall", &f, &error), 0) << error;
    EXPECT_EQ(f.error, QS_FAULT_STALL);
    ASSERT_EQ(qs_parse_fault("readuserinfo=DUP", &f, &error), 0) << error;
    EXPECT_EQ(f.error, QS_FAULT_DUP);

    qs_store st = memory_store();
    qs_session s;
    qs_session_start(&s, &st);
    s.faults = {{DLP_ReadUserInfo, 1, QS_FAULT_DUP}, {DLP_ReadUserInfo, 2, QS_FAULT_STALL}};
    const bytes read_user = {0x10, 0x00};
    std::vector<unsigned char> out;
    // A result of 3 asks the caller to send the response twice. Unlike the other special results
    // it leaves the session usable.
    ASSERT_EQ(qs_handle_message(&s, read_user.data(), read_user.size(), &out), 3);
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(out[0], 0x90);
    EXPECT_EQ(get_short(out.data() + 2), 0u); /* served, not failed */
    EXPECT_FALSE(s.dropped);
    // A result of 2 means silence. The session counts as dropped here too, so the return value is
    // what separates a stall from a drop.
    EXPECT_EQ(qs_handle_message(&s, read_user.data(), read_user.size(), &out), 2);
    // The same buffer held the first response, so it must have been emptied and not just left
    // alone.
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(s.dropped);
}

/* *#N: the Nth request of the session, whatever its function, counting
 * requests that did not decode too; a function's own count goes on. */
TEST(Faults, NthRequestOfAnyFunction)
{
    qs_fault f;
    std::string error;
    ASSERT_EQ(qs_parse_fault("*#3=drop", &f, &error), 0) << error;
    EXPECT_EQ(f.function, QS_FAULT_ANY);
    EXPECT_EQ(f.nth, 3);
    // A star needs a count from 1 upwards; without one the fault is refused.
    for (const char *bad : {"*=drop", "*#0=drop", "**#2=drop", "*#x=1"})
        EXPECT_LT(qs_parse_fault(bad, &f, &error), 0) << bad;

    qs_store st = memory_store();
    qs_session s;
    qs_session_start(&s, &st);
    // Two kinds of count run side by side. ReadUserInfo is sent as requests 1, 5 and 6, so its
    // second call is request 5, even though other functions and a malformed message came in
    // between.
    s.faults = {{QS_FAULT_ANY, 2, DLP_ERR_SYSTEM},
                {QS_FAULT_ANY, 4, QS_FAULT_DUP},
                {DLP_ReadUserInfo, 2, DLP_ERR_CANT_OPEN},
                {QS_FAULT_ANY, 6, QS_FAULT_STALL}};
    const bytes read_user = {0x10, 0x00}, get_time = {0x13, 0x00}, malformed = {0x12, 0x01};
    // handled is the expected return value. An error of -1 means that no response is expected at
    // all.
    struct step {
        const bytes *message;
        int handled, error;
    } steps[] = {
        {&read_user, 0, 0},                   /* 1 */
        {&get_time, 0, DLP_ERR_SYSTEM},       /* 2: whatever it is */
        {&malformed, 0, DLP_ERR_BAD_WRAPPER}, /* 3: counted, not decoded */
        {&get_time, 3, 0},                    /* 4: served, answered twice */
        {&read_user, 0, DLP_ERR_CANT_OPEN},   /* 5: ReadUserInfo#2 still applies */
        {&read_user, 2, -1},                  /* 6: silent */
    };
    for (const step &t : steps) {
        std::vector<unsigned char> out;
        // The counter goes up while a message is handled, so one is added to name the request
        // about to be sent.
        SCOPED_TRACE("request " + std::to_string(s.requests + 1));
        ASSERT_EQ(qs_handle_message(&s, t.message->data(), t.message->size(), &out), t.handled);
        if (t.error >= 0) {
            ASSERT_GE(out.size(), 4u);
            // A response repeats the function with the top bit set, also for a request that could
            // not be decoded.
            EXPECT_EQ(out[0], (*t.message)[0] | 0x80);
            EXPECT_EQ((int)get_short(out.data() + 2), t.error);
        } else {
            EXPECT_TRUE(out.empty());
        }
    }
    EXPECT_TRUE(s.dropped);

    /* drop at the first request. */
    qs_session s2;
    qs_session_start(&s2, &st);
    ASSERT_EQ(qs_parse_fault("*#1=drop", &f, &error), 0);
    s2.faults = {f};
    std::vector<unsigned char> out;
    EXPECT_EQ(qs_handle_message(&s2, get_time.data(), get_time.size(), &out), 1);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(s2.dropped);
}

/* Random arguments for every function id: the server answers each one
 * (under the sanitizers, without reading out of bounds). */
TEST_F(server, RandomRequestsAreAlwaysAnswered)
{
    // A fixed seed makes every run send the same requests, so a failure can be reproduced.
    uint32_t seed = 12345;
    auto next = [&seed] {
        // Unsigned arithmetic wraps without undefined behaviour. The upper bits are used because
        // the low ones of such a generator repeat quickly.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    // The output is thrown away; what matters is that the tracing code runs on the same random
    // input.
    s.trace = fopen("/dev/null", "w");
    ASSERT_NE(s.trace, nullptr);
    for (int round = 0; round < 20000; round++) {
        // Random requests also close databases. With none open, most calls would stop at the
        // handle check, so both are opened again. The result is ignored, as a database may have
        // been deleted by then.
        if (s.open.empty()) {
            open("MemoDB", 0xC0);
            open("Rsrc", 0xC0);
        }
        // Covers the function IDs 0x10 to 0x3F, including those the server does not offer.
        dlp_request req = request(0x10 + (int)(next() % 0x30));
        int argc = (int)(next() % 3);
        for (int i = 0; i < argc; i++) {
            bytes data(next() % 40);
            // About three bytes in four are 0 to 3. Purely random values would seldom hit an open
            // handle or an existing index, and the code behind those checks would hardly run.
            for (auto &b : data)
                b = (unsigned char)(next() % 4 == 0 ? next() : next() % 4);
            req.args.push_back(arg(0x20 + (int)(next() % 3), data));
        }
        /* Through the whole message path, with the decoded trace on. */
        hh_buffer *buf = hh_buffer_new(64);
        ASSERT_GE(dlp_encode_request(req, buf), 0);
        std::vector<unsigned char> out;
        // No faults are set, so the result must be 0, however senseless the arguments are.
        ASSERT_EQ(qs_handle_message(&s, buf->data, buf->used, &out), 0);
        hh_buffer_free(buf);
        dlp_response r;
        ASSERT_EQ(dlp_decode_response(out.data(), out.size(), &r), 0);
        EXPECT_EQ(r.function, req.function);
        // ProcessRPC is left out of the rule that an error comes without arguments.
        if (r.error && req.function != DLP_ProcessRPC) {
            EXPECT_TRUE(r.args.empty());
        }
        // A random request may end the sync. The flag is cleared so that the remaining rounds run
        // on a live session.
        s.ended = false;
    }
    // Closed only after the last message, because the session writes to it while handling one.
    fclose(s.trace);
}

} // namespace
