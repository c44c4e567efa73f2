// The pixmap header: its exact text, and a comment with control
// characters kept on one line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/conduit.h"

namespace
{

std::string header_text(const char *comment, int w, int h)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    EXPECT_TRUE(write_pixmap_header(f, comment, w, h));
    std::fclose(f);
    std::string text(buf, size);
    std::free(buf);
    return text;
}

} // namespace

TEST(PixmapHeader, ExactTextAndOneCommentLine)
{
    EXPECT_EQ(header_text("Photo 3 (created on 2003-07-04)", 640, 480),
              "P6\n# Photo 3 (created on 2003-07-04)\n640 480\n255\n");
    EXPECT_EQ(header_text("a\nb\r\x7f\tc", 2, 1), "P6\n# a?b???c\n2 1\n255\n");
    EXPECT_EQ(header_text("", 1, 1), "P6\n# \n1 1\n255\n");
}
