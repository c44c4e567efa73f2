/*
 * Binary portable pixmaps (P6, maximum value 255), the picture files the
 * camera, screen-shot and NotePad readers write: "P6\n# ", one comment line,
 * "WIDTH HEIGHT\n", "255\n", then width x height RGB triples, rows top to
 * bottom.
 *
 * The comment comes from the handheld (a note's name, a file name), so a
 * line end or carriage return in it is written as a blank: one more line
 * would make the width line part of the comment and the file unreadable.
 */
#include <cstdio>

#include "support/conduit.h"

int write_pixmap(FILE *file, const char *comment, long width, long height,
                 const unsigned char *rgb)
{
    if (!file || width < 0 || height < 0) return -1;
    std::fputs("P6\n# ", file);
    for (const char *p = comment ? comment : ""; *p; p++)
        std::fputc(*p == '\n' || *p == '\r' ? ' ' : *p, file);
    std::fprintf(file, "\n%ld %ld\n255\n", width, height);
    size_t bytes = (size_t)width * (size_t)height * 3;
    if (bytes && rgb && std::fwrite(rgb, 1, bytes, file) != bytes) return -1;
    if (std::fflush(file) != 0 || std::ferror(file)) return -1;
    return 0;
}
