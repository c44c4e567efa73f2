/*
 * Date Book ("DatebookDB", also opened as "AppointmentDB"). A record is:
 *
 *   start time (hour, minute; 0xFFFF for an untimed event), end time,
 *   date (packed), a flags word, then the parts the flags announce, in this
 *   order: alarm (advance, unit), repeat (type, 0, end date or 0xFFFF,
 *   frequency, repeat-on, week start, 0), exceptions (count, dates),
 *   description, note.
 *
 * The flags word's high byte: 0x40 alarm, 0x20 repeat, 0x10 note,
 * 0x08 exceptions, 0x04 description. Newer Calendar records may carry more
 * (a location, blobs) after the note; the classic reader ignores them.
 *
 * The information block is the category block, a reserved word, the day
 * the week starts on and a pad byte (280 bytes); some desktop tools leave
 * out the reserved word (278 bytes), which is read too.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hhcomm/records.h"
#include "hhcomm/util.h"
#include "record_text.h"

namespace {

// These are masks for the whole 16-bit flags word, so the high byte 0x40 given above is 0x4000
// here. Bits outside the five are ignored on reading and written as zero.
enum {
    flag_alarm = 0x4000,
    flag_repeat = 0x2000,
    flag_note = 0x1000,
    flag_exceptions = 0x0800,
    flag_description = 0x0400,
};

constexpr size_t datebook_appinfo_size = 280;

// Packing checks the int fields with this before narrowing them to bytes; otherwise an hour of 256
// would be stored as 0.
bool valid_time(const struct tm &t)
{
    return t.tm_hour >= 0 && t.tm_hour <= 23 && t.tm_min >= 0 && t.tm_min <= 59;
}

/* Date and time of day into a complete broken-down time. */
void set_time_of_day(struct tm *t, const struct tm &date, int hour, int minute)
{
    *t = date;
    t->tm_hour = hour;
    t->tm_min = minute;
    t->tm_sec = 0;
}

} // namespace

// Returns the packed length, or -1. The parts carry no offsets, so they must be appended in
// exactly the order unpack_Appointment reads them. Only the date of begin is stored; from end just
// the hour and minute are used.
int pack_Appointment(const Appointment *a, hh_buffer *buf, int type)
{
    if (!a || !buf)
        return -1;
    hh_buffer_clear(buf);
    if (type != 0)
        return -1;

    unsigned char head[8];
    unsigned date = hh_pack_date(&a->begin);
    // hh_pack_date reports failure as 0xFFFF, so that value is never written as the event's date.
    if (date == 0xFFFF)
        return -1;
    // For an untimed event the clock fields of begin and end are neither checked nor stored.
    if (a->event) {
        set_short(head, 0xFFFF);
        set_short(head + 2, 0xFFFF);
    } else {
        if (!valid_time(a->begin) || !valid_time(a->end))
            return -1;
        head[0] = (unsigned char)a->begin.tm_hour;
        head[1] = (unsigned char)a->begin.tm_min;
        head[2] = (unsigned char)a->end.tm_hour;
        head[3] = (unsigned char)a->end.tm_min;
    }
    set_short(head + 4, date);

    bool repeat = a->repeatType != repeatNone;
    if (repeat && (a->repeatType < repeatDaily || a->repeatType > repeatYearly))
        return -1;
    // The count is stored in 16 bits, and a positive count needs an array to read the dates from.
    if (a->exceptions < 0 || a->exceptions > 0xFFFF || (a->exceptions > 0 && !a->exception))
        return -1;
    unsigned flags = 0;
    if (a->alarm)
        flags |= flag_alarm;
    if (repeat)
        flags |= flag_repeat;
    // The pointer decides, not the text: an empty but non-null note still sets its flag. The
    // description is treated the same way.
    if (a->note)
        flags |= flag_note;
    if (a->exceptions > 0)
        flags |= flag_exceptions;
    if (a->description)
        flags |= flag_description;
    // The flags go out before the parts, so each condition below must match the one that set its
    // flag. A mismatch would make the reader take one part's bytes for another's.
    set_short(head + 6, flags);
    if (hh_buffer_append(buf, head, sizeof head) < 0)
        return -1;

    if (a->alarm) {
        if (a->advanceUnits < advMinutes || a->advanceUnits > advDays)
            goto fail;
        /* The advance is a signed byte on the device. */
        unsigned char alarm[2] = {(unsigned char)a->advance, (unsigned char)a->advanceUnits};
        if (hh_buffer_append(buf, alarm, sizeof alarm) < 0)
            goto fail;
    }
    if (repeat) {
        unsigned char r[8] = {};
        r[0] = (unsigned char)a->repeatType;
        unsigned end = 0xFFFF;
        // An end date that fails to pack is refused, since storing its 0xFFFF would turn a limited
        // repeat into an endless one.
        if (!a->repeatForever) {
            end = hh_pack_date(&a->repeatEnd);
            if (end == 0xFFFF)
                goto fail;
        }
        set_short(r + 2, end);
        r[4] = (unsigned char)a->repeatFrequency;
        if (a->repeatType == repeatWeekly) {
            unsigned on = 0;
            // Bit d stands for repeatDays[d]: days 1 and 3 give 0x02 | 0x08 = 0x0A.
            for (int d = 0; d < 7; d++)
                if (a->repeatDays[d])
                    on |= 1u << d;
            r[5] = (unsigned char)on;
            r[6] = (unsigned char)(a->repeatWeekstart ? 1 : 0);
        } else if (a->repeatType == repeatMonthlyByDay) {
            // Byte 5 has two meanings, chosen by the repeat type: the weekly day bits or this
            // single value. Other types leave it 0.
            r[5] = (unsigned char)a->repeatDay;
        }
        if (hh_buffer_append(buf, r, sizeof r) < 0)
            goto fail;
    }
    if (a->exceptions > 0) {
        unsigned char n[2];
        set_short(n, (unsigned)a->exceptions);
        if (hh_buffer_append(buf, n, 2) < 0)
            goto fail;
        for (int i = 0; i < a->exceptions; i++) {
            unsigned d = hh_pack_date(&a->exception[i]);
            if (d == 0xFFFF)
                goto fail;
            set_short(n, d);
            if (hh_buffer_append(buf, n, 2) < 0)
                goto fail;
        }
    }
    if (a->description && record_append_text(buf, a->description) < 0)
        goto fail;
    if (a->note && record_append_text(buf, a->note) < 0)
        goto fail;
    if (buf->used > INT_MAX)
        goto fail;
    return (int)buf->used;

// Parts may already have been appended by now; clearing keeps a partial record from reaching the
// caller.
fail:
    hh_buffer_clear(buf);
    return -1;
}

// Returns the number of bytes read, which may be less than len, or -1. The structure is zeroed
// without freeing, so one filled earlier must go through free_Appointment first. After success the
// caller owns the exception array and the texts; after -1 no allocation remains, though plain
// fields may be partly filled.
int unpack_Appointment(Appointment *a, const unsigned char *data, size_t len, int type)
{
    if (!a)
        return -1;
    memset(a, 0, sizeof *a);
    if (!data || type != 0 || len < 8 || len > INT_MAX)
        return -1;

    struct tm date;
    if (record_unpack_date(get_short(data + 4), &date) < 0)
        return -1;
    unsigned start = get_short(data), end = get_short(data + 2);
    // The start time alone marks an untimed event; the stored end is then ignored and both times
    // become 0:00 on the date.
    if (start == 0xFFFF) {
        a->event = 1;
        set_time_of_day(&a->begin, date, 0, 0);
        set_time_of_day(&a->end, date, 0, 0);
    } else {
        if (data[0] > 23 || data[1] > 59)
            return -1;
        set_time_of_day(&a->begin, date, data[0], data[1]);
        // This must come before the range check, which would reject the 0xFF bytes. The event then
        // ends when it starts.
        if (end == 0xFFFF) {
            a->end = a->begin;
        } else {
            if (data[2] > 23 || data[3] > 59)
                return -1;
            set_time_of_day(&a->end, date, data[2], data[3]);
        }
    }
    unsigned flags = get_short(data + 6);
    // pos never passes len while the fixed parts are read, so the unsigned len - pos below cannot
    // wrap.
    size_t pos = 8;

    if (flags & flag_alarm) {
        if (len - pos < 2 || data[pos + 1] > advDays)
            return -1;
        a->alarm = 1;
        // The cast restores the sign: a stored 0xFF reads as -1, not 255.
        a->advance = (signed char)data[pos];
        a->advanceUnits = data[pos + 1];
        pos += 2;
    }
    if (flags & flag_repeat) {
        if (len - pos < 8 || data[pos] > repeatYearly)
            return -1;
        const unsigned char *r = data + pos;
        a->repeatType = r[0];
        unsigned end_date = get_short(r + 2);
        if (end_date == 0xFFFF)
            a->repeatForever = 1;
        else if (record_unpack_date(end_date, &a->repeatEnd) < 0)
            return -1;
        a->repeatFrequency = r[4];
        if (a->repeatType == repeatWeekly) {
            for (int d = 0; d < 7; d++)
                a->repeatDays[d] = (r[5] >> d) & 1;
            a->repeatWeekstart = r[6];
        } else if (a->repeatType == repeatMonthlyByDay) {
            a->repeatDay = r[5];
        }
        pos += 8;
    }
    if (flags & flag_exceptions) {
        if (len - pos < 2)
            return -1;
        size_t count = get_short(data + pos);
        pos += 2;
        // Checked before allocating: with 7 bytes left, 7 / 2 = 3, so a count of 4 is refused.
        if ((len - pos) / 2 < count)
            return -1;
        // Nothing is allocated before this point, so the failures above simply return; later ones
        // must call free_Appointment. A zero count leaves the array null, and packing again drops
        // the flag.
        if (count) {
            a->exception = (struct tm *)calloc(count, sizeof(struct tm));
            if (!a->exception)
                return -1;
            a->exceptions = (int)count;
            for (size_t i = 0; i < count; i++, pos += 2) {
                if (record_unpack_date(get_short(data + pos), &a->exception[i]) < 0) {
                    free_Appointment(a);
                    return -1;
                }
            }
        }
    }
    if ((flags & flag_description) && record_read_text(data, len, &pos, &a->description) < 0) {
        free_Appointment(a);
        return -1;
    }
    if ((flags & flag_note) && record_read_text(data, len, &pos, &a->note) < 0) {
        free_Appointment(a);
        return -1;
    }
    return (int)pos;
}

// Resetting the pointers and the count makes a second call harmless. The other fields keep their
// values.
void free_Appointment(Appointment *a)
{
    if (!a)
        return;
    free(a->exception);
    free(a->description);
    free(a->note);
    a->exception = nullptr;
    a->exceptions = 0;
    a->description = nullptr;
    a->note = nullptr;
}

int unpack_AppointmentAppInfo(AppointmentAppInfo *ai, const unsigned char *data, size_t len)
{
    if (ai)
        memset(ai, 0, sizeof *ai);
    if (!ai || unpack_CategoryAppInfo(&ai->category, data, len) < 0)
        return -1;
    // The length picks the layout: 280 or more reads byte 278, 277 to 279 reads byte 276, and a
    // bare category block gives 0. A length of 279 therefore returns 278.
    if (len >= datebook_appinfo_size) {
        ai->startOfWeek = data[278];
        return (int)datebook_appinfo_size;
    }
    if (len >= 277) {
        ai->startOfWeek = data[276];
        return len >= 278 ? 278 : 277;
    }
    ai->startOfWeek = 0;
    return CATEGORY_APPINFO_SIZE;
}

// A null out only asks for the size. The 280-byte layout is always written, so a block read in the
// short form grows by the reserved word.
int pack_AppointmentAppInfo(const AppointmentAppInfo *ai, unsigned char *out, size_t len)
{
    if (!ai)
        return -1;
    if (!out)
        return (int)datebook_appinfo_size;
    if (len < datebook_appinfo_size || pack_CategoryAppInfo(&ai->category, out, len) < 0)
        return -1;
    memset(out + CATEGORY_APPINFO_SIZE, 0, datebook_appinfo_size - CATEGORY_APPINFO_SIZE);
    out[278] = (unsigned char)ai->startOfWeek;
    return (int)datebook_appinfo_size;
}
