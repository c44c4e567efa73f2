/*
 * The camera decoders against the link that feeds them: a 640 x 480 Veo
 * picture decoded row by row (colour tables, interpolation, colour
 * correction, bias) and a 640 x 480 PalmPix picture decoded whole (with
 * stretch, colour correction and bias), both from records in memory, each
 * compared with the time its records take to arrive at 115,200 baud (10
 * bits a byte). Target: every decoder at least 10 times faster than its
 * input arrives.
 *
 * The two decoders run interleaved (Veo, PalmPix, Veo, ...) REPEATS times
 * (default 9, or the first argument); the summary line gives the median
 * speed-up of each, and the status is non-zero when either misses.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hhcomm/hhcomm.h"
#include "pictures.h"
#include "veo_decoder.h"

namespace
{

std::vector<std::vector<unsigned char>> veo_records, pix_records;

int veo_memory_reader(const Veo *, int index, hh_buffer *buf)
{
    hh_buffer_clear(buf);
    if (index < 0 || index >= (int)veo_records.size()) return -5;
    const auto &r = veo_records[(size_t)index];
    hh_buffer_append(buf, r.data(), r.size());
    return (int)r.size();
}

int pix_getter(PalmPix *, int index, const unsigned char **data, size_t *len)
{
    if (index < 0 || index >= (int)pix_records.size()) return 1;
    *data = pix_records[(size_t)index].data();
    *len = pix_records[(size_t)index].size();
    return 0;
}

size_t total(const std::vector<std::vector<unsigned char>> &records)
{
    size_t n = 0;
    for (const auto &r : records) n += r.size();
    return n;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double run_veo()
{
    auto start = std::chrono::steady_clock::now();
    Veo v{};
    unpack_Veo(&v, veo_records[0].data(), veo_records[0].size());
    v.sd = 1;
    v.db = 1;
    veo_bias_factor = 0.6;
    veo_build_tables(&v, veo_red_table, veo_green_table, veo_blue_table);
    std::vector<unsigned char> row((size_t)v.width * 3);
    volatile unsigned sink = 0;
    for (int y = 0; y < v.height; y++) {
        veo_convert_row(VEO_COLOUR | VEO_BIAS, y, &v, row.data());
        sink = sink + row[(size_t)y];
    }
    return seconds_since(start);
}

double run_palmpix()
{
    auto start = std::chrono::steady_clock::now();
    PalmPixHeader h;
    unpack_PalmPixHeader(&h, pix_records[0].data(), pix_records[0].size());
    PalmPix pic{};
    pic.getrecord = pix_getter;
    pic.output_type = PALMPIX_OUTPUT_PIXMAP;
    pic.red_pos = 0;
    pic.green_pos = 1;
    pic.blue_pos = 2;
    pic.bias = 60;
    pic.flags = PALMPIX_COLOUR | PALMPIX_STRETCH;
    if (!unpack_PalmPix(&pic, &h, 0, 5)) return -1;
    free_PalmPix_data(&pic);
    return seconds_since(start);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    int repeats = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 9;
    qs_image img;
    qs_pattern_image("texture", 640, 480, &img);
    Veo v{};
    v.year = 2003;
    v.month = 7;
    v.day = 4;
    PalmPixHeader h{};
    h.width = 640;
    h.height = 480;
    std::snprintf(h.name, sizeof h.name, "Bench");
    if (veo_encode_picture(&v, img.rgb.data(), 640, 480, &veo_records) < 0 ||
        pack_PalmPix(&h, img.rgb.data(), &pix_records) < 0) {
        std::fprintf(stderr, "camera_decoders: cannot encode the picture\n");
        return 1;
    }
    veo_read_record = veo_memory_reader;
    const double veo_wire = (double)total(veo_records) * 10.0 / 115200.0;
    const double pix_wire = (double)total(pix_records) * 10.0 / 115200.0;

    std::vector<double> veo_speedups, pix_speedups;
    for (int i = 0; i < repeats; i++) {
        double a = run_veo();
        double b = run_palmpix();
        if (b < 0) {
            std::fprintf(stderr, "camera_decoders: the PalmPix picture does not decode\n");
            return 1;
        }
        veo_speedups.push_back(veo_wire / a);
        pix_speedups.push_back(pix_wire / b);
        std::fprintf(stderr, "run %d: Veo %.4f s (input %.2f s at 115,200 baud), PalmPix %.4f s "
                     "(input %.2f s)\n", i + 1, a, veo_wire, b, pix_wire);
    }
    double mv = median(veo_speedups), mp = median(pix_speedups);
    bool met = mv >= 10 && mp >= 10;
    std::printf("camera_decoders: Veo rows %.0fx and PalmPix %.0fx faster than 115,200 baud "
                "delivers their input (target >= 10x): %s\n",
                mv, mp, met ? "met" : "MISSED");
    return met ? 0 : 1;
}
