/*
 * The screen-shot layouts and their conversion to RGB. Grey levels of
 * depths 1, 2 and 4 count from the lightest (0) to the darkest; depth 8
 * indexes a palette of 4-byte entries (unused byte, red, green, blue);
 * depth 16 is 5-6-5 red, green, blue, most significant byte first.
 */
#include "screenshot.h"

#include <climits>
#include <cstring>

int screenshot_header(const unsigned char *data, size_t len, screenshot_picture *pic)
{
    *pic = {};
    // Only these two marks make a record headed. They are tested before the length, so a marked
    // record of exactly 3200 bytes is still read by its header.
    static const unsigned char mark1[4] = {0xFE, 0xDE, 0xCE, 0xBE};
    static const unsigned char mark2[4] = {0xFE, 0xFE, 0xDE, 0xDE};
    if (len >= SCREENSHOT_HEADER_SIZE &&
        (std::memcmp(data, mark1, 4) == 0 || std::memcmp(data, mark2, 4) == 0)) {
        pic->width = data[4] << 8 | data[5];
        pic->height = data[6] << 8 | data[7];
        pic->depth = data[8];
        pic->records = data[9];
        pic->headed = true;
        return 1;
    }
    // 160 x 160 is 25600 pixels: 3200 bytes at depth 1, 51200 at depth 16. The depth 8 length is
    // 25600 plus the 1024-byte palette that ends the record.
    static const struct {
        size_t length;
        int depth;
    } raw[] = {{3200, 1}, {6400, 2}, {12800, 4}, {26624, 8}, {51200, 16}};
    for (const auto &r : raw) {
        if (len == r.length) {
            pic->width = pic->height = 160;
            pic->depth = r.depth;
            pic->records = 1;
            return 1;
        }
    }
    return 0;
}

size_t screenshot_area_size(const screenshot_picture &pic)
{
    if (pic.width <= 0 || pic.height <= 0 || pic.depth <= 0 || pic.records <= 0) return 0;
    uint64_t pixels = (uint64_t)pic.width * (uint64_t)pic.height;
    // The 1034 spare bytes are a palette and a header's length. They hold the palette copied in
    // behind depth 8 pixels and the partial last byte the division drops: 3 x 3 at depth 1 gives
    // 1, yet 2 bytes are read.
    uint64_t area = pixels * (uint64_t)pic.depth / 8 + 1034;
    // RGB needs its own test, being the larger area at depths below 24.
    if (area > INT_MAX || pixels * 3 > INT_MAX) return 0;
    return (size_t)area;
}

bool screenshot_to_rgb(const screenshot_picture &pic, const unsigned char *pixels,
                       const unsigned char *palette, unsigned char *rgb)
{
    size_t count = (size_t)pic.width * (size_t)pic.height;
    switch (pic.depth) {
    case 1:
    case 2:
    case 4: {
        unsigned m = (1u << pic.depth) - 1;
        // 255 divides evenly by 1, 3 and 15, so level 0 gives full white. At depth 2, level 1
        // becomes (3 - 1) * 85 = 170.
        unsigned step = 255 / m;
        int per_byte = 8 / pic.depth;
        for (size_t i = 0; i < count; i++) {
            // The leftmost pixel sits in the highest bits: at depth 2, pixel 5 is in byte 1,
            // shifted by 4.
            unsigned shift = (unsigned)(8 - pic.depth * (int)(i % per_byte + 1));
            unsigned v = (pixels[i / per_byte] >> shift) & m;
            unsigned char grey = (unsigned char)((m - v) * step);
            rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = grey;
        }
        return true;
    }
    case 8:
        for (size_t i = 0; i < count; i++) {
            // Index 255 reaches palette byte 1023, so all 1024 bytes must be there.
            const unsigned char *entry = palette + 4 * pixels[i];
            rgb[3 * i] = entry[1];
            rgb[3 * i + 1] = entry[2];
            rgb[3 * i + 2] = entry[3];
        }
        return true;
    case 16:
        for (size_t i = 0; i < count; i++) {
            unsigned hi = pixels[2 * i], lo = pixels[2 * i + 1];
            rgb[3 * i] = (unsigned char)(hi & 0xF8);
            // Green straddles both bytes. The low bits stay zero, so 0xFFFF becomes 248, 252, 248.
            rgb[3 * i + 1] = (unsigned char)(((hi & 7) << 5) | ((lo & 0xE0) >> 3));
            rgb[3 * i + 2] = (unsigned char)((lo & 0x1F) << 3);
        }
        return true;
    default: return false;
    }
}
