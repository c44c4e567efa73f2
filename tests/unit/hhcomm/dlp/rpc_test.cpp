/* The RPC parameter block and body against the calls recorded on a Palm OS
 * 4.1 handheld. */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "hhcomm/hhcomm.h"

namespace
{

using bytes = std::vector<unsigned char>;

TEST(Rpc, MemMoveBodyAsRecorded)
{
    /* MemMove(dst, 0x10C00000, 4): wire order numBytes, source, dst. */
    unsigned char dst[4] = {0, 0, 0, 0};
    RPC_params p;
    ASSERT_EQ(PackRPC(&p, 0xA026, 2, 4, dst, 0, -4, htonl(0x10C00000), -4, htonl(4), 0), 0);
    bytes body;
    rpc_encode_body(p, &body);
    EXPECT_EQ(body, (bytes{0x0a, 0x00, 0xa0, 0x26, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x03, 0x00, 0x04,
                           0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 0x10, 0xc0, 0x00, 0x00, 0x01, 0x04,
                           0x00, 0x00, 0x00, 0x00}));

    /* The serial reply: D0 0, A0 junk, the buffer updated. */
    bytes reply = {0x8a, 0x00, 0xa0, 0x26, 0x00, 0x00, 0x00, 0x00, 0x10, 0xc1, 0x7d, 0xb8, 0x00,
                   0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 0x10, 0xc0, 0x00, 0x00,
                   0x01, 0x04, 0x00, 0x00, 0x47, 0xda};
    uint32_t d0 = 99, a0 = 0;
    ASSERT_EQ(rpc_decode_reply(p, reply.data(), reply.size(), &d0, &a0), 0);
    EXPECT_EQ(d0, 0u);
    EXPECT_EQ(a0, 0x10c17db8u);
    EXPECT_EQ(bytes(dst, dst + 4), (bytes{0x00, 0x00, 0x47, 0xda}));
}

TEST(Rpc, SixteenBitAndByteValues)
{
    /* DmGetDatabase(0, 5): index then card on the wire; FntSetFont(1): the
     * byte first. */
    RPC_params p;
    ASSERT_EQ(PackRPC(&p, 0xA044, 2, -2, (unsigned)htons(0), -2, (unsigned)htons(5), 0), 0);
    bytes body;
    rpc_encode_body(p, &body);
    EXPECT_EQ(bytes(body.begin() + 12, body.end()),
              (bytes{0x00, 0x02, 0x00, 0x02, 0x00, 0x05, 0x00, 0x02, 0x00, 0x00}));
    ASSERT_EQ(PackRPC(&p, 0xA164, 2, -2, (unsigned)htons(1 * 256), 0), 0);
    rpc_encode_body(p, &body);
    EXPECT_EQ(bytes(body.begin() + 12, body.end()), (bytes{0x00, 0x01, 0x00, 0x02, 0x01, 0x00}));
}

TEST(Rpc, BadItemsAndDamagedReplies)
{
    RPC_params p;
    EXPECT_LT(PackRPC(&p, 0xA026, 2, -3, 0), 0);
    EXPECT_TRUE(p.params.empty());
    unsigned char big[300] = {};
    EXPECT_LT(PackRPC(&p, 0xA026, 2, 300, big, 0, 0), 0);

    unsigned char out[3] = {7, 7, 7};
    ASSERT_EQ(PackRPC(&p, 0xA220, 2, 3, out, 0, 0), 0);
    bytes body;
    rpc_encode_body(p, &body);
    EXPECT_EQ(body.size(), 14u + 2 + 4); /* odd data padded */
    struct {
        size_t keep;
        int byte, value;
    } damage[] = {{13, -1, 0}, {body.size(), 13, 2}, {body.size(), 15, 4}, {15, -1, 0}};
    for (const auto &d : damage) {
        bytes r(body.begin(), body.begin() + (long)d.keep);
        if (d.byte >= 0) r[(size_t)d.byte] = (unsigned char)d.value;
        EXPECT_LT(rpc_decode_reply(p, r.data(), r.size(), nullptr, nullptr), 0) << d.keep;
        EXPECT_EQ(out[0], 7);
    }
    /* A reply without the last pad byte is still whole. */
    body[16] = 1;
    EXPECT_EQ(rpc_decode_reply(p, body.data(), body.size() - 1, nullptr, nullptr), 0);
    EXPECT_EQ(out[0], 1);
}

TEST(Rpc, A256ByteBufferOnlyAsTheFirstParameter)
{
    /* It goes last on the wire with a size byte of 0 (the rest of the
     * body); anywhere else the handheld could not tell where it ends. */
    unsigned char block[256] = {};
    RPC_params p;
    ASSERT_EQ(PackRPC(&p, 0xA026, 2, 256, block, 0, -4, htonl(0x10C00000), -4, htonl(256), 0), 0);
    bytes body;
    rpc_encode_body(p, &body);
    ASSERT_EQ(body.size(), 14u + 6 + 6 + 2 + 256);
    EXPECT_EQ(body[26], 1);
    EXPECT_EQ(body[27], 0);
    body[28] = 0x47;
    ASSERT_EQ(rpc_decode_reply(p, body.data(), body.size(), nullptr, nullptr), 0);
    EXPECT_EQ(block[0], 0x47);
    EXPECT_LT(PackRPC(&p, 0xA026, 2, -4, htonl(256), 256, block, 0, 0), 0);
    EXPECT_LT(PackRPC(&p, 0xA026, 2, 255 + 2, block, 0, 0), 0);
}

} // namespace
