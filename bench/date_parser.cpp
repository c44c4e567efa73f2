/*
 * Date expression parser throughput: a mix of the forms calpush meets (dates,
 * times with meridians and zones, relative amounts, comments, failures),
 * parsed over and over on one core. Reported as parses per second.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

#include "parse_date.h"

namespace
{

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

/* The mix under the time zone `tz`. In a zone with summer time every
 * expression without a zone asks the local-time conversion about daylight
 * saving, so New York measures that path too. */
void BM_parse_date_text(benchmark::State &state, const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(parse_date_text(expressions[i]));
        if (++i == std::size(expressions)) i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_parse_date_text, utc, "UTC");
BENCHMARK_CAPTURE(BM_parse_date_text, new_york, "America/New_York");

} // namespace

BENCHMARK_MAIN();
