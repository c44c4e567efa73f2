/*
 * The Veo picture decoder: the band code, the colour tables and the row
 * conversion (Bayer interpolation, colour correction, bias).
 *
 * Band code: a bit stream, most significant bit first; every chain starts
 * on a byte boundary with a raw byte, and each later sample is either the
 * bit 1 (its predictor), 0 + five bits c (the predictor plus c for 1-15,
 * minus c & 15 for 16-31, modulo 256), or 0 + 00000 + eight bits (the
 * sample itself). The chains of a row pair are blue (row r, odd columns),
 * red (row r+1, even columns) and green (zig-zag over both rows).
 *
 * Mosaic: even rows green, blue; odd rows red, green.
 */
#include "veo_decoder.h"

#include <cmath>
#include <cstring>

unsigned char veo_red_table[256], veo_green_table[256], veo_blue_table[256];
double veo_bias_factor = 0.5;

namespace
{

int read_by_index(const Veo *v, int index, hh_buffer *buf)
{
    return dlp_ReadRecordByIndex(v->sd, v->db, index, buf, nullptr, nullptr, nullptr);
}

/* Reads bits from a record; past its end every read fails. */
struct bit_reader {
    const unsigned char *data;
    size_t length;
    size_t byte = 0;
    int bit = 0; /* bits of data[byte] consumed */

    bool bits(int n, unsigned *out)
    {
        unsigned v = 0;
        for (int i = 0; i < n; i++) {
            if (byte >= length) return false;
            v = v << 1 | ((data[byte] >> (7 - bit)) & 1u);
            if (++bit == 8) {
                bit = 0;
                byte++;
            }
        }
        *out = v;
        return true;
    }
    bool raw(unsigned char *out)
    {
        if (bit) {
            bit = 0;
            byte++;
        }
        if (byte >= length) return false;
        *out = data[byte++];
        return true;
    }
    bool coded(unsigned char predictor, unsigned char *out)
    {
        unsigned b;
        if (!bits(1, &b)) return false;
        if (b) {
            *out = predictor;
            return true;
        }
        unsigned c;
        if (!bits(5, &c)) return false;
        if (c == 0) {
            unsigned v;
            if (!bits(8, &v)) return false;
            *out = (unsigned char)v;
        } else if (c < 16) {
            *out = (unsigned char)(predictor + (c & 15));
        } else {
            *out = (unsigned char)(predictor - (c & 15));
        }
        return true;
    }
};

bool unpack_pair(bit_reader &in, unsigned char *up, unsigned char *down, int width)
{
    if (!in.raw(&up[1])) return false;
    for (int x = 3; x < width; x += 2)
        if (!in.coded(up[x - 2], &up[x])) return false;
    if (!in.raw(&down[0])) return false;
    for (int x = 2; x < width; x += 2)
        if (!in.coded(down[x - 2], &down[x])) return false;
    if (!in.raw(&up[0]) || !in.raw(&down[1])) return false;
    for (int x = 2; x < width; x += 2) {
        if (!in.coded(down[x - 1], &up[x])) return false;
        if (!in.coded(up[x], &down[x + 1])) return false;
    }
    return true;
}

/* One record decoded into `band`; a record that cannot be read leaves a
 * band of zeros and is noted in the header. */
void read_band(Veo *v, int index, unsigned char *band)
{
    std::memset(band, 0, VEO_BAND_SIZE);
    hh_buffer *buf = hh_buffer_new(5120);
    if (!buf) return;
    int rc = veo_read_record(v, index, buf);
    if (rc >= 0)
        veo_unpack_band(buf->data, buf->used, band, v->width);
    else if (v->read_error == 0)
        v->read_error = rc;
    hh_buffer_free(buf);
}

/* The picture's two kept bands (v->bands); `recent` is the slot used last.
 * A band stays where it was read, so a pointer handed out stays valid
 * while the other slot is refilled. */
const unsigned char *band_for(Veo *v, int index)
{
    veo_band_cache &cache = v->bands;
    if (cache.sd != v->sd || cache.db != v->db || cache.width != v->width) {
        veo_forget_bands(v);
        cache.sd = v->sd;
        cache.db = v->db;
        cache.width = v->width;
    }
    if (cache.index[cache.recent] == index) return cache.band[cache.recent];
    int other = 1 - cache.recent;
    if (cache.index[other] != index) {
        read_band(v, index, cache.band[other]);
        cache.index[other] = index;
    }
    cache.recent = other;
    return cache.band[other];
}

void scan_pair(const unsigned char *up, const unsigned char *down, int width, int min[3],
               float sum[3])
{
    for (int x = 0; x + 1 < width; x += 2) {
        int g1 = up[x], red = down[x], blue = up[x + 1], g2 = down[x + 1];
        if (red < min[0]) min[0] = red;
        if (g1 < min[1]) min[1] = g1;
        if (g2 < min[1]) min[1] = g2;
        if (blue < min[2]) min[2] = blue;
        sum[1] += (float)g1;
        sum[1] += (float)g2;
        sum[0] += (float)red;
        sum[2] += (float)blue;
    }
}

void fill_table(unsigned char *table, int min, float span, float largest, int cap)
{
    double step = (double)largest / (double)span;
    double a = 0;
    for (int i = 0; i < 256; i++) {
        if (i < min) {
            table[i] = 0;
            continue;
        }
        if (a < cap) {
            double t = std::fmod(std::trunc(a), 256.0);
            if (t < 0) t += 256.0;
            table[i] = (unsigned char)(int)t;
        } else {
            table[i] = (unsigned char)cap; /* also when a is not a number */
        }
        a += step;
    }
}

} // namespace

static_assert(sizeof(veo_band_cache::band[0]) == VEO_BAND_SIZE, "a kept band holds one band");

veo_record_reader veo_read_record = read_by_index;

void veo_forget_bands(Veo *v)
{
    v->bands.index[0] = v->bands.index[1] = 0;
}

int veo_unpack_band(const unsigned char *data, size_t length, unsigned char *band, int width)
{
    /* The chains step two columns at a time: an odd width would write one
     * sample past its row. */
    if (width < 2 || width > VEO_MAX_WIDTH) width = width < 2 ? 2 : VEO_MAX_WIDTH;
    width &= ~1;
    std::memset(band, 0, (size_t)width * 4);
    bit_reader in{data, data ? length : 0};
    if (unpack_pair(in, band, band + width, width))
        unpack_pair(in, band + 2 * width, band + 3 * width, width);
    return 1;
}

int veo_build_tables(Veo *v, unsigned char *red, unsigned char *green, unsigned char *blue)
{
    veo_forget_bands(v);
    std::memset(red, 0, 256);
    std::memset(green, 0, 256);
    std::memset(blue, 0, 256);
    int min[3] = {255, 255, 255};
    float sum[3] = {0, 0, 0};
    const int width = v->width, height = v->height;
    const int records[3] = {1, (height / 2) / 4 + 1, (height - 1) / 4 + 1};
    unsigned char band[VEO_BAND_SIZE] = {};
    if (width >= 2 && width <= VEO_MAX_WIDTH) {
        for (int record : records) {
            if (v->sd != 0) read_band(v, record, band);
            scan_pair(band, band + width, width, min, sum);
            if (width == 640) scan_pair(band + 2 * width, band + 3 * width, width, min, sum);
        }
    }
    /* The divisors are those of a 640-wide picture, whatever the width. */
    float mean[3] = {sum[0] / 1920.0f, sum[1] / 3840.0f, sum[2] / 1920.0f};
    float span[3];
    for (int c = 0; c < 3; c++) span[c] = mean[c] - (float)min[c];
    float largest = span[0];
    if (span[1] > largest) largest = span[1];
    if (span[2] > largest) largest = span[2];
    fill_table(red, min[0], span[0], largest, 254);
    fill_table(green, min[1], span[1], largest, 252);
    fill_table(blue, min[2], span[2], largest, 255);
    return 1;
}

int veo_convert_row(int flags, int y, Veo *v, unsigned char *row)
{
    if (v->sd == 0) return -1;
    const int width = v->width, h = v->height, b = y / 4 + 1;
    if (width < 2 || width > VEO_MAX_WIDTH || width % 2 != 0) return -1;
    const unsigned char *P, *C, *N;
    if (y == 0) {
        const unsigned char *A = band_for(v, 1);
        P = A;
        C = A;
        N = A + width;
    } else if (y == h - 1) {
        const unsigned char *B = band_for(v, b);
        P = B + 2 * width;
        C = B + 3 * width;
        N = C;
    } else if (y % 4 == 0) {
        const unsigned char *B = band_for(v, (y - 1) / 4 + 1);
        const unsigned char *A = band_for(v, b);
        P = B + 3 * width;
        C = A;
        N = A + width;
    } else if (y % 4 != 3) {
        const unsigned char *B = band_for(v, b);
        int m = y % 4;
        P = B + (m - 1) * width;
        C = B + m * width;
        N = B + (m + 1) * width;
    } else {
        const unsigned char *B = band_for(v, b);
        const unsigned char *A = band_for(v, (y + 1) / 4 + 1);
        P = B + 2 * width;
        C = B + 3 * width;
        N = A;
    }

    const int K = width / 2;
    for (int k = 0; k < K; k++) {
        int x = 2 * k;
        unsigned char *e = row + (size_t)x * 3, *o = e + 3;
        if (y % 2 == 0) {
            e[0] = (unsigned char)((P[x] + N[x]) / 2);
            e[1] = C[x];
            e[2] = (unsigned char)(k == 0 ? C[1] : (C[x - 1] + C[x + 1]) / 2);
            int xo = x + 1;
            if (k == K - 1) {
                o[0] = (unsigned char)((P[xo - 1] + N[xo - 1]) / 2);
                o[1] = (unsigned char)((P[xo] + C[xo - 1] + N[xo]) / 3);
            } else {
                o[0] = (unsigned char)((P[xo - 1] + P[xo + 1] + N[xo - 1] + N[xo + 1]) / 4);
                o[1] = (unsigned char)((P[xo] + C[xo - 1] + C[xo + 1] + N[xo]) / 4);
            }
            o[2] = C[xo];
        } else {
            e[0] = C[x];
            if (k == 0) {
                e[1] = (unsigned char)((P[0] + C[1] + N[0]) / 3);
                e[2] = (unsigned char)((P[1] + N[1]) / 2);
            } else {
                e[1] = (unsigned char)((P[x] + C[x - 1] + C[x + 1] + N[x]) / 4);
                e[2] = (unsigned char)((P[x - 1] + P[x + 1] + N[x - 1] + N[x + 1]) / 4);
            }
            int xo = x + 1;
            o[0] = (unsigned char)(k == K - 1 ? C[xo - 1] : (C[xo - 1] + C[xo + 1]) / 2);
            o[1] = C[xo];
            o[2] = (unsigned char)((P[xo] + N[xo]) / 2);
        }
    }

    const size_t bytes = (size_t)width * 3;
    if (flags & VEO_COLOUR) {
        for (size_t i = 0; i < bytes; i += 3) {
            row[i] = veo_red_table[row[i]];
            row[i + 1] = veo_green_table[row[i + 1]];
            row[i + 2] = veo_blue_table[row[i + 2]];
        }
    }
    if (flags & VEO_BIAS) {
        static double table_factor = -1;
        static unsigned char table[256];
        if (table_factor != veo_bias_factor) {
            camera_bias_table(veo_bias_factor, table);
            table_factor = veo_bias_factor;
        }
        for (size_t i = 0; i < bytes; i++) row[i] = table[row[i]];
    }
    return 1;
}
