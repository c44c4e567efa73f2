/* Small helpers every program may use. */
#include "hhcomm/util.h"

#include <cctype>
#include <cstring>

#ifndef TIDEWIRE_VERSION
#define TIDEWIRE_VERSION "unknown"
#endif

const char *hh_version(void)
{
    return TIDEWIRE_VERSION;
}

void print_splash(const char *program)
{
    const char *name = program ? program : "tidewire";
    const char *slash = std::strrchr(name, '/');
    // A path that ends in a slash is kept whole, as no name follows it; "/usr/bin/tool" becomes
    // "tool".
    if (slash && slash[1]) name = slash + 1;
    std::printf("   %s, part of tidewire %s\n"
                "   Exchanges data with Palm handhelds over serial and network HotSync.\n\n",
                name, hh_version());
    // Redirected output may be buffered, so without the flush later stderr messages could come out
    // ahead of the splash.
    std::fflush(stdout);
}

// Characters after the fourth are ignored, and a null pointer leaves all four bytes zero.
uint32_t makelong(const char *code)
{
    /* A shorter text ends at its NUL: the missing characters are zero. */
    unsigned char c[4] = {0, 0, 0, 0};
    if (code)
        for (int i = 0; i < 4 && code[i]; i++)
            c[i] = (unsigned char)code[i];
    return get_long(c);
}

// The caller's buffer must hold five bytes, four for the code and one for the NUL; a zero byte
// within the code ends the text early.
char *printlong(uint32_t code, char *out)
{
    set_long(reinterpret_cast<unsigned char *>(out), code);
    out[4] = '\0';
    return out;
}

void dumpdata(const void *data, size_t size, FILE *out)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    if (!out || (!p && size)) return;
    for (size_t line = 0; line < size; line += 16) {
        std::fprintf(out, "  %04lx  ", (unsigned long)line);
        for (size_t i = 0; i < 16; i++) {
            // Three blanks stand in for each missing byte so the text column stays aligned: 20
            // bytes leave 12 such gaps on the second line.
            if (line + i < size)
                std::fprintf(out, "%02x ", p[line + i]);
            else
                std::fputs("   ", out);
            if (i == 7) std::fputc(' ', out);
        }
        std::fputs(" |", out);
        for (size_t i = 0; i < 16 && line + i < size; i++) {
            unsigned char c = p[line + i];
            std::fputc(c >= 0x20 && c < 0x7F ? c : '.', out);
        }
        std::fputs("|\n", out);
    }
}
