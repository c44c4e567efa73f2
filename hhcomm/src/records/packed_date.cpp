/*
 * The handheld's packed DateType: bits 15-9 the year since 1904, bits 8-5 the
 * month (1-12), bits 4-0 the day. 0xFFFF stands for "no date" (a ToDo item
 * without a due date, a repeat without an end).
 */
#include <cstring>

#include "hhcomm/records.h"

unsigned int hh_pack_date(const struct tm *t)
{
    if (!t)
        return 0xFFFF;
    int year = t->tm_year + 1900;
    /* Outside what seven bits of year, four of month and five of day hold,
     * there is no packed form: report "no date" and let the caller decide. */
    if (year < 1904 || year > 1904 + 127 || t->tm_mon < 0 || t->tm_mon > 11 || t->tm_mday < 1 ||
        t->tm_mday > 31)
        return 0xFFFF;
    return (unsigned)((year - 1904) << 9 | (t->tm_mon + 1) << 5 | t->tm_mday);
}

int hh_unpack_date(unsigned int packed, struct tm *t)
{
    memset(t, 0, sizeof *t);
    if (packed == 0xFFFF)
        return -1;
    int month = (int)(packed >> 5 & 0x0F);
    int day = (int)(packed & 0x1F);
    /* Month 0 or 13-15, or day 0, is no date at all. */
    if (month < 1 || month > 12 || day < 1)
        return -1;
    t->tm_year = (int)(packed >> 9 & 0x7F) + 4;
    t->tm_mon = month - 1;
    t->tm_mday = day;
    return 0;
}
