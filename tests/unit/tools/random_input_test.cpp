/* The date parser on texts that are not made of its grammar: random bytes
 * of every value, damaged copies of accepted expressions, and words and
 * numbers far longer than any it knows. Each text lives in an allocation
 * of exactly its size (with its NUL), so a read past the end is caught
 * under the sanitizers; fixed seeds. */
#include "parse_date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>

namespace
{

int32_t parse_exact(const std::string &text)
{
    std::unique_ptr<char[]> p(new char[text.size() + 1]);
    std::memcpy(p.get(), text.c_str(), text.size() + 1);
    return parse_date_text(p.get());
}

TEST(DateRandomInput, AnyBytesStayInsideTheText)
{
    setenv("TZ", "America/New_York", 1);
    tzset();
    std::mt19937 rng(0x71de31);
    auto below = [&](unsigned n) { return (unsigned)(rng() % n); };
    static const char *const accepted[] = {
        "12/25/2005 10:00",
        "Dec 25, 2005 15:30:00 EST",
        "wed, 25 dec 2005",
        "12/25/2005 10:00 gmt+0100",
        "12/25/2005 10:00pm 2 days 3 hours",
        "1/15/2005 10:00 1 month",
        "12/25/2005 (x(y)z) 10:00",
        "sep. 5 2005",
        "12/25/2005 10:00 a.m. -0500",
    };
    /* Bytes the tokenizer treats specially, and any other. */
    static const char special[] = "()\\+-/:,. \t\r\n0123456789apmdecsgt\x80\xff";
    for (int round = 0; round < 6000; round++) {
        std::string text;
        switch (round % 3) {
        case 0: { /* random bytes, no NUL inside */
            size_t n = below(40);
            for (size_t i = 0; i < n; i++)
                text += below(2) ? special[below(sizeof special - 1)] : (char)(1 + below(255));
            break;
        }
        case 1: { /* an accepted expression, damaged */
            text = accepted[below(std::size(accepted))];
            for (unsigned edits = 1 + below(3); edits > 0; edits--) {
                size_t at = below((unsigned)text.size() + 1);
                switch (below(3)) {
                case 0:
                    text.resize(at);
                    break;
                case 1:
                    if (at < text.size()) text[at] = special[below(sizeof special - 1)];
                    break;
                default:
                    text.insert(at, 1, special[below(sizeof special - 1)]);
                }
            }
            break;
        }
        default: { /* long runs: digits past 32 bits, words past the kept
                    * length, deep or open comments, many items */
            static const char *const runs[] = {"9", "a", "s", ".", "(", ")", "\\", "1 day ",
                                               "-", "+1 month "};
            text = accepted[below(std::size(accepted))];
            const char *run = runs[below(std::size(runs))];
            size_t times = 1 + below(300);
            std::string block;
            for (size_t i = 0; i < times; i++)
                block += run;
            text.insert(below((unsigned)text.size() + 1), block);
            break;
        }
        }
        int32_t first = parse_exact(text);
        EXPECT_EQ(parse_exact(text), first) << text;
        EXPECT_GE(first, -1) << text;
    }
    setenv("TZ", "UTC", 1);
    tzset();
}

/* The word classifier reads exactly the bytes it is given, at any length. */
TEST(DateRandomInput, WordLookupReadsOnlyItsLength)
{
    std::mt19937 rng(0x71de32);
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz.";
    for (int round = 0; round < 5000; round++) {
        size_t length = rng() % 40;
        std::unique_ptr<char[]> word(new char[length ? length : 1]);
        for (size_t i = 0; i < length; i++)
            word[i] = letters[rng() % (sizeof letters - 1)];
        int32_t value = 12345;
        int kind = lookup_date_word(word.get(), length, &value);
        EXPECT_GE(kind, (int)DATE_TOKEN_NUMBER) << std::string(word.get(), length);
        EXPECT_NE(value, 12345);
    }
}

} // namespace
