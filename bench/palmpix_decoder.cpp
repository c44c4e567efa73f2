/*
 * The PalmPix decoder against the link that feeds it: a 640 x 480 picture
 * (the textured test card) decoded whole from records in memory through
 * the record getter, with histogram stretch, colour correction and bias,
 * compared with the time its records take to arrive at 115,200 baud (10
 * bits a byte). Target: at least 10 times faster than the input arrives.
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

namespace
{

std::vector<std::vector<unsigned char>> records;

int getter(PalmPix *, int index, const unsigned char **data, size_t *len)
{
    if (index < 0 || index >= (int)records.size()) return 1;
    *data = records[(size_t)index].data();
    *len = records[(size_t)index].size();
    return 0;
}

double decode_once()
{
    auto start = std::chrono::steady_clock::now();
    PalmPixHeader h;
    if (!unpack_PalmPixHeader(&h, records[0].data(), records[0].size())) return -1;
    PalmPix pic{};
    pic.getrecord = getter;
    pic.output_type = PALMPIX_OUTPUT_PIXMAP;
    pic.red_pos = 0;
    pic.green_pos = 1;
    pic.blue_pos = 2;
    pic.bias = 60;
    pic.flags = PALMPIX_COLOUR | PALMPIX_STRETCH;
    if (!unpack_PalmPix(&pic, &h, 0, 5)) return -1;
    free_PalmPix_data(&pic);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    int repeats = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 9;
    paired::pin_desktop();
    qs_image img;
    qs_pattern_image("texture", 640, 480, &img);
    PalmPixHeader h{};
    h.width = 640;
    h.height = 480;
    std::snprintf(h.name, sizeof h.name, "Bench");
    if (pack_PalmPix(&h, img.rgb.data(), &records) < 0) {
        std::fprintf(stderr, "palmpix_decoder: cannot encode the picture\n");
        return 1;
    }
    size_t bytes = 0;
    for (const auto &r : records) bytes += r.size();
    return paired::report_decoder_speed(
        "palmpix_decoder",
        "a PalmPix picture decoded, speed over the rate 115,200 baud delivers its records",
        records.size(), bytes, repeats, decode_once);
}
