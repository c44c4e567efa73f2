/*
 * Helpers the record codecs share: NUL-terminated texts read with their
 * length checked against the record, texts appended to a packing buffer,
 * packed dates turned into complete broken-down times, and application
 * blocks whose bytes after the category block are kept as they are.
 */
#ifndef HHCOMM_RECORD_TEXT_H
#define HHCOMM_RECORD_TEXT_H

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hhcomm/buffer.h"
#include "hhcomm/records.h"

/* Reads the NUL-terminated text at data[*pos] into a new allocation and
 * moves *pos past its NUL. -1 when the NUL is not inside the record. */
inline int record_read_text(const unsigned char *data, size_t len, size_t *pos, char **out)
{
    *out = nullptr;
    if (*pos >= len)
        return -1;
    const void *nul = memchr(data + *pos, 0, len - *pos);
    if (!nul)
        return -1;
    size_t n = (size_t)((const unsigned char *)nul - (data + *pos));
    char *text = (char *)malloc(n + 1);
    if (!text)
        return -1;
    memcpy(text, data + *pos, n + 1);
    *out = text;
    *pos += n + 1;
    return 0;
}

/* An application block's category block, and the bytes after it copied to
 * `tail` (at most `room` of them), so a block packs back unchanged. The
 * tail's length, or -1 when the category block does not unpack. */
inline long unpack_category_tail(CategoryAppInfo *category, unsigned char *tail, size_t room,
                                 const unsigned char *data, size_t len)
{
    if (unpack_CategoryAppInfo(category, data, len) < 0)
        return -1;
    size_t n = len - CATEGORY_APPINFO_SIZE;
    if (n > room)
        n = room;
    memcpy(tail, data + CATEGORY_APPINFO_SIZE, n);
    return (long)n;
}

/* Appends a text and its NUL; a null text is the empty text. */
inline int record_append_text(hh_buffer *buf, const char *text)
{
    if (!text)
        text = "";
    return hh_buffer_append(buf, text, strlen(text) + 1) < 0 ? -1 : 0;
}

/* A packed date as a broken-down time at midnight, weekday and day of the
 * year filled in (so asctime() shows the right day); -1 for "no date" or a
 * date that cannot exist. */
inline int record_unpack_date(unsigned packed, struct tm *t)
{
    if (hh_unpack_date(packed, t) < 0)
        return -1;
    struct tm norm = *t;
    timegm(&norm);
    if (norm.tm_mon != t->tm_mon || norm.tm_mday != t->tm_mday)
        return -1; /* 31 April and the like */
    t->tm_wday = norm.tm_wday;
    t->tm_yday = norm.tm_yday;
    t->tm_isdst = -1;
    return 0;
}

#endif
