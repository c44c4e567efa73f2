/*
 * Note Pad ("npadDB") records and information block; the layout is at the
 * top of hhcomm/notepad.h. The reader follows the flags: a field whose flag
 * is clear is not in the record at all, and everything after it moves up.
 * Every length is checked against the record before it is used; the picture
 * block's own length field is not trusted (the data length says where the
 * data ends).
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hhcomm/notepad.h"
#include "hhcomm/util.h"
#include "record_text.h"

namespace
{

// Converts Note Pad records and their information block between bytes and C structures. Unpacking
// moves one position through the record, guided by the flag word, and allocates the name and
// picture data, which free_NotePad releases. Packing writes the same fields in the same order to a
// growing buffer, so a change to the layout has to be made in both walks. Success returns the
// number of bytes used, failure -1.
constexpr size_t NOTEPAD_APPINFO_SIZE = CATEGORY_APPINFO_SIZE + 6;
constexpr size_t DATE_SIZE = 14;
constexpr size_t PICTURE_HEADER_SIZE = 24;

// Reads seven 16-bit words, seconds first and weekday last. Neither length nor values are checked
// here, so the caller must first make sure that DATE_SIZE bytes remain.
void read_date(const unsigned char *p, NotePadDate *d)
{
    d->sec = (int)get_short(p);
    d->min = (int)get_short(p + 2);
    d->hour = (int)get_short(p + 4);
    d->day = (int)get_short(p + 6);
    d->month = (int)get_short(p + 8);
    d->year = (int)get_short(p + 10);
    d->weekday = (int)get_short(p + 12);
}

int write_date(hh_buffer *buf, const NotePadDate &d)
{
    unsigned char b[DATE_SIZE];
    const int fields[7] = {d.sec, d.min, d.hour, d.day, d.month, d.year, d.weekday};
    for (int i = 0; i < 7; i++) {
        // A field has 16 bits in the record, so a value such as -1 or 70000 fails the whole date
        // before any of it reaches the buffer.
        if (fields[i] < 0 || fields[i] > 0xFFFF)
            return -1;
        set_short(b + 2 * i, (unsigned)fields[i]);
    }
    return hh_buffer_append(buf, b, sizeof b) < 0 ? -1 : 0;
}

} // namespace

int unpack_NotePadAppInfo(NotePadAppInfo *ai, const unsigned char *data, size_t len)
{
    if (!ai)
        return -1;
    memset(ai, 0, sizeof *ai);
    long tail = unpack_category_tail(&ai->category, ai->tail, sizeof ai->tail, data, len);
    if (tail < 0)
        return -1;
    ai->tail_length = (int)tail;
    // Counts only the tail bytes that fitted in ai->tail, so the result is less than len when the
    // block is longer.
    return (int)(CATEGORY_APPINFO_SIZE + (size_t)tail);
}

int pack_NotePadAppInfo(const NotePadAppInfo *ai, unsigned char *out, size_t len)
{
    if (!ai)
        return -1;
    if (!out)
        return (int)NOTEPAD_APPINFO_SIZE;
    if (len < NOTEPAD_APPINFO_SIZE || pack_CategoryAppInfo(&ai->category, out, len) < 0)
        return -1;
    /* A block read without its tail is written with the handheld's own
     * (00 00 00 00 02 00). */
    static const unsigned char fresh[6] = {0, 0, 0, 0, 2, 0};
    memcpy(out + CATEGORY_APPINFO_SIZE, ai->tail_length == 6 ? ai->tail : fresh, 6);
    return (int)NOTEPAD_APPINFO_SIZE;
}

int unpack_NotePad(NotePad *note, const unsigned char *data, size_t len)
{
    if (!note)
        return -1;
    memset(note, 0, sizeof *note);
    // Two dates and the flag word make 30 bytes, the shortest record. Having them also keeps the
    // later len - pos subtractions from wrapping.
    if (!data || len > INT_MAX || len < 2 * DATE_SIZE + 2)
        return -1;
    read_date(data, &note->created);
    read_date(data + DATE_SIZE, &note->changed);
    note->flags = get_short(data + 2 * DATE_SIZE);
    size_t pos = 2 * DATE_SIZE + 2;

    if (note->flags & NOTEPAD_FLAG_ALARM) {
        if (len - pos < DATE_SIZE)
            return -1;
        read_date(data + pos, &note->alarm);
        pos += DATE_SIZE;
    }
    if (note->flags & NOTEPAD_FLAG_NAME) {
        const void *nul = memchr(data + pos, 0, len - pos);
        if (!nul)
            return -1;
        size_t n = (size_t)((const unsigned char *)nul - (data + pos));
        note->name = (char *)malloc(n + 1);
        if (!note->name)
            return -1;
        memcpy(note->name, data + pos, n + 1);
        // With no alarm the name starts at 30: "ab" ends at 33 and a picture follows at 34 after
        // the pad, while "abc" ends at 34 and needs none.
        pos += n + 1;
        /* The pad byte keeps the picture block at an even offset; its value
         * is whatever was in memory (0x55 has been seen). */
        if (pos % 2 && (note->flags & NOTEPAD_FLAG_PICTURE))
            pos++;
        // Skipping the pad can step one past a record that ends with its name. Pulling pos back
        // keeps len - pos from wrapping to a huge value in the picture check.
        if (pos > len)
            pos = len;
    }
    if (note->flags & NOTEPAD_FLAG_PICTURE) {
        if (len - pos < PICTURE_HEADER_SIZE) {
            // The name may already be allocated, so a failure in the picture part has to release
            // it.
            free_NotePad(note);
            return -1;
        }
        const unsigned char *p = data + pos;
        note->width = get_long(p + 4);
        note->height = get_long(p + 8);
        note->reserved = get_long(p + 12);
        note->version = get_long(p + 16);
        uint32_t length = get_long(p + 20);
        pos += PICTURE_HEADER_SIZE;
        if (length > len - pos) {
            free_NotePad(note);
            return -1;
        }
        note->data_length = length;
        if (length) {
            note->data = (unsigned char *)malloc(length);
            if (!note->data) {
                free_NotePad(note);
                return -1;
            }
            memcpy(note->data, data + pos, length);
        }
        pos += length;
    }
    return (int)pos;
}

// The flags decide what is written, not the fields: a name without its flag is left out, and a
// flag with a null name gives an empty text.
int pack_NotePad(const NotePad *note, hh_buffer *buf)
{
    if (!note || !buf)
        return -1;
    hh_buffer_clear(buf);
    unsigned char b[PICTURE_HEADER_SIZE];
    if (write_date(buf, note->created) < 0 || write_date(buf, note->changed) < 0)
        goto fail;
    if (note->flags > 0xFFFF)
        goto fail;
    set_short(b, note->flags);
    if (hh_buffer_append(buf, b, 2) < 0)
        goto fail;
    if ((note->flags & NOTEPAD_FLAG_ALARM) && write_date(buf, note->alarm) < 0)
        goto fail;
    if (note->flags & NOTEPAD_FLAG_NAME) {
        const char *name = note->name ? note->name : "";
        if (hh_buffer_append(buf, name, strlen(name) + 1) < 0)
            goto fail;
        if (buf->used % 2 && (note->flags & NOTEPAD_FLAG_PICTURE) &&
            hh_buffer_append(buf, "", 1) < 0)
            goto fail;
    }
    if (note->flags & NOTEPAD_FLAG_PICTURE) {
        if (note->data_length > (uint32_t)INT_MAX - PICTURE_HEADER_SIZE - buf->used ||
            (note->data_length && !note->data))
            goto fail;
        // The block length leaves out its own four bytes: 100 data bytes give 120, not 124.
        set_long(b, 20 + note->data_length);
        set_long(b + 4, note->width);
        set_long(b + 8, note->height);
        set_long(b + 12, note->reserved);
        set_long(b + 16, note->version);
        set_long(b + 20, note->data_length);
        if (hh_buffer_append(buf, b, sizeof b) < 0 ||
            (note->data_length && hh_buffer_append(buf, note->data, note->data_length) < 0))
            goto fail;
    }
    return (int)buf->used;
fail:
    // Empties the buffer so that a failure part way leaves no partial record behind.
    hh_buffer_clear(buf);
    return -1;
}

void free_NotePad(NotePad *note)
{
    if (!note)
        return;
    free(note->name);
    free(note->data);
    note->name = nullptr;
    note->data = nullptr;
}
