/*
 * The recorded sessions replayed into the server: every desktop request of
 * a recording goes to a store set up like the recorded handheld, and each
 * response must equal the recorded one field for field.
 *
 * The store is set up from the recording itself: the system information,
 * user record, NetSync settings and storage card from the first response
 * that reports each, the database list from every ReadDBList response, and
 * the databases a session reads from what it read.
 *
 * Not compared:
 * - GetSysDateTime's date (the handheld's clock followed the host's);
 * - dates the device sent with year 0 (junk after the zero year; ours must
 *   have year 0 too);
 * - ReadStorageInfo's ROM and RAM database counts where the store does not
 *   hold the recorded device's databases.
 */
#include <cstdlib>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "qs_fixture.h"

namespace
{

// The initializer runs before main, so the tests below convert local times in UTC. Otherwise
// recorded dates could come out differently depending on the host's time zone.
const int utc = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return 0;
}();

// Uses EXPECT because gtest's ASSERT macros return without a value and so fit only void functions.
// After a failure the caller still gets r, in whatever state the decoder left it.
dlp_response decode_response(const bytes &b)
{
    dlp_response r;
    EXPECT_EQ(dlp_decode_response(b.data(), b.size(), &r), 0);
    return r;
}

dlp_request decode_request(const bytes &b)
{
    dlp_request r;
    EXPECT_EQ(dlp_decode_request(b.data(), b.size(), &r), 0);
    return r;
}

// Points into the response, so it is valid only as long as that response lives and is not changed.
// Null means that no argument has this id.
const bytes *arg_data(const dlp_response &r, int id)
{
    for (const dlp_arg &a : r.args)
        if (a.id == id) return &a.data;
    return nullptr;
}

/* Sets the device and the database list up from what the recorded handheld
 * reported. */
void seed_from_recording(qs_store *st, const std::vector<recorded_pair> &pairs)
{
    // A flag is set only when decoding succeeds, so a response that does not decode leaves the
    // setting open for a later one. Once set, later responses are ignored: they may already show
    // what the session itself wrote.
    bool sys = false, user = false, net = false, card = false;
    for (const recorded_pair &p : pairs) {
        dlp_request req = decode_request(p.request);
        dlp_response res = decode_response(p.response);
        if (res.error) continue;
        const bytes *a = arg_data(res, 0x20);
        switch (req.function) {
        case DLP_ReadSysInfo:
            if (!sys) sys = dlp_decode_sys_info(res, &st->device.sys) == 0;
            break;
        case DLP_ReadUserInfo:
            if (!user && a)
                user = dlp_decode_user_info(a->data(), a->size(), &st->device.user) >= 0;
            break;
        case DLP_ReadNetSyncInfo:
            if (!net && a)
                net = dlp_decode_netsync_info(a->data(), a->size(), &st->device.netsync) >= 0;
            break;
        case DLP_ReadStorageInfo:
            // 30 is the four bytes ahead of the card plus the card's 26 fixed bytes. The two names
            // follow those without a gap, their lengths in c[24] and c[25]: with c[24] equal to 8,
            // the manufacturer starts at c + 34.
            if (!card && a && a->size() >= 30) {
                const unsigned char *c = a->data() + 4;
                qs_card &k = st->device.card;
                k.version = (int)get_short(c + 2);
                k.creation = dlp_date_decode(c + 4);
                k.rom_size = get_long(c + 12);
                k.ram_size = get_long(c + 16);
                k.ram_free = get_long(c + 20);
                k.name.assign((const char *)c + 26, c[24]);
                k.manufacturer.assign((const char *)c + 26 + c[24], c[25]);
                card = true;
            }
            break;
        case DLP_ReadDBList:
            if (a && a->size() >= 4) {
                size_t at = 4;
                for (unsigned i = 0; i < (*a)[3]; i++) {
                    qs_database db;
                    long used = dlp_decode_db_info(a->data() + at, a->size() - at, &db.image.info);
                    // The next entry is found from the number of bytes this one used. Zero or a
                    // negative result would stall the walk or send it backwards, so seeding stops
                    // here.
                    ASSERT_GT(used, 0);
                    at += (size_t)used;
                    db.rom = !(db.image.info.misc_flags & 0x40);
                    // A session may list the same databases more than once. The index identifies a
                    // database, so a repeated one is not added again.
                    bool known = false;
                    for (const qs_database &d : st->dbs)
                        known |= d.image.info.index == db.image.info.index;
                    if (!known) st->dbs.push_back(db);
                }
            }
            break;
        }
    }
}

// Marks an eight-byte date inside the argument with id arg. With host_clock set the whole date is
// ignored; otherwise mask decides by the recorded year.
struct date_at {
    int arg;
    size_t offset;
    bool host_clock;
};

std::vector<date_at> dates_in(int function, const bytes *recorded_arg)
{
    std::vector<date_at> out;
    switch (function) {
    case DLP_ReadUserInfo:
        out = {{0x20, 12, false}, {0x20, 20, false}};
        break;
    case DLP_GetSysDateTime:
        out = {{0x20, 0, true}};
        break;
    case DLP_ReadStorageInfo:
        out = {{0x20, 8, false}};
        break;
    case DLP_ReadDBList:
        if (recorded_arg && recorded_arg->size() >= 4) {
            // The list starts after four bytes, the last of which is the entry count, and each
            // entry begins with its own length. An entry of 50 bytes at offset 4 has its dates at
            // 22, 30 and 38, and the next entry starts at 54.
            size_t at = 4;
            for (unsigned i = 0; i < (*recorded_arg)[3] && at < recorded_arg->size(); i++) {
                for (size_t d : {18, 26, 34})
                    out.push_back({0x20, at + d, false});
                at += (*recorded_arg)[at];
            }
        }
        break;
    }
    return out;
}

// Zeroes the same bytes on both sides, so the comparison that follows treats them as equal. For a
// recorded year 0 at offset 12, bytes 14 to 19 are cleared and 12 and 13 are still compared. A
// date that does not fit in both arguments is left alone.
void mask(bytes *ours, bytes *recorded, const date_at &d)
{
    if (d.offset + 8 > recorded->size() || d.offset + 8 > ours->size()) return;
    size_t from = d.offset;
    if (!d.host_clock) {
        if (get_short(recorded->data() + d.offset) != 0) return;
        from += 2; /* year 0: only the year counts */
    }
    for (size_t i = from; i < d.offset + 8; i++)
        (*ours)[i] = (*recorded)[i] = 0;
}

struct replay_options {
    bool mask_db_counts = false;
};

// Needs a started session whose store matches the state before the recording. The requests run in
// order on that one session, since later answers depend on what earlier requests opened or wrote.
// A failed ASSERT leaves only this function, so the calling test goes on to its own checks.
void replay(qs_session *s, const std::vector<recorded_pair> &pairs, const replay_options &opt)
{
    ASSERT_FALSE(pairs.empty());
    int step = 0;
    for (const recorded_pair &p : pairs) {
        step++;
        std::vector<unsigned char> ours;
        ASSERT_EQ(qs_handle_message(s, p.request.data(), p.request.size(), &ours), 0);
        dlp_response want = decode_response(p.response);
        dlp_response got = decode_response(ours);
        const char *name = dlp_function_name(want.function);
        SCOPED_TRACE("step " + std::to_string(step) + ": " + (name ? name : "?"));
        EXPECT_EQ(got.function, want.function);
        ASSERT_EQ(got.error, want.error);
        // Has to stop here on a mismatch, because the loop below uses the recorded argument's
        // position to index ours.
        ASSERT_EQ(got.args.size(), want.args.size());
        // Compares the raw lengths too, since decoding hides how the arguments were wrapped and
        // padded.
        EXPECT_EQ(ours.size(), p.response.size()) << "wrapper or padding differs";
        std::vector<date_at> dates = dates_in(want.function, arg_data(want, 0x20));
        for (size_t i = 0; i < want.args.size(); i++) {
            // Copies, so that masking leaves both decoded responses as they were.
            bytes w = want.args[i].data, g = got.args[i].data;
            EXPECT_EQ(got.args[i].id, want.args[i].id);
            ASSERT_EQ(g.size(), w.size()) << "argument " << i;
            for (const date_at &d : dates)
                if (d.arg == want.args[i].id) mask(&g, &w, d);
            if (opt.mask_db_counts && want.function == DLP_ReadStorageInfo &&
                want.args[i].id == 0x21)
                for (size_t k = 0; k < 4; k++)
                    g[k] = w[k] = 0;
            EXPECT_EQ(g, w) << "argument 0x" << std::hex << want.args[i].id;
        }
    }
    EXPECT_TRUE(s->ended) << "the session ends with EndOfSync";
}

/* The database a session opened, from what it read: the application block
 * and every record read back. */
hh_db_image database_as_read(const std::vector<recorded_pair> &pairs, const char *name,
                             const char *creator)
{
    hh_db_image img = empty_image(name, "DATA", creator);
    for (const recorded_pair &p : pairs) {
        dlp_request req = decode_request(p.request);
        dlp_response res = decode_response(p.response);
        const bytes *a = arg_data(res, 0x20);
        if (res.error || !a) continue;
        // The first two bytes come before the block's contents and are not part of it.
        if (req.function == DLP_ReadAppBlock && a->size() >= 2) {
            img.has_app_info = true;
            img.app_info.assign(a->begin() + 2, a->end());
        }
        // Ten bytes come before the record's data: the id in the first four, the attributes in
        // byte 8 and the category in byte 9. An argument of 17 bytes therefore gives 7 bytes of
        // data.
        if (req.function == DLP_ReadRecord && a->size() >= 10) {
            hh_db_entry e;
            e.id = get_long(a->data());
            e.attr = (*a)[8];
            e.category = (*a)[9];
            e.type = 0;
            e.data.assign(a->begin() + 10, a->end());
            img.entries.push_back(e);
        }
    }
    return img;
}

TEST(Replay, PoseOwner)
{
    auto pairs = load_dlp_pairs("pose-owner.net.json");
    qs_store st = memory_store();
    seed_from_recording(&st, pairs);
    // Checked before the replay, so this is the name that seeding took from the recording. The
    // user id and log are checked afterwards and show what the session left behind.
    EXPECT_STREQ(st.device.user.username, "Palm OS Emulator");
    qs_session s;
    qs_session_start(&s, &st);
    replay(&s, pairs, {});
    EXPECT_EQ(st.device.user.user_id, 4242u);
    ASSERT_EQ(st.log.size(), 1u);
    EXPECT_EQ(st.log[0], "ownerset exited normally.\nThank you for using tidewire.\n");
}

TEST(Replay, PoseOwnerFromTheDefaultDevice)
{
    /* The stock device description is the recorded handheld. */
    auto pairs = load_dlp_pairs("pose-owner.net.json");
    qs_store st = memory_store();
    qs_session s;
    qs_session_start(&s, &st);
    replay(&s, pairs, {});
}

TEST(Replay, PoseNetSync)
{
    auto pairs = load_dlp_pairs("pose-netsync.net.json");
    qs_store st = memory_store();
    qs_session s;
    qs_session_start(&s, &st);
    replay(&s, pairs, {});
    EXPECT_EQ(st.device.netsync.lan_sync, 0);
    EXPECT_STREQ(st.device.netsync.host_name, "desk3.example");
    EXPECT_STREQ(st.device.netsync.host_address, "10.0.0.2");
    EXPECT_STREQ(st.device.netsync.host_subnet_mask, "255.255.255.0");
}

TEST(Replay, PoseMemo)
{
    auto pairs = load_dlp_pairs("pose-memo.net.json");
    qs_store st = memory_store();
    qs_database memo;
    memo.image = database_as_read(pairs, "MemoDB", "memo");
    memo.image.entries.clear(); /* MemoDB was empty; the records read were written */
    st.dbs.push_back(memo);
    qs_session s;
    qs_session_start(&s, &st);
    replay(&s, pairs, {});
    ASSERT_EQ(st.dbs[0].image.entries.size(), 1u);
    EXPECT_EQ(st.dbs[0].image.entries[0].id, 0x00B0C003u);
    EXPECT_TRUE(st.dbs[0].changed);
}

TEST(Replay, PoseDbList)
{
    auto pairs = load_dlp_pairs("pose-dblist.net.json");
    qs_store st = memory_store();
    seed_from_recording(&st, pairs);
    // memory_store starts without databases, so this counts the distinct indexes across the
    // ReadDBList responses. A wrong count points at seeding rather than at the server.
    EXPECT_EQ(st.dbs.size(), 93u);
    qs_session s;
    qs_session_start(&s, &st);
    replay(&s, pairs, {});
}

TEST(Replay, PoseDbListApps)
{
    auto pairs = load_dlp_pairs("pose-dblist-apps.net.json");
    qs_store st = memory_store();
    seed_from_recording(&st, pairs);
    EXPECT_EQ(st.dbs.size(), 97u);
    qs_session s;
    qs_session_start(&s, &st);
    replay(&s, pairs, {});
}

TEST(Replay, DeviceInfo)
{
    auto pairs = load_dlp_pairs("device-info-test.net.json");
    qs_store st = memory_store();
    seed_from_recording(&st, pairs);
    qs_session s;
    qs_session_start(&s, &st);
    // Only this replay leaves the database counts out, as its store does not hold all the
    // databases that the recorded device had.
    replay(&s, pairs, {.mask_db_counts = true});
    EXPECT_STREQ(st.device.user.username, "Test 0");
}

TEST(Replay, ReadMemo)
{
    auto pairs = load_dlp_pairs("read-memo-test.net.json");
    qs_store st = memory_store();
    seed_from_recording(&st, pairs);
    qs_database memo;
    memo.image = database_as_read(pairs, "MemoDB", "memo");
    // The replay needs the record that the session read. Had none been found, the recorded reads
    // could not be answered.
    ASSERT_EQ(memo.image.entries.size(), 1u);
    st.dbs.push_back(memo);
    qs_session s;
    qs_session_start(&s, &st);
    replay(&s, pairs, {});
    // The counterpart of PoseMemo, where writing a record must set the flag.
    EXPECT_FALSE(st.dbs[0].changed) << "a database only read is not written back";
}

} // namespace
