/*
 * The category block that opens every standard application's information
 * block: renamed bits (UInt16, bit i for category i), 16 names of 16 bytes,
 * 16 unique IDs, the last unique ID and a pad byte; 276 bytes.
 */
#include <cstring>

#include "hhcomm/records.h"
#include "hhcomm/util.h"

int unpack_CategoryAppInfo(CategoryAppInfo *ai, const unsigned char *data, size_t len)
{
    if (!ai)
        return -1;
    /* A block that cannot be read leaves no names behind: every slot empty. */
    memset(ai, 0, sizeof *ai);
    if (!data || len < CATEGORY_APPINFO_SIZE)
        return -1;
    unsigned renamed = get_short(data);
    for (int i = 0; i < 16; i++) {
        ai->renamed[i] = (renamed >> i) & 1;
        memcpy(ai->name[i], data + 2 + 16 * i, 16);
        /* A name holds at most 15 characters; a block that fills all 16
         * bytes still leaves a terminated text in memory. */
        ai->name[i][15] = 0;
        ai->ID[i] = data[258 + i];
    }
    ai->lastUnique = data[274];
    return CATEGORY_APPINFO_SIZE;
}

int pack_CategoryAppInfo(const CategoryAppInfo *ai, unsigned char *out, size_t len)
{
    if (!ai)
        return -1;
    if (!out)
        return CATEGORY_APPINFO_SIZE;
    if (len < CATEGORY_APPINFO_SIZE)
        return -1;
    memset(out, 0, CATEGORY_APPINFO_SIZE);
    unsigned renamed = 0;
    for (int i = 0; i < 16; i++) {
        if (ai->renamed[i])
            renamed |= 1u << i;
        /* Names are written NUL-padded, at most 15 characters. */
        size_t n = strnlen(ai->name[i], 15);
        memcpy(out + 2 + 16 * i, ai->name[i], n);
        out[258 + i] = ai->ID[i];
    }
    set_short(out, renamed);
    out[274] = ai->lastUnique;
    return CATEGORY_APPINFO_SIZE;
}
