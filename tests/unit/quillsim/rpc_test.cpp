/*
 * ProcessRPC: the recorded RPC sessions replayed (network quirk included),
 * and the ROM token path the recorded handheld could not show.
 *
 * Not compared in the replays: A0 (junk the device leaves there) and the
 * bytes MemMove copied out of the real ROM (the simulated ROM holds zeros
 * but for its token list).
 */
#include <gtest/gtest.h>

#include "qs_fixture.h"

namespace
{

void replay_rpc(const char *file)
{
    auto pairs = load_dlp_pairs(file);
    ASSERT_FALSE(pairs.empty());
    qs_store st = memory_store();
    qs_session s;
    qs_session_start(&s, &st);
    s.transport = HH_TRANSPORT_NET;
    int step = 0;
    for (const recorded_pair &p : pairs) {
        SCOPED_TRACE(std::string(file) + " step " + std::to_string(++step));
        std::vector<unsigned char> ours;
        ASSERT_EQ(qs_handle_message(&s, p.request.data(), p.request.size(), &ours), 0);
        ASSERT_EQ(ours.size(), p.response.size());
        size_t end = ours.size();
        if (p.request[0] == DLP_ProcessRPC && get_short(p.request.data() + 4) == 0xA026)
            end = 32; /* the destination buffer starts here */
        for (size_t i = 0; i < end; i++) {
            if (p.request[0] == DLP_ProcessRPC && i >= 12 && i < 16) continue; /* A0 */
            EXPECT_EQ(ours[i], p.response[i]) << "byte " << i;
        }
    }
    EXPECT_TRUE(s.ended);
}

TEST(Rpc, RecordedSessions)
{
    replay_rpc("pose-rpc.net.json");
    replay_rpc("pose-rpc256.net.json");
}

bytes rpc(qs_session *s, unsigned trap, const std::vector<bytes> &params)
{
    bytes body = {0x0A, 0, (unsigned char)(trap >> 8),  (unsigned char)trap, 0, 0, 0, 0, 0, 0, 0,
                  0,    0, (unsigned char)params.size()};
    for (const bytes &p : params)
        body.insert(body.end(), p.begin(), p.end());
    dlp_response r = call(s, request(DLP_ProcessRPC, {arg(0, body)}));
    EXPECT_EQ(r.error, 0);
    return r.args.empty() ? bytes() : r.args[0].data;
}

TEST(Rpc, RomTokenFoundAndCopiedOverSerial)
{
    qs_store st = memory_store();
    st.device.rom_tokens.push_back({makelong("irda"), "x"});
    st.device.rom_tokens.push_back({makelong("snum"), "10ABCDEF1234"});
    qs_session s;
    qs_session_start(&s, &st);
    s.transport = HH_TRANSPORT_SERIAL;
    /* sizeP (R2), dataP (R4), token (V4), cardNo (V2) */
    bytes r = rpc(&s, 0xA340,
                  {{1, 2, 0, 0}, {1, 4, 0, 0, 0, 0}, {0, 4, 's', 'n', 'u', 'm'}, {0, 2, 0, 0}});
    ASSERT_EQ(r.size(), 14u + 4 + 6 + 6 + 4);
    EXPECT_EQ((bytes{r[0], r[1], r[2], r[3]}), (bytes{0xAD, 0x01, 0, 0})) << "serial quirk";
    EXPECT_EQ(get_long(r.data() + 4), 0u) << "D0: found";
    unsigned size = get_short(r.data() + 16);
    uint32_t addr = get_long(r.data() + 20);
    EXPECT_EQ(size, 12u);
    /* MemMove(dst R, src V4, n V4), wire order n, src, dst. */
    bytes n = {0, 4, 0, 0, 0, (unsigned char)size};
    bytes src = {0,
                 4,
                 (unsigned char)(addr >> 24),
                 (unsigned char)(addr >> 16),
                 (unsigned char)(addr >> 8),
                 (unsigned char)addr};
    bytes dst = {1, (unsigned char)size};
    dst.resize(2 + size, 0);
    r = rpc(&s, 0xA026, {n, src, dst});
    EXPECT_EQ(std::string(r.begin() + 14 + 6 + 6 + 2, r.end()), "10ABCDEF1234");

    /* A missing token: D0 0xFFFFFFFF, buffers untouched. */
    r = rpc(&s, 0xA340,
            {{1, 2, 0, 0}, {1, 4, 0, 0, 0, 0}, {0, 4, 'a', 'd', 'c', 'c'}, {0, 2, 0, 0}});
    EXPECT_EQ(get_long(r.data() + 4), 0xFFFFFFFFu);
    EXPECT_EQ(get_short(r.data() + 16), 0u);
}

TEST(Rpc, MemoryAreasAndBadBlocks)
{
    qs_store st = memory_store();
    qs_session s;
    qs_session_start(&s, &st);
    s.transport = HH_TRANSPORT_SERIAL;
    auto d0 = [&](unsigned trap, uint32_t v) {
        bytes r = rpc(&s, trap,
                      {{0, 4, (unsigned char)(v >> 24), (unsigned char)(v >> 16),
                        (unsigned char)(v >> 8), (unsigned char)v}});
        return r.size() >= 8 ? get_long(r.data() + 4) : 0xDEADu;
    };
    EXPECT_EQ(d0(0xA23E, 0xFFFFFFFF), 0x10C00000u);
    EXPECT_EQ(d0(0xA23E, 0x10C00000), 0x00200000u);
    EXPECT_EQ(d0(0xA23D, 0xFFFFFFFE), 0x00040000u);
    EXPECT_EQ(d0(0xA23D, 0x00040000), 0x007C0000u);
    EXPECT_EQ(d0(0xA23D, 0x10C00000), 0u);

    const bytes bad[] = {
        {},                                                              /* no body */
        {0x0B, 0, 0xA0, 0x43, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},             /* not a system RPC */
        {0x0A, 0, 0xA0, 0x43, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0},    /* params cut short */
        {0x0A, 0, 0xA0, 0x26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0}, /* MemMove, 1 param */
    };
    for (const bytes &b : bad)
        EXPECT_NE(call(&s, request(DLP_ProcessRPC, {arg(0, b)})).error, 0);
    EXPECT_EQ(call(&s, request(DLP_ProcessRPC,
                               {arg(0, {0x0A, 0, 0xA9, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}))
                  .error,
              DLP_ERR_NOT_SUPPORTED);
}

} // namespace
