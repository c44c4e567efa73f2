/*
 * Palm seconds: unsigned seconds since 1904-01-01 00:00:00, counted in the
 * handheld's local wall-clock time (the device has no notion of a zone).
 * Converting to a calendar time therefore goes through a broken-down local
 * time rather than a fixed offset, so daylight saving time is honoured.
 * 0 means "never" in both directions.
 */
#include <ctime>

#include "hhcomm/dlp.h"

namespace {
/* Seconds from 1904-01-01 to 1970-01-01. */
constexpr long long palm_epoch_offset = 2082844800LL;
}

time_t hh_palm_to_time(uint32_t palm_seconds)
{
    if (palm_seconds == 0)
        return 0;
    /* The wall-clock fields the handheld counted, read as if they were UTC... */
    time_t wall = (time_t)((long long)palm_seconds - palm_epoch_offset);
    struct tm tm {};
    if (!gmtime_r(&wall, &tm))
        return 0;
    /* ...then placed in the local zone, letting the C library choose DST. */
    tm.tm_isdst = -1;
    return mktime(&tm);
}

uint32_t hh_time_to_palm(time_t t)
{
    if (t == 0)
        return 0;
    struct tm tm {};
    if (!localtime_r(&t, &tm))
        return 0;
    long long wall = (long long)timegm(&tm) + palm_epoch_offset;
    if (wall <= 0 || wall > 0xFFFFFFFFLL)
        return 0;
    return (uint32_t)wall;
}
