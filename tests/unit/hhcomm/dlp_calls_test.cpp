/* Every desktop call against our own handheld role over loopback. */
#include <gtest/gtest.h>

#include <cstring>

#include "link_fixture.h"

namespace {

TEST(DlpCalls, SysInfoAndUserInfoRoundTrip)
{
    fast_link_settings();
    // The handler captures this by reference: the write request fills it and the later read
    // request sends it back. Being declared before pair, it is destroyed after it.
    hh_user_info stored{};
    loopback_pair pair;
    start_pair(&pair, [&](const dlp_request &req, dlp_response *res) {
        switch (req.function) {
        case DLP_ReadSysInfo: {
            hh_sys_info s{};
            s.rom_version = 0x04103000;
            s.locale = 0x00010000;
            s.prod_id_length = 4;
            // The ID starts with a NUL, so a string copy would stop at once; memcpy takes all four
            // bytes.
            std::memcpy(s.prod_id, "\0\2\0\0", 4);
            s.dlp_major = 1;
            s.dlp_minor = 2;
            s.compat_major = 3;
            s.max_rec_size = 0xFFE1;
            dlp_encode_sys_info(s, res);
            break;
        }
        case DLP_ReadUserInfo:
            res->args.push_back({0x20, {}});
            dlp_encode_user_info(stored, &res->args.back().data);
            break;
        case DLP_WriteUserInfo: {
            const dlp_arg *a = dlp_find_arg(req.args, 0x20);
            int flags = 0;
            // An ASSERT inside the lambda returns from the lambda only; the test body goes on.
            ASSERT_NE(a, nullptr);
            ASSERT_EQ(dlp_decode_write_user_info(a->data.data(), a->data.size(), &stored, &flags), 0);
            EXPECT_EQ(flags, 0xF0);
            break;
        }
        // OpenConduit, AddSyncLogEntry and EndOfSync end up here. They get a response without
        // arguments, which the desktop calls must accept as success.
        default:
            break;
        }
    });
    hh_sys_info si{};
    ASSERT_EQ(dlp_ReadSysInfo(pair.desktop, &si), 0);
    EXPECT_EQ(si.rom_version, 0x04103000u);
    EXPECT_EQ(si.max_rec_size, 0xFFE1u);
    EXPECT_EQ(dlp_OpenConduit(pair.desktop), 0);
    hh_user_info u{};
    u.user_id = 4242;
    // 65536 needs 17 bits, so a field cut to 16 bits on the way would come back as 0.
    u.last_sync_pc = 65536;
    u.last_sync_date = 1700000000;
    std::strcpy(u.username, "Ada");
    ASSERT_EQ(dlp_WriteUserInfo(pair.desktop, &u), 0);
    hh_user_info back{};
    ASSERT_EQ(dlp_ReadUserInfo(pair.desktop, &back), 0);
    EXPECT_EQ(back.user_id, 4242u);
    EXPECT_EQ(back.last_sync_pc, 65536u);
    EXPECT_EQ(back.last_sync_date, 1700000000);
    EXPECT_STREQ(back.username, "Ada");
    EXPECT_EQ(dlp_AddSyncLogEntry(pair.desktop, "done\n"), 0);
    EXPECT_EQ(dlp_EndOfSync(pair.desktop, 0), 0);
}

} // namespace
