// Camera records: the Veo picture header, the PalmPix header and picture
// decoder (through a getter over records in memory: encode a known image
// and decode it, component positions, the flags, damaged and missing
// records), the bias table and the pixmap reader.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hhcomm/camera.h"

namespace
{

using bytes = std::vector<unsigned char>;

// The getter is a plain function pointer and cannot capture the fixture, so the records reach it
// through this pointer. SetUp aims it at the current test's records before a decode can run.
std::vector<bytes> *served = nullptr;
// Returns 0 on success and 1 for an index outside the records, which is how a missing record looks
// to the decoder. The data pointer is borrowed from the vector and goes stale when that record is
// resized or replaced.
int getter(PalmPix *, int index, const unsigned char **data, size_t *len)
{
    if (index < 0 || index >= (int)served->size()) return 1;
    *data = (*served)[(size_t)index].data();
    *len = (*served)[(size_t)index].size();
    return 0;
}

// Three bytes a pixel in red, green, blue order, with no padding between rows, so the result can
// be compared directly with decoded pixels.
bytes flat_image(int w, int h, unsigned char r, unsigned char g, unsigned char b)
{
    bytes rgb((size_t)w * h * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    return rgb;
}

// h is the header as encoded, kept apart from records, so a test can damage the data records and
// still decode with a good header.
struct palmpix_test : testing::Test {
    std::vector<bytes> records;
    PalmPix pic{};
    PalmPixHeader h{};
    void SetUp() override { served = &records; }
    // Returns void because ASSERT_EQ requires it. Tests may encode more than once, so pack_PalmPix
    // has to replace what records held before.
    void encode(const bytes &rgb, int w, int hgt, const char *name = "Harbour")
    {
        h = PalmPixHeader{};
        h.width = w;
        h.height = hgt;
        h.year = 2002;
        h.month = 11;
        h.day = 5;
        h.hour = 9;
        h.minute = 4;
        h.second = 30;
        std::snprintf(h.name, sizeof h.name, "%s", name);
        ASSERT_EQ(pack_PalmPix(&h, rgb.data(), &records), 0);
        // Resets flags, positions and the pixels pointer, so free_PalmPix_data must run before
        // another encode or the old pixels are lost. Test settings such as flags go after encode.
        // A bias of 50 is neutral, and the positions are byte indexes within a pixel.
        pic = PalmPix{};
        pic.getrecord = getter;
        pic.output_type = PALMPIX_OUTPUT_PIXMAP;
        pic.bias = 50;
        pic.red_pos = 0;
        pic.green_pos = 1;
        pic.blue_pos = 2;
    }
};

} // namespace

TEST(VeoHeader, RoundTripsAndRefusesAShortRecord)
{
    Veo v{};
    v.day = 4;
    v.month = 7;
    v.year = 2003;
    v.width = 640;
    v.height = 480;
    v.quality = 3;
    hh_buffer *buf = hh_buffer_new(0);
    ASSERT_EQ(pack_Veo(&v, buf), VEO_HEADER_SIZE);
    Veo back;
    EXPECT_EQ(unpack_Veo(&back, buf->data, buf->used), 12);
    EXPECT_EQ(back.year, 2003);
    EXPECT_EQ(back.month, 7);
    EXPECT_EQ(back.day, 4);
    EXPECT_EQ(back.width, 640);
    EXPECT_EQ(back.height, 480);
    EXPECT_EQ(back.quality, 3);
    EXPECT_EQ(back.sd, 0);
    // A record two bytes short of the full 12 still unpacks and reports 10; 9 is the first size
    // refused, and that failure zeroes the struct's width.
    EXPECT_EQ(unpack_Veo(&back, buf->data, 10), 10);
    EXPECT_EQ(unpack_Veo(&back, buf->data, 9), -1);
    EXPECT_EQ(back.width, 0);
    EXPECT_EQ(unpack_Veo(&back, nullptr, 0), -1);
    hh_buffer_free(buf);
}

// The accepted widths 640 and 4 are multiples of 4. 642 is even and still refused, so evenness is
// not enough, while a height of 1 will do.
TEST(VeoHeader, SizesTheDecoderTakes)
{
    EXPECT_TRUE(veo_size_ok(640, 480));
    EXPECT_TRUE(veo_size_ok(4, 1));
    EXPECT_FALSE(veo_size_ok(641, 480));
    EXPECT_FALSE(veo_size_ok(642, 480));
    EXPECT_FALSE(veo_size_ok(2, 480));
    EXPECT_FALSE(veo_size_ok(5, 480));
    EXPECT_FALSE(veo_size_ok(640, 0));
}

// unpack_PalmPixHeader returns nonzero for a header, the reverse of pack_PalmPix, where 0 is
// success.
TEST_F(palmpix_test, HeaderIsRecognisedAndModeOneGivesNameAndLastRecord)
{
    encode(flat_image(320, 240, 1, 2, 3), 320, 240);
    ASSERT_EQ(records.size(), 3u); /* header and two data records (192 + 48 rows) */
    PalmPixHeader back;
    ASSERT_NE(unpack_PalmPixHeader(&back, records[0].data(), records[0].size()), 0);
    EXPECT_EQ(back.width, 320);
    EXPECT_EQ(back.height, 240);
    EXPECT_EQ(back.year, 2002);
    EXPECT_EQ(back.second, 30);
    EXPECT_STREQ(back.name, "Harbour");
    EXPECT_EQ(unpack_PalmPixHeader(&back, records[1].data(), records[1].size()), 0);
    EXPECT_EQ(unpack_PalmPixHeader(&back, records[0].data(), records[0].size() - 1), 0);
    bytes damaged = records[0];
    damaged[6] = 0x10; /* width 4096 + 320 */
    EXPECT_EQ(unpack_PalmPixHeader(&back, damaged.data(), damaged.size()), 0);

    // With the header at index 4 and 240 rows at up to 192 a record, the data would be records 5
    // and 6, hence last_record 6. Only indexes 0 to 2 exist here, so this mode has to work from
    // the header without fetching picture data.
    ASSERT_NE(unpack_PalmPix(&pic, &h, 4, 1), 0);
    EXPECT_STREQ(pic.name, "Harbour");
    EXPECT_EQ(pic.last_record, 6);
    EXPECT_EQ(pic.pixels, nullptr);
}

// A 6 by 4 picture at 3 bytes a pixel is 72 bytes.
TEST_F(palmpix_test, AFlatImageDecodesToItselfWithTheComponentsWhereAsked)
{
    encode(flat_image(6, 4, 200, 100, 30), 6, 4);
    ASSERT_NE(unpack_PalmPix(&pic, &h, 0, 5), 0);
    EXPECT_EQ(bytes(pic.pixels, pic.pixels + 72), flat_image(6, 4, 200, 100, 30));
    free_PalmPix_data(&pic);
    EXPECT_EQ(pic.pixels, nullptr);

    // Exchanging the red and blue positions must give the same picture with 200 and 30 swapped.
    // Both settings stay in pic for the clash further down.
    pic.red_pos = 2;
    pic.blue_pos = 0;
    ASSERT_NE(unpack_PalmPix(&pic, &h, 0, 5), 0);
    EXPECT_EQ(bytes(pic.pixels, pic.pixels + 72), flat_image(6, 4, 30, 100, 200));
    free_PalmPix_data(&pic);

    pic.blue_pos = 2; /* red and blue both at 2 */
    EXPECT_EQ(unpack_PalmPix(&pic, &h, 0, 5), 0);
    EXPECT_EQ(pic.pixels, nullptr);
}

TEST_F(palmpix_test, BiasStretchAndColourReachThePixels)
{
    bytes rgb((size_t)8 * 8 * 3);
    // i / 3 is the pixel number and the width is 8, so the remainder is the column: each row is a
    // grey ramp from 100 to 128 in steps of 4.
    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = (unsigned char)(100 + (i / 3) % 8 * 4);
    encode(rgb, 8, 8);
    ASSERT_NE(unpack_PalmPix(&pic, &h, 0, 5), 0);
    bytes plain(pic.pixels, pic.pixels + rgb.size());
    free_PalmPix_data(&pic);

    // The expected values come from plain, the neutral decode, rather than from rgb, so any change
    // made by encoding does not matter. A bias of 25 corresponds to 0.25 in camera_bias_table.
    pic.bias = 25;
    ASSERT_NE(unpack_PalmPix(&pic, &h, 0, 5), 0);
    unsigned char table[256];
    camera_bias_table(0.25, table);
    for (size_t i = 0; i < plain.size(); i++) ASSERT_EQ(pic.pixels[i], table[plain[i]]);
    free_PalmPix_data(&pic);

    // Bias goes back to neutral so that the stretch alone accounts for the full 0 to 255 range.
    pic.bias = 50;
    pic.flags = PALMPIX_STRETCH;
    ASSERT_NE(unpack_PalmPix(&pic, &h, 0, 5), 0);
    unsigned lo = 255, hi = 0;
    for (size_t i = 0; i < plain.size(); i++) {
        lo = pic.pixels[i] < lo ? pic.pixels[i] : lo;
        hi = pic.pixels[i] > hi ? pic.pixels[i] : hi;
    }
    EXPECT_EQ(lo, 0u);
    EXPECT_EQ(hi, 255u);
    free_PalmPix_data(&pic);

    /* A grey world: a tinted flat picture comes out grey. */
    encode(flat_image(4, 4, 120, 60, 30), 4, 4);
    // The encode above cleared PALMPIX_STRETCH, so only this flag acts. The mean of 120, 60 and 30
    // is 210 / 3 = 70.
    pic.flags = PALMPIX_COLOUR;
    ASSERT_NE(unpack_PalmPix(&pic, &h, 0, 5), 0);
    EXPECT_EQ(pic.pixels[0], 70);
    EXPECT_EQ(pic.pixels[1], 70);
    EXPECT_EQ(pic.pixels[2], 70);
    free_PalmPix_data(&pic);
}

// Record 1 carries 192 rows and record 2 the other 48. Cutting record 1 to 9 bytes removes byte 9,
// part of its row count; raising that byte in record 2 claims 49 rows, and 192 + 49 = 241 passes
// the height of 240.
TEST_F(palmpix_test, MissingShortOrOutOfOrderDataRecordsFailWithoutPixels)
{
    encode(flat_image(320, 240, 9, 9, 9), 320, 240);
    std::vector<bytes> good = records;
    struct {
        const char *what;
        void (*damage)(std::vector<bytes> &);
    } cases[] = {
        {"missing", [](std::vector<bytes> &r) { r.pop_back(); }},
        {"short", [](std::vector<bytes> &r) { r[2].pop_back(); }},
        {"headless", [](std::vector<bytes> &r) { r[1].resize(9); }},
        {"swapped", [](std::vector<bytes> &r) { std::swap(r[1], r[2]); }},
        {"wrong row", [](std::vector<bytes> &r) { r[2][7]++; }},
        {"too many rows", [](std::vector<bytes> &r) { r[2][9]++; }},
    };
    for (const auto &c : cases) {
        // Each case damages records in place, so it must start from a fresh copy or the damage
        // would add up.
        records = good;
        c.damage(records);
        EXPECT_EQ(unpack_PalmPix(&pic, &h, 0, 5), 0) << c.what;
        EXPECT_EQ(pic.pixels, nullptr) << c.what;
    }
    records = good;
    // The records are good again, leaving the unsupported output type as the only reason to fail.
    pic.output_type = 2;
    EXPECT_EQ(unpack_PalmPix(&pic, &h, 0, 5), 0);
}

TEST(CameraBias, HalfIsTheIdentityAQuarterHalvesMidGreyAndOneIsHeldAt255)
{
    unsigned char t[256];
    camera_bias_table(0.5, t);
    for (int v = 0; v < 256; v++) ASSERT_EQ(t[v], v);
    camera_bias_table(0.25, t);
    EXPECT_EQ(t[128], 64);
    EXPECT_EQ(t[0], 0);
    // At full bias 0 stays 0 while 1 already jumps to 255; at zero bias even 255 falls to 0.
    camera_bias_table(1.0, t);
    EXPECT_EQ(t[0], 0);
    for (int v = 1; v < 256; v++) ASSERT_EQ(t[v], 255);
    camera_bias_table(0.0, t);
    for (int v = 0; v < 256; v++) ASSERT_EQ(t[v], 0);
}

TEST(CameraPpm, ReadsAPixmapWithACommentAndRefusesShortOnes)
{
    std::string text = "P6\n# made by hand\n2 1\n255\n";
    bytes file(text.begin(), text.end());
    bytes px = {1, 2, 3, 4, 5, 6};
    file.insert(file.end(), px.begin(), px.end());
    int w, h;
    const unsigned char *pixels;
    ASSERT_EQ(camera_parse_ppm(file.data(), file.size(), &w, &h, &pixels), 0);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(bytes(pixels, pixels + 6), px);
    // The file is 26 header bytes and 6 pixel bytes, so the cuts run from 0 to 31. Cut 0 may pass
    // a null pointer, since an empty vector need not have storage, and cut 31 lacks only the last
    // blue byte.
    for (size_t cut = 0; cut < file.size(); cut++) {
        bytes part(file.begin(), file.begin() + (ptrdiff_t)cut);
        EXPECT_EQ(camera_parse_ppm(part.data(), part.size(), &w, &h, &pixels), -1) << cut;
    }
    std::string p3 = "P3\n1 1\n255\n1 2 3\n";
    EXPECT_EQ(camera_parse_ppm((const unsigned char *)p3.data(), p3.size(), &w, &h, &pixels), -1);
}

// Damaged copies of real records (bytes flipped, cut, grown), each in an
// allocation of exactly its size so a read past the end shows under the
// sanitizers; fixed seed.
TEST_F(palmpix_test, DamagedRecordsNeverReadOutsideThemselves)
{
    bytes rgb((size_t)16 * 12 * 3, 90);
    encode(rgb, 16, 12);
    const std::vector<bytes> good = records;
    unsigned seed = 0x15ca;
    // A linear congruential generator on wrapping unsigned arithmetic. The low 8 bits are shifted
    // out because they repeat after short cycles, which would show in the small remainders taken
    // below.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int round = 0; round < 3000; round++) {
        records = good;
        bytes &r = records[next() % records.size()];
        // Each kind of damage gets 1000 of the 3000 rounds. Taking a remainder by r.size() needs a
        // record that is not empty, which holds because records was just restored from good.
        switch (round % 3) {
        case 0:
            for (int k = 0; k < 3; k++) r[next() % r.size()] = (unsigned char)next();
            break;
        // The + 1 lets the new length be anything from 0 to the full size.
        case 1: r.resize(next() % (r.size() + 1)); break;
        default: r.resize(r.size() + next() % 64, (unsigned char)next());
        }
        PalmPixHeader header;
        // The header is read again from records[0] instead of using h, so damaged values that
        // still pass the header check reach the decoder. Refusal is a fine outcome; success must
        // come with pixels, which are freed each round.
        if (unpack_PalmPixHeader(&header, records[0].data(), records[0].size()) &&
            unpack_PalmPix(&pic, &header, 0, 5)) {
            ASSERT_NE(pic.pixels, nullptr);
            free_PalmPix_data(&pic);
        }
        // The result is ignored, since only the reads matter here; r may be empty by now.
        Veo v;
        unpack_Veo(&v, r.data(), r.size());
    }
}
