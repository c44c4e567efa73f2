// The progress line: counts redrawn by time, not by how many came in; the
// first drawing of a title and the last count always; nothing when off;
// names from the handheld escaped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/progress.h"

namespace
{

using std::chrono::milliseconds;
using clock_type = std::chrono::steady_clock;

/* A line drawn into memory. */
struct captured {
    char *buffer = nullptr;
    size_t size = 0;
    progress_meter line;
    captured(bool on, const std::string &title)
    {
        progress_start(&line, on, title);
        line.out = open_memstream(&buffer, &size);
    }
    std::string text()
    {
        std::fflush(line.out);
        return std::string(buffer, size);
    }
    ~captured()
    {
        std::fclose(line.out);
        std::free(buffer);
    }
};

} // namespace

TEST(ProgressLine, CountsAreRedrawnByTimeNotByNumber)
{
    captured c(true, "Picture 1 of 2: Photo 3");
    auto t0 = clock_type::now();
    /* The first count of a title at once; the next ones only once the
     * interval has passed since the last drawing, however many came. */
    progress_count_at(&c.line, 0, 480, "rows", t0);
    for (long row = 1; row < 200; row++)
        progress_count_at(&c.line, row, 480, "rows", t0 + milliseconds(row));
    progress_count_at(&c.line, 200, 480, "rows", t0 + milliseconds(PROGRESS_INTERVAL_MS));
    progress_count_at(&c.line, 201, 480, "rows", t0 + milliseconds(PROGRESS_INTERVAL_MS + 10));
    /* The last count is drawn whenever it comes. */
    progress_count_at(&c.line, 480, 480, "rows", t0 + milliseconds(PROGRESS_INTERVAL_MS + 20));
    EXPECT_EQ(c.text(), "\r   Picture 1 of 2: Photo 3, 0 of 480 rows\033[K"
                        "\r   Picture 1 of 2: Photo 3, 200 of 480 rows\033[K"
                        "\r   Picture 1 of 2: Photo 3, 480 of 480 rows\033[K");
}

TEST(ProgressLine, StatesEndingAndClearing)
{
    captured c(true, "Database 1 of 1: MemoDB");
    progress_show(&c.line, "reading");
    /* Just drawn: a count that is not the last waits for the interval. */
    progress_count_at(&c.line, 1, 3, "records", c.line.drawn_at + milliseconds(1));
    progress_end(&c.line, "3 records");
    progress_clear(&c.line); /* the line was ended: nothing to erase */
    progress_start(&c.line, true, "Note 2 of 5");
    progress_count(&c.line, 7, 0, "records"); /* no total known */
    progress_clear(&c.line);
    progress_clear(&c.line);
    EXPECT_EQ(c.text(), "\r   Database 1 of 1: MemoDB, reading\033[K"
                        "\r   Database 1 of 1: MemoDB, 3 records\033[K\n"
                        "\r   Note 2 of 5, 7 records\033[K"
                        "\r\033[K");
}

TEST(ProgressLine, OffDrawsNothing)
{
    captured c(false, "Picture 1 of 1: x");
    progress_show(&c.line, "reading");
    progress_count(&c.line, 1, 1, "rows");
    progress_end(&c.line, "done");
    progress_clear(&c.line);
    EXPECT_EQ(c.text(), "");
}

TEST(ProgressLine, TitlesEscapeTheHandheldsNames)
{
    const struct {
        const char *kind;
        int index, total;
        const char *name;
        const char *title;
    } cases[] = {
        {"Picture", 2, 5, "Photo 3", "Picture 2 of 5: Photo 3"},
        {"Picture", 2, 0, "Harbour", "Picture 2: Harbour"},
        {"Note", 3, 10, nullptr, "Note 3 of 10"},
        {"Note", 3, 10, "", "Note 3 of 10"},
        {"Picture", 1, 1, "\033]0;owned\007\\x", "Picture 1 of 1: \\x1B]0;owned\\x07\\x5Cx"},
        {"Picture", 1, 1, "a\rb\nc\x7f\x9b", "Picture 1 of 1: a\\x0Db\\x0Ac\\x7F\\x9B"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(progress_title(c.kind, c.index, c.total, c.name), c.title) << c.title;
}
