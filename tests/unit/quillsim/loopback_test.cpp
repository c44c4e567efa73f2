/*
 * The real quillsim process over loopback TCP: a desktop written with
 * hhcomm makes every call the programs make (and the other sync calls),
 * then the store is inspected on disk. Also the write-back's crash safety
 * and the store's treatment of corrupt and untouched files.
 */
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "init.h"
#include "qs_fixture.h"

namespace
{

// Runs during static initialisation, before any test body. TZ is therefore set here and inherited
// by the quillsim processes forked later, so both sides turn dates into local time the same way on
// any machine.
const int utc = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return 0;
}();

/* quillsim connected to a desktop descriptor. */
struct sync_run {
    // A value of -1 means there is no child to reap. finish() puts it back to -1 after reaping,
    // which lets the destructor call finish() again without waiting for or killing a process ID
    // that may have been reused.
    pid_t pid = -1;
    int listener = -1;
    int sd = -1;
    // The child's standard error goes to a file beside the store directory ("<dir>/store.stderr"),
    // not inside it, so the store holds no extra file when it is loaded or inspected.
    std::string err_path;

    /* Starts quillsim on `store`; `env` is one NAME=VALUE or empty. */
    bool start(const std::string &store, const std::string &env = "", const char *extra = nullptr)
    {
        // The settings are read first and then changed, so the fields not named here keep their
        // values. The reply timeout bounds how long a dlp_ call can hang if quillsim stops
        // answering.
        hh_link_settings ls;
        hh_get_link_settings(&ls);
        ls.wakeup_port = 0;
        ls.reply_timeout_ms = 5000;
        hh_set_link_settings(&ls);
        listener = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
        // Port 0 lets the kernel pick a free port, so test runs in parallel do not collide;
        // hh_descriptor_port then tells which one it was. The socket has to be listening before
        // the fork, because the child may connect at once.
        if (listener < 0 || hh_bind(listener, "net:127.0.0.1:0") < 0 || hh_listen(listener, 1) < 0)
            return false;
        std::string port = "net:127.0.0.1:" + std::to_string(hh_descriptor_port(listener));
        err_path = store + ".stderr";
        pid = fork();
        if (pid == 0) {
            int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) dup2(fd, 2);
            // putenv keeps the pointer it is given, so it gets a copy of its own. This happens in
            // the child, which leaves the test process and later children without the variable.
            if (!env.empty()) putenv(strdup(env.c_str()));
            std::string bin = std::string(BIN_DIR) + "/quillsim";
            // `extra` has to stay last. When it is null it ends the argument list itself and the
            // closing null is never looked at; when it is set, that closing null ends the list.
            execl(bin.c_str(), bin.c_str(), "--store", store.c_str(), "--port", port.c_str(),
                  "--wait", "5", "--wakeup-wait", "0", extra, (char *)nullptr);
            // Reached when exec fails. _exit skips the exit handlers and stdio buffers copied from
            // the test process, which would otherwise run or print twice.
            _exit(127);
        }
        // A child that dies before connecting would leave hh_accept blocked, so the wait is
        // limited to 5 seconds. On a false return the listener and the child stay recorded, and
        // finish() cleans them up.
        struct pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return false;
        sd = hh_accept(listener, nullptr, nullptr);
        return sd >= 0;
    }

    /* Closes the desktop side and waits for quillsim; its wait status. */
    int finish()
    {
        // The sockets close before the wait, so a quillsim still reading sees the connection end.
        // In the other order it could sit there until the loop below gives up on it.
        if (sd >= 0) hh_close(sd);
        if (listener >= 0) hh_close(listener);
        sd = listener = -1;
        int status = -1;
        if (pid > 0) {
            // 500 tries of 10 ms give quillsim about 5 seconds to write the store and exit. After
            // that it is killed and reaped, and the status returned is that of a signal, so the
            // callers' WIFEXITED checks fail instead of the test hanging.
            for (int i = 0; i < 500; i++) {
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;
                    return status;
                }
                usleep(10000);
            }
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            pid = -1;
        }
        return status;
    }
    std::string stderr_text() const
    {
        bytes b = read_file(err_path);
        return std::string(b.begin(), b.end());
    }
    // A failed ASSERT returns from the test at once; the destructor makes sure that neither the
    // child nor the sockets outlive it.
    ~sync_run() { finish(); }
};

std::string text_of(const std::string &path)
{
    bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

qs_store load(const std::string &dir)
{
    qs_store st;
    std::string error;
    std::vector<std::string> warnings;
    EXPECT_EQ(qs_store_load(dir, &st, &error, &warnings), 0) << error;
    // The message after << is evaluated only when the check fails, so warnings[0] is not read from
    // an empty list. Any file skipped at load makes a test that uses this helper fail.
    EXPECT_TRUE(warnings.empty()) << warnings[0];
    return st;
}

// The reference points into `st`, which must outlive it. A missing name is recorded as a failure
// and gives an empty image, so the caller goes on without an index of -1.
const hh_db_image &db_named(const qs_store &st, const char *name)
{
    int i = qs_store_find(st, name);
    EXPECT_GE(i, 0) << name;
    static hh_db_image none{};
    return i >= 0 ? st.dbs[i].image : none;
}

// One long sync whose steps build on each other: the record IDs, the record counts and the checks
// of the saved store at the end follow from the calls before them. A write added in the middle
// shifts the IDs expected after it.
TEST(Loopback, EveryCallAgainstTheDemoStore)
{
    scratch_dir dir;
    std::string store = dir.path + "/store", error;
    ASSERT_EQ(quillsim_init(store, true, &error), 0) << error;
    /* A resource database to read resources from. */
    hh_db_image prc = empty_image("Sample", "appl", "SmPl");
    prc.info.flags = DLP_DB_RESOURCE;
    prc.has_app_info = false;
    // For a resource, the first field holds the resource ID and the fourth its type;
    // dlp_ReadResourceByIndex gives back 1000 and tSTR from them further down.
    prc.entries.push_back(hh_db_entry{1000, 0, 0, makelong("tSTR"), {'h', 'i', 0}});
    ASSERT_EQ(hh_db_image_save((store + "/Sample.prc").c_str(), prc), 0);
    // Taken before quillsim starts, to compare byte for byte at the end: a database that was
    // opened just for reading must not be rewritten, not even with equal contents.
    bytes todo_before = read_file(store + "/ToDoDB.pdb");

    sync_run run;
    ASSERT_TRUE(run.start(store)) << run.stderr_text();
    int sd = run.sd;

    hh_sys_info sys;
    ASSERT_EQ(dlp_ReadSysInfo(sd, &sys), 0);
    EXPECT_EQ(sys.rom_version, 0x04103000u);
    EXPECT_EQ(sys.dlp_major, 1);
    EXPECT_EQ(sys.dlp_minor, 2);
    EXPECT_EQ(sys.max_rec_size, 0xFFE1u);
    EXPECT_EQ(dlp_OpenConduit(sd), 0);

    hh_user_info user;
    ASSERT_EQ(dlp_ReadUserInfo(sd, &user), 0);
    EXPECT_STREQ(user.username, "Ada Lovelace");
    EXPECT_EQ(user.user_id, 1815u);
    user.user_id = 4242;
    user.last_sync_pc = 65536;
    user.last_sync_date = user.successful_sync_date = 1797000000;
    snprintf(user.username, sizeof user.username, "Grace");
    ASSERT_EQ(dlp_WriteUserInfo(sd, &user), 0);

    time_t clock;
    ASSERT_EQ(dlp_GetSysDateTime(sd, &clock), 0);
    EXPECT_LT(std::labs((long)(clock - time(nullptr))), 5);
    // Setting the clock does not touch the host's. quillsim keeps the difference, so a read gives
    // the host time plus 3600, and the store later holds it as clock_offset. The margins of a few
    // seconds allow for slow calls.
    ASSERT_EQ(dlp_SetSysDateTime(sd, time(nullptr) + 3600), 0);
    ASSERT_EQ(dlp_GetSysDateTime(sd, &clock), 0);
    EXPECT_LT(std::labs((long)(clock - time(nullptr) - 3600)), 5);

    hh_card_info card;
    EXPECT_EQ(dlp_ReadStorageInfo(sd, 0, &card), 1);
    EXPECT_STREQ(card.name, "PalmCard");
    EXPECT_EQ(card.ram_size, 8388608u);
    EXPECT_LT(dlp_ReadStorageInfo(sd, 1, &card), 0);

    /* The database list, one entry at a time, as travelcam walks it. */
    hh_buffer *buf = hh_buffer_new(0xFFFF);
    std::vector<std::string> names;
    // Without DLP_DBLIST_MULTIPLE a call returns one entry. The next start is the index of the
    // entry just read plus one, and a negative result, not a count, ends the walk. The entry is
    // copied out with memcpy because the buffer is plain bytes.
    for (int start = 0;;) {
        int n = dlp_ReadDBList(sd, 0, DLP_DBLIST_RAM, start, buf);
        if (n < 0) break;
        ASSERT_EQ(n, 1);
        hh_db_info info;
        memcpy(&info, buf->data, sizeof info);
        names.push_back(info.name);
        start = info.index + 1;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"AddressDB", "ArchImage", "DatebookDB",
                                               "ExpenseDB", "Hi-NoteDB", "MemoDB", "Photo 1",
                                               "Photo 2", "Sample", "ScreenShotDB", "ToDoDB",
                                               "npadDB"}));
    EXPECT_EQ(dlp_ReadDBList(sd, 0, DLP_DBLIST_RAM | DLP_DBLIST_MULTIPLE, 0, buf), 12);
    hh_db_info found;
    ASSERT_EQ(dlp_FindDBByName(sd, 0, "MemoDB", &found), 0);
    EXPECT_EQ(found.creator, makelong("memo"));
    EXPECT_EQ(dlp_FindDBByName(sd, 0, "NoSuchDB", &found), -DLP_ERR_NOT_FOUND);

    /* MemoDB: read, write, delete. */
    int h;
    ASSERT_EQ(dlp_OpenDB(sd, 0, DLP_MODE_READ | DLP_MODE_WRITE, "MemoDB", &h), 0);
    int count;
    ASSERT_EQ(dlp_ReadOpenDBInfo(sd, h, &count), 0);
    EXPECT_EQ(count, 3);
    int n = dlp_ReadAppBlock(sd, h, 0, 0xFFFF, buf);
    ASSERT_EQ(n, 282);
    MemoAppInfo mai;
    ASSERT_GT(unpack_MemoAppInfo(&mai, buf->data, (size_t)n), 0);
    EXPECT_STREQ(mai.category.name[1], "Business");
    // A missing block is an error, not a block of length 0. Once one has been written, the same
    // read returns its length, 4.
    EXPECT_EQ(dlp_ReadSortBlock(sd, h, 0, 0xFFFF, buf), -DLP_ERR_NOT_FOUND);
    const unsigned char sort[] = {1, 2, 3, 4};
    ASSERT_EQ(dlp_WriteSortBlock(sd, h, sort, sizeof sort), 0);
    EXPECT_EQ(dlp_ReadSortBlock(sd, h, 0, 0xFFFF, buf), 4);

    uint32_t id;
    int attr, cat, index;
    ASSERT_GE(dlp_ReadRecordByIndex(sd, h, 0, buf, &id, &attr, &cat), 0);
    EXPECT_EQ(id, 0x00B0C001u);
    EXPECT_EQ(cat, 1);
    EXPECT_EQ(std::string((char *)buf->data), "Quarterly report\nDraft due on Friday.");
    // The three records have indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_LT(dlp_ReadRecordByIndex(sd, h, 3, buf, &id, &attr, &cat), 0);
    ASSERT_GE(dlp_ReadRecordById(sd, h, 0x00B0C003, buf, &index, &attr, &cat), 0);
    EXPECT_EQ(index, 2);

    uint32_t new_id = 0;
    // Record ID 0 asks for a new ID, which is one above the highest in use: 0x00B0C003 gives
    // 0x00B0C004. Length -1 sends the text as a string with its terminating zero.
    ASSERT_EQ(dlp_WriteRecord(sd, h, 0, 0, 2, "A new memo", -1, &new_id), 0);
    EXPECT_EQ(new_id, 0x00B0C004u);
    ASSERT_EQ(dlp_WriteRecord(sd, h, 0, 0x00B0C002, 2, "Shopping\nMilk", -1, nullptr), 0);
    ASSERT_EQ(dlp_WriteRecord(sd, h, DLP_ATTR_DIRTY, 0, 0, "dirty one", -1, &new_id), 0);
    EXPECT_EQ(new_id, 0x00B0C005u);
    /* Modified records: only the one written dirty. */
    ASSERT_GE(dlp_ReadNextModifiedRec(sd, h, buf, &id, &index, &attr, &cat), 0);
    EXPECT_EQ(id, 0x00B0C005u);
    EXPECT_LT(dlp_ReadNextModifiedRec(sd, h, buf, &id, &index, &attr, &cat), 0);
    // Going back to the start makes the same record come up again. The second reset, after the
    // flags are cleared, matters as well: without it the last read would fail just because the
    // walk had already reached the end.
    ASSERT_EQ(dlp_ResetRecordIndex(sd, h), 0);
    EXPECT_GE(dlp_ReadNextModifiedRec(sd, h, buf, &id, &index, &attr, &cat), 0);
    ASSERT_EQ(dlp_ResetSyncFlags(sd, h), 0);
    ASSERT_EQ(dlp_ResetRecordIndex(sd, h), 0);
    EXPECT_LT(dlp_ReadNextModifiedRec(sd, h, buf, &id, &index, &attr, &cat), 0);

    ASSERT_EQ(dlp_DeleteCategory(sd, h, 1), 0); /* removes 0xB0C001 */
    ASSERT_EQ(dlp_DeleteRecord(sd, h, 0, 0x00B0C003), 0);
    EXPECT_EQ(dlp_DeleteRecord(sd, h, 0, 0x00B0C003), -DLP_ERR_NOT_FOUND);
    ASSERT_EQ(
        dlp_WriteRecord(sd, h, DLP_ATTR_DELETED | DLP_ATTR_ARCHIVED, 0, 0, "gone", -1, nullptr), 0);
    // Cleaning up drops the records marked deleted or archived. The count runs: three demo memos,
    // two new ones and "gone" make six; less 0x00B0C001 by category, 0x00B0C003 by ID and "gone"
    // here leaves three.
    ASSERT_EQ(dlp_CleanUpDatabase(sd, h), 0);
    uint32_t ids[16];
    ASSERT_GE(dlp_ReadRecordIDList(sd, h, 0, 0, 16, ids, &count), 0);
    ASSERT_EQ(count, 3);
    /* The rewritten 0xB0C002 moved after the records there were then. */
    EXPECT_EQ(ids[0], 0x00B0C004u);
    EXPECT_EQ(ids[1], 0x00B0C002u);
    EXPECT_EQ(ids[2], 0x00B0C005u);
    ASSERT_EQ(dlp_CloseDB(sd, h), 0);
    EXPECT_LT(dlp_CloseDB(sd, h), 0);

    /* ToDoDB only read: left as it was. */
    ASSERT_EQ(dlp_OpenDB(sd, 0, DLP_MODE_READ, "ToDoDB", &h), 0);
    EXPECT_EQ(dlp_WriteRecord(sd, h, 0, 0, 0, "x", -1, nullptr), -DLP_ERR_READ_ONLY);
    EXPECT_GE(dlp_ReadRecordByIndex(sd, h, 2, buf, &id, &attr, &cat), 0);

    /* Resources. */
    int rh;
    ASSERT_EQ(dlp_OpenDB(sd, 0, DLP_MODE_READ, "Sample", &rh), 0);
    uint32_t type;
    int rid;
    ASSERT_GE(dlp_ReadResourceByIndex(sd, rh, 0, buf, &type, &rid), 0);
    EXPECT_EQ(type, makelong("tSTR"));
    EXPECT_EQ(rid, 1000);
    EXPECT_LT(dlp_ReadResourceByIndex(sd, rh, 1, buf, &type, &rid), 0);
    ASSERT_EQ(dlp_CloseDB_All(sd), 0);

    /* A new database, filled; an old one removed. */
    int ch;
    ASSERT_EQ(dlp_CreateDB(sd, makelong("test"), makelong("DATA"), 0, 0, 1, "TestDB", &ch), 0);
    // The refused create leaves the first TestDB and its handle as they were; the writes below
    // still go through ch.
    EXPECT_EQ(dlp_CreateDB(sd, makelong("test"), makelong("DATA"), 0, 0, 1, "TestDB", &h),
              -DLP_ERR_ALREADY_EXISTS);
    const unsigned char block[] = {9, 8, 7};
    ASSERT_EQ(dlp_WriteAppBlock(sd, ch, block, sizeof block), 0);
    ASSERT_EQ(dlp_WriteRecord(sd, ch, 0, 0, 3, "first", -1, &new_id), 0);
    // IDs are counted per database. The first record of TestDB gets the same number as the first
    // demo memo, so an ID means nothing without its database.
    EXPECT_EQ(new_id, 0x00B0C001u);
    ASSERT_EQ(dlp_CloseDB(sd, ch), 0);
    ASSERT_EQ(dlp_DeleteDB(sd, 0, "ExpenseDB"), 0);
    EXPECT_EQ(dlp_DeleteDB(sd, 0, "ExpenseDB"), -DLP_ERR_NOT_FOUND);

    uint32_t value;
    ASSERT_EQ(dlp_ReadFeature(sd, makelong("psys"), 1, &value), 0);
    EXPECT_EQ(value, 0x04103000u);
    EXPECT_EQ(dlp_ReadFeature(sd, makelong("zzzz"), 7, &value), -DLP_ERR_NOT_FOUND);

    hh_netsync_info net;
    ASSERT_EQ(dlp_ReadNetSyncInfo(sd, &net), 0);
    EXPECT_STREQ(net.host_address, "127.0.0.1");
    net.lan_sync = 1;
    snprintf(net.host_name, sizeof net.host_name, "desk.example");
    snprintf(net.host_address, sizeof net.host_address, "10.0.0.2");
    snprintf(net.host_subnet_mask, sizeof net.host_subnet_mask, "255.255.255.0");
    ASSERT_EQ(dlp_WriteNetSyncInfo(sd, &net), 0);

    /* An entry without a line end is kept apart from the next one. */
    ASSERT_EQ(dlp_AddSyncLogEntry(sd, "First entry."), 0);
    ASSERT_EQ(dlp_AddSyncLogEntry(sd, "Thank you for using tidewire.\n"), 0);
    ASSERT_EQ(dlp_EndOfSync(sd, 0), 0);
    hh_buffer_free(buf);
    // The store is read after quillsim has exited, because the write-back can still be running
    // once EndOfSync has been answered. Exit status 0 needs that EndOfSync; a sync without one
    // ends with status 2.
    int status = run.finish();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << run.stderr_text();
    EXPECT_EQ(run.stderr_text(), "");

    /* What the handheld holds now. */
    qs_store st = load(store);
    EXPECT_STREQ(st.device.user.username, "Grace");
    EXPECT_EQ(st.device.user.user_id, 4242u);
    EXPECT_EQ(st.device.user.last_sync_pc, 65536u);
    EXPECT_EQ(st.device.user.last_sync_date, 1797000000);
    EXPECT_EQ(st.device.user.successful_sync_date, 1797000000)
        << "EndOfSync 0 makes the written last-sync date the successful one";
    EXPECT_EQ(st.device.netsync.lan_sync, 1);
    EXPECT_STREQ(st.device.netsync.host_name, "desk.example");
    EXPECT_STREQ(st.device.netsync.host_subnet_mask, "255.255.255.0");
    // The clock was set 3600 seconds ahead; the lower bound leaves 10 seconds for time passing
    // between the call and its handling.
    EXPECT_GT(st.device.clock_offset, 3590);

    const hh_db_image &memo = db_named(st, "MemoDB");
    ASSERT_EQ(memo.entries.size(), 3u);
    /* Memo Pad filed the memos by text after the sync. */
    EXPECT_EQ(memo.entries[0].id, 0x00B0C004u);
    // "dirty one" sorts before "Shopping", so the order ignores case; by byte value the capital S
    // would come first. The order of the ID list read during the sync was different, so the sort
    // happens after the calls.
    EXPECT_EQ(memo.entries[1].id, 0x00B0C005u);
    EXPECT_EQ(memo.entries[2].id, 0x00B0C002u);
    // 8 letters, a newline and 4 letters make 13, and the terminating zero, stored as part of the
    // record, makes 14. The explicit length keeps that zero in the comparison.
    EXPECT_EQ(std::string(memo.entries[2].data.begin(), memo.entries[2].data.end()),
              std::string("Shopping\nMilk", 14));
    EXPECT_EQ(memo.entries[2].category, 2);
    EXPECT_EQ(memo.entries[1].attr, 0) << "sync flags were reset";
    EXPECT_TRUE(memo.has_sort_info);
    const hh_db_image &test = db_named(st, "TestDB");
    EXPECT_EQ(test.info.creator, makelong("test"));
    EXPECT_EQ(test.info.version, 1);
    ASSERT_EQ(test.entries.size(), 1u);
    EXPECT_EQ(test.entries[0].category, 3);
    EXPECT_EQ(test.app_info, bytes(block, block + 3));
    EXPECT_TRUE(std::filesystem::exists(store + "/TestDB.pdb"));
    EXPECT_FALSE(std::filesystem::exists(store + "/ExpenseDB.pdb"));
    EXPECT_LT(qs_store_find(st, "ExpenseDB"), 0);
    EXPECT_EQ(read_file(store + "/ToDoDB.pdb"), todo_before);
    EXPECT_EQ(text_of(store + "/synclog.txt"), "First entry.\nThank you for using tidewire.\n");
}

/* The calls a whole-database copy makes: FindDB with sizes, a resource
 * database created and filled, SetDBInfo, DeleteResource; and the ROM
 * databases device.json describes, listed apart and never written. */
TEST(Loopback, WholeDatabaseCallsAndRomDatabases)
{
    scratch_dir dir;
    std::string store = dir.path + "/store", error;
    ASSERT_EQ(quillsim_init(store, true, &error), 0) << error;
    std::string desc = "{\"rom_databases\": [{\"name\": \"MemoPad\", \"type\": \"appl\", "
                       "\"creator\": \"memo\", \"version\": 1, \"modified\": 1002634417}]}";
    // Replaces the device.json that quillsim_init wrote, so it has to come after the init and
    // before the start. quillsim starts with the fields left out here, such as the user.
    ASSERT_TRUE(write_file(store + "/device.json", bytes(desc.begin(), desc.end())));

    sync_run run;
    ASSERT_TRUE(run.start(store)) << run.stderr_text();
    int sd = run.sd;

    hh_db_info info;
    hh_db_sizes sizes;
    ASSERT_EQ(dlp_FindDBSizesByName(sd, 0, "MemoDB", &info, &sizes), 0);
    EXPECT_STREQ(info.name, "MemoDB");
    EXPECT_EQ(info.misc_flags, 0x40) << "RAM-based";
    EXPECT_EQ(info.index, 0xFFFF);
    EXPECT_EQ(sizes.records, 3u);
    // The sizes of the three memos with their terminating zeros, without any record headers. The
    // first is 16 characters, a newline, 20 characters and the zero: 38.
    EXPECT_EQ(sizes.data_bytes, 38u + 28u + 20u);
    // A null pointer for the sizes asks for the information alone.
    ASSERT_EQ(dlp_FindDBSizesByName(sd, 0, "MemoPad", &info, nullptr), 0);
    EXPECT_EQ(info.misc_flags, 0) << "in ROM";
    EXPECT_EQ(info.flags & DLP_DB_RESOURCE, DLP_DB_RESOURCE);
    EXPECT_EQ(info.version, 1);
    EXPECT_EQ(dlp_FindDBSizesByName(sd, 0, "Nothing", nullptr, &sizes), -DLP_ERR_NOT_FOUND);

    /* RAM and ROM lists are apart. */
    hh_buffer *buf = hh_buffer_new(0xFFFF);
    ASSERT_EQ(dlp_ReadDBList(sd, 0, DLP_DBLIST_ROM | DLP_DBLIST_MULTIPLE, 0, buf), 1);
    hh_db_info rom;
    memcpy(&rom, buf->data, sizeof rom);
    EXPECT_STREQ(rom.name, "MemoPad");
    EXPECT_EQ(rom.modify_date, 1002634417);
    int ram = dlp_ReadDBList(sd, 0, DLP_DBLIST_RAM | DLP_DBLIST_MULTIPLE, 0, buf);
    ASSERT_GE(ram, 5) << "the demo databases";
    for (int i = 0; i < ram; i++) {
        hh_db_info listed;
        // With DLP_DBLIST_MULTIPLE the entries lie back to back in the buffer, so entry i starts
        // at i times the size of hh_db_info.
        memcpy(&listed, buf->data + i * sizeof listed, sizeof listed);
        EXPECT_STRNE(listed.name, "MemoPad");
        EXPECT_EQ(listed.misc_flags, 0x40);
    }

    /* A ROM database cannot be replaced, deleted or written. */
    int handle = -1;
    // The name of a ROM database counts as taken even though the store has no file for it.
    // Creating over it says it exists, while deleting it or opening it for writing says it is
    // read-only.
    EXPECT_EQ(dlp_CreateDB(sd, makelong("memo"), makelong("appl"), 0, DLP_DB_RESOURCE, 1, "MemoPad",
                           &handle),
              -DLP_ERR_ALREADY_EXISTS);
    EXPECT_EQ(dlp_DeleteDB(sd, 0, "MemoPad"), -DLP_ERR_READ_ONLY);
    EXPECT_EQ(dlp_OpenDB(sd, 0, DLP_MODE_READ | DLP_MODE_WRITE, "MemoPad", &handle),
              -DLP_ERR_READ_ONLY);

    ASSERT_EQ(dlp_CreateDB(sd, makelong("TIDE"), makelong("appl"), 0, DLP_DB_RESOURCE, 2, "Tide",
                           &handle),
              0);
    // Resource data is given with its length because it may hold zero bytes. The code is 2 bytes
    // without the literal's own zero; the strings are 5, four letters and the zero.
    ASSERT_EQ(dlp_WriteResource(sd, handle, makelong("code"), 1, "\x4e\x75", 2), 0);
    ASSERT_EQ(dlp_WriteResource(sd, handle, makelong("tAIN"), 1000, "Tide", 5), 0);
    ASSERT_EQ(dlp_WriteResource(sd, handle, makelong("tSTR"), 7, "gone", 5), 0);
    ASSERT_EQ(dlp_DeleteResource(sd, handle, 0, makelong("tSTR"), 7), 0);
    EXPECT_EQ(dlp_DeleteResource(sd, handle, 0, makelong("tSTR"), 7), -DLP_ERR_NOT_FOUND);
    uint32_t type = 0;
    int id = 0;
    // The return value is the length of the data. Resources keep the order they were written in,
    // and deleting the third leaves indexes 0 and 1 in place.
    ASSERT_EQ(dlp_ReadResourceByIndex(sd, handle, 1, buf, &type, &id), 5);
    EXPECT_EQ(type, makelong("tAIN"));
    EXPECT_EQ(id, 1000);
    /* The information is set in an open without writes: a close after
     * writes stamps the current modification date over it. */
    ASSERT_EQ(dlp_CloseDB(sd, handle), 0);
    ASSERT_EQ(dlp_OpenDB(sd, 0, DLP_MODE_READ | DLP_MODE_WRITE, "Tide", &handle), 0);
    hh_db_info set{};
    set.flags = DLP_DB_BACKUP | 0x0040; /* copy prevention: only SetDBInfo sets it */
    set.version = 9;
    set.create_date = 1000000000;
    set.modify_date = 1100000000;
    set.backup_date = 1200000000;
    set.type = makelong("appl");
    set.creator = makelong("TIDE");
    ASSERT_EQ(dlp_SetDBInfo(sd, handle, &set), 0);
    ASSERT_EQ(dlp_CloseDB(sd, handle), 0);
    ASSERT_EQ(dlp_EndOfSync(sd, 0), 0);
    hh_buffer_free(buf);
    EXPECT_EQ(WEXITSTATUS(run.finish()), 0) << run.stderr_text();

    qs_store st = load(store);
    const hh_db_image &tide = db_named(st, "Tide");
    // The flags that were set did not include DLP_DB_RESOURCE, yet it is still there: SetDBInfo
    // does not turn a resource database into one with records. That bit also goes with the .prc
    // file name checked below.
    EXPECT_EQ(tide.info.flags, DLP_DB_RESOURCE | DLP_DB_BACKUP | 0x0040);
    EXPECT_EQ(tide.info.version, 9);
    EXPECT_EQ(tide.info.create_date, 1000000000);
    EXPECT_EQ(tide.info.modify_date, 1100000000);
    EXPECT_EQ(tide.info.backup_date, 1200000000);
    ASSERT_EQ(tide.entries.size(), 2u);
    EXPECT_EQ(tide.entries[0].data, bytes({0x4e, 0x75}));
    EXPECT_TRUE(std::filesystem::exists(store + "/Tide.prc"));
    EXPECT_FALSE(std::filesystem::exists(store + "/MemoPad.prc"));
    // MemoPad is still described in device.json after the write-back, so the store lists it
    // without a file of its own.
    EXPECT_TRUE(db_named(st, "MemoPad").info.name[0] != 0);
}

TEST(Loopback, DesktopClosingWithoutEndOfSyncStillSaves)
{
    scratch_dir dir;
    std::string store = dir.path + "/store", error;
    ASSERT_EQ(quillsim_init(store, true, &error), 0) << error;
    sync_run run;
    ASSERT_TRUE(run.start(store, "", "--verbose")) << run.stderr_text();
    int h;
    ASSERT_EQ(dlp_OpenDB(run.sd, 0, 0xC0, "DatebookDB", &h), 0);
    // The length has to be given: the eighth byte is zero, so with -1 the record would be sent as
    // a string of 8 bytes. The nine bytes written out and the literal's own zero make 10.
    ASSERT_EQ(dlp_WriteRecord(run.sd, h, 0, 0, 0, "\xff\xff\xff\xff\xcb\x45\x04\x00X", 10, nullptr),
              0);
    ASSERT_EQ(dlp_AddSyncLogEntry(run.sd, "Successfully wrote Appointment to Palm.\n"), 0);
    int status = run.finish(); /* no EndOfSync */
    /* A sync never ended is a lost connection, as on a real handheld: in
     * the log and in the status; what was written is kept. */
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << run.stderr_text();
    // Three demo appointments and the new one. The store returned by load() lives until the end of
    // this statement, which is as long as the reference from db_named() is used.
    EXPECT_EQ(db_named(load(store), "DatebookDB").entries.size(), 4u);
    EXPECT_EQ(text_of(store + "/synclog.txt"),
              "Successfully wrote Appointment to Palm.\n"
              "HotSync Problem: The connection between your handheld computer and the desktop "
              "was lost.\n");
    /* --verbose: each request and response, decoded. */
    std::string trace = run.stderr_text();
    EXPECT_NE(trace.find("> OpenDB (0x17): card 0, mode 0xc0, \"DatebookDB\""), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("< WriteRecord: ok, id 0x00b0c004"), std::string::npos) << trace;
}

TEST(Loopback, KilledDuringWriteBackLeavesTheOldStore)
{
    scratch_dir dir;
    std::string store = dir.path + "/store", error;
    ASSERT_EQ(quillsim_init(store, true, &error), 0) << error;
    bytes memo_before = read_file(store + "/MemoDB.pdb");
    bytes device_before = read_file(store + "/device.json");

    // Changes both the user in device.json and a memo, so the write-back has more than one file to
    // replace. The checks are EXPECT and not ASSERT because ASSERT returns without a value, which
    // a lambda returning the status cannot do.
    auto one_sync = [&](const std::string &env) {
        sync_run run;
        EXPECT_TRUE(run.start(store, env)) << run.stderr_text();
        hh_user_info user;
        EXPECT_EQ(dlp_ReadUserInfo(run.sd, &user), 0);
        snprintf(user.username, sizeof user.username, "Someone Else");
        EXPECT_EQ(dlp_WriteUserInfo(run.sd, &user), 0);
        int h;
        EXPECT_EQ(dlp_OpenDB(run.sd, 0, 0xC0, "MemoDB", &h), 0);
        EXPECT_EQ(dlp_WriteRecord(run.sd, h, 0, 0, 0, "written", -1, nullptr), 0);
        EXPECT_EQ(dlp_EndOfSync(run.sd, 0), 0);
        return run.finish();
    };

    int status = one_sync("QUILLSIM_WRITEBACK_HOOK=abort");
    ASSERT_TRUE(WIFSIGNALED(status)) << "the hook kills quillsim in the middle of the write-back";
    // EndOfSync was answered with success before the kill, so that answer does not mean the store
    // is on disk. Both files must still be the old ones, byte for byte, not a mix of old and new.
    EXPECT_EQ(read_file(store + "/MemoDB.pdb"), memo_before);
    EXPECT_EQ(read_file(store + "/device.json"), device_before);
    qs_store st = load(store); /* loads cleanly, the temporary file ignored */
    EXPECT_EQ(db_named(st, "MemoDB").entries.size(), 3u);

    status = one_sync("");
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    st = load(store);
    // Three demo memos plus the one from this second sync. The memo of the killed sync is lost as
    // a whole; had it been saved there would be five.
    EXPECT_EQ(db_named(st, "MemoDB").entries.size(), 4u);
    EXPECT_STREQ(st.device.user.username, "Someone Else");
}

TEST(Loopback, CorruptFileIsSkippedAndNeverOverwritten)
{
    scratch_dir dir;
    std::string store = dir.path + "/store", error;
    ASSERT_EQ(quillsim_init(store, false, &error), 0) << error;
    bytes junk = {'n', 'o', 't', ' ', 'a', ' ', 'd', 'b'};
    ASSERT_TRUE(write_file(store + "/MemoDB.pdb", junk));

    sync_run run;
    ASSERT_TRUE(run.start(store)) << run.stderr_text();
    int h;
    // An unreadable file is left out when the store is loaded, so its database does not exist for
    // the desktop. It costs a message on stderr, not the sync.
    EXPECT_EQ(dlp_OpenDB(run.sd, 0, 0xC0, "MemoDB", &h), -DLP_ERR_NOT_FOUND);
    ASSERT_EQ(dlp_CreateDB(run.sd, makelong("memo"), makelong("DATA"), 0, 0, 0, "MemoDB", &h), 0);
    ASSERT_EQ(dlp_WriteRecord(run.sd, h, 0, 0, 0, "new", -1, nullptr), 0);
    ASSERT_EQ(dlp_EndOfSync(run.sd, 0), 0);
    int status = run.finish();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(run.stderr_text().find("MemoDB.pdb: not a valid database file"), std::string::npos)
        << run.stderr_text();
    EXPECT_EQ(read_file(store + "/MemoDB.pdb"), junk);
    hh_db_image img;
    // The database name was free but the file name was not, so the new database went to a file
    // with a number added. The name inside is still MemoDB, and that is the one the desktop sees.
    ASSERT_EQ(hh_db_image_load((store + "/MemoDB-1.pdb").c_str(), &img), 0);
    EXPECT_STREQ(img.info.name, "MemoDB");
}

TEST(Loopback, NoDesktopMeansFailureAndAnUntouchedStore)
{
    scratch_dir dir;
    std::string store = dir.path + "/store", error;
    ASSERT_EQ(quillsim_init(store, false, &error), 0) << error;
    bytes before = read_file(store + "/device.json");
    // Forks by itself instead of using sync_run, whose start() counts as failed until a connection
    // has been accepted. Here there must be none.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 2);
        std::string bin = std::string(BIN_DIR) + "/quillsim";
        /* Port 1 on loopback: nobody listens there. */
        execl(bin.c_str(), bin.c_str(), "--store", store.c_str(), "--port", "net:127.0.0.1:1",
              "--wait", "0", "--wakeup-wait", "0", (char *)nullptr);
        _exit(127);
    }
    int status;
    // This wait has no time limit, so the test relies on quillsim giving up by itself when it
    // cannot connect.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(store + "/device.json"), before);
    // No sync took place, so there is nothing to log. A connection lost after it was made does
    // write a log entry.
    EXPECT_FALSE(std::filesystem::exists(store + "/synclog.txt"));
}

} // namespace
