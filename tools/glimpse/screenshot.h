/*
 * Screen shots as a handheld screen-capture application keeps them in
 * "ScreenShotDB": a raw 160 x 160 screen in one record, its depth told by
 * the record's length, or a picture of any size whose first record begins
 * with a 10-byte header (mark FE DE CE BE or FE FE DE DE, width and height
 * most significant byte first, depth, number of records). The pixels follow
 * in rows without padding; a picture of several records carries 61430 data
 * bytes in its first record and 61440 in each further one.
 */
#ifndef GLIMPSE_SCREENSHOT_H
#define GLIMPSE_SCREENSHOT_H

#include <cstddef>
#include <cstdint>

enum { SCREENSHOT_HEADER_SIZE = 10, SCREENSHOT_RECORD_DATA = 61440, SCREENSHOT_PALETTE = 1024 };

struct screenshot_picture {
    int width, height, depth, records;
    bool headed;
};

/* What the first record of a picture says: 1 with `pic` filled, or 0 for a
 * raw record of a length no depth has. */
int screenshot_header(const unsigned char *data, size_t len, screenshot_picture *pic);

/* The pixel area's size, floor(width x height x depth / 8) + 1034 bytes, or
 * 0 when the header is unusable: a zero width, height, depth or record
 * count, or a picture too large for a pixel area or an RGB area to be
 * addressed by an int. */
size_t screenshot_area_size(const screenshot_picture &pic);

/* Converts the pixel area into width x height RGB triples (`rgb`, zeroed by
 * the caller). `palette` is 1024 bytes for depth 8. false for a depth that
 * is not 1, 2, 4, 8 or 16; `rgb` is then left as it was. */
bool screenshot_to_rgb(const screenshot_picture &pic, const unsigned char *pixels,
                       const unsigned char *palette, unsigned char *rgb);

#endif
