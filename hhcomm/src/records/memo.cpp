/*
 * Memo Pad ("MemoDB"). A record is the memo's text and one NUL. The
 * information block is the category block, two reserved words, the sort
 * order (0 manual, 1 alphabetic) and a pad byte: 282 bytes, as a real
 * device returns it. Some desktop tools leave out one reserved word and
 * write 280 bytes with the sort order at 278; both are read.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hhcomm/records.h"
#include "hhcomm/util.h"

constexpr size_t MEMO_APPINFO_SIZE = 282;

int unpack_MemoAppInfo(MemoAppInfo *ai, const unsigned char *data, size_t len)
{
    if (ai)
        memset(ai, 0, sizeof *ai);
    if (!ai || unpack_CategoryAppInfo(&ai->category, data, len) < 0)
        return -1;
    if (len >= MEMO_APPINFO_SIZE) {
        ai->sortByAlpha = data[280];
        return (int)MEMO_APPINFO_SIZE;
    }
    if (len >= 279) {
        ai->sortByAlpha = data[278];
        return len >= 280 ? 280 : 279;
    }
    ai->sortByAlpha = 0;
    return CATEGORY_APPINFO_SIZE;
}

int pack_MemoAppInfo(const MemoAppInfo *ai, unsigned char *out, size_t len)
{
    if (!ai)
        return -1;
    if (!out)
        return (int)MEMO_APPINFO_SIZE;
    if (len < MEMO_APPINFO_SIZE || pack_CategoryAppInfo(&ai->category, out, len) < 0)
        return -1;
    memset(out + CATEGORY_APPINFO_SIZE, 0, MEMO_APPINFO_SIZE - CATEGORY_APPINFO_SIZE);
    out[280] = (unsigned char)ai->sortByAlpha;
    return (int)MEMO_APPINFO_SIZE;
}

int unpack_Memo(Memo *m, const unsigned char *data, size_t len)
{
    if (!m)
        return -1;
    m->text = nullptr;
    if (!data || len == 0 || len > INT_MAX)
        return -1;
    /* The text ends at its NUL; a record from another tool that lacks the
     * NUL still gives its bytes. */
    size_t n = strnlen((const char *)data, len);
    char *text = (char *)malloc(n + 1);
    if (!text)
        return -1;
    memcpy(text, data, n);
    text[n] = 0;
    m->text = text;
    return (int)(n < len ? n + 1 : n);
}

int pack_Memo(const Memo *m, hh_buffer *buf)
{
    if (!m || !buf)
        return -1;
    hh_buffer_clear(buf);
    const char *text = m->text ? m->text : "";
    if (hh_buffer_append(buf, text, strlen(text) + 1) < 0)
        return -1;
    return (int)buf->used;
}

void free_Memo(Memo *m)
{
    if (!m)
        return;
    free(m->text);
    m->text = nullptr;
}
