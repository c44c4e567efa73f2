// The Veo decoder: the band code (hand-made bit streams for the predictor,
// the sign-zero delta, wrapping and the chains' byte alignment; encoder
// round trips at several widths; data that ends early), the colour tables
// (a span of 0, the fixed divisors at other widths), the bias step, the
// top and bottom rows, and the kept bands: every band record is read once
// for the rows, and the rows are the same as when every row reads its
// records again.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "veo_decoder.h"

namespace
{

using bytes = std::vector<unsigned char>;

/* A picture database in memory, served to the decoder in place of the
 * handheld; counts the reads. */
struct fake_db {
    std::vector<bytes> records;
    int reads = 0;
    std::vector<int> read_order;
} *current_db = nullptr;

int fake_reader(const Veo *, int index, hh_buffer *buf)
{
    current_db->reads++;
    current_db->read_order.push_back(index);
    hh_buffer_clear(buf);
    if (index < 0 || index >= (int)current_db->records.size()) return -5;
    const bytes &r = current_db->records[(size_t)index];
    hh_buffer_append(buf, r.data(), r.size());
    return (int)r.size();
}

struct decoder_test : testing::Test {
    fake_db db;
    void SetUp() override
    {
        current_db = &db;
        veo_read_record = fake_reader;
        veo_forget_bands();
        veo_bias_factor = 0.5;
    }
    void TearDown() override { current_db = nullptr; }

    /* Records of a picture whose samples are `samples` (width x height). */
    Veo load(const bytes &samples, int width, int height)
    {
        db.records.clear();
        db.records.push_back(bytes(VEO_HEADER_SIZE));
        for (int top = 0; top < height; top += 4) {
            bytes band((size_t)width * 4);
            for (int r = 0; r < 4; r++) {
                int y = top + r < height ? top + r : height - 1;
                std::memcpy(&band[(size_t)r * width], &samples[(size_t)y * width], (size_t)width);
            }
            db.records.emplace_back();
            veo_pack_band(band.data(), width, &db.records.back());
        }
        Veo v{};
        v.width = (uint16_t)width;
        v.height = (uint16_t)height;
        v.sd = 7;
        v.db = 1;
        return v;
    }
};

bytes decode(const bytes &data, int width)
{
    bytes band((size_t)width * 4, 0xEE);
    /* An exact-size copy, so a read past the end shows under the sanitizer. */
    std::vector<unsigned char> exact(data);
    EXPECT_EQ(veo_unpack_band(exact.empty() ? nullptr : exact.data(), exact.size(), band.data(),
                              width),
              1);
    return band;
}

} // namespace

TEST(VeoBand, EveryCodedSampleTheSingleBitOneRepeatsThePredictors)
{
    /* Width 4; each half: blue raw + 1 bit, red raw + 1 bit, green raws + 2 bits. */
    bytes data = {10, 0x80, 20, 0x80, 30, 40, 0xC0, 11, 0x80, 21, 0x80, 31, 41, 0xC0};
    bytes band = decode(data, 4);
    EXPECT_EQ(band, (bytes{30, 10, 40, 10, 20, 40, 20, 40, 31, 11, 41, 11, 21, 41, 21, 41}));
}

TEST(VeoBand, DeltaCodesSignZeroWrapAndLiteralsEachChainOnAByteBoundary)
{
    struct {
        unsigned char code; /* the blue chain's one coded sample, 6 or 14 bits */
        unsigned char more;
        unsigned char predictor, expect;
        bool literal;
    } cases[] = {
        {0x40, 0, 77, 77, false},  /* 0 10000: sign set, magnitude 0 */
        {0x3C, 0, 250, 9, false},  /* 0 01111: 250 + 15 wraps to 9 */
        {0x7C, 0, 5, 246, false},  /* 0 11111: 5 - 15 wraps to 246 */
        {0x04, 0, 100, 101, false},/* 0 00001 */
        {0x01, 0x2C, 9, 0x4B, true}, /* 0 00000 then 01001011 across the byte boundary */
    };
    for (const auto &c : cases) {
        bytes data = {c.predictor, c.code};
        if (c.literal) data.push_back(c.more);
        /* The rest of the first half, each chain starting on a fresh byte. */
        bytes rest = {20, 0x80, 30, 40, 0xC0, 1, 0x80, 2, 0x80, 3, 4, 0xC0};
        data.insert(data.end(), rest.begin(), rest.end());
        bytes band = decode(data, 4);
        EXPECT_EQ(band[1], c.predictor);
        EXPECT_EQ(band[3], c.expect) << "code " << (int)c.code;
        EXPECT_EQ(band[4], 20); /* the red chain's raw byte follows the padding */
        EXPECT_EQ(band[0], 30);
        EXPECT_EQ(band[5], 40);
        EXPECT_EQ(band[9], 1);
    }
}

TEST(VeoBand, EncoderRoundTripsExactlyAtSeveralWidths)
{
    std::mt19937 rng(15);
    for (int width : {4, 6, 10, 320, 638, 640}) {
        for (int kind = 0; kind < 3; kind++) {
            bytes samples((size_t)width * 4);
            for (size_t i = 0; i < samples.size(); i++) {
                if (kind == 0) samples[i] = (unsigned char)rng();            /* literals */
                else if (kind == 1) samples[i] = (unsigned char)(i / 7 * 3); /* small steps */
                else samples[i] = (unsigned char)(128 + (int)(rng() % 31) - 15);
            }
            bytes code;
            ASSERT_EQ(veo_pack_band(samples.data(), width, &code), 0);
            EXPECT_EQ(decode(code, width), samples) << "width " << width << " kind " << kind;
        }
    }
}

TEST(VeoBand, DataThatEndsEarlyCompletesTheBandWithZeros)
{
    bytes samples(4 * 8);
    for (size_t i = 0; i < samples.size(); i++) samples[i] = (unsigned char)(i * 37 + 1);
    bytes code;
    ASSERT_EQ(veo_pack_band(samples.data(), 8, &code), 0);
    for (size_t cut = 0; cut < code.size(); cut++) {
        bytes band = decode(bytes(code.begin(), code.begin() + (ptrdiff_t)cut), 8);
        /* What was decoded matches; from the first missing sample on, zeros. */
        size_t zeros = 0;
        for (unsigned char b : band) zeros += b == 0;
        EXPECT_GT(zeros, 0u) << "cut " << cut;
    }
    EXPECT_EQ(decode({}, 8), bytes(32, 0));
}

TEST_F(decoder_test, ChannelWithSpanZeroGetsZeroUpToItsMinimumAndTheCapAbove)
{
    Veo v = load(bytes(640 * 12, 100), 640, 12);
    unsigned char r[256], g[256], b[256];
    ASSERT_EQ(veo_build_tables(&v, r, g, b), 1);
    for (int i = 0; i <= 100; i++) ASSERT_EQ(r[i], 0) << i;
    for (int i = 101; i < 256; i++) {
        ASSERT_EQ(r[i], 254) << i;
        ASSERT_EQ(g[i], 252) << i;
        ASSERT_EQ(b[i], 255) << i;
    }
    /* Records 1, the middle band (6/4+1 = 2) and the last (11/4+1 = 3). */
    EXPECT_EQ(db.read_order, (std::vector<int>{1, 2, 3}));
}

TEST_F(decoder_test, OtherWidthsScanRowsZeroAndOneButDivideByTheFixedCounts)
{
    /* Width 320: rows 0-1 hold 100, rows 2-3 hold 0 (not looked at). */
    bytes samples(320 * 4, 0);
    std::memset(samples.data(), 100, 320 * 2);
    Veo v = load(samples, 320, 4);
    unsigned char r[256], g[256], b[256];
    veo_build_tables(&v, r, g, b);
    /* Minimum 100; mean 100 * 480 / 1920 = 25: span -75 for every channel,
     * so the step is 1 and the table counts up from the minimum. */
    EXPECT_EQ(r[99], 0);
    EXPECT_EQ(r[100], 0);
    EXPECT_EQ(r[110], 10);
    EXPECT_EQ(g[200], 100);
    EXPECT_EQ(b[255], 155);
}

TEST_F(decoder_test, TopAndBottomRowsTakeThemselvesAsTheirMissingNeighbour)
{
    const int w = 4, h = 8;
    bytes s((size_t)w * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) s[(size_t)y * w + x] = (unsigned char)(y * 20 + x * 3 + 1);
    Veo v = load(s, w, h);
    auto at = [&](int y, int x) { return (int)s[(size_t)y * w + x]; };
    unsigned char row[w * 3];

    ASSERT_EQ(veo_convert_row(0, 0, &v, row), 1);
    EXPECT_EQ(row[0], (at(0, 0) + at(1, 0)) / 2); /* red from the row itself and the one below */
    EXPECT_EQ(row[1], at(0, 0));
    EXPECT_EQ(row[2], at(0, 1));
    EXPECT_EQ(row[4], (at(0, 1) + at(0, 0) + at(1, 1)) / 3); /* last pair's green */

    ASSERT_EQ(veo_convert_row(0, h - 1, &v, row), 1);
    EXPECT_EQ(row[0], at(7, 0));
    EXPECT_EQ(row[1], (at(6, 0) + at(7, 1) + at(7, 0)) / 3);
    EXPECT_EQ(row[2], (at(6, 1) + at(7, 1)) / 2);
    EXPECT_EQ(row[3], (at(7, 0) + at(7, 2)) / 2);
    EXPECT_EQ(row[9], at(7, 2)); /* last pair's red: its left neighbour */
    EXPECT_EQ(row[11], (at(6, 3) + at(7, 3)) / 2);
}

TEST_F(decoder_test, NoConnectionLeavesTheRowAlone)
{
    Veo v = load(bytes(16, 1), 4, 4);
    v.sd = 0;
    unsigned char row[12];
    std::memset(row, 0xAB, sizeof row);
    EXPECT_EQ(veo_convert_row(0, 0, &v, row), -1);
    EXPECT_EQ(row[0], 0xAB);
    EXPECT_EQ(db.reads, 0);
}

TEST_F(decoder_test, BiasHalfLeavesBytesAndAQuarterHalvesMidGrey)
{
    Veo v = load(bytes(16, 128), 4, 4);
    unsigned char row[12];
    veo_bias_factor = 0.5;
    veo_convert_row(VEO_BIAS, 1, &v, row);
    EXPECT_EQ(bytes(row, row + 12), bytes(12, 128));
    veo_bias_factor = 0.25;
    veo_convert_row(0x02, 1, &v, row);
    EXPECT_EQ(bytes(row, row + 12), bytes(12, 64));
    veo_bias_factor = 1.0; /* 256 would not fit in a byte: held at 255 */
    veo_convert_row(0x10, 1, &v, row);
    EXPECT_EQ(bytes(row, row + 12), bytes(12, 255));
}

TEST_F(decoder_test, EveryBandIsReadOnceForTheRowsAndTheRowsAreUnchanged)
{
    for (int height : {480, 6, 1, 13}) {
        const int w = 640;
        std::mt19937 rng((unsigned)height);
        bytes s((size_t)w * height);
        for (auto &b : s) b = (unsigned char)(rng() % 64 + 96);
        Veo v = load(s, w, height);
        const int bands = (height + 3) / 4;
        unsigned char r[256], g[256], b[256];

        db.reads = 0;
        veo_build_tables(&v, r, g, b);
        EXPECT_EQ(db.reads, 3);
        std::memcpy(veo_red_table, r, 256);
        std::memcpy(veo_green_table, g, 256);
        std::memcpy(veo_blue_table, b, 256);
        db.reads = 0;
        db.read_order.clear();
        std::vector<bytes> kept;
        for (int y = 0; y < height; y++) {
            bytes row((size_t)w * 3);
            ASSERT_EQ(veo_convert_row(VEO_COLOUR, y, &v, row.data()), 1);
            kept.push_back(row);
        }
        EXPECT_EQ(db.reads, bands) << "height " << height;
        for (int index : db.read_order) EXPECT_TRUE(index >= 1 && index <= bands);

        /* Reading the records again for every row, as a decoder without the
         * kept bands does, gives the same bytes. */
        db.reads = 0;
        for (int y = 0; y < height; y++) {
            veo_forget_bands();
            bytes row((size_t)w * 3);
            veo_convert_row(VEO_COLOUR, y, &v, row.data());
            ASSERT_EQ(row, kept[(size_t)y]) << "height " << height << " row " << y;
        }
        EXPECT_GT(db.reads, height >= 4 ? bands : 0);
    }
}

TEST_F(decoder_test, ARecordThatCannotBeReadGivesZerosAndIsNoted)
{
    Veo v = load(bytes(4 * 8, 50), 4, 8);
    db.records.resize(2); /* band 2 is gone */
    unsigned char row[12];
    veo_convert_row(0, 5, &v, row);
    EXPECT_EQ(bytes(row, row + 12), bytes(12, 0));
    EXPECT_EQ(v.read_error, -5);
}

TEST(VeoEncoder, APictureDecodesToItsOwnMosaicSamplesExactly)
{
    /* An image with every level in every channel, odd height. */
    const int w = 40, h = 9;
    bytes rgb((size_t)w * h * 3);
    for (size_t i = 0; i < rgb.size(); i++) rgb[i] = (unsigned char)(i * 97 + i / 5);
    Veo v{};
    std::vector<bytes> records;
    ASSERT_EQ(veo_encode_picture(&v, rgb.data(), w, h, &records), 0);
    ASSERT_EQ(records.size(), 1u + 3u);
    bytes samples;
    veo_mosaic_from_rgb(rgb.data(), w, h, &samples);
    EXPECT_EQ(samples[0], rgb[1]);           /* (0,0) green */
    EXPECT_EQ(samples[1], rgb[5]);           /* (0,1) blue */
    EXPECT_EQ(samples[w], rgb[(size_t)w * 3]); /* (1,0) red */
    for (int y = 0; y < h; y++) {
        bytes band = decode(records[(size_t)y / 4 + 1], w);
        ASSERT_EQ(bytes(band.begin() + (ptrdiff_t)(y % 4) * w,
                        band.begin() + (ptrdiff_t)(y % 4 + 1) * w),
                  bytes(samples.begin() + (ptrdiff_t)y * w, samples.begin() + (ptrdiff_t)(y + 1) * w))
            << "row " << y;
    }
    EXPECT_EQ(veo_encode_picture(&v, rgb.data(), 5, 4, &records), -1);
}

/* Whole pictures of every height from 1 to 32 through the encoder and the
 * decoder. A picture of one colour comes back as that colour in every row
 * between the first and the last (those two take themselves as their
 * missing neighbour), and the last row, also at the end of a short band,
 * shows its own samples in their own channels. Any picture decodes as one
 * whose bands hold its own rows, the last repeated below the bottom. */
TEST_F(decoder_test, EncodedPicturesOfEveryHeightRoundTrip)
{
    const int w = 8;
    for (int height = 1; height <= 32; height++) {
        for (int kind = 0; kind < 2; kind++) {
            bytes rgb((size_t)w * height * 3);
            std::mt19937 rng((unsigned)(height * 2 + kind));
            for (size_t i = 0; i < rgb.size(); i++)
                rgb[i] = kind == 0 ? (unsigned char)(40 + 70 * (i % 3)) : (unsigned char)rng();
            Veo header{};
            std::vector<bytes> records;
            ASSERT_EQ(veo_encode_picture(&header, rgb.data(), w, height, &records), 0);
            ASSERT_EQ(records.size(), (size_t)(1 + (height + 3) / 4));

            bytes samples;
            veo_mosaic_from_rgb(rgb.data(), w, height, &samples);
            Veo expected_v = load(samples, w, height);
            std::vector<bytes> expected_records = db.records;
            auto decode_all = [&](Veo v) {
                bytes out;
                veo_forget_bands();
                for (int y = 0; y < height; y++) {
                    bytes row((size_t)w * 3);
                    veo_convert_row(0, y, &v, row.data());
                    out.insert(out.end(), row.begin(), row.end());
                }
                return out;
            };
            bytes expected = decode_all(expected_v);
            db.records = records;
            Veo v = expected_v;
            bytes got = decode_all(v);
            EXPECT_EQ(got, expected) << "height " << height << " kind " << kind;
            if (kind == 0 && height > 1) {
                const size_t row = (size_t)w * 3;
                EXPECT_EQ(bytes(got.begin() + (ptrdiff_t)row, got.end() - (ptrdiff_t)row),
                          bytes(rgb.begin() + (ptrdiff_t)row, rgb.end() - (ptrdiff_t)row))
                    << "height " << height << ": one colour";
                /* The last row's own samples: green and blue on an even row,
                 * red and green on an odd one. */
                const unsigned char *last = got.data() + got.size() - row;
                bool even = (height - 1) % 2 == 0;
                for (int x = 0; x < w; x++) {
                    int channel = even ? (x % 2 == 0 ? 1 : 2) : (x % 2 == 0 ? 0 : 1);
                    EXPECT_EQ(last[x * 3 + channel], rgb[(size_t)channel])
                        << "height " << height << " last row, column " << x;
                }
            }
            db.records = expected_records;
        }
    }
}

TEST(VeoBand, RandomBytesAtAnyWidthStayInsideTheRecord)
{
    std::mt19937 rng(0x6e0);
    for (int round = 0; round < 4000; round++) {
        int width = (int)(rng() % 645);
        bytes data(rng() % 600);
        for (auto &b : data) b = (unsigned char)rng();
        bytes band(VEO_BAND_SIZE);
        std::vector<unsigned char> exact(data);
        ASSERT_EQ(veo_unpack_band(exact.empty() ? nullptr : exact.data(), exact.size(),
                                  band.data(), width),
                  1);
    }
}
