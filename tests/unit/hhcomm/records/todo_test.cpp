// ToDo items: the worked examples, null texts, the indefinite flag, and
// the information block in both layouts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hhcomm/buffer.h"
#include "hhcomm/records.h"

namespace {

using bytes = std::vector<unsigned char>;

// Packs into a buffer of its own and copies the bytes out before freeing it. The result must match
// the length in the buffer, so an item that is refused (-1 against 0 bytes) fails here.
bytes pack(const ToDo &t)
{
    hh_buffer *buf = hh_buffer_new(0);
    int n = pack_ToDo(&t, buf, 0);
    bytes out(buf->data, buf->data + buf->used);
    EXPECT_EQ(n, (int)out.size());
    hh_buffer_free(buf);
    return out;
}

TEST(ToDo, WorkedExamplesBothWays)
{
    ToDo milk{};
    milk.due.tm_year = 105;
    milk.due.tm_mon = 11;
    milk.due.tm_mday = 25;
    milk.priority = 2;
    milk.complete = 1;
    milk.description = (char *)"Buy milk";
    milk.note = (char *)"2%";
    // 0xcb99 is the due date, 101 << 9 | 12 << 5 | 25 with years counted from 1904. 0x82 is the
    // completed bit 0x80 together with priority 2. The two texts and their NULs bring the record
    // to 15 bytes.
    const bytes milk_bytes = {0xcb, 0x99, 0x82, 'B', 'u', 'y', ' ', 'm',
                              'i',  'l',  'k',  0,   '2', '%', 0};
    EXPECT_EQ(pack(milk), milk_bytes);

    ToDo back;
    ASSERT_EQ(unpack_ToDo(&back, milk_bytes.data(), milk_bytes.size(), 0), 15);
    EXPECT_EQ(back.indefinite, 0);
    EXPECT_EQ(back.due.tm_year, 105);
    EXPECT_EQ(back.due.tm_mon, 11);
    EXPECT_EQ(back.due.tm_mday, 25);
    EXPECT_EQ(back.priority, 2);
    EXPECT_EQ(back.complete, 1);
    EXPECT_STREQ(back.description, "Buy milk");
    EXPECT_STREQ(back.note, "2%");
    free_ToDo(&back);

    // No due date: the breakdown holds garbage that must never be read.
    ToDo x{};
    x.indefinite = 1;
    memset(&x.due, 0x7f, sizeof x.due);
    x.priority = 4;
    x.description = (char *)"x";
    x.note = nullptr;
    // 0xffff stands for no due date. The null note still takes one NUL byte, which unpacks as an
    // empty string and not as null.
    const bytes x_bytes = {0xff, 0xff, 0x04, 'x', 0, 0};
    EXPECT_EQ(pack(x), x_bytes);
    ASSERT_EQ(unpack_ToDo(&back, x_bytes.data(), x_bytes.size(), 0), 6);
    EXPECT_EQ(back.indefinite, 1);
    EXPECT_EQ(back.priority, 4);
    EXPECT_EQ(back.complete, 0);
    EXPECT_STREQ(back.note, "");
    free_ToDo(&back);
}

TEST(ToDo, NullTextsAndShortRecords)
{
    ToDo t{};
    t.indefinite = 1;
    t.priority = 1;
    EXPECT_EQ(pack(t), (bytes{0xff, 0xff, 0x01, 0, 0})); // the minimum record

    ToDo back;
    // A record may stop right after the description's NUL, and the note is then empty. Once a note
    // has begun it needs its own NUL, as the unterminated note row below shows.
    const bytes no_note = {0xff, 0xff, 0x01, 'a', 0}; // ends after the description
    ASSERT_EQ(unpack_ToDo(&back, no_note.data(), no_note.size(), 0), 5);
    EXPECT_STREQ(back.note, "");
    free_ToDo(&back);

    // The date 0xca19 in the last row is 101 << 9 | 0 << 5 | 25, so its month is 0.
    struct Case {
        const char *what;
        bytes rec;
    } cases[] = {{"empty", {}},
                 {"date only", {0xff, 0xff}},
                 {"no description", {0xff, 0xff, 0x01}},
                 {"unterminated description", {0xff, 0xff, 0x01, 'a'}},
                 {"unterminated note", {0xff, 0xff, 0x01, 0, 'n'}},
                 {"bad date", {0xca, 0x19, 0x01, 0, 0}}};
    for (const Case &c : cases) {
        EXPECT_EQ(unpack_ToDo(&back, c.rec.data(), c.rec.size(), 0), -1) << c.what;
        // No free_ToDo follows a refused record, so no pointer may be left in back.
        EXPECT_EQ(back.description, nullptr) << c.what;
    }

    // indefinite is 0 here, so the due date has to be packed. Its seven-bit year field reaches
    // only from 1904 to 2031.
    ToDo bad{};
    bad.due.tm_year = 300; // 2200: no packed form
    bad.due.tm_mday = 1;
    hh_buffer *buf = hh_buffer_new(0);
    EXPECT_EQ(pack_ToDo(&bad, buf, 0), -1);
    EXPECT_EQ(buf->used, 0u);
    hh_buffer_free(buf);
}

// The length selects the layout. With 282 bytes, dirty is the word at 278 and the sort order the
// byte at 280; with 280 bytes, both sit two bytes earlier.
TEST(ToDo, AppInfoLayouts)
{
    ToDoAppInfo ai{};
    strcpy(ai.category.name[0], "Unfiled");
    ai.dirty = 1;
    ai.sortByPriority = 1;
    // The 0xEE fill makes a tail byte that pack fails to write visible in the comparison.
    bytes b(282, 0xEE);
    ASSERT_EQ(pack_ToDoAppInfo(&ai, b.data(), b.size()), 282);
    EXPECT_EQ(bytes(b.begin() + 276, b.end()), (bytes{0, 0, 0, 1, 1, 0}));
    ToDoAppInfo back;
    ASSERT_EQ(unpack_ToDoAppInfo(&back, b.data(), b.size()), 282);
    EXPECT_EQ(back.dirty, 1);
    EXPECT_EQ(back.sortByPriority, 1);
    bytes pp(b.begin(), b.begin() + 280); // dirty at 276, sort order at 278
    pp[276] = 0;
    pp[277] = 1;
    pp[278] = 1;
    pp[279] = 0;
    ASSERT_EQ(unpack_ToDoAppInfo(&back, pp.data(), pp.size()), 280);
    EXPECT_EQ(back.dirty, 1);
    EXPECT_EQ(back.sortByPriority, 1);
    EXPECT_EQ(unpack_ToDoAppInfo(&back, b.data(), 275), -1);
}

} // namespace
