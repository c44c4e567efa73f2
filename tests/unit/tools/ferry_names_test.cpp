/*
 * ferry's file names: every database name maps to a safe file name and back
 * to itself; file names that no database name maps to are refused.
 */
#include <gtest/gtest.h>

#include "support/ferry_names.h"

namespace
{

// Drives ferry_file_name and ferry_name_from_file as a pair: each expected file name is checked,
// then decoded behind a directory prefix that must not end up in the name. Refused names and
// ferry_printable, which has its own \x escape, are tested apart.
TEST(FerryNames, SafeAndReversible)
{
    struct {
        std::string name;
        bool resource;
        const char *file;
    } cases[] = {
        {"MemoDB", false, "MemoDB.pdb"},
        {"Graffiti ShortCuts", false, "Graffiti ShortCuts.pdb"},
        {"System", true, "System.prc"},
        {"Memo/Notes", false, "Memo%2FNotes.pdb"},
        {"50% off", false, "50%25 off.pdb"},
        {"..", false, "%2E%2E.pdb"},
        {".", false, "%2E.pdb"},
        {"trailing ", false, "trailing%20.pdb"},
        {"a\\b:c*d?e\"f<g>h|i", false, "a%5Cb%3Ac%2Ad%3Fe%22f%3Cg%3Eh%7Ci.pdb"},
        {std::string("tab\there\x7f\xe9"), true, "tab%09here%7F%E9.prc"},
    };
    for (const auto &c : cases) {
        std::string file = ferry_file_name(c.name, c.resource);
        EXPECT_EQ(file, c.file) << c.name;
        EXPECT_EQ(file.find('/'), std::string::npos);
        std::string back;
        ASSERT_TRUE(ferry_name_from_file("some/dir/" + file, &back)) << file;
        EXPECT_EQ(back, c.name);
    }
    /* Every byte value but NUL survives. */
    std::string all;
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int c = 1; c < 256; c++)
        all += (char)c;
    std::string back;
    ASSERT_TRUE(ferry_name_from_file(ferry_file_name(all, false), &back));
    EXPECT_EQ(back, all);
}

TEST(FerryNames, FileNamesNoDatabaseMapsTo)
{
    // The preset value shows that a refusal leaves the output string as it was.
    std::string name = "unchanged";
    for (const char *file :
         {"notes.txt", ".pdb", "a%2.pdb", "a%zz.pdb", "a%00.pdb", "a%.pdb", "MemoDB"})
        EXPECT_FALSE(ferry_name_from_file(file, &name)) << file;
    EXPECT_EQ(name, "unchanged");
    // The extension matches in either case, while the name keeps its own.
    ASSERT_TRUE(ferry_name_from_file("Upper.PDB", &name));
    EXPECT_EQ(name, "Upper");
}

TEST(FerryNames, PrintableEscapesControlBytesOnly)
{
    // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
    // here the d. The backslash is escaped too; the slash is not, unlike in file names.
    EXPECT_EQ(ferry_printable("a\tb\\c\x7f"
                              "d/e"),
              "a\\x09b\\x5Cc\\x7Fd/e");
}

} // namespace
