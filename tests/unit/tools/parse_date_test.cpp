/*
 * The date expression parser: the accepted forms, their tie-breaks, the
 * range checks, and the daylight and relative-month rules that depend on the
 * local time zone.
 */
#include "parse_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace
{

/* Seconds since the epoch of a UTC date and time (proleptic Gregorian). */
int64_t utc(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0)
{
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    int64_t days = era * 146097 + doe - 719468;
    return days * 86400 + hh * 3600 + mm * 60 + ss;
}

constexpr int64_t failure = -1;

struct date_case {
    const char *text;
    int64_t expected;
};

void use_zone(const char *zone)
{
    setenv("TZ", zone, 1);
    tzset();
}

void run_cases(const char *zone, const date_case *cases, size_t count)
{
    use_zone(zone);
    for (size_t i = 0; i < count; i++)
        EXPECT_EQ(parse_date_text(cases[i].text), cases[i].expected)
            << "TZ=" << zone << " text \"" << cases[i].text << "\"";
    use_zone("UTC");
}

const date_case utc_cases[] = {
    {"12/25/2005 10:00", utc(2005, 12, 25, 10)},
    {"2005/12/25", utc(2005, 12, 25)},
    {"12/25/05 1430", utc(2005, 12, 25, 14, 30)},
    {"12/25", utc(2000, 12, 25)},
    {"dec 25", utc(2000, 12, 25)},
    {"10:00", failure},
    {"2 days", failure},
    {"12/25/2005 10:00 11:00", failure},
    {"12/25/2005 dec 26", failure},
    {"wed, 25 dec 2005", utc(2005, 12, 25)},
    {"wed 25 dec 2005", failure},
    {"12/25/2005 Mon", failure},
    {"12/25/2005 12am", utc(2005, 12, 25, 0)},
    {"12/25/2005 12pm", utc(2005, 12, 25, 12)},
    {"12/25/2005 0:30 am", failure},
    {"12/25/2005 10 pm", utc(2005, 12, 25, 22)},
    {"12/25/2005 10:00 a.m.", utc(2005, 12, 25, 10)},
    {"12/25/2005 10:00:61", utc(2005, 12, 25, 10, 1, 1)},
    {"12/25/2005 10:60", failure},
    {"12/25/2005 25:00", failure},
    {"12/25/2005 2400", failure},
    {"Dec 25, 2005 15:30:00 EST", utc(2005, 12, 25, 20, 30)},
    {"12/25/2005 10:00 edt", utc(2005, 12, 25, 14)},
    {"12/25/2005 10:00 -0500", utc(2005, 12, 25, 15)},
    {"12/25/2005 10:00 gmt+0100", utc(2005, 12, 25, 9)},
    {"12/25/2005 10:00 est-0800", failure},
    {"12/25/2005 10:00 +0060", failure},
    {"12/25/2005 10:00 +10000", failure},
    {"12/25/2005 10:00 foo", utc(2005, 12, 25, 10)},
    {"12/25/2005 gmt", failure},
    {"tomorrow", failure},
    {"sep. 5 2005", utc(2000, 9, 5, 20, 5)},
    {"Sept 5 2005", failure},
    {"12/25/2005 -1 week", utc(2005, 12, 18)},
    {"12/25/2005 - 2 days", utc(2005, 12, 27)},
    {"12/25/2005 10:00pm 2 days 3 hours", utc(2005, 12, 28, 1)},
    {"12/25/2005 10:00 fortnight", utc(2005, 12, 25, 10)},
    {"1/15/2005 10:00 1 month", utc(2005, 2, 15, 10)},
    {"1/31/2005 1 month", failure},
    {"2/29/2004", utc(2004, 2, 29)},
    {"2/29/2005", failure},
    {"1/1/69", failure},
    {"12/25/2039", failure},
    {"1/1/70", 0},
    {"1/1/1900", utc(2000, 1, 1)},
    {"1/1/1970 -1 sec", 0},
    {"12/25/2005 (x(y)z) 10:00", utc(2005, 12, 25, 10)},
    {"12/25/2005 (unterminated", failure},
    {"12-25-2005", failure},
    {"12/25/2005 10 : 00", utc(2005, 12, 25, 10)},
};

TEST(ParseDate, EdgeCasesInUtc)
{
    run_cases("UTC", utc_cases, std::size(utc_cases));
}

/* Where the text splits more than one way, the current item is extended. */
const date_case tie_break_cases[] = {
    {"12/25/2005 10:00 -2 days", failure}, /* -2 is the time's zone */
    {"12/25/2005 -2 days 10:00", utc(2005, 12, 23, 10)},
    {"12/25/2005 10:00 2 days", utc(2005, 12, 27, 10)},
    {"dec 25 2005", utc(2000, 12, 25, 20, 5)}, /* 2005 is a time */
    {"dec 25, 2005", utc(2005, 12, 25)},
    {"25 dec 2005", utc(2005, 12, 25)},
    {"25 dec 10am", failure}, /* 10 is the year */
    {"10:00 -0500 est 12/25/2005", utc(2005, 12, 25, 15)},
    {"12/25/2005 10:00 est -2 days", failure}, /* est may not carry a number */
    {"12/25/2005 10:00 edt -2 days", utc(2005, 12, 23, 14)},
    {"12/25/2005 10 -0500 -1 day", utc(2005, 12, 24, 15)},
};

TEST(ParseDate, TieBreaks)
{
    run_cases("UTC", tie_break_cases, std::size(tie_break_cases));
}

/* The tokenizer's corners: comments, signs, words and odd bytes. */
const date_case tokenizer_cases[] = {
    {"12/25/2005 (a\\)b) 10:00", utc(2005, 12, 25, 10)},
    {"12/25/2005 (a\rb) 10:00", failure},
    {"12/25/2005 (a\\", failure},
    {"12/25/2005 (\xc3\xa9) 10:00", failure},
    {"12/25/2005 \xc3\xa9", failure},
    {"12/25/2005 10:00 A.M.", utc(2005, 12, 25, 10)},
    {"12/25/2005 10:00 e.s.t.", utc(2005, 12, 25, 15)},
    {"12/25/2005 10:00 z", utc(2005, 12, 25, 10)},
    {"12/25/2005 10:00 +-0100", utc(2005, 12, 25, 11)},
    {"12/25/2005 3 mins 2 secs", utc(2005, 12, 25, 0, 3, 2)},
    {"12/25/2005 1 year", utc(2006, 12, 25)},
    {"DECEMBER 25, 2005", utc(2005, 12, 25)},
    {"12/25/2005 10:00 abcdefghijklmnopqrstuvwxyz", utc(2005, 12, 25, 10)},
    {"12/25/2005 10:00 4294967297", failure}, /* wraps to 1: a second time */
    {"", failure},
    {"12/25/2005,", failure},
};

TEST(ParseDate, Tokenizer)
{
    run_cases("UTC", tokenizer_cases, std::size(tokenizer_cases));
}

/* Calendar arithmetic is 64-bit; the result must fit the signed 32 bits. */
const date_case range_cases[] = {
    {"1/19/2038 03:14:07", INT32_MAX},
    {"1/19/2038 03:14:08", failure},
    {"12/31/2038 23:59", failure},
    {"1/20/2038 -1 day", utc(2038, 1, 19)},
    {"1/1/1970 00:30 +0100", failure}, /* before the epoch */
    {"1/1/1970 -2 sec", -2},           /* relative amounts may go below it */
    {"1/1/1970 -2147483647 weeks", failure},
    {"12/25/2005 -9999999 years", failure},
};

TEST(ParseDate, Range)
{
    run_cases("UTC", range_cases, std::size(range_cases));
}

/* Without a zone word the daylight mode is "maybe": an hour comes off when
 * the local zone keeps summer time at that instant. */
const date_case new_york_cases[] = {
    {"12/25/2005 10:00", utc(2005, 12, 25, 10)},
    {"7/4/2005 10:00", utc(2005, 7, 4, 9)},
    {"7/4/2005 10:00 -0400", utc(2005, 7, 4, 14)},
    {"7/4/2005 10:00 edt", utc(2005, 7, 4, 14)},
    {"1/1/70", 0},
    /* 05:00 EST on 1 April becomes 05:00 EDT on 1 May. */
    {"4/1/2005 10:00 1 month", utc(2005, 5, 1, 9)},
    {"1/15/2005 10:00 1 month", utc(2005, 2, 15, 10)},
};

TEST(ParseDate, NewYork)
{
    run_cases("America/New_York", new_york_cases, std::size(new_york_cases));
}

const date_case berlin_cases[] = {
    {"12/25/2005 10:00", utc(2005, 12, 25, 10)},
    {"7/1/2005 10:00", utc(2005, 7, 1, 9)},
    {"12/25/2005 10:00 cet", utc(2005, 12, 25, 9)},
    {"7/1/2005 10:00 cest", utc(2005, 7, 1, 8)},
    /* 11:00 CET on 15 March becomes 11:00 CEST on 15 April. */
    {"3/15/2005 10:00 1 month", utc(2005, 4, 15, 9)},
};

TEST(ParseDate, Berlin)
{
    run_cases("Europe/Berlin", berlin_cases, std::size(berlin_cases));
}

TEST(ParseDate, WordLookup)
{
    struct word_case {
        const char *word;
        int kind;
        int32_t value;
    } cases[] = {
        {"dec", DATE_TOKEN_MONTH, 12},
        {"dec.", DATE_TOKEN_MONTH, 12},
        {"may", DATE_TOKEN_MONTH, 5},
        {"mon", DATE_TOKEN_WEEKDAY, 0},
        {"thu", DATE_TOKEN_WEEKDAY, 0},
        {"september", DATE_TOKEN_MONTH, 9},
        {"sept", DATE_TOKEN_ZONE, 0},
        {"kdt", DATE_TOKEN_ZONE, -540},
        {"bst", DATE_TOKEN_DAYLIGHT_ZONE, 0},
        {"weeks", DATE_TOKEN_SECONDS_UNIT, 604800},
        {"years", DATE_TOKEN_MONTH_UNIT, 12},
        {"min", DATE_TOKEN_SECONDS_UNIT, 60},
        {"s", DATE_TOKEN_ZONE, 0},
        {"a.m.", DATE_TOKEN_MERIDIAN, DATE_AM},
        {"pm", DATE_TOKEN_MERIDIAN, DATE_PM},
        {"p.m", DATE_TOKEN_MERIDIAN, DATE_PM},
        {"n.z.d.t.", DATE_TOKEN_DAYLIGHT_ZONE, -720},
    };
    for (const word_case &c : cases) {
        int32_t value = 12345;
        EXPECT_EQ(lookup_date_word(c.word, std::char_traits<char>::length(c.word), &value), c.kind)
            << c.word;
        EXPECT_EQ(value, c.value) << c.word;
    }
}

} // namespace

namespace
{

/* Texts made of the grammar's own pieces in random order: the parser must
 * stay inside the text (this matters under the sanitizers), and repeating a
 * parse gives the same result, so nothing is carried from one call to the
 * next. */
TEST(ParseDate, RandomTextsStayInBounds)
{
    static const char *const pieces[] = {
        "12",          "/",
        ":",           ",",
        "(",           ")",
        "\\",          "-",
        "+",           " ",
        "2005",        "1430",
        "dec",         "sept",
        "wed",         "am",
        "p.m.",        "est",
        "edt",         "gmt",
        "days",        "month",
        "x",           "\r",
        "\xff",        "abcdefghijklmnopqrstuvwxyz.",
        "99999999999", "0",
    };
    use_zone("Europe/Berlin");
    unsigned seed = 12345;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    char text[256];
    for (int round = 0; round < 20000; round++) {
        size_t length = 0;
        int count = static_cast<int>(next() % 10);
        for (int i = 0; i < count; i++) {
            const char *piece = pieces[next() % std::size(pieces)];
            size_t n = std::char_traits<char>::length(piece);
            if (length + n >= sizeof text) break;
            std::memcpy(text + length, piece, n);
            length += n;
        }
        text[length] = '\0';
        int32_t first = parse_date_text(text);
        EXPECT_EQ(parse_date_text(text), first) << text;
    }
    use_zone("UTC");
}

} // namespace
