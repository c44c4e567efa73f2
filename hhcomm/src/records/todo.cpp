/*
 * To Do List ("ToDoDB"), classic layout. A record is the due date (packed;
 * 0xFFFF for none), one byte with 0x80 completed and the priority in the
 * low seven bits, then the description and the note, both always present
 * as NUL-terminated texts: the shortest record is 5 bytes.
 *
 * The information block is the category block, a reserved word, the dirty
 * word (0x0001: sort order changed), the sort order and a pad byte: 282
 * bytes. Some desktop tools leave out the reserved word (280 bytes), which
 * is read too.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hhcomm/records.h"
#include "hhcomm/util.h"
#include "record_text.h"

namespace {
constexpr size_t todo_appinfo_size = 282;
}

int pack_ToDo(const ToDo *t, hh_buffer *buf, int type)
{
    if (!t || !buf)
        return -1;
    hh_buffer_clear(buf);
    if (type != 0)
        return -1;
    unsigned char head[3];
    /* Without a due date the breakdown may hold anything: never read it. */
    unsigned due = 0xFFFF;
    if (!t->indefinite) {
        due = hh_pack_date(&t->due);
        if (due == 0xFFFF)
            return -1;
    }
    set_short(head, due);
    head[2] = (unsigned char)((t->complete ? 0x80 : 0) | (t->priority & 0x7F));
    if (hh_buffer_append(buf, head, sizeof head) < 0 ||
        record_append_text(buf, t->description) < 0 || record_append_text(buf, t->note) < 0 ||
        buf->used > INT_MAX) {
        hh_buffer_clear(buf);
        return -1;
    }
    return (int)buf->used;
}

int unpack_ToDo(ToDo *t, const unsigned char *data, size_t len, int type)
{
    if (!t)
        return -1;
    memset(t, 0, sizeof *t);
    if (!data || type != 0 || len < 4 || len > INT_MAX)
        return -1;
    unsigned due = get_short(data);
    if (due == 0xFFFF)
        t->indefinite = 1;
    else if (record_unpack_date(due, &t->due) < 0)
        return -1;
    t->priority = data[2] & 0x7F;
    t->complete = data[2] >> 7;
    size_t pos = 3;
    if (record_read_text(data, len, &pos, &t->description) < 0)
        return -1;
    /* Some writers end the record after the description; the note is then
     * empty rather than absent. */
    if (pos == len) {
        t->note = (char *)calloc(1, 1);
        if (!t->note) {
            free_ToDo(t);
            return -1;
        }
    } else if (record_read_text(data, len, &pos, &t->note) < 0) {
        free_ToDo(t);
        return -1;
    }
    return (int)pos;
}

void free_ToDo(ToDo *t)
{
    if (!t)
        return;
    free(t->description);
    free(t->note);
    t->description = nullptr;
    t->note = nullptr;
}

int unpack_ToDoAppInfo(ToDoAppInfo *ai, const unsigned char *data, size_t len)
{
    if (ai)
        memset(ai, 0, sizeof *ai);
    if (!ai || unpack_CategoryAppInfo(&ai->category, data, len) < 0)
        return -1;
    if (len >= todo_appinfo_size) {
        ai->dirty = (int)get_short(data + 278);
        ai->sortByPriority = data[280];
        return (int)todo_appinfo_size;
    }
    if (len >= 279) {
        ai->dirty = (int)get_short(data + 276);
        ai->sortByPriority = data[278];
        return len >= 280 ? 280 : 279;
    }
    ai->dirty = 0;
    ai->sortByPriority = 0;
    return CATEGORY_APPINFO_SIZE;
}

int pack_ToDoAppInfo(const ToDoAppInfo *ai, unsigned char *out, size_t len)
{
    if (!ai)
        return -1;
    if (!out)
        return (int)todo_appinfo_size;
    if (len < todo_appinfo_size || pack_CategoryAppInfo(&ai->category, out, len) < 0)
        return -1;
    memset(out + CATEGORY_APPINFO_SIZE, 0, todo_appinfo_size - CATEGORY_APPINFO_SIZE);
    set_short(out + 278, (unsigned)ai->dirty & 0xFFFF);
    out[280] = (unsigned char)ai->sortByPriority;
    return (int)todo_appinfo_size;
}
