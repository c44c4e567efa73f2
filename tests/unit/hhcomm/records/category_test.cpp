// The category block: the worked example's bytes, and back.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hhcomm/records.h"

namespace {

// A hand-built 276-byte block is unpacked into CategoryAppInfo, checked field by field and packed
// again, so both directions are held to the same bytes. example_block supplies the block to both
// tests, and the second one alters its own copy. The layout is two bytes of renamed bits, sixteen
// 16-byte names, sixteen ID bytes from 0x102, the last ID at 0x112 and one spare byte.
std::vector<unsigned char> example_block()
{
    std::vector<unsigned char> b(276, 0);
    memcpy(&b[0x002], "Unfiled", 7);
    memcpy(&b[0x012], "Business", 8);
    memcpy(&b[0x022], "Personal", 8);
    b[0x103] = 1;
    b[0x104] = 2;
    b[0x112] = 2;
    return b;
}

TEST(Category, WorkedExampleBothWays)
{
    std::vector<unsigned char> b = example_block();
    CategoryAppInfo ai;
    ASSERT_EQ(unpack_CategoryAppInfo(&ai, b.data(), b.size()), 276);
    EXPECT_STREQ(ai.name[0], "Unfiled");
    EXPECT_STREQ(ai.name[1], "Business");
    EXPECT_STREQ(ai.name[2], "Personal");
    EXPECT_EQ(ai.name[3][0], 0);
    EXPECT_EQ(ai.ID[2], 2);
    EXPECT_EQ(ai.lastUnique, 2);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(ai.renamed[i], 0);

    // The 0xEE fill shows up in the comparison if pack leaves a byte unwritten, such as a name's
    // tail or the spare byte at 0x113.
    std::vector<unsigned char> out(276, 0xEE);
    ASSERT_EQ(pack_CategoryAppInfo(&ai, out.data(), out.size()), 276);
    EXPECT_EQ(out, b);
    EXPECT_EQ(pack_CategoryAppInfo(&ai, nullptr, 0), 276); // size query
    EXPECT_EQ(pack_CategoryAppInfo(&ai, out.data(), 275), -1);
}

TEST(Category, RenamedBitsAndFullNames)
{
    std::vector<unsigned char> b = example_block();
    // The two bytes form one big-endian word, 0x8005, with bit n for category n.
    b[0] = 0x80; // category 15
    b[1] = 0x05; // categories 0 and 2
    memset(&b[2 + 16 * 5], 'x', 16); // a name with no NUL in its 16 bytes
    CategoryAppInfo ai;
    ASSERT_EQ(unpack_CategoryAppInfo(&ai, b.data(), b.size()), 276);
    EXPECT_EQ(ai.renamed[0], 1);
    EXPECT_EQ(ai.renamed[1], 0);
    EXPECT_EQ(ai.renamed[2], 1);
    EXPECT_EQ(ai.renamed[15], 1);
    // The sixteenth byte gives way to the NUL.
    EXPECT_EQ(strlen(ai.name[5]), 15u);
    std::vector<unsigned char> out(276);
    pack_CategoryAppInfo(&ai, out.data(), out.size());
    EXPECT_EQ(out[0], 0x80);
    EXPECT_EQ(out[1], 0x05);

    EXPECT_EQ(unpack_CategoryAppInfo(&ai, b.data(), 275), -1);
    EXPECT_EQ(ai.name[0][0], 0); // a lookup then finds nothing rather than stale names
    EXPECT_EQ(unpack_CategoryAppInfo(&ai, nullptr, 276), -1);
}

} // namespace
