/*
 * The Veo row decoder against the link that feeds it: a 640 x 480 picture
 * (the textured test card, coded as a camera's grain codes) decoded from
 * records in memory, row by row, with the colour tables, interpolation,
 * colour correction and bias, compared with the time its records take to
 * arrive at 115,200 baud (10 bits a byte). Target: at least 10 times
 * faster than the input arrives.
 *
 * REPEATS runs (default 9, or the first argument); one summary line.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "hhcomm/hhcomm.h"
#include "paired.h"
#include "pictures.h"
#include "veo_decoder.h"

namespace
{

std::vector<std::vector<unsigned char>> records;

int memory_reader(const Veo *, int index, hh_buffer *buf)
{
    hh_buffer_clear(buf);
    if (index < 0 || index >= (int)records.size()) return -5;
    const auto &r = records[(size_t)index];
    hh_buffer_append(buf, r.data(), r.size());
    return (int)r.size();
}

double decode_once()
{
    auto start = std::chrono::steady_clock::now();
    Veo v{};
    unpack_Veo(&v, records[0].data(), records[0].size());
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
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    int repeats = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 9;
    paired::pin_desktop();
    qs_image img;
    qs_pattern_image("texture", 640, 480, &img);
    Veo v{};
    if (veo_encode_picture(&v, img.rgb.data(), 640, 480, &records) < 0) {
        std::fprintf(stderr, "veo_decoder: cannot encode the picture\n");
        return 1;
    }
    veo_read_record = memory_reader;
    size_t bytes = 0;
    for (const auto &r : records) bytes += r.size();
    return paired::report_decoder_speed(
        "veo_decoder", "Veo rows decoded, speed over the rate 115,200 baud delivers them",
        records.size(), bytes, repeats, decode_once);
}
