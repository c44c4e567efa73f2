/*
 * Pixmap output shared by the picture readers: the --type check, the P6
 * header with its one comment line kept to one line, and a whole pixmap
 * from an RGB area.
 */
#include "support/conduit.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

picture_type check_picture_type(const char *value, const char *png_text, const char *unknown_text)
{
    if (!value) return PICTURE_PPM;
    if (std::strncmp(value, "png", 3) == 0)
        std::fputs(png_text, stderr);
    else if (std::strncmp(value, "ppm", 3) != 0)
        std::fputs(unknown_text, stderr);
    return PICTURE_PPM;
}

bool write_pixmap_header(FILE *out, const char *comment, int width, int height)
{
    std::string line = comment ? comment : "";
    for (char &c : line) {
        unsigned char u = (unsigned char)c;
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return std::fprintf(out, "P6\n# %s\n%d %d\n255\n", line.c_str(), width, height) > 0;
}

int write_pixmap(FILE *file, const char *comment, long width, long height,
                 const unsigned char *rgb)
{
    if (!file || width < 0 || height < 0 || width > INT_MAX || height > INT_MAX) return -1;
    if (!write_pixmap_header(file, comment, (int)width, (int)height)) return -1;
    size_t bytes = (size_t)width * (size_t)height * 3;
    if (bytes && rgb && std::fwrite(rgb, 1, bytes, file) != bytes) return -1;
    if (std::fflush(file) != 0 || std::ferror(file)) return -1;
    return 0;
}
