// Note Pad records: the five real notes of a Palm OS 4.1 handheld decode to
// the fields the handheld showed, pack back to the same bytes, and cut or
// lying records are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixture_file.h"
#include "hhcomm/notepad.h"

namespace
{

std::string real_record(int n)
{
    return fixture_contents(std::string(RECORDINGS_DIR) + "/npad/record-" + std::to_string(n) +
                            ".bin");
}

const unsigned char *bytes(const std::string &s) { return (const unsigned char *)s.data(); }

void expect_date(const NotePadDate &d, int year, int month, int day, int hour, int min, int sec,
                 int weekday)
{
    EXPECT_EQ(d.year, year);
    EXPECT_EQ(d.month, month);
    EXPECT_EQ(d.day, day);
    EXPECT_EQ(d.hour, hour);
    EXPECT_EQ(d.min, min);
    EXPECT_EQ(d.sec, sec);
    EXPECT_EQ(d.weekday, weekday);
}

TEST(NotePad, RealRecordsDecode)
{
    struct {
        unsigned flags;
        const char *name;
        uint32_t data_length;
    } expect[] = {
        {3, "Welcome to Note Pad", 1595}, {3, "Shopping", 657}, {1, nullptr, 757},
        {7, "Alarm", 531},                {1, nullptr, 69},
    };
    for (int n = 0; n < 5; n++) {
        std::string r = real_record(n);
        NotePad note;
        ASSERT_EQ(unpack_NotePad(&note, bytes(r), r.size()), (int)r.size()) << n;
        EXPECT_EQ(note.flags, expect[n].flags) << n;
        if (expect[n].name)
            EXPECT_STREQ(note.name, expect[n].name) << n;
        else
            EXPECT_EQ(note.name, nullptr) << n;
        EXPECT_EQ(note.width, 152u);
        EXPECT_EQ(note.height, 352u);
        EXPECT_EQ(note.reserved, 1u);
        EXPECT_EQ(note.version, 1u);
        EXPECT_EQ(note.data_length, expect[n].data_length);
        /* The run-length data ends with its end mark. */
        EXPECT_EQ(note.data[note.data_length - 1], 0);
        free_NotePad(&note);
    }

    std::string r0 = real_record(0), r1 = real_record(1), r3 = real_record(3);
    NotePad note;
    ASSERT_GT(unpack_NotePad(&note, bytes(r0), r0.size()), 0);
    expect_date(note.created, 2000, 8, 12, 10, 0, 0, 6);
    expect_date(note.changed, 2000, 5, 16, 8, 16, 18, 2);
    free_NotePad(&note);
    ASSERT_GT(unpack_NotePad(&note, bytes(r1), r1.size()), 0);
    expect_date(note.created, 2026, 12, 21, 8, 52, 56, 1);
    expect_date(note.changed, 2026, 12, 21, 8, 53, 24, 1);
    free_NotePad(&note);
    /* The alarm comes before the name; its weekday is stored as 0. */
    ASSERT_GT(unpack_NotePad(&note, bytes(r3), r3.size()), 0);
    expect_date(note.alarm, 2026, 12, 21, 17, 45, 0, 0);
    free_NotePad(&note);
}

TEST(NotePad, RealRecordsPackBackUnchanged)
{
    hh_buffer *buf = hh_buffer_new(0);
    for (int n = 0; n < 5; n++) {
        std::string r = real_record(n);
        NotePad note;
        ASSERT_GT(unpack_NotePad(&note, bytes(r), r.size()), 0);
        ASSERT_EQ(pack_NotePad(&note, buf), (int)r.size()) << n;
        std::string packed((const char *)buf->data, buf->used);
        /* "Shopping" is followed by a pad byte of 0x55 on the handheld; the
         * packer writes 0 there. */
        if (n == 1) {
            ASSERT_EQ((unsigned char)r[39], 0x55);
            r[39] = 0;
        }
        EXPECT_EQ(packed, r) << n;
        free_NotePad(&note);
    }
    hh_buffer_free(buf);
}

TEST(NotePad, AppInfoKeepsItsTail)
{
    std::string a = fixture_contents(std::string(RECORDINGS_DIR) + "/npad/appinfo.bin");
    NotePadAppInfo ai;
    ASSERT_EQ(unpack_NotePadAppInfo(&ai, bytes(a), a.size()), 282);
    EXPECT_STREQ(ai.category.name[0], "Unfiled");
    EXPECT_STREQ(ai.category.name[2], "Personal");
    EXPECT_STREQ(ai.category.name[3], "");
    unsigned char out[282];
    ASSERT_EQ(pack_NotePadAppInfo(&ai, out, sizeof out), 282);
    EXPECT_EQ(std::memcmp(out, a.data(), 282), 0);
    EXPECT_EQ(unpack_NotePadAppInfo(&ai, bytes(a), 275), -1);
    EXPECT_STREQ(ai.category.name[0], "");
}

TEST(NotePad, FieldsFollowTheFlags)
{
    /* A name only, no picture block: a blank note with its title. */
    NotePad note{};
    note.created = {1, 2, 3, 4, 5, 2006, 0};
    note.changed = note.created;
    note.flags = NOTEPAD_FLAG_NAME;
    note.name = (char *)"T15";
    hh_buffer *buf = hh_buffer_new(0);
    ASSERT_EQ(pack_NotePad(&note, buf), 34);
    NotePad back;
    ASSERT_EQ(unpack_NotePad(&back, buf->data, buf->used), 34);
    EXPECT_STREQ(back.name, "T15");
    EXPECT_EQ(back.data, nullptr);
    EXPECT_EQ(back.width, 0u);
    free_NotePad(&back);

    /* An odd name with a picture gets its pad byte; an even one none. */
    static unsigned char pixels[3] = {1, 0xFF, 0};
    note.flags = NOTEPAD_FLAG_NAME | NOTEPAD_FLAG_PICTURE | NOTEPAD_FLAG_ALARM;
    note.alarm = {0, 45, 17, 21, 12, 2026, 0};
    note.name = (char *)"Odd!";
    note.width = 16;
    note.height = 1;
    note.version = 1;
    note.data_length = 3;
    note.data = pixels;
    ASSERT_EQ(pack_NotePad(&note, buf), 30 + 14 + 6 + 24 + 3);
    EXPECT_EQ(buf->data[48], 0);
    ASSERT_EQ(unpack_NotePad(&back, buf->data, buf->used), (int)buf->used);
    EXPECT_EQ(back.data_length, 3u);
    EXPECT_EQ(std::memcmp(back.data, pixels, 3), 0);
    EXPECT_EQ(back.alarm.min, 45);
    free_NotePad(&back);
    hh_buffer_free(buf);
}

TEST(NotePad, CutAndLyingRecordsAreRefused)
{
    std::string r3 = real_record(3);
    /* Every cut short of the whole record loses part of a field. */
    for (size_t len = 0; len < r3.size(); len++) {
        NotePad note;
        EXPECT_EQ(unpack_NotePad(&note, bytes(r3), len), -1) << len;
        EXPECT_EQ(note.name, nullptr);
        EXPECT_EQ(note.data, nullptr);
        free_NotePad(&note);
    }
    /* A data length beyond the record. */
    std::string r4 = real_record(4);
    r4[0x32] = 0x7F;
    NotePad note;
    EXPECT_EQ(unpack_NotePad(&note, bytes(r4), r4.size()), -1);
    free_NotePad(&note);
    /* A name without its NUL. */
    std::vector<unsigned char> named(40, 'A');
    named[28] = 0;
    named[29] = NOTEPAD_FLAG_NAME;
    EXPECT_EQ(unpack_NotePad(&note, named.data(), named.size()), -1);
    free_NotePad(&note);
}

} // namespace
