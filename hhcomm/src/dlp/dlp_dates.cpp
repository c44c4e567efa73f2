/* DlpDateTime: year (2), month, day, hour, minute, second, unused; local
 * wall-clock time with no zone. Year 0 means "no date"; the handhelds leave
 * junk in the other bytes then, so they are ignored. */
#include <cstring>
#include <ctime>

#include "hhcomm/dlp.h"
#include "hhcomm/util.h"

time_t dlp_date_decode(const unsigned char *p)
{
    if (!p) return 0;
    unsigned year = get_short(p);
    if (year == 0) return 0;
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_year = (int)year - 1900;
    tm.tm_mon = (int)p[2] - 1;
    tm.tm_mday = p[3];
    tm.tm_hour = p[4];
    tm.tm_min = p[5];
    tm.tm_sec = p[6];
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    return t == (time_t)-1 ? 0 : t;
}

void dlp_date_encode(time_t t, unsigned char *p)
{
    if (!p) return;
    std::memset(p, 0, 8);
    struct tm tm;
    if (t == 0 || !localtime_r(&t, &tm)) return;
    set_short(p, (unsigned)(tm.tm_year + 1900));
    p[2] = (unsigned char)(tm.tm_mon + 1);
    p[3] = (unsigned char)tm.tm_mday;
    p[4] = (unsigned char)tm.tm_hour;
    p[5] = (unsigned char)tm.tm_min;
    p[6] = (unsigned char)tm.tm_sec;
}
