/* Link buffers, codes, dumps, the banner and error texts. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "hhcomm/hhcomm.h"

namespace
{

TEST(Buffer, GrowsWithoutLimitAndClearKeepsMemory)
{
    hh_buffer *b = hh_buffer_new(0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->used, 0u);
    std::string big(100000, 'z');
    // Append returns the total length in use, not the bytes just added, so the ten calls return
    // 100000, 200000 and so on up to 1000000.
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(hh_buffer_append(b, big.data(), big.size()), (long)((i + 1) * big.size()));
    EXPECT_EQ(b->data[999999], 'z');
    size_t cap = b->allocated;
    hh_buffer_clear(b);
    EXPECT_EQ(b->used, 0u);
    EXPECT_EQ(b->allocated, cap);
    // Counting restarts after the clear, so this returns 2. A null pointer with length 0 adds
    // nothing and returns the same 2, while null with length 3 is refused with -1 and leaves "ab"
    // in place.
    EXPECT_EQ(hh_buffer_append(b, "ab", 2), 2);
    EXPECT_EQ(hh_buffer_append(b, nullptr, 0), 2);
    EXPECT_EQ(hh_buffer_append(b, nullptr, 3), -1);
    EXPECT_EQ(std::memcmp(b->data, "ab", 2), 0);
    EXPECT_EQ(hh_buffer_reserve(b, 5000000), 0);
    EXPECT_GE(b->allocated, 5000000u);
    hh_buffer_free(b);
    hh_buffer_free(nullptr);

    hh_buffer *sized = hh_buffer_new(0xFFFF);
    EXPECT_EQ(sized->allocated, 0xFFFFu);
    hh_buffer_free(sized);
}

TEST(Util, FourCharacterCodes)
{
    EXPECT_EQ(makelong("psys"), 0x70737973u);
    EXPECT_EQ(makelong("snum"), 0x736E756Du);
    // A code shorter than four characters is filled with zero bytes on the right: 'a' and 'b' take
    // the top two bytes.
    EXPECT_EQ(makelong("ab"), 0x61620000u);
    char out[5];
    EXPECT_STREQ(printlong(0x44415441u, out), "DATA");
}

TEST(Util, DumpShowsHexAndText)
{
    char *text = nullptr;
    size_t size = 0;
    // The stream sets text and size when it is flushed or closed, so both are read after fclose,
    // and the caller frees the buffer.
    FILE *f = open_memstream(&text, &size);
    // The literal is split because \xff followed by abc would be read as one longer hex escape.
    // The 16 bytes up to 0xff fill the first row; the last three start the second at offset 0010.
    dumpdata("Hello, world!\0\x01\xff"
             "abc",
             19, f);
    fclose(f);
    std::string s(text, size);
    free(text);
    EXPECT_NE(s.find("48 65 6c 6c 6f 2c 20 77  6f 72 6c 64 21 00 01 ff"), std::string::npos) << s;
    EXPECT_NE(s.find("|Hello, world!...|"), std::string::npos) << s;
    EXPECT_NE(s.find("0010  61 62 63"), std::string::npos) << s;
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 2);
}

TEST(Util, BannerNamesProgramAndVersion)
{
    testing::internal::CaptureStdout();
    print_splash("/usr/bin/ownerset");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ownerset"), std::string::npos);
    EXPECT_EQ(out.find("/usr/bin"), std::string::npos);
    EXPECT_NE(out.find(std::string("tidewire ") + hh_version()), std::string::npos);
    EXPECT_STRNE(hh_version(), "");
}

TEST(Util, NamesAndErrorTexts)
{
    EXPECT_STREQ(dlp_function_name(DLP_ReadUserInfo), "ReadUserInfo");
    EXPECT_STREQ(dlp_function_name(DLP_ProcessRPC), "ProcessRPC");
    EXPECT_STREQ(dlp_function_name(DLP_EndOfSync), "EndOfSync");
    EXPECT_STREQ(dlp_function_name(DLP_ReadNetSyncInfo), "ReadNetSyncInfo");
    EXPECT_STREQ(dlp_function_name(DLP_FindDB), "FindDB");
    EXPECT_EQ(dlp_function_name(0x0F), nullptr);
    EXPECT_EQ(dlp_function_name(0x7F), nullptr);
    EXPECT_STREQ(hh_strerror(-DLP_ERR_NOT_FOUND), "not found");
    EXPECT_STREQ(hh_strerror(HH_ERR_TIMEOUT), "the handheld did not answer in time");
    // Unlike dlp_function_name, which gives null for a code it has no name for, hh_strerror must
    // give a text even for -999999.
    for (int code :
         std::initializer_list<int>{HH_ERR_LINK, HH_ERR_TIMEOUT, HH_ERR_PROTOCOL, HH_ERR_ARGUMENT,
                                    HH_ERR_MEMORY, HH_ERR_UNSUPPORTED, -1, -0x15, -0x2A01, -999999})
        EXPECT_NE(hh_strerror(code), nullptr);
}

} // namespace
