/*
 * Date expression parser throughput: a mix of the forms calpush meets (dates,
 * times with meridians and zones, relative amounts, comments, failures),
 * parsed over and over on one core, under UTC and under New York in turn.
 * Reported as millions of parses per second of the slower zone; the target is
 * one million.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "paired.h"
#include "parse_date.h"

namespace
{

const int PARSES = 400000;
const int PAIRS = 9;

const char *const expressions[] = {
    "12/25/2005 10:00",
    "2005/12/25",
    "12/25/05 1430",
    "dec 25",
    "wed, 25 dec 2005",
    "12/25/2005 10 pm",
    "12/25/2005 10:00 a.m.",
    "Dec 25, 2005 15:30:00 EST",
    "12/25/2005 10:00 -0500",
    "12/25/2005 10:00 gmt+0100",
    "sep. 5 2005",
    "12/25/2005 - 2 days",
    "12/25/2005 10:00pm 2 days 3 hours",
    "1/15/2005 10:00 1 month",
    "12/25/2005 (x(y)z) 10:00",
    "12/25/2005 10:00 11:00",
    "Sept 5 2005",
    "12-25-2005",
};

volatile long sink;

/* Seconds for PARSES parses of the mix under the time zone `tz`. In a zone
 * with summer time every expression without a zone asks the local-time
 * conversion about daylight saving, so New York measures that path too. */
double parse_mix(const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
    size_t i = 0;
    auto t = std::chrono::steady_clock::now();
    for (int n = 0; n < PARSES; n++) {
        sink = parse_date_text(expressions[i]);
        if (++i == std::size(expressions)) i = 0;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

int main()
{
    paired::cpus cpus = paired::choose_cpus();
    paired::pin(0, cpus.desktop);
    if (cpus.desktop >= 0)
        std::printf("cpus: pinned to CPU %d\n", cpus.desktop);
    else
        std::printf("cpus: not pinned\n");
    auto ratios = paired::interleave(
        PAIRS, [] { return parse_mix("UTC"); }, [] { return parse_mix("America/New_York"); },
        [](double utc, double ny) { return PARSES / std::max(utc, ny) / 1e6; });
    return paired::report("date_parser", "date expressions parsed per second (slower zone), millions",
                          paired::summarize(ratios), false, 1.0, " M/s");
}
