// Expense records, the information block's exact round trip, and the
// name tables the installer relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hhcomm/buffer.h"
#include "hhcomm/records.h"

namespace {

using bytes = std::vector<unsigned char>;

// Both tables end with a null pointer, which is what stops the counting loops. The counts fix the
// last valid indexes at 27 and 7.
TEST(Expense, NameTables)
{
    int types = 0, payments = 0;
    while (ExpenseTypeNames[types])
        types++;
    while (ExpensePaymentNames[payments])
        payments++;
    EXPECT_EQ(types, 28);
    EXPECT_EQ(payments, 8);
    EXPECT_STREQ(ExpenseTypeNames[0], "Airfare");
    EXPECT_STREQ(ExpenseTypeNames[2], "Bus Fare");
    EXPECT_STREQ(ExpenseTypeNames[27], "Train");
    EXPECT_STREQ(ExpensePaymentNames[1], "Cash");
    EXPECT_STREQ(ExpensePaymentNames[2], "Check");
    EXPECT_STREQ(ExpensePaymentNames[7], "Unfiled");
}

TEST(Expense, RecordBothWays)
{
    Expense e{};
    e.date.tm_year = 101;
    e.date.tm_mon = 9;
    e.date.tm_mday = 5;
    e.type = 2;
    e.payment = 1;
    e.amount = (char *)"10.00";
    hh_buffer *buf = hh_buffer_new(0);
    // Six fixed bytes and five NULs make the 11, and the five characters of the amount bring it to
    // 16. The four texts left null still pack as a lone NUL each.
    ASSERT_EQ(pack_Expense(&e, buf), 16); // the texts' lengths plus 11
    // 0xc345 is 97 << 9 | 10 << 5 | 5, which is 5 October 2001: years count from 1904, and tm_mon
    // 9 becomes month 10.
    const bytes expect = {0xc3, 0x45, 2, 1, 0, 0, '1', '0', '.', '0', '0', 0, 0, 0, 0, 0};
    EXPECT_EQ(bytes(buf->data, buf->data + buf->used), expect);

    Expense back;
    ASSERT_EQ(unpack_Expense(&back, expect.data(), expect.size()), 16);
    EXPECT_EQ(back.date.tm_year, 101);
    EXPECT_EQ(back.date.tm_mon, 9);
    EXPECT_EQ(back.date.tm_mday, 5);
    EXPECT_EQ(back.type, 2);
    EXPECT_EQ(back.payment, 1);
    EXPECT_EQ(back.currency, 0);
    EXPECT_STREQ(back.amount, "10.00");
    EXPECT_STREQ(back.vendor, "");
    EXPECT_STREQ(back.note, "");

    // This is a shallow copy, so e.amount now points at the text held by back. back has to stay
    // unfreed until e is packed, and e itself is not freed.
    e = back;
    e.vendor = (char *)"Joe's";
    e.city = (char *)"Paris";
    e.attendees = (char *)"2";
    e.note = (char *)"n\nx";
    // The buffer is reused, so pack must replace the first record and not append to it: the unpack
    // below starts at offset 0 and must consume all 30 bytes.
    ASSERT_EQ(pack_Expense(&e, buf), 11 + 5 + 5 + 5 + 1 + 3);
    Expense again;
    ASSERT_EQ(unpack_Expense(&again, buf->data, buf->used), (int)buf->used);
    EXPECT_STREQ(again.city, "Paris");
    EXPECT_STREQ(again.note, "n\nx");
    free_Expense(&again);
    free_Expense(&back);
    EXPECT_EQ(back.amount, nullptr);

    // All five texts need their NUL, so even 15 of the 16 bytes are refused.
    for (size_t cut = 0; cut < expect.size(); cut++)
        EXPECT_EQ(unpack_Expense(&back, expect.data(), cut), -1) << cut;
    hh_buffer_free(buf);
}

TEST(Expense, AppInfoKeepsItsTail)
{
    // 276 bytes of categories, the 114-byte standard tail and 7 extra bytes. The tail starts with
    // the sort order, and the first currency begins at 2 with its name, then its symbol 16 bytes
    // in and its rate 20 bytes in.
    bytes b(276 + 114 + 7, 0);
    memcpy(&b[2], "Unfiled", 7);
    b[276] = 1; // sort order
    memcpy(&b[276 + 2], "Euro", 4);
    memcpy(&b[276 + 2 + 16], "E", 1);
    memcpy(&b[276 + 2 + 20], "1.10", 4);
    // The values run from 0x86 to 0x8c, distinct and nonzero, so a lost or moved byte shows.
    for (size_t i = 276 + 114; i < b.size(); i++)
        b[i] = (unsigned char)i; // bytes nobody knows the meaning of
    ExpenseAppInfo ai;
    ASSERT_EQ(unpack_ExpenseAppInfo(&ai, b.data(), b.size()), (int)b.size());
    EXPECT_STREQ(ai.category.name[0], "Unfiled");
    EXPECT_EQ(ai.sortOrder, 1);
    EXPECT_STREQ(ai.currencies[0].name, "Euro");
    EXPECT_STREQ(ai.currencies[0].symbol, "E");
    EXPECT_STREQ(ai.currencies[0].rate, "1.10");
    // Ten bytes of slack show that pack returns the length written, 397, and not the size of the
    // buffer.
    bytes out(b.size() + 10);
    ASSERT_EQ(pack_ExpenseAppInfo(&ai, out.data(), out.size()), (int)b.size());
    out.resize(b.size());
    EXPECT_EQ(out, b);

    // Built from nothing: the category block and the standard tail.
    ExpenseAppInfo fresh{};
    strcpy(fresh.category.name[0], "Unfiled");
    strcpy(fresh.currencies[1].name, "Yen");
    EXPECT_EQ(pack_ExpenseAppInfo(&fresh, nullptr, 0), 276 + 114);
    bytes made(276 + 114);
    ASSERT_EQ(pack_ExpenseAppInfo(&fresh, made.data(), made.size()), 276 + 114);
    ASSERT_EQ(unpack_ExpenseAppInfo(&ai, made.data(), made.size()), 276 + 114);
    EXPECT_STREQ(ai.currencies[1].name, "Yen");

    // Only the category block: fine; less: malformed.
    EXPECT_EQ(unpack_ExpenseAppInfo(&ai, b.data(), 276), 276);
    EXPECT_EQ(ai.tail_length, 0u);
    EXPECT_EQ(unpack_ExpenseAppInfo(&ai, b.data(), 100), -1);
}

} // namespace
