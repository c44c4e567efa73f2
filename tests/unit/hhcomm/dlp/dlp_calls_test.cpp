/*
 * Every desktop call against our own handheld role over loopback: the
 * handheld thread decodes each request with the shared codec, keeps a tiny
 * device in memory and answers; the desktop must get back what it wrote.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "link_fixture.h"

namespace
{

// Runs the desktop calls against a small device kept in memory and checks both the results the
// caller gets and the request bytes the device saw. The fixture connects a loopback pair whose
// handheld side passes each request to fake_device::serve(), which reads the arguments and fills
// the response. Records, blocks, clock and the last requests stay in the device for the length of
// one test, so later calls depend on earlier ones. A test looks into the device after a call has
// returned, when the request has been served. be() builds the big-endian numbers, keeping the low
// `width` bytes of each value.
std::vector<unsigned char> be(std::initializer_list<uint32_t> values, int width)
{
    std::vector<unsigned char> out;
    for (uint32_t v : values)
        for (int i = width - 1; i >= 0; i--)
            out.push_back((unsigned char)(v >> (8 * i)));
    return out;
}

// data holds the bytes as they were sent, including the terminator when the caller wrote a text
// with length -1.
struct record {
    uint32_t id;
    int attr, category;
    std::vector<unsigned char> data;
};

/* A handheld with one database, "MemoDB", handle 1. */
struct fake_device {
    hh_user_info user{};
    hh_netsync_info net{};
    std::vector<unsigned char> app_block, sort_block;
    std::vector<record> records;
    std::vector<std::string> log;
    // Handed out to records written with id 0 and then raised by one, so two new records never
    // share an id.
    uint32_t next_id = 0x00B0C001;
    // Besides answering the clock calls, this is the modification date of "MemoDB" and the
    // creation date of the card, so setting the clock changes those too.
    time_t clock = 1700000000;
    // Stays -1 until the end-of-sync request arrives, which lets a test tell status 0 from a
    // request that never came.
    int end_status = -1;
    std::map<int, std::vector<unsigned char>> last; /* last request arg 0x20 by function */

    // A case reports failure by setting res->error and returns data by adding arguments. One that
    // does neither gives a plain success without data. The function returns void because the
    // ASSERT macros used inside need that.
    void serve(const dlp_request &req, dlp_response *res)
    {
        const dlp_arg *a20 = dlp_find_arg(req.args, 0x20);
        const dlp_arg *a21 = dlp_find_arg(req.args, 0x21);
        // p is null when the request has no argument 0x20, so a case may read it only for
        // functions that send one.
        const unsigned char *p = a20 ? a20->data.data() : nullptr;
        auto answer = [&](std::vector<unsigned char> data) {
            res->args.push_back({0x20, std::move(data)});
        };
        // A record goes out as a 10-byte head and its data: id (4), index (2), length (2),
        // attributes (1) and category (1). "first" at index 0 has 6 bytes of data and makes an
        // answer of 16.
        auto record_response = [&](size_t index) {
            const record &r = records[index];
            std::vector<unsigned char> out = be({r.id}, 4);
            auto more = be({(uint32_t)index, (uint32_t)r.data.size()}, 2);
            out.insert(out.end(), more.begin(), more.end());
            out.push_back((unsigned char)r.attr);
            out.push_back((unsigned char)r.category);
            out.insert(out.end(), r.data.begin(), r.data.end());
            answer(out);
        };
        // Saved before the switch, so the bytes are kept even for a request that is then refused.
        // A request without argument 0x20 leaves the earlier entry in place.
        if (a20) last[req.function] = a20->data;
        switch (req.function) {
        // These have no effect on the device. The tests compare the saved request bytes instead.
        case DLP_SetDBInfo:
        case DLP_WriteResource:
        case DLP_DeleteResource:
            break;
        case DLP_ReadUserInfo:
            // An empty argument is added first, and the encoder then fills its data in place.
            answer({});
            dlp_encode_user_info(user, &res->args.back().data);
            break;
        case DLP_WriteUserInfo: {
            // The request is decoded into a temporary, and just the four fields that a full write
            // carries are copied. The rest of the stored user record stays as it was.
            hh_user_info w{};
            int flags = 0;
            ASSERT_EQ(dlp_decode_write_user_info(p, a20->data.size(), &w, &flags), 0);
            EXPECT_EQ(flags, 0xF0);
            user.user_id = w.user_id;
            user.last_sync_pc = w.last_sync_pc;
            user.last_sync_date = w.last_sync_date;
            std::strcpy(user.username, w.username);
            break;
        }
        case DLP_ReadNetSyncInfo:
            answer({});
            dlp_encode_netsync_info(net, &res->args.back().data);
            break;
        case DLP_WriteNetSyncInfo: {
            int flags = 0;
            // Here the decoder works directly on the stored settings. The full flag set 0xF0 is
            // expected, so nothing of the previous settings should be left over.
            ASSERT_EQ(dlp_decode_write_netsync_info(p, a20->data.size(), &net, &flags), 0);
            EXPECT_EQ(flags, 0xF0);
            break;
        }
        case DLP_OpenDB:
            // The database name starts after two leading bytes and ends with a terminator.
            if (std::strcmp(reinterpret_cast<const char *>(p + 2), "MemoDB") != 0)
                res->error = DLP_ERR_NOT_FOUND;
            else
                answer({1});
            break;
        case DLP_CreateDB:
            // The creator comes first on the wire and the type second. The new database gets
            // handle 2, so it can't be mistaken for the opened one, which has handle 1.
            EXPECT_EQ(get_long(p), makelong("memo"));
            EXPECT_EQ(get_long(p + 4), makelong("DATA"));
            answer({2});
            break;
        case DLP_CloseDB:
        case DLP_DeleteDB:
        case DLP_OpenConduit:
        case DLP_ResetRecordIndex:
        case DLP_CleanUpDatabase:
        case DLP_ResetSyncFlags:
            break;
        case DLP_ReadAppBlock:
        case DLP_ReadSortBlock: {
            // Both blocks share this code, and the function code picks the one to read.
            const auto &block = req.function == DLP_ReadAppBlock ? app_block : sort_block;
            size_t offset = get_short(p + 2), count = get_short(p + 4);
            // The offset is limited first so that the subtraction for the count can't wrap below
            // zero. With a 300-byte block, offset 0 and count 0xFFFF give 300 bytes, and an offset
            // past the end gives none.
            offset = std::min(offset, block.size());
            count = std::min(count, block.size() - offset);
            // The answer starts with the size of the whole block, not of the part returned,
            // followed by the requested bytes.
            std::vector<unsigned char> out = be({(uint32_t)block.size()}, 2);
            out.insert(out.end(), block.begin() + offset, block.begin() + offset + count);
            answer(out);
            break;
        }
        // The size is at offset 2 and the data starts at offset 4. The assignment replaces the
        // whole block, so a shorter one leaves no old bytes behind.
        case DLP_WriteAppBlock:
        case DLP_WriteSortBlock:
            (req.function == DLP_WriteAppBlock ? app_block : sort_block)
                .assign(p + 4, p + 4 + get_short(p + 2));
            break;
        case DLP_WriteRecord: {
            EXPECT_EQ(p[1], 0x80);
            // The head is 8 bytes, with the id at 2, attributes at 6 and category at 7. Everything
            // after it is data, so its length follows from the argument's size.
            record r{get_long(p + 2), p[6], p[7], {p + 8, p + a20->data.size()}};
            if (r.id == 0) r.id = next_id++;
            records.push_back(r);
            answer(be({r.id}, 4));
            break;
        }
        case DLP_ReadRecord:
            // Argument 0x21 means the record is asked for by index, and without it argument 0x20
            // asks by id.
            if (a21) {
                size_t index = get_short(a21->data.data() + 2);
                if (index >= records.size())
                    res->error = DLP_ERR_NOT_FOUND;
                else
                    record_response(index);
            } else {
                uint32_t id = get_long(p + 2);
                // The error is set beforehand and cleared on a match, so an empty list or an
                // unknown id ends as "not found".
                res->error = DLP_ERR_NOT_FOUND;
                for (size_t i = 0; i < records.size(); i++)
                    if (records[i].id == id) {
                        res->error = 0;
                        record_response(i);
                    }
            }
            break;
        case DLP_ReadNextModifiedRec:
            res->error = DLP_ERR_NOT_FOUND;
            for (size_t i = 0; i < records.size(); i++)
                if (records[i].attr & DLP_ATTR_DIRTY) {
                    res->error = 0;
                    // The response is built before the dirty bit is cleared, so the desktop still
                    // sees the bit, while the next call passes over this record.
                    record_response(i);
                    records[i].attr &= ~DLP_ATTR_DIRTY;
                    break;
                }
            break;
        case DLP_DeleteRecord:
            // Walking from the end keeps the indices still to be visited valid after an erase. Bit
            // 0x80 deletes all records. Bit 0x40 deletes those whose category equals p[5], the
            // last byte of the field that otherwise holds the id. With neither bit, the id
            // decides.
            for (size_t i = records.size(); i-- > 0;)
                if ((p[1] & 0x80) || ((p[1] & 0x40) && records[i].category == p[5]) ||
                    (!(p[1] & 0xC0) && records[i].id == get_long(p + 2)))
                    records.erase(records.begin() + (long)i);
            break;
        case DLP_ReadOpenDBInfo:
            answer(be({(uint32_t)records.size()}, 2));
            break;
        // The requested maximum is ignored and every id is sent, so it is the desktop that has to
        // stop at the caller's limit.
        case DLP_ReadRecordIDList: {
            std::vector<unsigned char> out = be({(uint32_t)records.size()}, 2);
            for (const record &r : records) {
                auto id = be({r.id}, 4);
                out.insert(out.end(), id.begin(), id.end());
            }
            answer(out);
            break;
        }
        case DLP_ReadResource: {
            std::vector<unsigned char> out = be({makelong("tAIN")}, 4);
            // The three numbers are the resource id, the index repeated from the request and the
            // data size of 3.
            auto more = be({1000, get_short(p + 2), 3}, 2);
            out.insert(out.end(), more.begin(), more.end());
            out.insert(out.end(), {'a', 'b', 'c'});
            answer(out);
            break;
        }
        case DLP_ReadFeature:
            if (get_long(p) == makelong("psys") && get_short(p + 4) == 1)
                answer(be({0x04103000}, 4));
            else
                res->error = DLP_ERR_NOT_FOUND;
            break;
        case DLP_AddSyncLogEntry:
            // The entry is read as a C string, so it relies on the terminator sent with the text.
            log.emplace_back(reinterpret_cast<const char *>(p));
            break;
        case DLP_EndOfSync:
            end_status = (int)get_short(p);
            break;
        case DLP_GetSysDateTime:
            answer({});
            // The encoder writes into existing memory, so the 8 bytes of a date must be there
            // before it is called.
            res->args.back().data.resize(8);
            dlp_date_encode(clock, res->args.back().data.data());
            break;
        case DLP_SetSysDateTime:
            clock = dlp_date_decode(p);
            break;
        case DLP_ReadDBList: {
            /* Two databases at indices 0 and 5; one per answer unless
             * "multiple" is asked. */
            std::vector<hh_db_info> dbs(2);
            std::strcpy(dbs[0].name, "MemoDB");
            dbs[0].type = makelong("DATA");
            dbs[0].creator = makelong("memo");
            dbs[0].index = 0;
            dbs[0].misc_flags = 0x40;
            dbs[0].modify_date = clock;
            std::strcpy(dbs[1].name, "Odd name");
            dbs[1].flags = DLP_DB_RESOURCE;
            dbs[1].index = 5;
            size_t start = get_short(p + 2);
            // The first four bytes are a head that is filled in as entries are added: the last
            // index in bytes 0 and 1, the count in byte 3.
            std::vector<unsigned char> out(4);
            int n = 0;
            for (const hh_db_info &db : dbs)
                if ((size_t)db.index >= start && (n == 0 || (p[0] & DLP_DBLIST_MULTIPLE))) {
                    dlp_encode_db_info(db, &out);
                    // Each added entry overwrites the index, so the head ends up with that of the
                    // last database in the answer.
                    set_short(out.data(), (unsigned)db.index);
                    n++;
                }
            out[3] = (unsigned char)n;
            if (n == 0)
                res->error = DLP_ERR_NOT_FOUND;
            else
                answer(out);
            break;
        }
        case DLP_FindDB: {
            hh_db_info db{};
            std::strcpy(db.name, reinterpret_cast<const char *>(p + 2));
            db.index = 0xFFFF;
            db.version = 3;
            // The two bits are independent. 0x80 asks for the attributes in argument 0x20 and 0x40
            // for the sizes in argument 0x21, so 0xC0 returns both and 0 returns no arguments.
            if (p[0] & 0x80) {
                std::vector<unsigned char> out = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
                dlp_encode_db_info(db, &out);
                answer(out);
            }
            if (p[0] & 0x40) res->args.push_back({0x21, be({7, 500, 400, 0, 0, 0}, 4)});
            break;
        }
        case DLP_ReadStorageInfo: {
            // The fifth byte is the length of the card entry: 26 fixed bytes and two names of 4,
            // together 34. With the four bytes in front, the answer is 38 bytes long.
            std::vector<unsigned char> out = {0, 0, 0, 1, 26 + 4 + 4, 0, 0, 1};
            out.resize(out.size() + 8);
            dlp_date_encode(clock, &out[8]);
            auto sizes = be({0x1000, 0x800000, 0x7000}, 4);
            out.insert(out.end(), sizes.begin(), sizes.end());
            // The two name lengths come first and then both names without terminators, so the
            // desktop has to split them and end each one itself.
            out.insert(out.end(), {4, 4, 'C', 'a', 'r', 'd', 'P', 'a', 'l', 'm'});
            answer(out);
            break;
        }
        // A desktop call whose function has no case above is refused here, so testing a new call
        // means adding one.
        default:
            res->error = DLP_ERR_ILLEGAL_REQ;
        }
    }
};

class DlpCallsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fast_link_settings();
        // The handler refers to this fixture's device, so both sides of the link work on state the
        // test can inspect.
        start_pair(&pair,
                   [this](const dlp_request &req, dlp_response *res) { device.serve(req, res); });
        sd = pair.desktop;
        // 16 bytes is less than several of the answers, so those reads also check that the buffer
        // grows.
        buf = hh_buffer_new(16);
    }
    // This also runs after a fatal assertion in a test, so the buffer is released either way.
    void TearDown() override { hh_buffer_free(buf); }

    // Declared before pair, so it is constructed earlier and destroyed later than the pair whose
    // handler uses it.
    fake_device device;
    loopback_pair pair;
    int sd = -1;
    hh_buffer *buf = nullptr;
};

TEST_F(DlpCallsTest, UserAndNetSyncRecordsRoundTrip)
{
    hh_user_info u{};
    // The highest bit is set, so an id treated as signed or cut short on the way would not compare
    // equal.
    u.user_id = 0xDEADBEEF;
    u.last_sync_pc = 65536;
    u.last_sync_date = 1700000123;
    // The record was zeroed, so the byte after the 127 characters is already the terminator.
    std::memset(u.username, 'x', 127); /* the longest name the record holds */
    ASSERT_EQ(dlp_WriteUserInfo(sd, &u), 0);
    hh_user_info back{};
    ASSERT_EQ(dlp_ReadUserInfo(sd, &back), 0);
    EXPECT_EQ(back.user_id, 0xDEADBEEFu);
    EXPECT_EQ(back.last_sync_pc, 65536u);
    EXPECT_EQ(back.last_sync_date, 1700000123);
    EXPECT_EQ(std::strlen(back.username), 127u);

    hh_netsync_info n{};
    n.lan_sync = 1;
    std::strcpy(n.host_name, "desk.example");
    std::strcpy(n.host_subnet_mask, "255.255.255.0"); /* no address: size 0 */
    ASSERT_EQ(dlp_WriteNetSyncInfo(sd, &n), 0);
    hh_netsync_info nb{};
    ASSERT_EQ(dlp_ReadNetSyncInfo(sd, &nb), 0);
    EXPECT_EQ(nb.lan_sync, 1);
    EXPECT_STREQ(nb.host_name, "desk.example");
    EXPECT_STREQ(nb.host_address, "");
    EXPECT_STREQ(nb.host_subnet_mask, "255.255.255.0");
}

TEST_F(DlpCallsTest, RecordsAndBlocksRoundTrip)
{
    int handle = -1;
    ASSERT_EQ(dlp_OpenDB(sd, 0, 0xC0, "MemoDB", &handle), 0);
    EXPECT_EQ(dlp_OpenDB(sd, 0, 0x80, "Nope", &handle), -DLP_ERR_NOT_FOUND);
    std::vector<unsigned char> block(300); /* past the tiny wrapper */
    for (size_t i = 0; i < block.size(); i++)
        block[i] = (unsigned char)i;
    ASSERT_EQ(dlp_WriteAppBlock(sd, 1, block.data(), block.size()), 0);
    ASSERT_EQ(dlp_ReadAppBlock(sd, 1, 0, 0xFFFF, buf), 300);
    EXPECT_EQ(std::vector<unsigned char>(buf->data, buf->data + buf->used), block);
    // Byte 290 of the block is 290 % 256 = 34. Finding it at data[0] shows that the offset was
    // applied and that the buffer was refilled from its start.
    ASSERT_EQ(dlp_ReadAppBlock(sd, 1, 290, 5, buf), 5);
    EXPECT_EQ(buf->data[0], 290 % 256);
    ASSERT_EQ(dlp_WriteSortBlock(sd, 1, "sort", 4), 0);
    ASSERT_EQ(dlp_ReadSortBlock(sd, 1, 0, -1, buf), 4);

    uint32_t id1 = 0, id2 = 0;
    ASSERT_EQ(dlp_WriteRecord(sd, 1, 0, 0, 3, "first", -1, &id1), 0);
    // The data begins with a zero byte, so the length is given as 3. Length -1 would measure it as
    // an empty text.
    ASSERT_EQ(dlp_WriteRecord(sd, 1, DLP_ATTR_DIRTY, 0, 4, "\0\1\2", 3, &id2), 0);
    ASSERT_EQ(dlp_WriteRecord(sd, 1, 0, 0, 3, "third", -1, nullptr), 0);
    EXPECT_NE(id1, id2);
    uint32_t id = 0;
    int attr = -1, category = -1, index = -1;
    ASSERT_EQ(dlp_ReadRecordByIndex(sd, 1, 1, buf, &id, &attr, &category), 3);
    EXPECT_EQ(id, id2);
    EXPECT_EQ(attr, DLP_ATTR_DIRTY);
    EXPECT_EQ(category, 4);
    EXPECT_EQ(dlp_ReadRecordByIndex(sd, 1, 3, buf, nullptr, nullptr, nullptr), -DLP_ERR_NOT_FOUND);
    ASSERT_EQ(dlp_ReadRecordById(sd, 1, id1, buf, &index, nullptr, nullptr), 6);
    EXPECT_EQ(index, 0);
    EXPECT_STREQ(reinterpret_cast<char *>(buf->data), "first");
    // Only the second record was written as dirty. The device clears the bit when it answers, so
    // the same call finds nothing the second time.
    ASSERT_EQ(dlp_ReadNextModifiedRec(sd, 1, buf, &id, &index, nullptr, nullptr), 3);
    EXPECT_EQ(id, id2);
    EXPECT_EQ(dlp_ReadNextModifiedRec(sd, 1, buf, &id, &index, nullptr, nullptr),
              -DLP_ERR_NOT_FOUND);

    uint32_t ids[8];
    int count = 0;
    ASSERT_EQ(dlp_ReadRecordIDList(sd, 1, 0, 0, 2, ids, &count), 2); /* capped by max */
    EXPECT_EQ(ids[0], id1);
    // Category 3 holds the first and third records, so the record with id2 remains and is then
    // deleted by its id.
    ASSERT_EQ(dlp_DeleteCategory(sd, 1, 3), 0);
    ASSERT_EQ(dlp_ReadOpenDBInfo(sd, 1, &count), 0);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(dlp_DeleteRecord(sd, 1, 0, id2), 0);
    ASSERT_EQ(dlp_ReadOpenDBInfo(sd, 1, &count), 0);
    EXPECT_EQ(count, 0);
    ASSERT_EQ(dlp_WriteRecord(sd, 1, 0, 0, 0, "x", -1, nullptr), 0);
    // The third argument 1 deletes all records, and the id 0 passed with it plays no part.
    ASSERT_EQ(dlp_DeleteRecord(sd, 1, 1, 0), 0);
    ASSERT_EQ(dlp_ReadOpenDBInfo(sd, 1, &count), 0);
    EXPECT_EQ(count, 0);

    uint32_t type = 0;
    int res_id = 0;
    ASSERT_EQ(dlp_ReadResourceByIndex(sd, 1, 7, buf, &type, &res_id), 3);
    EXPECT_EQ(type, makelong("tAIN"));
    EXPECT_EQ(res_id, 1000);
    EXPECT_EQ(dlp_ResetRecordIndex(sd, 1), 0);
    EXPECT_EQ(dlp_CleanUpDatabase(sd, 1), 0);
    EXPECT_EQ(dlp_ResetSyncFlags(sd, 1), 0);
    EXPECT_EQ(dlp_CloseDB(sd, 1), 0);
    EXPECT_EQ(dlp_CloseDB_All(sd), 0);
    ASSERT_EQ(dlp_CreateDB(sd, makelong("memo"), makelong("DATA"), 0, 0, 1, "New", &handle), 0);
    EXPECT_EQ(handle, 2);
    EXPECT_EQ(dlp_DeleteDB(sd, 0, "New"), 0);
}

/* The calls a whole-database copy adds, byte for byte on the wire. */
TEST_F(DlpCallsTest, DatabaseInformationAndResourceWrites)
{
    hh_db_info info{};
    hh_db_sizes sizes{};
    ASSERT_EQ(dlp_FindDBSizesByName(sd, 0, "MemoDB", &info, &sizes), 0);
    // The output pointers decide the flag byte: 0xC0 when both are given, 0x40 for the sizes alone
    // and 0x00 for neither.
    EXPECT_EQ(device.last[DLP_FindDB],
              std::vector<unsigned char>({0xC0, 0, 'M', 'e', 'm', 'o', 'D', 'B', 0}));
    EXPECT_STREQ(info.name, "MemoDB");
    EXPECT_EQ(info.version, 3);
    EXPECT_EQ(sizes.records, 7u);
    EXPECT_EQ(sizes.total_bytes, 500u);
    EXPECT_EQ(sizes.data_bytes, 400u);
    ASSERT_EQ(dlp_FindDBSizesByName(sd, 0, "MemoDB", nullptr, &sizes), 0);
    EXPECT_EQ(device.last[DLP_FindDB][0], 0x40);
    /* Asked for attributes, a response without them is malformed. */
    EXPECT_EQ(dlp_FindDBSizesByName(sd, 0, "MemoDB", nullptr, nullptr), 0);
    EXPECT_EQ(device.last[DLP_FindDB][0], 0x00);

    info = hh_db_info{};
    // Just the backup bit and 0x0040 are expected on the wire, as 0x48. The resource and open bits
    // must not be sent.
    info.flags = DLP_DB_RESOURCE | DLP_DB_BACKUP | DLP_DB_OPEN | 0x0040;
    info.version = 0x0102;
    info.create_date = 0; /* kept as it is */
    info.modify_date = device.clock;
    info.type = makelong("appl");
    info.creator = makelong("TIDE");
    ASSERT_EQ(dlp_SetDBInfo(sd, 1, &info), 0);
    std::vector<unsigned char> want = {1, 0, 0x7F, 0xFE, 0x00, 0x48, 0x01, 0x02};
    // Three dates of 8 bytes follow the first 8 bytes. The creation date at offset 8 stays zero,
    // the modification date goes to offset 16, and the third stays zero.
    want.resize(want.size() + 24);
    dlp_date_encode(device.clock, &want[16]);
    // The type precedes the creator here, the reverse of the order in a create request.
    for (uint32_t code : {makelong("appl"), makelong("TIDE")}) {
        auto b = be({code}, 4);
        want.insert(want.end(), b.begin(), b.end());
    }
    want.push_back(0); /* name: empty, kept */
    EXPECT_EQ(device.last[DLP_SetDBInfo], want);
    /* A new name goes where the empty one was. */
    ASSERT_EQ(dlp_SetDBInfo(sd, 1, &info, "MemoDB"), 0);
    // Takes off the terminator that stood for the empty name, so that the new name and its own
    // terminator can follow.
    want.pop_back();
    for (char c : std::string("MemoDB"))
        want.push_back((unsigned char)c);
    want.push_back(0);
    EXPECT_EQ(device.last[DLP_SetDBInfo], want);
    // This text has 32 characters and would need 33 bytes with its terminator, which is more than
    // the call accepts.
    EXPECT_EQ(dlp_SetDBInfo(sd, 1, &info, "A name of thirty-two bytes long!"), HH_ERR_ARGUMENT);

    ASSERT_EQ(dlp_WriteResource(sd, 1, makelong("code"), 1, "\x4e\x75", 2), 0);
    EXPECT_EQ(device.last[DLP_WriteResource],
              std::vector<unsigned char>({1, 0, 'c', 'o', 'd', 'e', 0, 1, 0, 2, 0x4e, 0x75}));
    ASSERT_EQ(dlp_DeleteResource(sd, 1, 0, makelong("code"), 1), 0);
    EXPECT_EQ(device.last[DLP_DeleteResource],
              std::vector<unsigned char>({1, 0, 'c', 'o', 'd', 'e', 0, 1}));
    // With the flag for all resources set, the type and id passed in are replaced by zeros in the
    // request.
    ASSERT_EQ(dlp_DeleteResource(sd, 1, 1, makelong("code"), 1), 0);
    EXPECT_EQ(device.last[DLP_DeleteResource],
              std::vector<unsigned char>({1, 0x80, 0, 0, 0, 0, 0, 0}));

    // The id 70000 does not fit into the two bytes it has on the wire, where 65535 is the largest
    // value. Handle 300 below fails likewise, as the handle is one byte.
    EXPECT_EQ(dlp_WriteResource(sd, 1, 0, 70000, "", 0), HH_ERR_ARGUMENT);
    EXPECT_EQ(dlp_WriteResource(sd, 1, 0, 1, nullptr, 3), HH_ERR_ARGUMENT);
    EXPECT_EQ(dlp_SetDBInfo(sd, 1, nullptr), HH_ERR_ARGUMENT);
    EXPECT_EQ(dlp_SetDBInfo(sd, 300, &info), HH_ERR_ARGUMENT);
}

TEST_F(DlpCallsTest, SystemCallsRoundTrip)
{
    uint32_t value = 0;
    ASSERT_EQ(dlp_ReadFeature(sd, makelong("psys"), 1, &value), 0);
    EXPECT_EQ(value, 0x04103000u);
    EXPECT_EQ(dlp_ReadFeature(sd, makelong("psys"), 2, &value), -DLP_ERR_NOT_FOUND);
    // Changes the device's clock, so the card's creation date and the database's modification date
    // below are expected to be this value too.
    ASSERT_EQ(dlp_SetSysDateTime(sd, 1600000000), 0);
    time_t t = 0;
    ASSERT_EQ(dlp_GetSysDateTime(sd, &t), 0);
    EXPECT_EQ(t, 1600000000);
    hh_card_info card{};
    ASSERT_EQ(dlp_ReadStorageInfo(sd, 0, &card), 1);
    EXPECT_STREQ(card.name, "Card");
    EXPECT_STREQ(card.manufacturer, "Palm");
    EXPECT_EQ(card.ram_size, 0x800000u);
    EXPECT_EQ(card.creation, 1600000000);

    ASSERT_EQ(dlp_ReadDBList(sd, 0, DLP_DBLIST_RAM, 0, buf), 1);
    const hh_db_info *db = reinterpret_cast<const hh_db_info *>(buf->data);
    EXPECT_STREQ(db->name, "MemoDB");
    EXPECT_EQ(db->creator, makelong("memo"));
    EXPECT_EQ(db->misc_flags, 0x40);
    EXPECT_EQ(db->modify_date, 1600000000);
    // db->index is read before the call refills the buffer. db must then be set again, because the
    // buffer's memory may have moved.
    ASSERT_EQ(dlp_ReadDBList(sd, 0, DLP_DBLIST_RAM, db->index + 1, buf), 1);
    db = reinterpret_cast<const hh_db_info *>(buf->data);
    EXPECT_STREQ(db->name, "Odd name"); /* odd length: padded to an even record */
    EXPECT_EQ(db->flags, DLP_DB_RESOURCE);
    EXPECT_EQ(dlp_ReadDBList(sd, 0, DLP_DBLIST_RAM, 6, buf), -DLP_ERR_NOT_FOUND);
    // A failed read leaves the buffer empty, so entries from the previous answer can't be taken
    // for new ones.
    EXPECT_EQ(buf->used, 0u);
    ASSERT_EQ(dlp_ReadDBList(sd, 0, DLP_DBLIST_RAM | DLP_DBLIST_MULTIPLE, 0, buf), 2);
    EXPECT_EQ(reinterpret_cast<const hh_db_info *>(buf->data)[1].index, 5);

    hh_db_info found{};
    ASSERT_EQ(dlp_FindDBByName(sd, 0, "MemoDB", &found), 0);
    EXPECT_STREQ(found.name, "MemoDB");
    EXPECT_EQ(found.version, 3);

    EXPECT_EQ(dlp_AddSyncLogEntry(sd, "line one\nline two\n"), 0);
    EXPECT_EQ(dlp_EndOfSync(sd, 0), 0);
    // Two lines sent in one call arrive as a single entry with the line breaks kept.
    EXPECT_EQ(device.log.size(), 1u);
    EXPECT_EQ(device.log[0], "line one\nline two\n");
    EXPECT_EQ(device.end_status, 0);
}

TEST_F(DlpCallsTest, CallerMistakesFailBeforeSending)
{
    // The calls run in order while this array is initialised, and the loop below only judges the
    // stored results.
    struct {
        const char *what;
        int result;
    } cases[] = {
        {"category 16", dlp_DeleteCategory(sd, 1, 16)},
        {"negative category", dlp_WriteRecord(sd, 1, 0, 0, -1, "x", -1, nullptr)},
        {"null text", dlp_WriteRecord(sd, 1, 0, 0, 0, nullptr, -1, nullptr)},
        {"length -2", dlp_WriteRecord(sd, 1, 0, 0, 0, "x", -2, nullptr)},
        {"handle 256", dlp_CloseDB(sd, 256)},
        {"null name", dlp_OpenDB(sd, 0, 0x80, nullptr, nullptr)},
        {"block too big", dlp_WriteAppBlock(sd, 1, "x", 0x10000)},
        {"null user", dlp_WriteUserInfo(sd, nullptr)},
        {"not a descriptor", dlp_OpenConduit(12345)},
    };
    for (const auto &c : cases) {
        EXPECT_LT(c.result, 0) << c.what;
        // Errors reported by the handheld are small negative numbers above HH_ERR_LINK, so a
        // result at or below it was produced on the desktop side.
        EXPECT_LE(c.result, HH_ERR_LINK) << c.what << ": not a handheld error";
    }
    /* The link is still in step after all of that. */
    EXPECT_EQ(dlp_OpenConduit(sd), 0);
}

} // namespace
