/* A calendar breakdown for a day (and time), as the record tests fill
 * appointments and ToDo items; the fields a codec derives stay zero. */
#ifndef TESTS_CALENDAR_DAY_H
#define TESTS_CALENDAR_DAY_H

#include <ctime>

inline struct tm day(int year, int month, int mday, int hour = 0, int min = 0)
{
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    return t;
}

#endif
