// Hi-Note notes: flags byte, level byte, NUL-terminated text.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hhcomm/records.h"

namespace {

// A note and an information block are each packed into an array the caller supplies and then
// unpacked again. Success returns the number of bytes used, and too little room or too short a
// record returns -1. An unpacked note is handed to free_HiNoteNote, while the packed one borrows a
// literal and is not.
TEST(HiNote, NoteBothWays)
{
    HiNoteNote note{64, 0, (char *)"a.txt\nbody"};
    unsigned char area[0x8000];
    int n = pack_HiNoteNote(&note, area, sizeof area);
    ASSERT_EQ(n, 13);
    const unsigned char expect[] = {64, 0, 'a', '.', 't', 'x', 't', '\n', 'b', 'o', 'd', 'y', 0};
    EXPECT_EQ(memcmp(area, expect, sizeof expect), 0);
    // Two bytes, ten characters and the NUL make 13, so 12 leaves no room for the NUL.
    EXPECT_EQ(pack_HiNoteNote(&note, area, 12), -1);

    HiNoteNote back;
    ASSERT_EQ(unpack_HiNoteNote(&back, area, (size_t)n), n);
    EXPECT_EQ(back.flags, 64);
    EXPECT_EQ(back.level, 0);
    EXPECT_STREQ(back.text, "a.txt\nbody");
    free_HiNoteNote(&back);
    EXPECT_EQ(unpack_HiNoteNote(&back, area, 2), -1);
}

TEST(HiNote, AppInfoIsTheCategoryBlock)
{
    HiNoteAppInfo ai{};
    strcpy(ai.category.name[1], "Ideas");
    // This is 24 bytes more than the block needs, yet both directions report 276.
    std::vector<unsigned char> b(300, 0);
    ASSERT_EQ(pack_HiNoteAppInfo(&ai, b.data(), b.size()), 276);
    HiNoteAppInfo back;
    ASSERT_EQ(unpack_HiNoteAppInfo(&back, b.data(), b.size()), 276);
    EXPECT_STREQ(back.category.name[1], "Ideas");
    EXPECT_EQ(unpack_HiNoteAppInfo(&back, b.data(), 10), -1);
}

} // namespace
