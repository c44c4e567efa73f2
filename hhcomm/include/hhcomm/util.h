/* Small helpers every program may use. */
#ifndef HHCOMM_UTIL_H
#define HHCOMM_UTIL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

/* The version banner: program name and tidewire version, on standard output. */
void print_splash(const char *program);
/* The tidewire version text, such as "0.1.0". */
const char *hh_version(void);
/* A four-character code, first character in the most significant byte. */
uint32_t makelong(const char *code);
/* The four characters of a code, NUL-terminated, into `out` (5 bytes). */
char *printlong(uint32_t code, char *out);
/* A readable hex-and-ASCII dump, 16 bytes a line, to `out`. */
void dumpdata(const void *data, size_t size, FILE *out);

/* Big-endian field access, bounds-checked by the callers. */
inline unsigned get_byte(const unsigned char *p) { return p[0]; }
inline unsigned get_short(const unsigned char *p) { return (unsigned)p[0] << 8 | p[1]; }
inline uint32_t get_long(const unsigned char *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline void set_byte(unsigned char *p, unsigned v) { p[0] = (unsigned char)v; }
inline void set_short(unsigned char *p, unsigned v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}
inline void set_long(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

#endif
