/*
 * Veo Traveler pictures: the picture header (record 0) and, for the
 * simulated handheld and the tests, the encoder of the band records.
 *
 * A band is four sensor rows. Each pair of rows is coded as three chains
 * (blue, red, then the zig-zag green chain), each starting on a byte
 * boundary with a raw byte; every later sample of a chain is coded against
 * its predictor: the bit 1 for "the same", 0 and five bits for a step of
 * 1 to 15 up (1-15) or down (17-31), or 0, 00000 and the sample itself.
 * The decoder lives in the Veo reader program, which needs it row by row.
 */
#include "hhcomm/camera.h"
#include "hhcomm/util.h"

#include <cstring>

namespace
{

/* Bits, most significant first; align pads the open byte with zeros. */
struct bit_writer {
    std::vector<unsigned char> *out;
    int used = 8; /* bits used in the last byte; 8 = no open byte */
    void bit(unsigned b)
    {
        if (used == 8) {
            out->push_back(0);
            used = 0;
        }
        if (b) out->back() |= (unsigned char)(0x80 >> used);
        used++;
    }
    void bits(unsigned value, int n)
    {
        for (int i = n - 1; i >= 0; i--) bit((value >> i) & 1);
    }
    void align() { used = 8; }
    void raw(unsigned char v)
    {
        align();
        out->push_back(v);
    }
    void coded(unsigned char predictor, unsigned char v)
    {
        unsigned d = (unsigned)(v - predictor) & 0xFF;
        if (d == 0) {
            bit(1);
        } else if (d <= 15) {
            bit(0);
            bits(d, 5);
        } else if (d >= 241) {
            bit(0);
            bits(16 | (256 - d), 5);
        } else {
            bit(0);
            bits(0, 5);
            bits(v, 8);
        }
    }
};

} // namespace

int unpack_Veo(Veo *v, const unsigned char *data, size_t len)
{
    std::memset(v, 0, sizeof *v);
    if (!data || len < 10) return -1;
    v->day = (uint16_t)get_short(data);
    v->month = (uint16_t)get_short(data + 2);
    v->year = (uint16_t)get_short(data + 4);
    v->width = (uint16_t)get_short(data + 6);
    v->height = (uint16_t)get_short(data + 8);
    if (len >= 12) {
        v->quality = (uint16_t)get_short(data + 10);
        return 12;
    }
    return 10;
}

int pack_Veo(const Veo *v, hh_buffer *out)
{
    hh_buffer_clear(out);
    unsigned char rec[VEO_HEADER_SIZE] = {};
    set_short(rec, v->day);
    set_short(rec + 2, v->month);
    set_short(rec + 4, v->year);
    set_short(rec + 6, v->width);
    set_short(rec + 8, v->height);
    set_short(rec + 10, v->quality);
    if (hh_buffer_append(out, rec, sizeof rec) < 0) return -1;
    return VEO_HEADER_SIZE;
}

bool veo_size_ok(int width, int height)
{
    return width >= 4 && width <= VEO_MAX_WIDTH && width % 2 == 0 && height >= 1;
}

int veo_pack_band(const unsigned char *s, int width, std::vector<unsigned char> *out)
{
    if (!veo_size_ok(width, 1)) return -1;
    bit_writer w{out};
    for (int r = 0; r <= 2; r += 2) {
        const unsigned char *up = s + r * width, *down = s + (r + 1) * width;
        w.raw(up[1]); /* blue */
        for (int x = 3; x < width; x += 2) w.coded(up[x - 2], up[x]);
        w.raw(down[0]); /* red */
        for (int x = 2; x < width; x += 2) w.coded(down[x - 2], down[x]);
        w.raw(up[0]); /* green, down and up the pair */
        w.raw(down[1]);
        for (int x = 2; x < width; x += 2) {
            w.coded(down[x - 1], up[x]);
            w.coded(up[x], down[x + 1]);
        }
    }
    return 0;
}

void veo_mosaic_from_rgb(const unsigned char *rgb, int width, int height,
                         std::vector<unsigned char> *samples)
{
    samples->assign((size_t)width * height, 0);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const unsigned char *p = rgb + ((size_t)y * width + x) * 3;
            int channel = y % 2 == 0 ? (x % 2 == 0 ? 1 : 2) : (x % 2 == 0 ? 0 : 1);
            (*samples)[(size_t)y * width + x] = p[channel];
        }
}

int veo_encode_picture(Veo *v, const unsigned char *rgb, int width, int height,
                       std::vector<std::vector<unsigned char>> *records)
{
    if (!veo_size_ok(width, height) || height > 0xFFFF) return -1;
    v->width = (uint16_t)width;
    v->height = (uint16_t)height;
    records->clear();
    hh_buffer *head = hh_buffer_new(VEO_HEADER_SIZE);
    if (!head || pack_Veo(v, head) < 0) {
        hh_buffer_free(head);
        return -1;
    }
    records->emplace_back(head->data, head->data + head->used);
    hh_buffer_free(head);

    std::vector<unsigned char> samples;
    veo_mosaic_from_rgb(rgb, width, height, &samples);
    std::vector<unsigned char> band((size_t)width * VEO_BAND_ROWS);
    for (int top = 0; top < height; top += VEO_BAND_ROWS) {
        for (int r = 0; r < VEO_BAND_ROWS; r++) {
            /* A short last band holds only its own rows: those past the
             * bottom repeat the picture's last row. The decoder takes the
             * last row from row 3 of its band, so that row must be the
             * last row itself, not one two above it of the other colours. */
            int y = top + r < height ? top + r : height - 1;
            std::memcpy(band.data() + (size_t)r * width, samples.data() + (size_t)y * width,
                        (size_t)width);
        }
        records->emplace_back();
        veo_pack_band(band.data(), width, &records->back());
    }
    return 0;
}
