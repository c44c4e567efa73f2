// sketchpull's pictures against what the handheld showed: the five real
// notes expand pixel for pixel to the pictures decoded from them, and the
// test notes written to the handheld (the write sessions pose-npadwrite-*)
// expand to what its own Note Pad drew on its screen.
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture_file.h"
#include "hhcomm/notepad.h"
#include "note_picture.h"

namespace
{

const std::string npad = std::string(RECORDINGS_DIR) + "/npad/";

struct image {
    long width = 0, height = 0;
    std::vector<unsigned char> rgb;
    const unsigned char *at(long x, long y) const { return &rgb[(size_t)(y * width + x) * 3]; }
};

image read_png(const std::string &path)
{
    std::string bytes = fixture_contents(path);
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    image out;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
        ADD_FAILURE() << path << ": " << png.message;
        return out;
    }
    png.format = PNG_FORMAT_RGB;
    out.width = png.width;
    out.height = png.height;
    out.rgb.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, out.rgb.data(), 0, nullptr))
        ADD_FAILURE() << path << ": " << png.message;
    return out;
}

image note_image(const NotePad &note)
{
    image out;
    out.width = note.width;
    out.height = note.height;
    out.rgb = note_rgb(note);
    return out;
}

/* The records the desktop wrote in the recorded sessions, by the first word
 * of their names ("T1" ...): WriteRecord requests (function 0x21), whose
 * first argument is the handle, flags, id, attributes and category (8
 * bytes) and then the record. */
std::map<std::string, std::string> written_notes()
{
    std::map<std::string, std::string> notes;
    for (int n = 1; n <= 4; n++) {
        std::string path =
            std::string(RECORDINGS_DIR) + "/pose-npadwrite-" + std::to_string(n) + ".net.json";
        nlohmann::json session = nlohmann::json::parse(fixture_contents(path));
        std::string stream;
        for (const auto &e : session) {
            if (e["type"] != "write") continue;
            std::string hex = e["data"];
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                stream += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
        }
        const unsigned char *p = (const unsigned char *)stream.data();
        for (size_t i = 0; i + 6 <= stream.size();) {
            size_t len = (size_t)p[i + 2] << 24 | p[i + 3] << 16 | p[i + 4] << 8 | p[i + 5];
            const unsigned char *body = p + i + 6;
            i += 6 + len;
            if (len < 4 || body[0] != 0x21) continue;
            size_t size, start;
            if ((body[2] & 0xC0) == 0xC0) {
                size = (size_t)body[4] << 24 | body[5] << 16 | body[6] << 8 | body[7];
                start = 8;
            } else if (body[2] & 0x80) {
                size = (size_t)body[4] << 8 | body[5];
                start = 6;
            } else {
                size = body[3];
                start = 4;
            }
            if (start + size > len || size < 8) continue;
            std::string record((const char *)body + start + 8, size - 8);
            NotePad note;
            if (unpack_NotePad(&note, (const unsigned char *)record.data(), record.size()) > 0 &&
                note.name)
                notes[std::string(note.name).substr(0, std::string(note.name).find(' '))] = record;
            free_NotePad(&note);
        }
    }
    return notes;
}

NotePad unpack(const std::string &record)
{
    NotePad note;
    EXPECT_EQ(unpack_NotePad(&note, (const unsigned char *)record.data(), record.size()),
              (int)record.size());
    return note;
}

/* Picture pixel (x, y) is drawn on the handheld's LCD at (x, 29 + y); its
 * screen shots are the LCD at twice the size. Rows 0-107 are clear of the
 * buttons. Returns the number of the 152 x 108 pixels that differ (a black
 * screen pixel is ink). */
long screen_differences(const image &picture, const image &screen)
{
    long differ = 0;
    for (long y = 0; y < 108; y++)
        for (long x = 0; x < 152; x++) {
            const unsigned char *s = screen.at(2 * x, 2 * (29 + y));
            bool ink = s[0] == 0 && s[1] == 0 && s[2] == 0;
            bool black = x < picture.width && y < picture.height && picture.at(x, y)[0] == 0;
            differ += ink != black;
        }
    return differ;
}

TEST(SketchpullPicture, RealNotesArePixelExact)
{
    for (int n = 0; n < 5; n++) {
        NotePad note = unpack(fixture_contents(npad + "record-" + std::to_string(n) + ".bin"));
        image ours = note_image(note);
        image theirs = read_png(npad + "decoded-" + std::to_string(n) + ".png");
        ASSERT_EQ(ours.width, theirs.width) << n;
        ASSERT_EQ(ours.height, theirs.height) << n;
        EXPECT_TRUE(ours.rgb == theirs.rgb) << "note " << n;
        /* And what the handheld showed of it. */
        EXPECT_EQ(screen_differences(ours, read_png(npad + "note-" + std::to_string(n) + ".png")),
                  0)
            << n;
        free_NotePad(&note);
    }
}

TEST(SketchpullPicture, WrittenTestNotesShowAsOnTheHandheld)
{
    std::map<std::string, std::string> notes = written_notes();
    ASSERT_EQ(notes.size(), 15u);
    NotePad shopping = unpack(fixture_contents(npad + "record-1.bin"));
    image reference = note_image(shopping);

    for (auto &[name, record] : notes) {
        NotePad note = unpack(record);
        EXPECT_FALSE(note_is_png(note)) << name;
        image ours = note_image(note);
        if (name == "T12") {
            /* Without its end mark the handheld's decoder ran past its
             * buffer; ours stops at the end of the data, with the picture
             * whole. */
            EXPECT_TRUE(ours.rgb == reference.rgb) << name;
        } else {
            image screen = read_png(npad + "tests/" + name + ".png");
            EXPECT_EQ(screen_differences(ours, screen), 0) << name;
        }
        free_NotePad(&note);
    }

    /* The ones the handheld showed as Shopping's picture, pixel for pixel
     * (T14 is 160 wide, with the same 20-byte rows: no shear). */
    for (const char *name : {"T2", "T3", "T4", "T6", "T7", "T9", "T10", "T11", "T13", "T14"}) {
        NotePad note = unpack(notes[name]);
        image ours = note_image(note);
        long rows = std::min(ours.height, reference.height), differ = 0;
        for (long y = 0; y < rows; y++)
            for (long x = 0; x < ours.width; x++) {
                const unsigned char white[3] = {255, 255, 255};
                const unsigned char *want = x < reference.width ? reference.at(x, y) : white;
                differ += std::memcmp(ours.at(x, y), want, 3) != 0;
            }
        EXPECT_EQ(differ, 0) << name;
        free_NotePad(&note);
    }
    /* T1 and T5 (raw rows as run-length data) and T15 (no picture) are
     * blank; T8 (run-length pairs as plain rows) is not. */
    for (const char *name : {"T1", "T5", "T15", "T8"}) {
        NotePad note = unpack(notes[name]);
        image ours = note_image(note);
        bool blank = true;
        for (unsigned char c : ours.rgb) blank = blank && c == 255;
        EXPECT_EQ(blank, std::string(name) != "T8") << name;
        free_NotePad(&note);
    }
    free_NotePad(&shopping);
}

TEST(SketchpullPicture, DataForms)
{
    /* Run-length (3, F0): 24 pixels, four black and four white three
     * times; a count of 0 ends the data. Plain (80, 01): one black,
     * fourteen white, one black; an odd last byte is not used. */
    unsigned char rle[] = {3, 0xF0, 0, 0xFF, 1, 0xFF};
    NotePad note{};
    note.width = 32;
    note.height = 1;
    note.version = 1;
    note.data = rle;
    note.data_length = sizeof rle;
    std::vector<unsigned char> bits = note_bitmap(note);
    EXPECT_EQ(bits, (std::vector<unsigned char>{0xF0, 0xF0, 0xF0, 0}));

    unsigned char plain[] = {0x80, 0x01, 0xFF};
    note.width = 24;
    note.version = 0;
    note.data = plain;
    note.data_length = sizeof plain;
    EXPECT_EQ(note_bitmap(note), (std::vector<unsigned char>{0x80, 0x01, 0, 0}));
    std::vector<unsigned char> rgb = note_rgb(note);
    ASSERT_EQ(rgb.size(), 24u * 3);
    EXPECT_EQ(rgb[0], 0);
    EXPECT_EQ(rgb[3], 255);
    EXPECT_EQ(rgb[15 * 3], 0);
    EXPECT_EQ(rgb[16 * 3], 255);

    /* Runs never go past the last row. */
    unsigned char long_run[] = {255, 0xFF, 255, 0xFF};
    note.version = 1;
    note.width = 16;
    note.height = 3;
    note.data = long_run;
    note.data_length = sizeof long_run;
    EXPECT_EQ(note_bitmap(note), std::vector<unsigned char>(6, 0xFF));

    /* PNG data only with version 2 and the signature. */
    unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0};
    note.data = png;
    note.data_length = sizeof png;
    EXPECT_FALSE(note_is_png(note));
    note.version = 2;
    EXPECT_TRUE(note_is_png(note));
    note.data_length = 7;
    EXPECT_FALSE(note_is_png(note));

    /* A size no handheld writes is not expanded. */
    note.width = 0x10000;
    EXPECT_FALSE(note_picture_fits(note));
    EXPECT_TRUE(note_bitmap(note).empty());
    note.width = 5000;
    note.height = 5000;
    EXPECT_FALSE(note_picture_fits(note));
}

} // namespace
