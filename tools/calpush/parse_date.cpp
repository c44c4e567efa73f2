/*
 * The date expression parser behind calpush.
 *
 * A hand-written parser with one token of look-ahead over a tokenizer that
 * classifies words with three keyword tables. Where the text could be split
 * in more than one way it keeps extending the current item, the way a
 * shift-preferring LALR(1) parser of the same grammar would:
 *   - a signed number right after a time is that time's numeric zone;
 *   - after "month number" a further number starts a new item (a time);
 *   - after "number month" a further number is the year;
 *   - zone words are accepted only right after a time, weekdays only in
 *     "weekday, number month number".
 *
 * The working values of one parse live in module storage, so the parser is
 * not re-entrant. No heap is touched and the current time is never read.
 * Calendar arithmetic is done in 64 bits; only the final instant must fit the
 * signed 32-bit calendar time.
 */
#include "parse_date.h"

#include <climits>
#include <cstring>
#include <ctime>

namespace
{

struct date_word {
    const char *name;
    unsigned char length;
    int kind;
    int32_t value;
};

#define W(name, kind, value)                                                                       \
    {                                                                                              \
        name, sizeof(name) - 1, kind, value                                                        \
    }

const date_word month_table[] = {
    W("january", DATE_TOKEN_MONTH, 1),    W("february", DATE_TOKEN_MONTH, 2),
    W("march", DATE_TOKEN_MONTH, 3),      W("april", DATE_TOKEN_MONTH, 4),
    W("may", DATE_TOKEN_MONTH, 5),        W("june", DATE_TOKEN_MONTH, 6),
    W("july", DATE_TOKEN_MONTH, 7),       W("august", DATE_TOKEN_MONTH, 8),
    W("september", DATE_TOKEN_MONTH, 9),  W("october", DATE_TOKEN_MONTH, 10),
    W("november", DATE_TOKEN_MONTH, 11),  W("december", DATE_TOKEN_MONTH, 12),
    W("sunday", DATE_TOKEN_WEEKDAY, 0),   W("monday", DATE_TOKEN_WEEKDAY, 0),
    W("tuesday", DATE_TOKEN_WEEKDAY, 0),  W("wednesday", DATE_TOKEN_WEEKDAY, 0),
    W("thursday", DATE_TOKEN_WEEKDAY, 0), W("friday", DATE_TOKEN_WEEKDAY, 0),
    W("saturday", DATE_TOKEN_WEEKDAY, 0),
};

const date_word unit_table[] = {
    W("year", DATE_TOKEN_MONTH_UNIT, 12),       W("month", DATE_TOKEN_MONTH_UNIT, 1),
    W("week", DATE_TOKEN_SECONDS_UNIT, 604800), W("day", DATE_TOKEN_SECONDS_UNIT, 86400),
    W("hour", DATE_TOKEN_SECONDS_UNIT, 3600),   W("minute", DATE_TOKEN_SECONDS_UNIT, 60),
    W("min", DATE_TOKEN_SECONDS_UNIT, 60),      W("second", DATE_TOKEN_SECONDS_UNIT, 1),
    W("sec", DATE_TOKEN_SECONDS_UNIT, 1),
};

/* Minutes west of UTC; a daylight zone carries its standard time's offset. */
const date_word zone_table[] = {
    W("gmt", DATE_TOKEN_ZONE, 0),
    W("ut", DATE_TOKEN_ZONE, 0),
    W("utc", DATE_TOKEN_ZONE, 0),
    W("cut", DATE_TOKEN_ZONE, 0),
    W("z", DATE_TOKEN_ZONE, 0),
    W("wet", DATE_TOKEN_ZONE, 0),
    W("bst", DATE_TOKEN_DAYLIGHT_ZONE, 0),
    W("nst", DATE_TOKEN_ZONE, 210),
    W("ndt", DATE_TOKEN_DAYLIGHT_ZONE, 210),
    W("ast", DATE_TOKEN_ZONE, 240),
    W("adt", DATE_TOKEN_DAYLIGHT_ZONE, 240),
    W("est", DATE_TOKEN_ZONE, 300),
    W("edt", DATE_TOKEN_DAYLIGHT_ZONE, 300),
    W("cst", DATE_TOKEN_ZONE, 360),
    W("cdt", DATE_TOKEN_DAYLIGHT_ZONE, 360),
    W("mst", DATE_TOKEN_ZONE, 420),
    W("mdt", DATE_TOKEN_DAYLIGHT_ZONE, 420),
    W("pst", DATE_TOKEN_ZONE, 480),
    W("pdt", DATE_TOKEN_DAYLIGHT_ZONE, 480),
    W("yst", DATE_TOKEN_ZONE, 540),
    W("ydt", DATE_TOKEN_DAYLIGHT_ZONE, 540),
    W("akst", DATE_TOKEN_ZONE, 540),
    W("akdt", DATE_TOKEN_DAYLIGHT_ZONE, 540),
    W("hst", DATE_TOKEN_ZONE, 600),
    W("hast", DATE_TOKEN_ZONE, 600),
    W("hadt", DATE_TOKEN_DAYLIGHT_ZONE, 600),
    W("ces", DATE_TOKEN_DAYLIGHT_ZONE, -60),
    W("cest", DATE_TOKEN_DAYLIGHT_ZONE, -60),
    W("mez", DATE_TOKEN_ZONE, -60),
    W("mezt", DATE_TOKEN_DAYLIGHT_ZONE, -60),
    W("cet", DATE_TOKEN_ZONE, -60),
    W("met", DATE_TOKEN_ZONE, -60),
    W("eet", DATE_TOKEN_ZONE, -120),
    W("msk", DATE_TOKEN_ZONE, -180),
    W("msd", DATE_TOKEN_DAYLIGHT_ZONE, -180),
    W("wast", DATE_TOKEN_ZONE, -480),
    W("wadt", DATE_TOKEN_DAYLIGHT_ZONE, -480),
    W("hkt", DATE_TOKEN_ZONE, -480),
    W("cct", DATE_TOKEN_ZONE, -480),
    W("jst", DATE_TOKEN_ZONE, -540),
    W("kst", DATE_TOKEN_ZONE, -540),
    W("kdt", DATE_TOKEN_ZONE, -540),
    W("cast", DATE_TOKEN_ZONE, -570),
    W("cadt", DATE_TOKEN_DAYLIGHT_ZONE, -570),
    W("east", DATE_TOKEN_ZONE, -600),
    W("eadt", DATE_TOKEN_DAYLIGHT_ZONE, -600),
    W("nzst", DATE_TOKEN_ZONE, -720),
    W("nzdt", DATE_TOKEN_DAYLIGHT_ZONE, -720),
};

#undef W

static_assert(sizeof month_table / sizeof month_table[0] == 19);
static_assert(sizeof unit_table / sizeof unit_table[0] == 9);
static_assert(sizeof zone_table / sizeof zone_table[0] == 48);

template <size_t N>
const date_word *find_word(const date_word (&table)[N], const char *word, size_t length)
{
    for (const date_word &w : table)
        if (w.length == length && std::memcmp(w.name, word, length) == 0) return &w;
    return nullptr;
}

/* Character classes of the "C" locale; a byte with the high bit set is
 * never white space, a digit or a letter. */
bool is_space(unsigned c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_digit(unsigned c)
{
    return c - '0' < 10u;
}
bool is_letter(unsigned c)
{
    return (c | 0x20u) - 'a' < 26u;
}

/* Keeps the first 19 characters of a word, as the tokenizer does. */
constexpr size_t max_word = 19;

/* The working values of one parse. */
struct parse_state {
    const unsigned char *position;
    int32_t token_value;
    int token;
    int64_t year, month, day, hour, minutes, seconds;
    int meridian;
    int64_t zone; /* minutes west of UTC */
    int daylight;
    int64_t relative_seconds, relative_months;
    int times, dates;
};

parse_state state;

int next_date_token()
{
    for (;;) {
        unsigned c;
        while (is_space(c = *state.position))
            state.position++;

        if (c == '(') {
            /* Comments nest; a backslash makes the next character ordinary. */
            int depth = 0;
            do {
                c = *state.position++;
                if (c == 0 || c == '\r' || c >= 0x80) return '?';
                if (c == '\\') {
                    c = *state.position++;
                    if (c == 0 || c >= 0x80) return '?';
                } else if (c == '(') {
                    depth++;
                } else if (c == ')') {
                    depth--;
                }
            } while (depth > 0);
            continue;
        }

        if (is_digit(c) || c == '+' || c == '-') {
            bool sign = false, negative = false;
            if (!is_digit(c)) {
                /* A sign apart from its digits is dropped. */
                if (!is_digit(state.position[1])) {
                    state.position++;
                    continue;
                }
                sign = true;
                negative = c == '-';
                state.position++;
            }
            uint32_t value = 0; /* wraps like the 32-bit original; no overflow check */
            while (is_digit(c = *state.position)) {
                value = value * 10u + (c - '0');
                state.position++;
            }
            if (negative) value = 0u - value;
            state.token_value = static_cast<int32_t>(value);
            return sign ? DATE_TOKEN_SIGNED_NUMBER : DATE_TOKEN_NUMBER;
        }

        if (is_letter(c)) {
            char word[max_word + 1];
            size_t length = 0;
            while (is_letter(c = *state.position) || c == '.') {
                if (length < max_word)
                    word[length++] = static_cast<char>(c | (is_letter(c) ? 0x20u : 0u));
                state.position++;
            }
            word[length] = '\0';
            return lookup_date_word(word, length, &state.token_value);
        }

        if (c == 0) return DATE_TOKEN_END;
        state.position++;
        return static_cast<int>(c);
    }
}

/* Month lengths for `year`; February has 29 days in the years of the leap
 * table, 1972 to 2036 in steps of four (the only leap years in range). */
int64_t month_length(int64_t month, int64_t year)
{
    static const int lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && year >= 1972 && year <= 2036 && year % 4 == 0) return 29;
    return lengths[month - 1];
}

/* Calendar fields to seconds, plus the zone offset of the current parse.
 * Returns -1 when a field is out of range. */
int64_t date_to_seconds(int64_t month, int64_t day, int64_t year, int64_t hour, int64_t minutes,
                        int64_t seconds, int meridian, int daylight)
{
    if (year <= 99) year += 1900;
    if (year <= 1969) year += 100;
    if (year < 1970 || year > 2038 || month < 1 || month > 12 || day < 1 ||
        day > month_length(month, year))
        return -1;

    int64_t days = (day - 1) + (year - 1970) * 365;
    for (int64_t leap = 1972; leap < year && leap <= 2036; leap += 4)
        days++;
    for (int64_t m = 1; m < month; m++)
        days += month_length(m, year);
    int64_t t = days * 86400 + state.zone * 60;

    if (minutes < 0 || minutes > 59 || seconds < 0 || seconds > 61) return -1;
    if (meridian == DATE_24_HOUR) {
        if (hour < 0 || hour > 23) return -1;
    } else {
        if (hour < 1 || hour > 12) return -1;
        if (hour == 12) hour = 0;
        if (meridian == DATE_PM) hour += 12;
    }
    t += (hour * 60 + minutes) * 60 + seconds;

    if (daylight == DATE_DAYLIGHT_ON) {
        t -= 3600;
    } else if (daylight == DATE_DAYLIGHT_MAYBE) {
        time_t local = static_cast<time_t>(t);
        struct tm fields;
        if (localtime_r(&local, &fields) && fields.tm_isdst > 0) t -= 3600;
    }
    return t;
}

/* ---- the grammar ---- */

void advance()
{
    state.token = next_date_token();
}

/* Takes a token of `kind`, storing its value; false when another comes. */
bool expect(int kind, int64_t *value)
{
    if (state.token != kind) return false;
    if (value) *value = state.token_value;
    advance();
    return true;
}

bool numeric_zone(int32_t signed_number)
{
    int64_t v = signed_number < 0 ? -static_cast<int64_t>(signed_number) : signed_number;
    if (v > 9999 || v % 100 > 59) return false;
    int64_t offset = (v / 100) * 60 + v % 100;
    state.zone = signed_number > 0 ? -offset : offset;
    state.daylight = DATE_DAYLIGHT_OFF;
    return true;
}

/* The optional zone designation that may follow a time. */
bool zone_designation()
{
    switch (state.token) {
    case DATE_TOKEN_ZONE: {
        int32_t zone = state.token_value;
        advance();
        if (state.token == DATE_TOKEN_SIGNED_NUMBER) {
            /* "gmt+0100" and the like: only a zone worth 0 may carry a number. */
            if (zone != 0 || !numeric_zone(state.token_value)) return false;
            advance();
        } else {
            state.zone = zone;
            state.daylight = DATE_DAYLIGHT_OFF;
        }
        return true;
    }
    case DATE_TOKEN_DAYLIGHT_ZONE:
        state.zone = state.token_value;
        state.daylight = DATE_DAYLIGHT_ON;
        advance();
        return true;
    case DATE_TOKEN_SIGNED_NUMBER:
        if (!numeric_zone(state.token_value)) return false;
        advance();
        return true;
    default:
        return true;
    }
}

/* A time whose first number has been taken; the look-ahead is the token
 * after it. */
bool time_item(int32_t first)
{
    state.times++;
    state.seconds = 0;
    state.meridian = DATE_24_HOUR;
    if (state.token == ':') {
        advance();
        state.hour = first;
        if (!expect(DATE_TOKEN_NUMBER, &state.minutes)) return false;
        if (state.token == ':') {
            advance();
            if (!expect(DATE_TOKEN_NUMBER, &state.seconds)) return false;
        }
        if (state.token == DATE_TOKEN_MERIDIAN) {
            state.meridian = state.token_value;
            advance();
        } else if (state.token == DATE_TOKEN_SIGNED_NUMBER) {
            if (!numeric_zone(state.token_value)) return false;
            advance();
        }
    } else {
        if (first < 100) {
            state.hour = first;
            state.minutes = 0;
        } else {
            state.hour = first / 100;
            state.minutes = first % 100;
        }
        if (state.token == DATE_TOKEN_MERIDIAN) {
            state.meridian = state.token_value;
            advance();
        }
    }
    return zone_designation();
}

bool relative_item(int32_t amount)
{
    int64_t product = static_cast<int64_t>(amount) * state.token_value;
    int64_t *sum =
        state.token == DATE_TOKEN_MONTH_UNIT ? &state.relative_months : &state.relative_seconds;
    if (__builtin_add_overflow(*sum, product, sum)) return false;
    advance();
    return true;
}

bool is_unit(int token)
{
    return token == DATE_TOKEN_SECONDS_UNIT || token == DATE_TOKEN_MONTH_UNIT;
}

bool parse_items()
{
    advance();
    for (;;) {
        switch (state.token) {
        case DATE_TOKEN_END:
            return true;

        case DATE_TOKEN_NUMBER: {
            int32_t first = state.token_value;
            advance();
            if (state.token == '/') {
                int64_t second, third;
                advance();
                if (!expect(DATE_TOKEN_NUMBER, &second)) return false;
                if (state.token == '/') {
                    advance();
                    if (!expect(DATE_TOKEN_NUMBER, &third)) return false;
                    if (first > 100) {
                        state.year = first;
                        state.month = second;
                        state.day = third;
                    } else {
                        state.month = first;
                        state.day = second;
                        state.year = third;
                    }
                } else {
                    state.month = first;
                    state.day = second;
                }
                state.dates++;
            } else if (state.token == DATE_TOKEN_MONTH) {
                state.day = first;
                state.month = state.token_value;
                advance();
                expect(DATE_TOKEN_NUMBER, &state.year);
                state.dates++;
            } else if (is_unit(state.token)) {
                if (!relative_item(first)) return false;
            } else if (!time_item(first)) {
                return false;
            }
            break;
        }

        case DATE_TOKEN_SIGNED_NUMBER: {
            int32_t amount = state.token_value;
            advance();
            if (!is_unit(state.token) || !relative_item(amount)) return false;
            break;
        }

        case DATE_TOKEN_MONTH:
            state.month = state.token_value;
            advance();
            if (!expect(DATE_TOKEN_NUMBER, &state.day)) return false;
            if (state.token == ',') {
                advance();
                if (!expect(DATE_TOKEN_NUMBER, &state.year)) return false;
            }
            state.dates++;
            break;

        case DATE_TOKEN_WEEKDAY:
            /* Only "weekday, day month year"; the weekday is not checked. */
            advance();
            if (!expect(',', nullptr) || !expect(DATE_TOKEN_NUMBER, &state.day) ||
                !expect(DATE_TOKEN_MONTH, &state.month) || !expect(DATE_TOKEN_NUMBER, &state.year))
                return false;
            state.dates++;
            break;

        default:
            return false;
        }
    }
}

} // namespace

int lookup_date_word(const char *word, size_t length, int32_t *value)
{
    const date_word *found = nullptr;

    if (length == 3 || (length == 4 && word[3] == '.')) {
        for (const date_word &w : month_table)
            if (std::memcmp(w.name, word, 3) == 0) {
                found = &w;
                break;
            }
    } else {
        found = find_word(month_table, word, length);
    }
    if (!found) found = find_word(zone_table, word, length);
    if (!found) found = find_word(unit_table, word, length);
    if (!found && length > 1 && word[length - 1] == 's')
        found = find_word(unit_table, word, length - 1);
    if (found) {
        *value = found->value;
        return found->kind;
    }

    char bare[max_word + 1];
    size_t bare_length = 0;
    for (size_t i = 0; i < length && i < max_word; i++)
        if (word[i] != '.') bare[bare_length++] = word[i];
    if (bare_length == 2 && bare[1] == 'm' && (bare[0] == 'a' || bare[0] == 'p')) {
        *value = bare[0] == 'a' ? DATE_AM : DATE_PM;
        return DATE_TOKEN_MERIDIAN;
    }
    if (bare_length != length && (found = find_word(zone_table, bare, bare_length))) {
        *value = found->value;
        return found->kind;
    }

    /* Any other word is taken as a zone worth 0, i.e. UTC. */
    *value = 0;
    return DATE_TOKEN_ZONE;
}

int32_t parse_date_text(const char *text)
{
    state = parse_state{};
    state.position = reinterpret_cast<const unsigned char *>(text);
    state.meridian = DATE_24_HOUR;
    state.daylight = DATE_DAYLIGHT_MAYBE;

    if (!parse_items()) return -1;
    if (state.times > 1 || state.dates > 1 || (state.times == 0 && state.dates == 0)) return -1;

    int64_t t = date_to_seconds(state.month, state.day, state.year, state.hour, state.minutes,
                                state.seconds, state.meridian, state.daylight);
    if (t < 0) return -1;
    if (__builtin_add_overflow(t, state.relative_seconds, &t)) return -1;

    if (state.relative_months != 0) {
        /* Same day of the month and local wall-clock time, N months on. The
         * conversion adds the zone offset once more, and crossing a daylight
         * change moves the local hour; the difference of the local hours
         * undoes both. */
        time_t start = static_cast<time_t>(t);
        struct tm from;
        if (!localtime_r(&start, &from)) return -1;
        int64_t n = (static_cast<int64_t>(from.tm_year) + 1900) * 12 + from.tm_mon;
        if (__builtin_add_overflow(n, state.relative_months, &n)) return -1;
        int64_t converted =
            date_to_seconds(n % 12 + 1, from.tm_mday, n / 12, from.tm_hour, from.tm_min,
                            from.tm_sec, DATE_24_HOUR, DATE_DAYLIGHT_MAYBE);
        if (converted == -1) return -1;
        time_t future = static_cast<time_t>(converted);
        struct tm to;
        if (!localtime_r(&future, &to)) return -1;
        int64_t a = (from.tm_hour + 1) % 24;
        int64_t b = (to.tm_hour + 1) % 24;
        t = converted + (a - b) * 3600;
    }

    /* The calendar time is 32-bit: instants past 2038-01-19 03:14:07 UTC
     * (or before 1901) have no value and are rejected. */
    if (t < INT32_MIN || t > INT32_MAX) return -1;
    if (t == -1) return 0;
    return static_cast<int32_t>(t);
}
