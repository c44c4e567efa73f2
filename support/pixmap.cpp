/*
 * Pixmap output shared by the picture readers: the P6 header with its one
 * comment line kept to one line.
 */
#include "support/conduit.h"

#include <cstdio>
#include <string>

bool write_pixmap_header(FILE *out, const char *comment, int width, int height)
{
    std::string line = comment ? comment : "";
    for (char &c : line) {
        unsigned char u = (unsigned char)c;
        if (u < 0x20 || u == 0x7F) c = '?';
    }
    return std::fprintf(out, "P6\n# %s\n%d %d\n255\n", line.c_str(), width, height) > 0;
}
