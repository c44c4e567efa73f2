// The view's text helpers: the code page both ways, reports safe for a
// terminal, safe and unique file names, and content lines (folding,
// unfolding, the BEGIN/END structure and its errors).
#include <gtest/gtest.h>

#include <set>

#include "view/files.h"
#include "view/text.h"

namespace
{

TEST(ViewText, CodePageBothWays)
{
    std::string out, why;
    unsigned char bad = 0;
    EXPECT_TRUE(view_from_handheld("Caf\xe9 \x80 \x84 \x9f", &out, &bad));
    EXPECT_EQ(out, "Caf\xc3\xa9 \xe2\x82\xac \xe2\x80\x9e \xc5\xb8");
    // The five bytes Windows-1252 leaves undefined: conversion fails and hands back the byte that
    // stopped it.
    for (unsigned char c : {0x81, 0x8D, 0x8F, 0x90, 0x9D}) {
        EXPECT_FALSE(view_from_handheld(std::string("a") + (char)c, &out, &bad)) << (int)c;
        EXPECT_EQ(bad, c);
    }
    EXPECT_TRUE(view_to_handheld("Caf\xc3\xa9 \xe2\x82\xac", &out, &why));
    EXPECT_EQ(out, "Caf\xe9 \x80");
    // Each `why` is only a part of the report, looked up with find(), so the wording around it may
    // change. A character the code page lacks is named by its code point, malformed UTF-8 by its
    // first bad byte.
    const struct {
        const char *in, *why;
    } refused[] = {
        {"Snow \xe2\x9d\x84", "has \xe2\x80\x9c\xe2\x9d\x84\xe2\x80\x9d (U+2744), which the handheld's code page (Windows-1252) lacks"},
        {"\xf0\x9f\x98\x80", "has \xe2\x80\x9c\xf0\x9f\x98\x80\xe2\x80\x9d (U+1F600)"},
        {"Caf\xe9", "is not UTF-8 (byte \\xE9)"},
        {"\xc0\xaf", "is not UTF-8 (byte \\xC0)"},             /* overlong '/' */
        {"\xed\xa0\x80", "is not UTF-8 (byte \\xED)"},         /* a surrogate */
        {"\xe2\x82", "is not UTF-8 (byte \\xE2)"},             /* cut short */
        {"\xc2\x81", "has U+0081, which the handheld's code page"}, /* C1, not in the code page */
    };
    for (const auto &r : refused) {
        EXPECT_FALSE(view_to_handheld(r.in, &out, &why)) << r.in;
        EXPECT_NE(why.find(r.why), std::string::npos) << why;
    }
}

// Control bytes, tab and DEL included, come out as visible escapes, while valid UTF-8 text is kept
// and a stray byte is shown as \xE9.
TEST(ViewText, ReportsAreSafeForATerminal)
{
    EXPECT_EQ(view_printable("a\x1b[2Jb\x7f\tc"), "a\\x1B[2Jb\\x7F\\x09c");
    // The literal is split because a hex escape takes in every hex digit after it, and "31" would
    // join the 9b.
    EXPECT_EQ(view_printable("\xc2\x9b" "31m"), "\\u009B31m"); /* C1 CSI */
    EXPECT_EQ(view_printable("caf\xc3\xa9 \xe9"), "caf\xc3\xa9 \\xE9");
}

TEST(ViewText, SafeAndUniqueNames)
{
    // A dot or dash is escaped only at the front, so ".." needs just its first dot changed, but a
    // slash is escaped anywhere. The percent sign is escaped too, which lets view_unescape_name
    // turn the name back. Text with nothing left after trimming takes the fallback name.
    const struct {
        const char *text, *name;
    } cases[] = {
        {"Quarterly report", "Quarterly report"},
        {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd"},
        {".hidden", "%2Ehidden"},
        {"-rf", "%2Drf"},
        {"100% sure", "100%25 sure"},
        {"a\tb\x1b[0m", "a%09b%1B[0m"},
        {"  padded  ", "padded"},
        {"", "Untitled"},
        {"   ", "Untitled"},
        {"C1 \xc2\x9b here", "C1 %C2%9B here"},
    };
    for (const auto &c : cases) EXPECT_EQ(view_safe_name(c.text, 64, "Untitled"), c.name) << c.text;
    /* 64 characters at most, never cutting a character or an escape. */
    std::string e(70, 'e');
    EXPECT_EQ(view_safe_name(e, 64, "x").size(), 64u);
    std::string accents;
    for (int i = 0; i < 70; i++) accents += "\xc3\xa9";
    // The limit counts characters, not bytes: 64 accented letters take 128 bytes.
    EXPECT_EQ(view_safe_name(accents, 64, "x"), accents.substr(0, 128));
    // The slash would become three characters, 63 + 3 = 66, so the whole escape is dropped.
    EXPECT_EQ(view_safe_name(std::string(63, 'a') + "/", 64, "x"), std::string(63, 'a'));
    // Malformed escapes stay as they are, and so does %00, since a zero byte would end a C path
    // early.
    EXPECT_EQ(view_unescape_name("%2E.%2F..%2Fetc 100%25 50% %zz %00"), "../../etc 100% 50% %zz %00");

    // Each call adds the name it gives to `taken`, so the results below depend on the order of the
    // calls.
    std::set<std::string> taken;
    EXPECT_EQ(view_unique_name("Notes", ".txt", &taken), "Notes.txt");
    EXPECT_EQ(view_unique_name("NOTES", ".txt", &taken), "NOTES (2).txt"); /* case does not make it another */
    EXPECT_EQ(view_unique_name("Notes", ".txt", &taken), "Notes (3).txt");
    std::string longest(64, 'n');
    // The 64 characters include the extension and any number: 60 + 4 here, and 56 + 4 + 4 for the
    // next.
    EXPECT_EQ(view_unique_name(longest, ".txt", &taken), std::string(60, 'n') + ".txt");
    EXPECT_EQ(view_unique_name(longest, ".txt", &taken), std::string(56, 'n') + " (2).txt");
    // Cutting at 60 would leave a bare "%2", so the name stops before the escape, at 58.
    EXPECT_EQ(view_unique_name(std::string(58, 'p') + "%2F", ".txt", &taken), std::string(58, 'p') + ".txt");
}

TEST(ViewText, ContentLines)
{
    std::string long_line = "SUMMARY:" + std::string(70, 'x') + "\xc3\xa9\xc3\xa9";
    std::string folded = view_fold(long_line);
    // 8 + 67 = 75 octets, the longest line iCalendar allows before the line break.
    EXPECT_EQ(folded.substr(0, 77), "SUMMARY:" + std::string(67, 'x') + "\r\n");
    std::vector<std::string> physical;
    std::vector<view_line> lines = view_unfold("\xEF\xBB\xBF" + folded + "\n\nNEXT:1", &physical);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, long_line);
    EXPECT_EQ(lines[1].text, "NEXT:1");
    EXPECT_EQ(lines[1].line, 5);

    std::string name, value;
    // The group before the dot and the parameters are left out, and the colon inside the quotes
    // does not start the value.
    EXPECT_TRUE(view_split_line("item1.TEL;X-LABEL=\"a:b\":555", &name, &value));
    EXPECT_EQ(name, "TEL");
    EXPECT_EQ(value, "555");

    // `line` is where the report must point. For a component never ended that is its BEGIN, not
    // the end of the text.
    const struct {
        const char *text;
        int line;
        const char *why;
    } bad[] = {
        {"BEGIN:VCALENDAR\nno colon\nEND:VCALENDAR\n", 2, "not a property line"},
        {"BEGIN:VCALENDAR\nBEGIN:VEVENT\nEND:VCALENDAR\n", 3, "END:VCALENDAR where END:VEVENT (of line 2) belongs"},
        {"END:VCARD\n", 1, "END:VCARD closes nothing"},
        {"BEGIN:VCARD\nFN:x\n", 1, "BEGIN:VCARD is never ended"},
        {"FN:x\n", 1, "a property outside every component"},
    };
    for (const auto &b : bad) {
        std::vector<view_component> top;
        int line = 0;
        std::string why;
        lines = view_unfold(b.text, &physical);
        EXPECT_EQ(view_scan(lines, &top, &line, &why), -1) << b.text;
        EXPECT_EQ(line, b.line) << b.text;
        EXPECT_NE(why.find(b.why), std::string::npos) << why;
    }
    std::vector<view_component> top;
    int line;
    std::string why;
    lines = view_unfold("BEGIN:A\r\nX:1\r\nBEGIN:B\r\nY:2\r\n  continued\r\nEND:B\r\nEND:A\r\n", &physical);
    ASSERT_EQ(view_scan(lines, &top, &line, &why), 0);
    ASSERT_EQ(top.size(), 1u);
    // Properties are held as name and line number counted from 1, so X on the second line gives 2.
    EXPECT_EQ(top[0].props, (std::vector<std::pair<std::string, int>>{{"X", 2}}));
    ASSERT_EQ(top[0].children.size(), 1u);
    // view_raw gives the text as it stood, folds and CRLF included. view_unfolded removes the line
    // break and one space only, so the second space stays as part of the value.
    EXPECT_EQ(view_raw(top[0].children[0], lines, physical), "BEGIN:B\r\nY:2\r\n  continued\r\nEND:B\r\n");
    EXPECT_EQ(view_unfolded(top[0].children[0], lines), "BEGIN:B\nY:2 continued\nEND:B\n");
}

} // namespace
