/* Link buffers: growable byte buffers with a public data pointer and used
 * length. */
#include "hhcomm/buffer.h"

#include <cstdlib>
#include <cstring>

// Zeroed memory leaves data null and both counts at 0, so size 0 gives a valid buffer with no
// storage until the first append reserves some.
hh_buffer *hh_buffer_new(size_t size)
{
    hh_buffer *buf = static_cast<hh_buffer *>(std::calloc(1, sizeof(hh_buffer)));
    if (!buf) return nullptr;
    if (size > 0) {
        buf->data = static_cast<unsigned char *>(std::malloc(size));
        if (!buf->data) {
            std::free(buf);
            return nullptr;
        }
        buf->allocated = size;
    }
    return buf;
}

void hh_buffer_free(hh_buffer *buf)
{
    if (!buf) return;
    std::free(buf->data);
    std::free(buf);
}

void hh_buffer_clear(hh_buffer *buf)
{
    if (buf) buf->used = 0;
}

int hh_buffer_reserve(hh_buffer *buf, size_t size)
{
    if (!buf) return -1;
    if (size <= buf->allocated) return 0;
    /* Grow geometrically so that appending byte by byte stays linear. */
    size_t want = buf->allocated < 64 ? 64 : buf->allocated;
    // Doubles from at least 64: with 64 allocated, a request for 200 goes 128, then 256. Where
    // doubling would overflow size_t, the exact size is taken.
    while (want < size) {
        if (want > (size_t)-1 / 2) {
            want = size;
            break;
        }
        want *= 2;
    }
    // The result goes to p first, because a failed realloc leaves the old block allocated and buf
    // must still own it.
    unsigned char *p = static_cast<unsigned char *>(std::realloc(buf->data, want));
    if (!p) return -1;
    buf->data = p;
    buf->allocated = want;
    return 0;
}

long hh_buffer_append(hh_buffer *buf, const void *data, size_t size)
{
    if (!buf || (size > 0 && !data)) return -1;
    // Checked before the sum below, which could otherwise wrap to a small size and let memcpy run
    // past the block.
    if (size > (size_t)-1 - buf->used) return -1;
    if (hh_buffer_reserve(buf, buf->used + size) < 0) return -1;
    if (size > 0) std::memcpy(buf->data + buf->used, data, size);
    buf->used += size;
    return (long)buf->used;
}
