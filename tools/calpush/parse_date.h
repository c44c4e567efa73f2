/*
 * The date expression parser: one short free-form text such as
 * "12/25/2005 10:30pm" or "25 dec 2005 9:05:07 est" becomes a calendar time.
 * It never looks at the current time: every accepted expression names its
 * date, and a missing year means 2000. Times without a zone are read as UTC.
 */
#ifndef CALPUSH_PARSE_DATE_H
#define CALPUSH_PARSE_DATE_H

#include <cstddef>
#include <cstdint>

/* Token kinds of the tokenizer. Single characters (":", "/", ",", and any
 * other character, which makes a parse fail) are their own kind; the end of
 * the text is 0. */
enum date_token {
    DATE_TOKEN_END = 0,
    DATE_TOKEN_NUMBER = 256,
    DATE_TOKEN_SIGNED_NUMBER,
    DATE_TOKEN_MONTH,
    DATE_TOKEN_WEEKDAY,
    DATE_TOKEN_ZONE,
    DATE_TOKEN_DAYLIGHT_ZONE,
    DATE_TOKEN_MERIDIAN,
    DATE_TOKEN_MONTH_UNIT,
    DATE_TOKEN_SECONDS_UNIT,
};

/* Meridian values and daylight modes of one parse. */
enum date_meridian { DATE_AM = 0, DATE_PM = 1, DATE_24_HOUR = 2 };
enum date_daylight { DATE_DAYLIGHT_ON = 0, DATE_DAYLIGHT_OFF = 1, DATE_DAYLIGHT_MAYBE = 2 };

/* Classifies one lower-cased word of `length` bytes (letters and dots):
 * returns its token kind and stores the token's value (month number, zone
 * offset in minutes west of UTC, meridian, unit size) in *value. */
int lookup_date_word(const char *word, size_t length, int32_t *value);

/* Seconds since 1970-01-01 00:00:00 UTC, or -1 when `text` is not a valid
 * expression. A result that would be exactly -1 is returned as 0. The
 * arithmetic is 64-bit; an instant that does not fit the signed 32-bit
 * count (after 2038-01-19 03:14:07 UTC) is rejected with -1.
 * Not re-entrant: the working values live in module storage for one call. */
int32_t parse_date_text(const char *text);

#endif
