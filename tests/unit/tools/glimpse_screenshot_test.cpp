// glimpse's screen-shot layouts: what a first record says, the pixel area
// a header asks for (and the headers refused), and the depth conversions.
#include <gtest/gtest.h>

#include <vector>

#include "screenshot.h"

namespace
{

// Follows a screen shot through three stages: screenshot_header fills a picture from the first
// record, screenshot_area_size turns a picture into a byte count, with 0 for a refusal, and
// screenshot_to_rgb expands pixels to three bytes each. Each stage gets hand-made input, so no
// test relies on another stage's result.
TEST(GlimpseScreenshot, RecordKinds)
{
    screenshot_picture pic;
    // Without a header the length alone gives the depth: 160 * 160 pixels at 1 bit are 3200 bytes.
    // The 8-bit length is 25600 pixel bytes plus 1024 for a palette.
    const size_t lengths[] = {3200, 6400, 12800, 26624, 51200};
    const int depths[] = {1, 2, 4, 8, 16};
    for (int i = 0; i < 5; i++) {
        std::vector<unsigned char> raw(lengths[i], 0);
        ASSERT_EQ(screenshot_header(raw.data(), raw.size(), &pic), 1);
        EXPECT_EQ(pic.depth, depths[i]);
        EXPECT_EQ(pic.width, 160);
        EXPECT_FALSE(pic.headed);
    }
    std::vector<unsigned char> palette_less(25600, 0);
    EXPECT_EQ(screenshot_header(palette_less.data(), palette_less.size(), &pic), 0);

    // After the four mark bytes, width and height are big-endian: 0x0140 is 320, 0x00F0 is 240.
    // The last byte is the record count.
    const unsigned char headed[] = {0xFE, 0xFE, 0xDE, 0xDE, 0x01, 0x40, 0x00, 0xF0, 16, 3};
    ASSERT_EQ(screenshot_header(headed, sizeof headed, &pic), 1);
    EXPECT_TRUE(pic.headed);
    EXPECT_EQ(pic.width, 320);
    EXPECT_EQ(pic.height, 240);
    EXPECT_EQ(pic.records, 3);
    /* A mark without the rest of the header is no header. */
    EXPECT_EQ(screenshot_header(headed, 9, &pic), 0);
}

TEST(GlimpseScreenshot, AreaSizes)
{
    EXPECT_EQ(screenshot_area_size({160, 160, 1, 1, false}), 3200u + 1034);
    EXPECT_EQ(screenshot_area_size({3, 1, 1, 1, true}), 1034u); /* floor(3/8) */
    EXPECT_EQ(screenshot_area_size({0, 160, 1, 1, true}), 0u);
    EXPECT_EQ(screenshot_area_size({160, 0, 1, 1, true}), 0u);
    EXPECT_EQ(screenshot_area_size({160, 160, 0, 1, true}), 0u);
    EXPECT_EQ(screenshot_area_size({160, 160, 1, 0, true}), 0u);
    EXPECT_EQ(screenshot_area_size({65535, 65535, 16, 1, true}), 0u);
    // The pixels need only about 537 million bytes, but three RGB bytes each make about 12.9
    // billion, beyond 32 bits.
    EXPECT_EQ(screenshot_area_size({65535, 65535, 1, 1, true}), 0u); /* RGB too large */
    EXPECT_GT(screenshot_area_size({4096, 4096, 16, 255, true}), 0u);
}

TEST(GlimpseScreenshot, Conversions)
{
    // Bits run from the highest down and a set bit is black, so 0x80 0x01 blackens pixels 0 and
    // 15.
    std::vector<unsigned char> pixels(2 + 1034, 0), rgb(16 * 3, 1);
    pixels[0] = 0x80;
    pixels[1] = 0x01;
    ASSERT_TRUE(screenshot_to_rgb({16, 1, 1, 1, true}, pixels.data(), nullptr, rgb.data()));
    EXPECT_EQ(rgb[0], 0);
    EXPECT_EQ(rgb[3], 255);
    EXPECT_EQ(rgb[15 * 3], 0);

    // 0x1B is 00 01 10 11 in bits; a value v gives 255 - 85 * v.
    pixels[0] = 0x1B; /* depth 2: 0, 1, 2, 3 */
    ASSERT_TRUE(screenshot_to_rgb({4, 1, 2, 1, true}, pixels.data(), nullptr, rgb.data()));
    EXPECT_EQ(rgb[0], 255);
    EXPECT_EQ(rgb[3], 170);
    EXPECT_EQ(rgb[6], 85);
    EXPECT_EQ(rgb[9], 0);

    // A palette entry is four bytes with red, green and blue in the last three, so entry 7 starts
    // at byte 28.
    std::vector<unsigned char> palette(1024, 0);
    palette[4 * 7 + 1] = 9;
    palette[4 * 7 + 2] = 8;
    palette[4 * 7 + 3] = 7;
    pixels[0] = 7;
    ASSERT_TRUE(screenshot_to_rgb({1, 1, 8, 1, true}, pixels.data(), palette.data(), rgb.data()));
    EXPECT_EQ(rgb[0], 9);
    EXPECT_EQ(rgb[1], 8);
    EXPECT_EQ(rgb[2], 7);

    // 0x07E0, high byte first, is 5-6-5 with green at 63; 63 * 4 gives 252, not 255.
    pixels[0] = 0x07;
    pixels[1] = 0xE0;
    ASSERT_TRUE(screenshot_to_rgb({1, 1, 16, 1, true}, pixels.data(), nullptr, rgb.data()));
    EXPECT_EQ(rgb[0], 0);
    EXPECT_EQ(rgb[1], 252);
    EXPECT_EQ(rgb[2], 0);

    std::vector<unsigned char> untouched(3, 0);
    EXPECT_FALSE(screenshot_to_rgb({1, 1, 3, 1, true}, pixels.data(), nullptr, untouched.data()));
    EXPECT_EQ(untouched, std::vector<unsigned char>(3, 0));
}

} // namespace
