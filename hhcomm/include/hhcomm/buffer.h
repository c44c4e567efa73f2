/*
 * Link buffers: growable byte buffers that record and block reads fill.
 * The data pointer and used length are public; growth is limited only by
 * memory.
 */
#ifndef HHCOMM_BUFFER_H
#define HHCOMM_BUFFER_H

#include <cstddef>

struct hh_buffer {
    unsigned char *data; /* allocated bytes (may be null when allocated == 0) */
    size_t used;         /* bytes in use */
    size_t allocated;    /* capacity */
};

/* A new empty buffer with room for `size` bytes; null when out of memory. */
hh_buffer *hh_buffer_new(size_t size);
void hh_buffer_free(hh_buffer *buf);
/* Empties the buffer, keeping its memory. */
void hh_buffer_clear(hh_buffer *buf);
/* Appends `size` bytes; returns the new used length, or -1 when out of memory. */
long hh_buffer_append(hh_buffer *buf, const void *data, size_t size);
/* Makes room for at least `size` bytes in total; 0 or -1. */
int hh_buffer_reserve(hh_buffer *buf, size_t size);

#endif
