/*
 * Conformance against recorded HotSync sessions: the recorded handheld's
 * bytes are played to our desktop, which makes the same calls with the
 * same arguments. Every frame our desktop sends (handshake included) must
 * equal the recorded desktop's, and the values decoded from the recorded
 * responses must be right.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <ctime>

#include "link_fixture.h"

namespace
{

// Plays recorded handheld sessions to the desktop code over a loopback link and checks what the
// desktop sends and decodes. Each test gives replay() a recording and a body of calls. replay()
// accepts the connection, runs the body, closes the link and turns the frame mismatches into test
// failures. The calls in a body therefore follow the recording's order and arguments, and a call
// added, dropped or moved shows up as a mismatch. local_time() and code() build the dates and
// four-character codes that decoded values are compared with.
time_t local_time(int year, int mon, int day, int hour, int min, int sec)
{
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// The buffer holds four characters and a terminator. Returning std::string copies the text, so
// nothing points into the local array after the return.
std::string code(uint32_t c)
{
    char out[5];
    return printlong(c, out);
}

/* Accepts the replayed handheld and hands the desktop descriptor to `body`. */
template <typename F> void replay(const char *recording, F body)
{
    fast_link_settings();
    // Listening comes first because the replay needs the port number to connect to.
    listening_desktop d = listen_loopback();
    replay_handheld r;
    start_replay(&r, load_recording(recording), d.port);
    // The replay runs beside this thread and is the peer accepted here, so it has to be started
    // before this call.
    int sd = hh_accept(d.sd, nullptr, nullptr);
    hh_close(d.sd);
    ASSERT_GE(sd, 0);
    // A failed ASSERT in the body returns from the body alone, so the descriptor is still closed,
    // the replay joined and its mismatches reported.
    body(sd);
    hh_close(sd);
    // The mismatch list is read only after the join, when the replay can no longer add to it. The
    // descriptor is closed before it, so the replay is not left waiting for more frames.
    r.join();
    for (const std::string &m : r.mismatches)
        ADD_FAILURE() << recording << ": " << m;
}

TEST(Conformance, NoOpSessionFromPalmOS54)
{
    replay("no-op-test.net.json", [](int sd) {
        hh_sys_info si{};
        ASSERT_EQ(dlp_ReadSysInfo(sd, &si), 0);
        EXPECT_EQ(si.rom_version, 0x05403017u);
        EXPECT_EQ(si.locale, 0x00010000u);
        // The length is a fatal check because the comparison after it reads four bytes. It uses
        // memcmp because the identifier contains zero bytes, at which a string comparison would
        // stop.
        ASSERT_EQ(si.prod_id_length, 4);
        EXPECT_EQ(std::memcmp(si.prod_id, "\x01\0\0\0", 4), 0);
        EXPECT_EQ(si.dlp_major, 1);
        EXPECT_EQ(si.dlp_minor, 2);
        EXPECT_EQ(si.compat_major, 3);
        EXPECT_EQ(si.compat_minor, 0);
        EXPECT_EQ(si.max_rec_size, 0xFFE1u);
        hh_user_info u{};
        ASSERT_EQ(dlp_ReadUserInfo(sd, &u), 0);
        EXPECT_EQ(u.user_id, 0u);
        EXPECT_STREQ(u.username, "");
        EXPECT_EQ(u.successful_sync_date, 0); /* year 0 with junk bytes */
        EXPECT_EQ(u.last_sync_date, 0);
        EXPECT_EQ(dlp_EndOfSync(sd, 0), 0);
    });
}

TEST(Conformance, OwnerSession)
{
    replay("pose-owner.net.json", [](int sd) {
        hh_sys_info si{};
        ASSERT_EQ(dlp_ReadSysInfo(sd, &si), 0);
        EXPECT_EQ(si.rom_version, 0x04103000u);
        EXPECT_EQ(std::memcmp(si.prod_id, "\0\2\0\0", 4), 0);
        hh_user_info u{};
        ASSERT_EQ(dlp_ReadUserInfo(sd, &u), 0);
        EXPECT_STREQ(u.username, "Palm OS Emulator");
        EXPECT_EQ(u.password_length, 0);
        EXPECT_EQ(u.last_sync_date, 0);

        // The record just read is changed and written back, so fields not assigned here keep what
        // the handheld reported.
        u.user_id = 4242;
        u.viewer_id = 77; /* not flagged: goes out as 0 */
        // 65536 is the first value that needs more than 16 bits. If the field were cut to two
        // bytes it would read back as 0.
        u.last_sync_pc = 65536;
        time_t when = local_time(2026, 12, 21, 8, 42, 3);
        u.last_sync_date = u.successful_sync_date = when;
        std::strcpy(u.username, "Ada");
        ASSERT_EQ(dlp_WriteUserInfo(sd, &u), 0);

        // A fresh zeroed record makes sure that the values checked below come from the second
        // response and not from what was written.
        hh_user_info back{};
        ASSERT_EQ(dlp_ReadUserInfo(sd, &back), 0);
        EXPECT_EQ(back.user_id, 4242u);
        EXPECT_EQ(back.last_sync_pc, 65536u);
        EXPECT_EQ(back.last_sync_date, when);
        // Both dates were set before the write, but this recorded response carries only the last
        // sync date, so the other one decodes to 0.
        EXPECT_EQ(back.successful_sync_date, 0);
        EXPECT_STREQ(back.username, "Ada");

        uint32_t value = 0;
        ASSERT_EQ(dlp_ReadFeature(sd, makelong("psys"), 1, &value), 0);
        EXPECT_EQ(value, 0x04103000u);
        // An error reported by the handheld comes back as its code negated, which keeps it apart
        // from 0 for success and from positive counts.
        EXPECT_EQ(dlp_ReadFeature(sd, makelong("zzzz"), 7, &value), -DLP_ERR_NOT_FOUND);
        EXPECT_EQ(
            dlp_AddSyncLogEntry(sd, "ownerset exited normally.\nThank you for using tidewire.\n"),
            0);
        EXPECT_EQ(dlp_EndOfSync(sd, 0), 0);
    });
}

TEST(Conformance, NetSyncSession)
{
    replay("pose-netsync.net.json", [](int sd) {
        hh_netsync_info n{};
        ASSERT_EQ(dlp_ReadNetSyncInfo(sd, &n), 0);
        EXPECT_EQ(n.lan_sync, 0);
        EXPECT_STREQ(n.host_name, "localhost");
        EXPECT_STREQ(n.host_address, "127.0.0.1");
        EXPECT_STREQ(n.host_subnet_mask, "");

        n.lan_sync = 1;
        std::strcpy(n.host_name, "desk.example");
        std::strcpy(n.host_address, "10.0.0.2");
        std::strcpy(n.host_subnet_mask, "255.255.255.0");
        ASSERT_EQ(dlp_WriteNetSyncInfo(sd, &n), 0);
        hh_netsync_info back{};
        ASSERT_EQ(dlp_ReadNetSyncInfo(sd, &back), 0);
        EXPECT_EQ(back.lan_sync, 1);
        EXPECT_STREQ(back.host_name, "desk.example");
        EXPECT_STREQ(back.host_address, "10.0.0.2");
        EXPECT_STREQ(back.host_subnet_mask, "255.255.255.0");

        /* The session's partial writes, through the shared encoder. */
        for (auto [flags, lan, name] :
             {std::tuple{0x40, 0, "desk2.example"}, std::tuple{0xC0, 0, "desk3.example"}}) {
            // The request is built by hand because the flags have to differ from those of a full
            // write. Only the fields the flags select are changed on the handheld, so w may leave
            // the address and the mask empty.
            hh_netsync_info w{};
            w.lan_sync = lan;
            std::strcpy(w.host_name, name);
            // The request carries one argument, 0x20, with empty data that the encoder fills in
            // place.
            dlp_request req{DLP_WriteNetSyncInfo, {{0x20, {}}}};
            dlp_encode_write_netsync_info(w, flags, &req.args[0].data);
            dlp_response res;
            ASSERT_EQ(dlp_exec(sd, req, &res), 0);
            ASSERT_EQ(dlp_ReadNetSyncInfo(sd, &back), 0);
            EXPECT_STREQ(back.host_name, name);
            // The address written before the loop survives, although w holds an empty one, because
            // neither flag value selects it.
            EXPECT_STREQ(back.host_address, "10.0.0.2");
        }
        // back holds the read made after the second pass, whose flags 0xC0 and lan value 0
        // replaced the 1 written before the loop.
        EXPECT_EQ(back.lan_sync, 0);
        EXPECT_EQ(dlp_EndOfSync(sd, 0), 0);
    });
}

TEST(Conformance, MemoSession)
{
    replay("pose-memo.net.json", [](int sd) {
        ASSERT_EQ(dlp_OpenConduit(sd), 0);
        int handle = -1;
        ASSERT_EQ(dlp_OpenDB(sd, 0, DLP_MODE_READ | DLP_MODE_WRITE, "MemoDB", &handle), 0);
        EXPECT_EQ(handle, 1);
        hh_buffer *buf = hh_buffer_new(0xFFFF);
        // The result is the number of bytes read, which also ends up in buf->used.
        ASSERT_EQ(dlp_ReadAppBlock(sd, handle, 0, 0xFFFF, buf), 282);
        EXPECT_EQ(buf->used, 282u);
        // The category names follow a two-byte field and take 16 bytes each, so offset 2 + 16 = 18
        // is the name of category 1.
        EXPECT_STREQ(reinterpret_cast<char *>(buf->data) + 2 + 16, "Business");
        int count = -1;
        ASSERT_EQ(dlp_ReadOpenDBInfo(sd, handle, &count), 0);
        EXPECT_EQ(count, 0);

        const struct {
            int category;
            const char *text;
            uint32_t id;
        } memos[] = {{1, "one", 0x00B0C001}, {1, "two", 0x00B0C002}, {2, "three", 0x00B0C003}};
        for (const auto &m : memos) {
            uint32_t id = 0;
            // Record id 0 asks the handheld to assign one, and the assigned id comes back through
            // the last argument. Length -1 sends the text with its terminator, so "one" is stored
            // as 4 bytes.
            ASSERT_EQ(dlp_WriteRecord(sd, handle, 0, 0, m.category, m.text, -1, &id), 0);
            EXPECT_EQ(id, m.id);
        }
        for (int i = 0; i < 3; i++) {
            uint32_t id = 0;
            int attr = -1, category = -1;
            ASSERT_EQ(dlp_ReadRecordByIndex(sd, handle, i, buf, &id, &attr, &category),
                      (int)std::strlen(memos[i].text) + 1);
            EXPECT_EQ(id, memos[i].id);
            EXPECT_EQ(attr, 0);
            EXPECT_EQ(category, memos[i].category);
            EXPECT_STREQ(reinterpret_cast<char *>(buf->data), memos[i].text);
        }
        // Three records occupy indices 0 to 2, so index 3 is the first one past the end.
        EXPECT_EQ(dlp_ReadRecordByIndex(sd, handle, 3, buf, nullptr, nullptr, nullptr),
                  -DLP_ERR_NOT_FOUND);
        // Records "one" and "two" are in category 1 and go. "three" moves from index 2 to index 0,
        // and its 5 characters and terminator give the 6 expected below.
        ASSERT_EQ(dlp_DeleteCategory(sd, handle, 1), 0);
        ASSERT_EQ(dlp_ReadOpenDBInfo(sd, handle, &count), 0);
        EXPECT_EQ(count, 1);
        int category = -1;
        ASSERT_EQ(dlp_ReadRecordByIndex(sd, handle, 0, buf, nullptr, nullptr, &category), 6);
        EXPECT_EQ(category, 2);
        EXPECT_EQ(dlp_ReadRecordByIndex(sd, handle, 1, buf, nullptr, nullptr, nullptr),
                  -DLP_ERR_NOT_FOUND);
        ASSERT_EQ(dlp_CloseDB(sd, handle), 0);
        EXPECT_EQ(dlp_OpenDB(sd, 0, 0xC0, "NoSuchDB", &handle), -DLP_ERR_NOT_FOUND);
        EXPECT_EQ(dlp_AddSyncLogEntry(sd, "memo probe: 3 written, category 1 deleted.\n"), 0);
        EXPECT_EQ(dlp_EndOfSync(sd, 0), 0);
        hh_buffer_free(buf);
    });
}

TEST(Conformance, ReadMemoSessionWithSplitReads)
{
    replay("read-memo-test.net.json", [](int sd) {
        // The results are not wanted, but the calls are still made with null outputs, because the
        // recorded desktop sent these requests and every frame has to match.
        ASSERT_EQ(dlp_ReadSysInfo(sd, nullptr), 0);
        ASSERT_EQ(dlp_ReadUserInfo(sd, nullptr), 0);
        ASSERT_EQ(dlp_OpenConduit(sd), 0);
        int handle = -1;
        ASSERT_EQ(dlp_OpenDB(sd, 0, DLP_MODE_READ, "MemoDB", &handle), 0);
        int count = 0;
        ASSERT_EQ(dlp_ReadOpenDBInfo(sd, handle, &count), 0);
        EXPECT_EQ(count, 1);
        // The buffer starts with no room at all, so the reads below work only if the calls enlarge
        // it, first to 282 bytes.
        hh_buffer *buf = hh_buffer_new(0);
        ASSERT_EQ(dlp_ReadAppBlock(sd, handle, 0, -1, buf), 282);
        // The array size equals the maximum of 500 passed to the call, which bounds how many ids
        // may be stored.
        uint32_t ids[500];
        ASSERT_EQ(dlp_ReadRecordIDList(sd, handle, 0, 0, 500, ids, &count), 1);
        EXPECT_EQ(ids[0], 0x00457001u);
        int index = -1, attr = -1, category = -1;
        // "Hello, world!" has 13 characters and is stored with its terminator, hence 14.
        ASSERT_EQ(dlp_ReadRecordById(sd, handle, ids[0], buf, &index, &attr, &category), 14);
        EXPECT_EQ(index, 0);
        EXPECT_EQ(attr, DLP_ATTR_DIRTY);
        EXPECT_STREQ(reinterpret_cast<char *>(buf->data), "Hello, world!");
        ASSERT_EQ(dlp_CloseDB(sd, handle), 0);
        EXPECT_EQ(dlp_EndOfSync(sd, 0), 0);
        hh_buffer_free(buf);
    });
}

TEST(Conformance, DeviceInfoSession)
{
    replay("device-info-test.net.json", [](int sd) {
        ASSERT_EQ(dlp_ReadSysInfo(sd, nullptr), 0);
        hh_user_info u{};
        ASSERT_EQ(dlp_ReadUserInfo(sd, &u), 0);
        // The user record is read twice because the recorded session asks for it twice. Dropping
        // one call would put all later frames out of step.
        ASSERT_EQ(dlp_ReadUserInfo(sd, &u), 0);
        EXPECT_STREQ(u.username, "Test 0");
        EXPECT_EQ(u.successful_sync_date, local_time(2023, 6, 12, 17, 0, 0));
        /* This desktop wrote only date and name (modFlags 0x30). */
        u.last_sync_date = local_time(2023, 6, 13, 0, 0, 1);
        dlp_request req{DLP_WriteUserInfo, {{0x20, {}}}};
        // dlp_WriteUserInfo would send its own set of flags, so the request is encoded with 0x30
        // and executed directly to match the recorded frame.
        dlp_encode_write_user_info(u, 0x30, &req.args[0].data);
        ASSERT_EQ(dlp_exec(sd, req, nullptr), 0);
        ASSERT_EQ(dlp_ReadUserInfo(sd, &u), 0);
        EXPECT_EQ(u.last_sync_date, local_time(2023, 6, 13, 0, 0, 1));

        time_t t = 0;
        ASSERT_EQ(dlp_GetSysDateTime(sd, &t), 0);
        EXPECT_EQ(t, local_time(2023, 6, 12, 6, 44, 51));
        ASSERT_EQ(dlp_SetSysDateTime(sd, local_time(2023, 6, 13, 0, 0, 1)), 0);
        hh_card_info card{};
        ASSERT_EQ(dlp_ReadStorageInfo(sd, 0, &card), 1);
        EXPECT_EQ(card.version, 1);
        EXPECT_EQ(card.creation, local_time(2001, 10, 9, 13, 33, 37));
        EXPECT_EQ(card.rom_size, 0x1A7FFCu);
        EXPECT_EQ(card.ram_size, 0x800000u);
        EXPECT_STREQ(card.name, "PalmCard");
        EXPECT_STREQ(card.manufacturer, "Palm Computing");
        hh_netsync_info n{};
        ASSERT_EQ(dlp_ReadNetSyncInfo(sd, &n), 0);
        EXPECT_EQ(n.lan_sync, 1);
        EXPECT_STREQ(n.host_name, "");
        EXPECT_STREQ(n.host_address, "192.168.2.4");
        // The settings go back exactly as they were decoded, so this frame also checks that
        // decoding and encoding agree.
        ASSERT_EQ(dlp_WriteNetSyncInfo(sd, &n), 0);
        EXPECT_EQ(dlp_EndOfSync(sd, 0), 0);
    });
}

/* Walks the handheld's list the way the programs do: start 0, then the
 * last index + 1, until the handheld answers "not found". */
std::vector<hh_db_info> walk(int sd, int flags, int *requests)
{
    std::vector<hh_db_info> all;
    hh_buffer *buf = hh_buffer_new(80);
    int start = 0;
    *requests = 0;
    for (;;) {
        int n = dlp_ReadDBList(sd, 0, flags, start, buf);
        ++*requests;
        if (n < 0) {
            // This is EXPECT and not ASSERT because a fatal assertion needs a function that
            // returns void. Any other error is reported too, and the walk still ends.
            EXPECT_EQ(n, -DLP_ERR_NOT_FOUND);
            break;
        }
        EXPECT_EQ(buf->used, n * sizeof(hh_db_info));
        const hh_db_info *db = reinterpret_cast<const hh_db_info *>(buf->data);
        // db points into buf, which the next request refills, so the entries are copied out first.
        all.insert(all.end(), db, db + n);
        // Indices may have gaps. After index 6 the next start is 7, and the handheld goes on with
        // the next database it has, at 33.
        start = db[n - 1].index + 1;
    }
    hh_buffer_free(buf);
    return all;
}

TEST(Conformance, DatabaseListSession)
{
    replay("pose-dblist.net.json", [](int sd) {
        int requests = 0;
        std::vector<hh_db_info> ram = walk(sd, DLP_DBLIST_RAM, &requests);
        // Without the multiple flag each answer holds one database: 13 answers and the final "not
        // found" make 14 requests.
        EXPECT_EQ(requests, 14);
        ASSERT_EQ(ram.size(), 13u);
        const int indices[] = {0, 1, 2, 3, 4, 5, 6, 33, 35, 82, 83, 88, 90};
        for (size_t i = 0; i < ram.size(); i++) {
            EXPECT_EQ(ram[i].index, indices[i]);
            EXPECT_EQ(ram[i].misc_flags, 0x40);
        }
        EXPECT_STREQ(ram[0].name, "AddressDB");
        EXPECT_EQ(code(ram[0].type), "DATA");
        EXPECT_EQ(code(ram[0].creator), "addr");
        EXPECT_EQ(ram[0].flags, DLP_DB_BACKUP);
        EXPECT_STREQ(ram[8].name, "Graffiti ShortCuts");
        EXPECT_EQ(code(ram[8].type), "macr");

        std::vector<hh_db_info> multi = walk(sd, DLP_DBLIST_RAM | DLP_DBLIST_MULTIPLE, &requests);
        // One answer now holds all 13 databases, and the refusal that ends the walk is the second
        // request.
        EXPECT_EQ(requests, 2);
        ASSERT_EQ(multi.size(), 13u);
        for (size_t i = 0; i < multi.size(); i++) {
            EXPECT_STREQ(multi[i].name, ram[i].name);
            EXPECT_EQ(multi[i].modify_date, ram[i].modify_date);
        }
        std::vector<hh_db_info> rom = walk(sd, DLP_DBLIST_ROM | DLP_DBLIST_MULTIPLE, &requests);
        // The 80 databases arrive in four answers, and the refusal is the fifth request.
        EXPECT_EQ(requests, 5);
        EXPECT_EQ(rom.size(), 80u);
        EXPECT_EQ(dlp_EndOfSync(sd, 0), 0);
    });
}

/* The remote procedure calls of a network HotSync on Palm OS 4.1. The
 * handheld overwrote every reply's D0, so no call here asks for a result:
 * one that does fails before anything is sent (the replay would see an
 * extra frame). By-reference buffers come back; the ROM token is judged
 * from them. */
TEST(Conformance, RpcOverNetSyncFromPalmOS41)
{
    replay("pose-rpc.net.json", [](int sd) {
        RPC_params p;
        // A recognisable starting value shows that the refused call leaves the result variable
        // alone.
        uint32_t d0 = 0x12345678;
        // The trailing arguments are pairs of size and value, ended by 0. A negative size passes a
        // value, already in network byte order, and a positive one passes a buffer by reference.
        ASSERT_EQ(PackRPC(&p, 0xA23E, 2, -4, htonl(0xFFFFFFFF), 0), 0);
        EXPECT_EQ(dlp_RPC(sd, &p, &d0), HH_ERR_NO_RESULT);
        EXPECT_EQ(d0, 0x12345678u);
        EXPECT_STREQ(hh_strerror(HH_ERR_NO_RESULT),
                     "the handheld does not return call results over this kind of link");
        EXPECT_EQ(hh_descriptor_framing(sd), HH_FRAMING_NETSYNC);
        // The call that was refused did not use up p, so the same parameters are sent now without
        // asking for a result.
        EXPECT_EQ(dlp_RPC(sd, &p, nullptr), 0);
        /* The recorded desktop then used the overwritten D0 as an address. */
        ASSERT_EQ(PackRPC(&p, 0xA23E, 2, -4, htonl(0xAD010000), 0), 0);
        EXPECT_EQ(dlp_RPC(sd, &p, nullptr), 0);
        ASSERT_EQ(PackRPC(&p, 0xA23D, 2, -4, htonl(0xFFFFFFFE), 0), 0);
        EXPECT_EQ(dlp_RPC(sd, &p, nullptr), 0);
        ASSERT_EQ(PackRPC(&p, 0xA23D, 2, -4, htonl(0xAD010000), 0), 0);
        EXPECT_EQ(dlp_RPC(sd, &p, nullptr), 0);
        // 1 * 256 puts the 1 into the upper byte of the two-byte argument, and htons then makes
        // that the first byte sent.
        ASSERT_EQ(PackRPC(&p, 0xA164, 2, -2, (unsigned)htons(1 * 256), 0), 0);
        EXPECT_EQ(dlp_RPC(sd, &p, nullptr), 0);
        // The text is a writable array because by-reference buffers are filled again from the
        // reply. The size 18 counts its characters without the terminator.
        char text[] = "Downloading byte 0";
        ASSERT_EQ(PackRPC(&p, 0xA220, 2, 18, text, 0, -2, (unsigned)htons(18), -2,
                          (unsigned)htons(0), -2, (unsigned)htons(28), 0),
                  0);
        EXPECT_EQ(dlp_RPC(sd, &p, nullptr), 0);
        unsigned char rom[256] = {};
        // The block is fetched in two halves of 128 bytes. The second pass reads from 0x10C00080
        // into rom + 128.
        for (int half = 0; half < 2; half++) {
            ASSERT_EQ(PackRPC(&p, 0xA026, 2, 128, rom + 128 * half, 0, -4,
                              htonl(0x10C00000 + 128 * half), -4, htonl(128), 0),
                      0);
            EXPECT_EQ(dlp_RPC(sd, &p, nullptr), 0);
        }
        const unsigned char head[] = {0x00, 0x00, 0x47, 0xda, 0x10, 0xc0, 0xc6, 0xe6,
                                      0xfe, 0xed, 0xbe, 0xef};
        EXPECT_EQ(std::memcmp(rom, head, sizeof head), 0);
        EXPECT_EQ(std::memcmp(rom + 0x10, "PalmCard", 8), 0);
        ASSERT_EQ(PackRPC(&p, 0xA043, 2, -2, (unsigned)htons(0), 0), 0);
        EXPECT_EQ(dlp_RPC(sd, &p, nullptr), 0);
        ASSERT_EQ(PackRPC(&p, 0xA044, 2, -2, (unsigned)htons(0), -2, (unsigned)htons(0), 0), 0);
        EXPECT_EQ(dlp_RPC(sd, &p, nullptr), 0);
        /* No 'snum' on this handheld: pointer and length came back 0. */
        char token[50] = "x";
        // token starts as "x", so the empty string expected below shows that the call cleared it
        // and did not merely leave it untouched.
        size_t size = sizeof token;
        EXPECT_EQ(dlp_GetROMToken(sd, 0x736E756D, token, &size), -DLP_ERR_NOT_FOUND);
        EXPECT_STREQ(token, "");
        EXPECT_EQ(dlp_EndOfSync(sd, 0), 0);
    });
}

/* A 256-byte MemMove destination goes with a size byte of 0, as the
 * recorded desktop sent it, and comes back whole. */
TEST(Conformance, Rpc256ByteBlockOverNetSync)
{
    replay("pose-rpc256.net.json", [](int sd) {
        unsigned char block[256] = {};
        RPC_params p;
        ASSERT_EQ(PackRPC(&p, 0xA026, 2, 256, block, 0, -4, htonl(0x10C00000), -4, htonl(256), 0),
                  0);
        EXPECT_EQ(dlp_RPC(sd, &p, nullptr), 0);
        // The block starts as zeros, so these two nonzero bytes can only have come from the reply.
        EXPECT_EQ(block[2], 0x47);
        EXPECT_EQ(block[3], 0xda);
        EXPECT_EQ(dlp_EndOfSync(sd, 0), 0);
    });
}

} // namespace
