/*
 * What both camera decoders share: Schlick's bias function as a table of
 * 256 levels, and the pixmap reader the encoders take their images from.
 */
#include "hhcomm/camera.h"

#include <cctype>
#include <cmath>

void camera_bias_table(double b, unsigned char table[256])
{
    double c = 1.0 / b - 2.0;
    for (int v = 0; v < 256; v++) {
        double f = v / 256.0;
        double t = 256.0 * f / (1.0 + c * (1.0 - f));
        /* Factor 1 gives 256 for every level but 0 (and 0/0 there); a
         * byte holds at most 255, and level 0 stays black. */
        if (!(t > 0)) t = 0;
        if (t > 255) t = 255;
        table[v] = (unsigned char)(int)t;
    }
}

namespace
{

/* Skips white space and comment lines; reads a decimal number. */
bool ppm_number(const unsigned char *data, size_t size, size_t *at, long *out)
{
    size_t i = *at;
    for (;;) {
        while (i < size && std::isspace(data[i])) i++;
        if (i < size && data[i] == '#') {
            while (i < size && data[i] != '\n') i++;
            continue;
        }
        break;
    }
    if (i >= size || !std::isdigit(data[i])) return false;
    long n = 0;
    while (i < size && std::isdigit(data[i])) {
        n = n * 10 + (data[i] - '0');
        if (n > 1000000) return false;
        i++;
    }
    *at = i;
    *out = n;
    return true;
}

} // namespace

int camera_parse_ppm(const unsigned char *data, size_t size, int *width, int *height,
                     const unsigned char **pixels)
{
    if (!data || size < 2 || data[0] != 'P' || data[1] != '6') return -1;
    size_t at = 2;
    long w, h, max;
    if (!ppm_number(data, size, &at, &w) || !ppm_number(data, size, &at, &h) ||
        !ppm_number(data, size, &at, &max))
        return -1;
    if (w < 1 || h < 1 || w > 65535 || h > 65535 || max != 255) return -1;
    if (at >= size || !std::isspace(data[at])) return -1;
    at++;
    if (size - at < (size_t)w * (size_t)h * 3) return -1;
    *width = (int)w;
    *height = (int)h;
    *pixels = data + at;
    return 0;
}
