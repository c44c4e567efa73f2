/*
 * Hi-Note ("Hi-NoteDB"), the outliner. Nothing published describes its
 * records, so this byte encoding is our own and is the one quillsim and the
 * installer agree on:
 *
 *   byte 0   flags (64 for a new note)
 *   byte 1   outline level (0 for a top-level note)
 *   byte 2.. the note's text and a NUL
 *
 * The information block is the standard 276-byte category block; bytes a
 * real application keeps after it are not looked at.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hhcomm/records.h"

int unpack_HiNoteAppInfo(HiNoteAppInfo *ai, const unsigned char *data, size_t len)
{
    if (!ai)
        return -1;
    memset(ai, 0, sizeof *ai);
    return unpack_CategoryAppInfo(&ai->category, data, len);
}

int pack_HiNoteAppInfo(const HiNoteAppInfo *ai, unsigned char *out, size_t len)
{
    if (!ai)
        return -1;
    return pack_CategoryAppInfo(&ai->category, out, len);
}

int pack_HiNoteNote(const HiNoteNote *note, unsigned char *out, size_t len)
{
    if (!note)
        return -1;
    const char *text = note->text ? note->text : "";
    size_t n = strlen(text);
    if (n > INT_MAX - 3)
        return -1;
    size_t need = 2 + n + 1;
    if (!out)
        return (int)need;
    if (len < need)
        return -1;
    out[0] = (unsigned char)note->flags;
    out[1] = (unsigned char)note->level;
    memcpy(out + 2, text, n + 1);
    return (int)need;
}

int unpack_HiNoteNote(HiNoteNote *note, const unsigned char *data, size_t len)
{
    if (!note)
        return -1;
    note->text = nullptr;
    if (!data || len < 3 || len > INT_MAX)
        return -1;
    note->flags = data[0];
    note->level = data[1];
    /* The text ends at its NUL, or at the record's end if it has none. */
    size_t n = strnlen((const char *)data + 2, len - 2);
    char *text = (char *)malloc(n + 1);
    if (!text)
        return -1;
    memcpy(text, data + 2, n);
    text[n] = 0;
    note->text = text;
    return (int)(2 + n + (2 + n < len ? 1 : 0));
}

void free_HiNoteNote(HiNoteNote *note)
{
    if (!note)
        return;
    free(note->text);
    note->text = nullptr;
}
