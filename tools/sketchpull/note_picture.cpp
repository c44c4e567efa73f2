/*
 * Expanding a note's picture. The handheld's rows are whole 16-bit words
 * (20 bytes for its 152-pixel notes, and 20 bytes too for a 160-pixel note
 * it was given), eight pixels a byte, the leftmost in the top bit, 1 black.
 * Its run-length data ends with a count of 0, and its own decoder stops
 * there: raw rows given as run-length data (they begin with a 0 byte) show
 * as a blank picture, and the decoder never writes past the last row.
 */
#include "note_picture.h"

#include <algorithm>
#include <cstring>

bool note_picture_fits(const NotePad &note)
{
    return note.width <= NOTE_PICTURE_MAX_SIDE && note.height <= NOTE_PICTURE_MAX_SIDE &&
           (uint64_t)note.width * note.height <= NOTE_PICTURE_MAX_PIXELS;
}

bool note_is_png(const NotePad &note)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return note.version == NOTEPAD_VERSION_PNG && note.data && note.data_length >= 8 &&
           std::memcmp(note.data, signature, 8) == 0;
}

std::vector<unsigned char> note_bitmap(const NotePad &note)
{
    if (!note_picture_fits(note)) return {};
    size_t size = NOTEPAD_ROW_BYTES(note.width) * note.height;
    std::vector<unsigned char> bits(size, 0);
    size_t pairs = note.data ? note.data_length / 2 : 0;
    size_t out = 0;
    if (note.version == NOTEPAD_VERSION_PLAIN) {
        size_t n = std::min(pairs * 2, size);
        if (n) std::memcpy(bits.data(), note.data, n);
        return bits;
    }
    for (size_t i = 0; i < pairs && out < size; i++) {
        size_t count = note.data[2 * i];
        if (count == 0) break; /* the end mark */
        size_t n = std::min(count, size - out);
        std::memset(bits.data() + out, note.data[2 * i + 1], n);
        out += n;
    }
    return bits;
}

std::vector<unsigned char> note_rgb(const NotePad &note)
{
    std::vector<unsigned char> bits = note_bitmap(note);
    if (bits.empty()) return {};
    size_t stride = NOTEPAD_ROW_BYTES(note.width);
    std::vector<unsigned char> rgb((size_t)note.width * note.height * 3);
    unsigned char *p = rgb.data();
    for (size_t y = 0; y < note.height; y++) {
        const unsigned char *row = bits.data() + y * stride;
        for (size_t x = 0; x < note.width; x++) {
            unsigned char v = (row[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
            *p++ = v;
            *p++ = v;
            *p++ = v;
        }
    }
    return rgb;
}
