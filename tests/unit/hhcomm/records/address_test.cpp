// Address book cards: the card the handheld made, the company offset,
// empty and missing fields, records that do not unpack, and the
// information block with its labels and country.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hhcomm/buffer.h"
#include "hhcomm/records.h"

namespace {

using bytes = std::vector<unsigned char>;

// Packs into a buffer that starts at size 0 and copies the bytes out before the buffer is freed.
// Each call also checks that the count returned by pack_Address equals the bytes written. That
// check is an EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns bytes.
bytes pack(const Address &a)
{
    hh_buffer *buf = hh_buffer_new(0);
    int n = pack_Address(&a, buf);
    bytes out(buf->data, buf->data + buf->used);
    EXPECT_EQ(n, (int)out.size());
    hh_buffer_free(buf);
    return out;
}

// texts must be built with an explicit length. A std::string made from a literal alone stops at
// the first NUL, and here the NULs end the fields.
bytes card(const bytes &head, const std::string &texts)
{
    bytes out = head;
    out.insert(out.end(), texts.begin(), texts.end());
    return out;
}

// Counting from 0, byte 1 (0x44) holds showPhone in its high half and the label of phone 5 in its
// low half; 0x32 and 0x10 hold phones 4 down to 1. The field bits 0x8b are 1000 1011, so fields 0,
// 1, 3 and 7 are present: last name, first name, phone 1 and phone 5. The literal is split before
// 555 because \0 followed by 55 would be read as the single octal escape \055.
TEST(Address, TheHandheldsCardBothWays)
{
    // Made on a Palm OS 4.1 handheld: Doe, Jane, phone 1 Work, phone 5 E-mail.
    const bytes rec = card({0x03, 0x44, 0x32, 0x10, 0x00, 0x00, 0x00, 0x8b, 0x00},
                           std::string("Doe\0Jane\0" "555-0101\0jd@example.com\0", 33));
    Address a;
    ASSERT_EQ(unpack_Address(&a, rec.data(), rec.size()), (int)rec.size());
    EXPECT_EQ(a.labelFlags, 0x03);
    EXPECT_EQ(a.showPhone, 4);
    const int labels[5] = {phoneWork, phoneHome, phoneFax, phoneOther, phoneEmail};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(a.phoneLabel[i], labels[i]) << "phone " << i + 1;
    EXPECT_STREQ(a.entry[entryLastname], "Doe");
    EXPECT_STREQ(a.entry[entryFirstname], "Jane");
    EXPECT_STREQ(a.entry[entryPhone1], "555-0101");
    EXPECT_STREQ(a.entry[entryPhone5], "jd@example.com");
    for (int i : {entryCompany, entryPhone2, entryAddress, entryNote})
        EXPECT_EQ(a.entry[i], nullptr) << "field " << i;
    // This has to come before free_Address, which sets the entries to null.
    EXPECT_EQ(pack(a), rec);
    free_Address(&a);
    for (char *e : a.entry)
        EXPECT_EQ(e, nullptr);
}

TEST(Address, CompanyOffsetAndEmptyFields)
{
    Address a{};
    // The entries point at string literals, so this card must not go to free_Address; the casts
    // only drop const.
    a.entry[entryLastname] = (char *)"Babbage";
    a.entry[entryFirstname] = (char *)""; // empty: not stored
    a.entry[entryCompany] = (char *)"Engines";
    a.entry[entryNote] = (char *)"Line 1\nLine 2";
    a.phoneLabel[4] = phoneMobile;
    a.showPhone = 2;
    bytes got = pack(a);
    // 0x27 is showPhone 2 above label 7 for phone 5. The field bits 00 04 00 05 are bits 0, 2 and
    // 18: last name, company and note, with bit 1 clear for the empty first name.
    const bytes want = card({0x00, 0x27, 0x00, 0x00, 0x00, 0x04, 0x00, 0x05, 0x09},
                            std::string("Babbage\0Engines\0Line 1\nLine 2\0", 30));
    EXPECT_EQ(got, want); // company at offset 8 from the first text: 1 + 8

    // Only a company: the offset is 1.
    Address c{};
    c.entry[entryCompany] = (char *)"Engines";
    // Storing the offset plus one keeps 0 free to mean no company, as in the handheld's card
    // above.
    EXPECT_EQ(pack(c)[8], 1);
    // No fields at all: 9 bytes.
    Address none{};
    EXPECT_EQ(pack(none).size(), 9u);

    // A stored empty text unpacks as empty and packs as not stored.
    const bytes stored_empty = card({0, 0, 0, 0, 0, 0, 0, 0x03, 0}, std::string("\0Ada\0", 5));
    Address back;
    // 14 is the 9-byte head plus five text bytes: a lone NUL, then Ada with its NUL. The field
    // bits go from 3 to 2 on repacking, so a card with a stored empty text does not come back byte
    // for byte.
    ASSERT_EQ(unpack_Address(&back, stored_empty.data(), stored_empty.size()), 14);
    EXPECT_STREQ(back.entry[entryLastname], "");
    EXPECT_STREQ(back.entry[entryFirstname], "Ada");
    EXPECT_EQ(pack(back), card({0, 0, 0, 0, 0, 0, 0, 0x02, 0}, std::string("Ada\0", 4)));
    free_Address(&back);
}

// The Address starts uninitialised, so a failed unpack must itself set the entries to null for
// free_Address to be callable afterwards. In the last case 0x08 in byte 5 is bit 19, one past the
// note at bit 18.
TEST(Address, RecordsThatDoNotUnpack)
{
    const struct {
        const char *what;
        bytes rec;
    } cases[] = {
        {"shorter than the head", {0, 0, 0, 0, 0, 0, 0, 1}},
        {"a field without its text", {0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"a text without its NUL", {0, 0, 0, 0, 0, 0, 0, 1, 0, 'A', 'd', 'a'}},
        {"a second field cut off", {0, 0, 0, 0, 0, 0, 0, 3, 0, 'A', 0}},
        {"a bit above the 19 fields", {0, 0, 0, 0, 0, 0x08, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        Address a;
        EXPECT_EQ(unpack_Address(&a, c.rec.data(), c.rec.size()), -1) << c.what;
        for (char *e : a.entry)
            EXPECT_EQ(e, nullptr) << c.what;
        free_Address(&a);
    }
    // Bytes after the last text are not part of the card.
    const bytes extra = {0, 0, 0, 0, 0, 0, 0, 1, 0, 'A', 0, 0xEE, 0xEE};
    Address a;
    // The result counts the bytes used, 9 for the head and 2 for the text, not the 13 passed in.
    EXPECT_EQ(unpack_Address(&a, extra.data(), extra.size()), 11);
    free_Address(&a);
}

// The offsets below follow from the layout: 276 bytes of categories, the renamed bits at 278 to
// 281, 22 labels of 16 bytes from 282, country at 634 and the sort flag at 636, 638 in all.
TEST(Address, AppInfoLabelsAndCountry)
{
    AddressAppInfo ai{};
    strcpy(ai.category.name[0], "Unfiled");
    ai.category.lastUnique = 0;
    const char *names[ADDRESS_LABELS] = {
        "Last name", "First name", "Company",  "Work",     "Home",     "Fax",
        "Other",     "E-mail",     "Address",  "City",     "State",    "Zip Code",
        "Country",   "Title",      "Birthday", "Custom 2", "Custom 3", "Custom 4",
        "Note",      "Main",       "Pager",    "Mobile"};
    for (int i = 0; i < ADDRESS_LABELS; i++) {
        strcpy(ai.labels[i], names[i]);
        ai.labelRenamed[i] = 1;
    }
    ai.labelRenamed[14] = 1;
    ai.country = 23;
    ai.sortByCompany = 1;
    // A null destination asks for the size without writing; a real one that is a byte too small
    // gives -1.
    EXPECT_EQ(pack_AddressAppInfo(&ai, nullptr, 0), 638);
    bytes block(638);
    ASSERT_EQ(pack_AddressAppInfo(&ai, block.data(), block.size()), 638);
    EXPECT_EQ(pack_AddressAppInfo(&ai, block.data(), 637), -1);
    // The renamed bits as a real handheld's block holds them.
    EXPECT_EQ(bytes(block.begin() + 278, block.begin() + 282), (bytes{0x00, 0x3f, 0xff, 0xff}));
    EXPECT_EQ(std::string((char *)block.data() + 282 + 16 * 14), "Birthday");
    EXPECT_EQ(block[634], 23);
    EXPECT_EQ(block[636], 1);

    AddressAppInfo back;
    ASSERT_EQ(unpack_AddressAppInfo(&back, block.data(), block.size()), 638);
    EXPECT_STREQ(back.category.name[0], "Unfiled");
    for (int i = 0; i < ADDRESS_LABELS; i++)
        EXPECT_STREQ(back.labels[i], names[i]);
    // Label 21 is the last one and sits in the top set bit of 0x3f.
    EXPECT_EQ(back.labelRenamed[21], 1);
    EXPECT_EQ(back.country, 23);
    EXPECT_EQ(back.sortByCompany, 1);
    bytes again(638);
    ASSERT_EQ(pack_AddressAppInfo(&back, again.data(), again.size()), 638);
    EXPECT_EQ(again, block);

    // The category part alone: no labels; shorter still does not unpack.
    ASSERT_EQ(unpack_AddressAppInfo(&back, block.data(), 276), 276);
    EXPECT_STREQ(back.category.name[0], "Unfiled");
    // back still held the labels of the full unpack, so an empty label shows that the short block
    // cleared them. The failure at 275 bytes likewise clears the category name.
    EXPECT_STREQ(back.labels[0], "");
    EXPECT_EQ(unpack_AddressAppInfo(&back, block.data(), 275), -1);
    EXPECT_STREQ(back.category.name[0], "");
}

} // namespace
