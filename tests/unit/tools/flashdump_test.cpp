/* flashdump's pieces that a sync does not show: the time line. */
#include <gtest/gtest.h>

#include "fetch.h"

namespace
{

TEST(Flashdump, ElapsedTimeLine)
{
    struct {
        long seconds;
        const char *text;
    } cases[] = {{0, "0:00:00"}, {59, "0:00:59"}, {3725, "1:02:05"}, {36000 + 61, "10:01:01"}};
    for (const auto &c : cases) {
        char out[64];
        format_elapsed(out, sizeof out, "%d:%02d:%02d", c.seconds);
        EXPECT_STREQ(out, c.text) << c.seconds;
    }
    char line[80];
    format_elapsed(line, sizeof line, "   ROM fetched in: %d:%02d:%02d\n", 3725);
    EXPECT_STREQ(line, "   ROM fetched in: 1:02:05\n");
}

} // namespace
