/*
 * Note Pad ("npadDB", creator 'npad'): hand-drawn notes with a title, the
 * dates they were made and last saved, an optional alarm and a picture. The
 * layout was read off the notes of a Palm OS 4.1 handheld (Note Pad 1.6);
 * all numbers are big-endian:
 *
 *   0    14  created: seven 16-bit words, second, minute, hour, day,
 *            month (1-12), year (full), weekday (0 Sunday)
 *   14   14  changed, the same form
 *   28    2  flags: NOTEPAD_FLAG_PICTURE, _NAME, _ALARM
 *   30   14  alarm, only with NOTEPAD_FLAG_ALARM
 *   ..    n  name and a NUL, only with NOTEPAD_FLAG_NAME, then one pad byte
 *            (any value) when the next field would start at an odd offset
 *   P     4  picture block length: the bytes after this field (20 + D)  }
 *   P+4   4  width in pixels                                             } only with
 *   P+8   4  height in pixels                                            } NOTEPAD_FLAG_
 *   P+12  4  a field Note Pad writes as 1 and ignores                    } PICTURE
 *   P+16  4  picture version: 0 plain bitmap, 1 run-length, 2 PNG data   }
 *   P+20  4  data length D                                               }
 *   P+24  D  data                                                        }
 *
 * Plain and run-length pictures are rows of NOTEPAD_ROW_BYTES(width) bytes
 * (whole 16-bit words: 20 bytes for the handheld's 152-pixel notes), eight
 * pixels a byte, the leftmost in the top bit, 1 black. Run-length data is
 * (count, pattern) pairs, count copies of the pattern byte each, ended by a
 * count of 0; the handheld's own decoder needs that end mark, so the packer
 * always writes it. Note Pad 1.6 decodes every non-zero version as
 * run-length; PNG data belongs to later, high-density handhelds.
 *
 * The information block is the category block and six bytes of Note Pad's
 * own (282 bytes in all), kept as they are.
 */
#ifndef HHCOMM_NOTEPAD_H
#define HHCOMM_NOTEPAD_H

#include <cstddef>
#include <cstdint>

#include "buffer.h"
#include "records.h"

enum {
    NOTEPAD_FLAG_PICTURE = 0x0001,
    NOTEPAD_FLAG_NAME = 0x0002,
    NOTEPAD_FLAG_ALARM = 0x0004,
};

enum { NOTEPAD_VERSION_PLAIN = 0, NOTEPAD_VERSION_RLE = 1, NOTEPAD_VERSION_PNG = 2 };

/* The bytes of one picture row: the width in whole 16-bit words. */
#define NOTEPAD_ROW_BYTES(width) ((((size_t)(width) + 15) / 16) * 2)

/* A date and time as the note holds it, each field as stored (no offset). */
struct NotePadDate {
    int sec, min, hour, day, month, year, weekday;
};

struct NotePadAppInfo {
    CategoryAppInfo category;
    unsigned char tail[6]; /* Note Pad's own bytes after the category block */
    int tail_length;       /* how many of them the block had (0-6) */
};

struct NotePad {
    NotePadDate created;
    NotePadDate changed;
    unsigned flags;
    NotePadDate alarm; /* valid with NOTEPAD_FLAG_ALARM */
    char *name;        /* with NOTEPAD_FLAG_NAME, else null */
    /* The picture block, with NOTEPAD_FLAG_PICTURE (all 0 without). */
    uint32_t width;
    uint32_t height;
    uint32_t reserved; /* the field Note Pad writes as 1 */
    uint32_t version;
    uint32_t data_length;
    unsigned char *data; /* data_length bytes, or null */
};

int unpack_NotePadAppInfo(NotePadAppInfo *ai, const unsigned char *data, size_t len);
int pack_NotePadAppInfo(const NotePadAppInfo *ai, unsigned char *out, size_t len);
/* The bytes used, or -1 for a record that is short or whose lengths do not
 * fit it; the struct is always left safe to free_NotePad. */
int unpack_NotePad(NotePad *note, const unsigned char *data, size_t len);
/* Packs the fields present by `flags`; the pad byte after the name is 0 and
 * the block length is 20 + data_length. */
int pack_NotePad(const NotePad *note, hh_buffer *buf);
void free_NotePad(NotePad *note);

#endif
