// Memo records and the memo information block in both of its layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hhcomm/buffer.h"
#include "hhcomm/records.h"

namespace {

TEST(Memo, RecordBothWays)
{
    hh_buffer *buf = hh_buffer_new(0);
    Memo m{(char *)"Hi"};
    ASSERT_EQ(pack_Memo(&m, buf), 3);
    EXPECT_EQ(memcmp(buf->data, "Hi", 3), 0);
    Memo empty{nullptr};
    ASSERT_EQ(pack_Memo(&empty, buf), 1); // the buffer is cleared first
    EXPECT_EQ(buf->data[0], 0);
    hh_buffer_free(buf);

    Memo back;
    const unsigned char rec[] = {'L', 'i', 'n', 'e', '\n', 'x', 0};
    ASSERT_EQ(unpack_Memo(&back, rec, sizeof rec), 7);
    EXPECT_STREQ(back.text, "Line\nx");
    free_Memo(&back);
    EXPECT_EQ(back.text, nullptr);
    // No NUL: the bytes are still the text.
    ASSERT_EQ(unpack_Memo(&back, rec, 4), 4);
    EXPECT_STREQ(back.text, "Line");
    free_Memo(&back);
    EXPECT_EQ(unpack_Memo(&back, rec, 0), -1);
}

TEST(Memo, AppInfoLayouts)
{
    MemoAppInfo ai{};
    strcpy(ai.category.name[0], "Unfiled");
    ai.sortByAlpha = 1;
    std::vector<unsigned char> b(282, 0xEE);
    ASSERT_EQ(pack_MemoAppInfo(&ai, b.data(), b.size()), 282);
    // The tail with alphabetic sorting: reserved words, sort order, pad.
    EXPECT_EQ(std::vector<unsigned char>(b.begin() + 276, b.end()),
              (std::vector<unsigned char>{0, 0, 0, 0, 1, 0}));
    EXPECT_EQ(pack_MemoAppInfo(&ai, b.data(), 281), -1);

    MemoAppInfo back;
    ASSERT_EQ(unpack_MemoAppInfo(&back, b.data(), b.size()), 282);
    EXPECT_EQ(back.sortByAlpha, 1);
    EXPECT_STREQ(back.category.name[0], "Unfiled");

    // The 280-byte layout of other desktop tools: sort order at 278.
    std::vector<unsigned char> short_form(b.begin(), b.begin() + 280);
    short_form[278] = 1;
    short_form[279] = 0;
    ASSERT_EQ(unpack_MemoAppInfo(&back, short_form.data(), short_form.size()), 280);
    EXPECT_EQ(back.sortByAlpha, 1);

    EXPECT_EQ(unpack_MemoAppInfo(&back, b.data(), 100), -1);
}

} // namespace
