/*
 * PalmPix pictures in the "ArchImage" database: a header record for each
 * picture (size, time taken, name, how many data records follow) and data
 * records holding its raw sensor rows under an RGGB mosaic. The decoder
 * fetches the records through the caller's getter, interpolates the
 * mosaic (each missing colour is the mean of that colour's sites in the
 * 3 x 3 neighbourhood), then applies the histogram stretch, the colour
 * correction and the bias, and lays the components out where the caller
 * asked. The layouts are in CAMERA-FORMATS.md.
 */
#include "hhcomm/camera.h"
#include "hhcomm/util.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Turns pictures stored as sensor mosaic records into RGB pixels, and RGB pixels back into such
// records. To read, a caller unpacks the header record and hands it, with its record index, to
// unpack_PalmPix, which gathers the rows of the following records into one plane before it
// rebuilds and adjusts the colours. pack_PalmPix goes the other way, keeping one colour for each
// site and splitting the rows over records. Both directions depend on site_colour, so they must
// keep sharing it. The unpackers return 1 for success and 0 for failure, but pack_PalmPix returns
// 0 and -1.
const unsigned char HEADER_MAGIC[4] = {'P', 'P', 'i', 'x'};
const unsigned char DATA_MAGIC[4] = {'P', 'P', 'd', 't'};
enum { DATA_BYTES_MAX = 61440 };

// With sides of at least 2, even the window clipped at a corner is 2 x 2 and holds one red, two
// green and one blue site, so interpolate finds every colour.
bool side_ok(int n) { return n >= 2 && n <= PALMPIX_MAX_SIDE; }

/* The colour of a sensor site: 0 red, 1 green, 2 blue. */
int site_colour(int x, int y) { return y % 2 == 0 ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2); }

// Whole rows only: a width of 640 gives 61440 / 640 = 96 rows in a record. The limit covers the
// samples, not the data head that comes before them.
int rows_per_record(int width)
{
    int rows = DATA_BYTES_MAX / width;
    return rows < 1 ? 1 : rows;
}

void interpolate(const unsigned char *s, int w, int h, unsigned char *rgb)
{
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            unsigned sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};
            for (int yy = y - 1; yy <= y + 1; yy++) {
                if (yy < 0 || yy >= h) continue;
                for (int xx = x - 1; xx <= x + 1; xx++) {
                    if (xx < 0 || xx >= w) continue;
                    int c = site_colour(xx, yy);
                    sum[c] += s[(size_t)yy * w + xx];
                    count[c]++;
                }
            }
            unsigned char *p = rgb + ((size_t)y * w + x) * 3;
            // The site's own colour is kept exactly as sampled; only the other two are averaged,
            // and the division rounds down.
            int own = site_colour(x, y);
            for (int c = 0; c < 3; c++)
                p[c] = c == own ? s[(size_t)y * w + x]
                                : (unsigned char)(count[c] ? sum[c] / count[c] : 0);
        }
}

/* Each channel's levels from its 0.5 % to its 99.5 % point spread over
 * 0..255; a channel with no spread is left alone. */
void stretch(unsigned char *rgb, size_t pixels)
{
    for (int c = 0; c < 3; c++) {
        size_t histogram[256] = {};
        for (size_t i = 0; i < pixels; i++) histogram[rgb[i * 3 + c]]++;
        // For 1000 pixels cut is 5, so low is the first level at which more than 5 pixels have
        // been counted from the dark end, and high is found likewise from the bright end.
        size_t cut = pixels / 200, seen = 0;
        int low = 0, high = 255;
        for (low = 0; low < 255; low++) {
            seen += histogram[low];
            if (seen > cut) break;
        }
        seen = 0;
        for (high = 255; high > 0; high--) {
            seen += histogram[high];
            if (seen > cut) break;
        }
        // Also prevents a division by zero below when both ends meet on one level.
        if (high <= low) continue;
        unsigned char table[256];
        for (int v = 0; v < 256; v++) {
            // With low 50 and high 150, level 100 becomes 50 * 255 / 100 = 127.
            int t = v <= low ? 0 : v >= high ? 255 : (v - low) * 255 / (high - low);
            table[v] = (unsigned char)t;
        }
        for (size_t i = 0; i < pixels; i++) rgb[i * 3 + c] = table[rgb[i * 3 + c]];
    }
}

/* Grey world: each channel scaled so its mean is the mean of all three. */
void colour_correct(unsigned char *rgb, size_t pixels)
{
    double sum[3] = {0, 0, 0};
    for (size_t i = 0; i < pixels; i++)
        for (int c = 0; c < 3; c++) sum[c] += rgb[i * 3 + c];
    // Sums can stand in for means because every channel has the same pixel count. Means of 100, 80
    // and 120 give grey 100 and gains of 1, 1.25 and about 0.83.
    double grey = (sum[0] + sum[1] + sum[2]) / 3.0;
    for (int c = 0; c < 3; c++) {
        // An all-black channel has no finite gain, so it stays black.
        if (sum[c] <= 0) continue;
        double gain = grey / sum[c];
        unsigned char table[256];
        for (int v = 0; v < 256; v++) {
            double t = v * gain;
            table[v] = (unsigned char)(t >= 255.0 ? 255 : (int)t);
        }
        for (size_t i = 0; i < pixels; i++) rgb[i * 3 + c] = table[rgb[i * 3 + c]];
    }
}

} // namespace

int unpack_PalmPixHeader(PalmPixHeader *h, const unsigned char *data, size_t len)
{
    std::memset(h, 0, sizeof *h);
    if (!data || len < PALMPIX_HEADER_SIZE || std::memcmp(data, HEADER_MAGIC, 4) != 0 ||
        get_short(data + 4) != 1)
        return 0;
    // Fields are collected in a local copy, so a header that fails the checks below leaves *h all
    // zero rather than half filled.
    PalmPixHeader t{};
    t.width = (int)get_short(data + 6);
    t.height = (int)get_short(data + 8);
    t.year = (int)get_short(data + 10);
    t.month = data[12];
    t.day = data[13];
    t.hour = data[14];
    t.minute = data[15];
    t.second = data[16];
    t.encoding = data[17];
    t.data_records = (int)get_short(data + 18);
    std::memcpy(t.name, data + 24, PALMPIX_NAME_SIZE);
    t.name[PALMPIX_NAME_SIZE] = '\0';
    if (!side_ok(t.width) || !side_ok(t.height) || t.encoding != 0 || t.data_records < 1)
        return 0;
    *h = t;
    return 1;
}

// index is the header's own record number. Mode 1 fills in only the name and last_record; mode 5
// also decodes the pixels. Any earlier pixels must be freed before the call, because the pointer
// is overwritten here.
int unpack_PalmPix(PalmPix *pic, const PalmPixHeader *h, int index, int mode)
{
    if (!pic || !h || index < 0 || (mode != 1 && mode != 5)) return 0;
    pic->pixels = nullptr;
    std::memcpy(pic->name, h->name, sizeof pic->name);
    pic->name[PALMPIX_NAME_SIZE] = '\0';
    pic->last_record = index + h->data_records;
    if (mode == 1) return 1;

    int pos[3] = {pic->red_pos, pic->green_pos, pic->blue_pos};
    // Comparing each position with the next, wrapping round, covers all three pairs, so the
    // positions must be a permutation of 0, 1 and 2. Red 2, green 1, blue 0 gives BGR output.
    for (int c = 0; c < 3; c++)
        if (pos[c] < 0 || pos[c] > 2 || pos[c] == pos[(c + 1) % 3]) return 0;
    if (!pic->getrecord || pic->output_type != PALMPIX_OUTPUT_PIXMAP || !side_ok(h->width) ||
        !side_ok(h->height))
        return 0;

    const int w = h->width, ht = h->height;
    const size_t pixels = (size_t)w * ht;
    std::vector<unsigned char> samples(pixels);
    int row = 0;
    for (int k = 0; k < h->data_records; k++) {
        const unsigned char *data = nullptr;
        size_t len = 0;
        if (pic->getrecord(pic, index + 1 + k, &data, &len) != 0 || !data) return 0;
        // Each record must carry its own sequence number and continue at the very next row, so
        // gaps, repeats and swapped records are refused.
        if (len < PALMPIX_DATA_HEAD || std::memcmp(data, DATA_MAGIC, 4) != 0 ||
            (int)get_short(data + 4) != k || (int)get_short(data + 6) != row)
            return 0;
        int rows = (int)get_short(data + 8);
        // Limiting rows to those still missing keeps the copy inside samples, and the length test
        // keeps it inside the record.
        if (rows < 1 || rows > ht - row || len - PALMPIX_DATA_HEAD < (size_t)rows * w) return 0;
        std::memcpy(samples.data() + (size_t)row * w, data + PALMPIX_DATA_HEAD, (size_t)rows * w);
        row += rows;
    }
    if (row != ht) return 0;

    std::vector<unsigned char> rgb(pixels * 3);
    interpolate(samples.data(), w, ht, rgb.data());
    if (pic->flags & PALMPIX_STRETCH) stretch(rgb.data(), pixels);
    if (pic->flags & PALMPIX_COLOUR) colour_correct(rgb.data(), pixels);
    int bias = pic->bias < 0 || pic->bias > 100 ? 50 : pic->bias;
    unsigned char table[256];
    camera_bias_table(bias / 100.0, table);

    // Allocated with malloc because free_PalmPix_data releases it with free.
    unsigned char *out = static_cast<unsigned char *>(std::malloc(pixels * 3));
    if (!out) return 0;
    for (size_t i = 0; i < pixels; i++)
        for (int c = 0; c < 3; c++) out[i * 3 + pos[c]] = table[rgb[i * 3 + c]];
    pic->pixels = out;
    return 1;
}

void free_PalmPix_data(PalmPix *pic)
{
    if (!pic) return;
    std::free(pic->pixels);
    pic->pixels = nullptr;
}

void palmpix_mosaic_from_rgb(const unsigned char *rgb, int width, int height,
                             std::vector<unsigned char> *samples)
{
    samples->assign((size_t)width * height, 0);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            (*samples)[(size_t)y * width + x] =
                rgb[((size_t)y * width + x) * 3 + site_colour(x, y)];
}

// Also updates the caller's header, setting encoding and data_records to match the records
// produced.
int pack_PalmPix(PalmPixHeader *h, const unsigned char *rgb,
                 std::vector<std::vector<unsigned char>> *records)
{
    records->clear();
    if (!side_ok(h->width) || !side_ok(h->height) || h->year < 0 || h->year > 0xFFFF) return -1;
    const int w = h->width, ht = h->height, per = rows_per_record(w);
    h->encoding = 0;
    // Rounds up: at 96 rows a record, 480 rows need 5 records and 100 rows need 2.
    h->data_records = (ht + per - 1) / per;

    std::vector<unsigned char> head(PALMPIX_HEADER_SIZE, 0);
    std::memcpy(head.data(), HEADER_MAGIC, 4);
    set_short(&head[4], 1);
    set_short(&head[6], (unsigned)w);
    set_short(&head[8], (unsigned)ht);
    set_short(&head[10], (unsigned)h->year);
    head[12] = (unsigned char)h->month;
    head[13] = (unsigned char)h->day;
    head[14] = (unsigned char)h->hour;
    head[15] = (unsigned char)h->minute;
    head[16] = (unsigned char)h->second;
    head[17] = 0;
    set_short(&head[18], (unsigned)h->data_records);
    // A name that fills the field is stored without a NUL; unpack_PalmPixHeader adds one when
    // reading.
    std::memcpy(&head[24], h->name, strnlen(h->name, PALMPIX_NAME_SIZE));
    records->push_back(std::move(head));

    std::vector<unsigned char> samples;
    palmpix_mosaic_from_rgb(rgb, w, ht, &samples);
    for (int k = 0, row = 0; row < ht; k++, row += per) {
        // The last record takes just the rows that are left.
        int rows = ht - row < per ? ht - row : per;
        std::vector<unsigned char> rec(PALMPIX_DATA_HEAD);
        std::memcpy(rec.data(), DATA_MAGIC, 4);
        set_short(&rec[4], (unsigned)k);
        set_short(&rec[6], (unsigned)row);
        set_short(&rec[8], (unsigned)rows);
        rec.insert(rec.end(), samples.begin() + (ptrdiff_t)row * w,
                   samples.begin() + (ptrdiff_t)(row + rows) * w);
        records->push_back(std::move(rec));
    }
    return 0;
}
