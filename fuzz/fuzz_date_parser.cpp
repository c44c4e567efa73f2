/* calpush's date expressions: any text parses to a time or to -1, parsing
 * does not depend on anything after the text's end, and a parsed time
 * written out again as a date and time (from 1970 on) parses back to
 * itself. */
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_common.h"
#include "parse_date.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    setenv("TZ", "America/New_York", 1);
    tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096) return 0;
    /* An exact-size copy with its NUL, so a read beyond it is caught. */
    std::unique_ptr<char[]> text(new char[size + 1]);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    int32_t when = parse_date_text(text.get());
    /* Before 1970 only a relative part ("-27555 day") reaches; an absolute
     * year there is not read as such. */
    if (when <= 0) return 0;
    time_t t = when;
    struct tm tm;
    if (!gmtime_r(&t, &tm)) return 0;
    char again[64];
    /* Written with its zone, so no daylight-saving rule moves it. */
    std::strftime(again, sizeof again, "%m/%d/%Y %H:%M:%S gmt", &tm);
    int32_t back = parse_date_text(again);
    if (back != when) {
        std::fprintf(stderr, "\"%s\" -> %ld, written \"%s\" -> %ld\n", text.get(), (long)when,
                     again, (long)back);
        FUZZ_CHECK(back == when);
    }
    return 0;
}
