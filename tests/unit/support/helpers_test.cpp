// Category lookup, free file names and the ROM version split.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/conduit.h"

namespace
{

// The tests feed the support helpers literal inputs and compare return values, output buffers and
// captured standard error text with exact expectations. Most of the lookup and text tests loop
// over a local table, with the inputs and the expected results in one row. The file name tests
// share a fixture that makes a fresh directory the working directory, so plain relative names land
// there. The category block built here starts zeroed and takes at most 15 bytes a name, which
// leaves the byte after a full-length name zero. The record size test changes a global and puts it
// back.
CategoryAppInfo make_categories(std::initializer_list<std::pair<int, const char *>> slots)
{
    CategoryAppInfo info;
    std::memset(&info, 0, sizeof info);
    for (auto [slot, name] : slots)
        std::strncpy(info.name[slot], name, 15);
    return info;
}

// One call per row: text and flags go in, and the result and standard error must match exactly. An
// empty warning therefore demands silence, not just a missing check.
struct category_case {
    const char *text;
    int flags;
    int expected;
    const char *warning;
};

TEST(FindCategory, Lookups)
{
    // Slot 4 and slots 6 to 14 stay empty, which the number rows rely on: 7 is accepted as a
    // number although no name stands there.
    CategoryAppInfo info = make_categories({{0, "Unfiled"},
                                            {1, "Business"},
                                            {2, "Personal"},
                                            {3, "QuickList"},
                                            {5, "FifteenCharName"},
                                            {15, "Last"}});
    // The plain numbers are combined flag bits. 11 and 9 differ by 2, and "Travel" gives 0 with
    // the first and -1 with the second, so that bit turns a miss into slot 0. Both contain 8 and
    // print a warning; 2 and 7 lack it and stay silent. A number is read from its leading digits,
    // so "3x" gives 3, while 16 and an overflowing number are misses.
    const category_case cases[] = {
        {"Business", 0, 1, ""},
        {"business", 0, -1, ""},
        {"business", FIND_CATEGORY_IGNORE_CASE, 1, ""},
        {"unfiled", FIND_CATEGORY_IGNORE_CASE, 0, ""},
        {"Business Trip", FIND_CATEGORY_IGNORE_CASE, -1, ""},
        {"Busi", FIND_CATEGORY_IGNORE_CASE, -1, ""},
        /* Only 15 characters of the text count. */
        {"FifteenCharNameAndMore", 0, 5, ""},
        {"Last", 0, 15, ""},
        /* Numbers: slot 7 is empty but still taken. */
        {" 7", FIND_CATEGORY_ACCEPT_NUMBER, 7, ""},
        {"7", 0, -1, ""},
        {"2", FIND_CATEGORY_ACCEPT_NUMBER, 2, ""},
        {"15", FIND_CATEGORY_ACCEPT_NUMBER, 15, ""},
        {"16", FIND_CATEGORY_ACCEPT_NUMBER, -1, ""},
        {"-1", FIND_CATEGORY_ACCEPT_NUMBER, -1, ""},
        {"3x", FIND_CATEGORY_ACCEPT_NUMBER, 3, ""},
        {"99999999999999999999", FIND_CATEGORY_ACCEPT_NUMBER, -1, ""},
        {"", FIND_CATEGORY_ACCEPT_NUMBER, -1, ""},
        /* Defaults and warnings. */
        {"Travel", 11, 0, "   WARNING: Unknown category 'Travel', using 'Unfiled'.\n"},
        {"Travel", 9, -1, "   WARNING: Unknown category 'Travel'.\n"},
        {"Travel", 2, 0, ""},
        {"16", 7, 0, ""},
        {"personal", 11, 2, ""},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        int got = find_category(&info, c.text, c.flags);
        // Fetching the text also ends the capture. This has to happen in each round, because the
        // test library allows one standard error capture at a time.
        std::string warning = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, c.expected) << "text '" << c.text << "' flags " << c.flags;
        EXPECT_EQ(warning, c.warning) << "text '" << c.text << "' flags " << c.flags;
    }
}

TEST(FindCategory, UnterminatedNameIsReadAtMostFifteenBytes)
{
    CategoryAppInfo info;
    // Filling the whole block leaves no NUL in the names, so a search that trusted a terminator
    // would run on into the next slot. Each slot then reads as fifteen 'A's, and the first match,
    // slot 0, wins.
    std::memset(&info, 'A', sizeof info);
    EXPECT_EQ(find_category(&info, "AAAAAAAAAAAAAAA", 0), 0);
    EXPECT_EQ(find_category(&info, "B", 0), -1);
}

/* Runs in a fresh temporary directory, the current one while it lives. */
class UniqueFilename : public testing::Test
{
  protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/tidewire-names-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The old directory has to be noted before the change, since TearDown returns to it. The
        // working directory belongs to the whole process, so these tests cannot share a process
        // with others running at the same time.
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        // Step out first, so that the process is not left standing in a deleted directory.
        // remove_all deletes symbolic links themselves and does not follow them to their targets.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    static void touch(const std::string &name) { std::fclose(std::fopen(name.c_str(), "w")); }

    std::filesystem::path dir_, old_;
};

TEST_F(UniqueFilename, NoFileYet)
{
    // The buffer is both input and output: it brings the base name and comes back holding the
    // complete name, with 1 as the result.
    char buffer[260] = "Pic";
    EXPECT_EQ(make_unique_filename(buffer, ".ppm", sizeof buffer), 1);
    EXPECT_STREQ(buffer, "Pic.ppm");
}

TEST_F(UniqueFilename, SkipsExistingNames)
{
    touch("Pic.ppm");
    char buffer[260] = "Pic";
    EXPECT_EQ(make_unique_filename(buffer, ".ppm", sizeof buffer), 1);
    EXPECT_STREQ(buffer, "Pic_01.ppm");

    touch("Pic_01.ppm");
    // The first call left "Pic_01.ppm" in the buffer, so the base name must be restored before
    // asking again.
    std::strcpy(buffer, "Pic");
    EXPECT_EQ(make_unique_filename(buffer, ".ppm", sizeof buffer), 1);
    EXPECT_STREQ(buffer, "Pic_02.ppm");
}

TEST_F(UniqueFilename, AllHundredTaken)
{
    touch("Pic.ppm");
    // Together with the plain "Pic.ppm" these 99 numbered files make the 100 names that are tried.
    // The two-digit padding must match the helper's, or a name would stay free.
    for (int n = 1; n <= 99; n++) {
        char name[32];
        std::snprintf(name, sizeof name, "Pic_%02d.ppm", n);
        touch(name);
    }
    char buffer[260] = "Pic";
    testing::internal::CaptureStderr();
    // Running out of names gives 0, which callers can tell from the -1 for a buffer that is too
    // small.
    EXPECT_EQ(make_unique_filename(buffer, ".ppm", sizeof buffer), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "   ERROR: Could not generate filename (tried 100 times).\n");
}

TEST_F(UniqueFilename, BufferSizeLimit)
{
    /* "Pic" + ".ppm" needs 7 bytes plus 4 for "_NN" and the NUL. */
    char buffer[11] = "Pic";
    testing::internal::CaptureStderr();
    // Refused although "Pic.ppm" is free and would need just 8 bytes with its NUL: room for the
    // numbered form is demanded up front.
    EXPECT_EQ(make_unique_filename(buffer, ".ppm", 10), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "   ERROR: Buffer for filename too small.\n");

    touch("Pic.ppm");
    // The base name is not set again here, so this also checks that the refusal above left "Pic"
    // in the buffer untouched.
    EXPECT_EQ(make_unique_filename(buffer, ".ppm", 11), 1);
    EXPECT_STREQ(buffer, "Pic_01.ppm");
}

TEST_F(UniqueFilename, SymbolicLinksCountAsTaken)
{
    /* A dangling link would be followed by a plain open and create its
     * target wherever it points. */
    ASSERT_EQ(symlink("/nonexistent/target.ppm", "Pic.ppm"), 0);
    // This link leads to the first one, which dangles, so a test that follows links would report
    // both names as free.
    ASSERT_EQ(symlink("Pic.ppm", "Pic_01.ppm"), 0);
    char buffer[260] = "Pic";
    EXPECT_EQ(make_unique_filename(buffer, ".ppm", sizeof buffer), 1);
    EXPECT_STREQ(buffer, "Pic_02.ppm");
}

TEST_F(UniqueFilename, OutputFileIsCreatedExclusively)
{
    ASSERT_EQ(symlink("elsewhere.ppm", "link.ppm"), 0);
    touch("taken.ppm");
    EXPECT_EQ(create_output_file("link.ppm"), nullptr);
    // The refusal alone is not enough: opening through the link must not have created its target
    // either.
    EXPECT_FALSE(std::filesystem::exists("elsewhere.ppm"));
    EXPECT_EQ(create_output_file("taken.ppm"), nullptr);
    FILE *f = create_output_file("new.ppm");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
}

TEST_F(UniqueFilename, PixmapLayout)
{
    const unsigned char rgb[] = {255, 0, 0, 0, 0, 255};
    FILE *f = create_output_file("p.ppm");
    ASSERT_NE(f, nullptr);
    /* A line end in the comment would end it early and break the header. */
    EXPECT_EQ(write_pixmap(f, "two\nlines\r", 2, 1, rgb), 0);
    std::fclose(f);
    size_t length = 0;
    read_file_failure failure;
    char *text = read_whole_file("p.ppm", &length, &failure);
    ASSERT_NE(text, nullptr);
    // The length is given because the pixels contain zero bytes, at which a plain C string would
    // end. The header takes 24 bytes and the two pixels 6, which makes 30.
    EXPECT_EQ(std::string(text, length), std::string("P6\n# two?lines?\n2 1\n255\n"
                                                     "\xff\0\0\0\0\xff",
                                                     30));
    std::free(text);

    // This device opens normally but fails writes for lack of space. So few bytes fit in the
    // stream's buffer, so the failure shows only if write_pixmap flushes before it returns. Where
    // the device is absent, the check is skipped.
    f = std::fopen("/dev/full", "wb");
    if (f) {
        EXPECT_EQ(write_pixmap(f, "x", 2, 1, rgb), -1);
        std::fclose(f);
    }
}

TEST(SafeFilename, Mapping)
{
    // A dash is replaced only at the front, and dots only when the whole name is "." or "..". An
    // empty name becomes "_", so there is always something to open, and bytes above 0x7F pass
    // through.
    struct {
        const char *name, *safe;
    } cases[] = {
        {"Holiday", "Holiday"},     {"a/b", "a_b"},         {"../../etc/passwd", ".._.._etc_passwd"},
        {".", "_"},                 {"..", "__"},           {"...", "..."},
        {"-rf", "_rf"},             {"a-b", "a-b"},         {"tab\there", "tab_here"},
        {"bell\a\x7f", "bell__"}, {"", "_"},              {"\xc4pfel", "\xc4pfel"},
    };
    for (const auto &c : cases) {
        char out[260];
        make_safe_filename(out, sizeof out, c.name);
        EXPECT_STREQ(out, c.safe) << c.name;
    }
    // Four bytes hold three characters and the NUL, so the mapped name is cut to "_ab".
    char small[4];
    make_safe_filename(small, sizeof small, "/abcdef");
    EXPECT_STREQ(small, "_ab");
}

TEST(PrintableName, ControlBytesAndTheBackslashEscaped)
{
    // SIZE_MAX means the name ends at its NUL. The backslash is escaped as well, so an escape in
    // the output cannot be confused with the same characters in a name. The literal with 0x9B is
    // split because a hex escape would otherwise take the following 2 as another digit.
    struct {
        const char *name;
        size_t length;
        const char *name_text, *lines_text;
    } cases[] = {
        {"Photo 1", SIZE_MAX, "Photo 1", "Photo 1"},
        /* A title change and a colour; C1 controls (CSI 0x9B) too, since
         * a terminal in an 8-bit mode takes them as controls. */
        {"\x1b]0;x\x07\x1b[31m\x9b"
         "2J",
         SIZE_MAX, "\\x1B]0;x\\x07\\x1B[31m\\x9B2J", "\\x1B]0;x\\x07\\x1B[31m\\x9B2J"},
        {"a\\b\x7f", SIZE_MAX, "a\\x5Cb\\x7F", "a\\x5Cb\\x7F"},
        /* Lines keep their line ends and tabs; a carriage return does not. */
        {"one\n\ttwo\r", SIZE_MAX, "one\\x0A\\x09two\\x0D", "one\n\ttwo\\x0D"},
        /* Bytes of the handheld's character set above the controls stay. */
        {"Caf\xe9 \x80\xa0", SIZE_MAX, "Caf\xe9 \\x80\xa0", "Caf\xe9 \\x80\xa0"},
        /* A field without its NUL ends at its size. */
        {"Unfiled and more", 7, "Unfiled", "Unfiled"},
        {nullptr, SIZE_MAX, "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(printable_name(c.name, c.length), c.name_text) << c.name_text;
        EXPECT_EQ(printable_lines(c.name, c.length), c.lines_text) << c.lines_text;
    }
    EXPECT_EQ(printable_name(std::string("tab\there")), "tab\\x09here");
}

TEST(RomVersion, FromFeatureValue)
{
    // Read the value as hex digits: two decimal digits of major, one hex digit each for minor, fix
    // and stage, then three decimal digits of build. 0x03523040 splits into 03, 5, 2, 3 and 040,
    // giving 3.5.2 with build 40. Stage 3 adds no suffix to the name.
    struct {
        uint32_t value;
        int major, minor, fix, stage, build;
        const char *name;
    } cases[] = {
        {0x03523040, 3, 5, 2, 3, 40, "3.5.2"},
        {0x04001014, 4, 0, 0, 1, 14, "4.0.0-a14"},
        {0x05000000, 5, 0, 0, 0, 0, "5.0.0-d0"},
        {0x01002999, 1, 0, 0, 2, 999, "1.0.0-b999"},
        /* Two-digit major and an unknown stage; the name stays in 16 bytes. */
        {0x99FF9999, 99, 15, 15, 9, 999, "99.15.15-u999"},
    };
    for (const auto &c : cases) {
        rom_version v;
        // A non-zero fill exposes a field the function forgets to set, even where zero is
        // expected.
        std::memset(&v, 0x55, sizeof v);
        rom_version_from_value(c.value, &v);
        EXPECT_EQ(v.major, c.major) << std::hex << c.value;
        EXPECT_EQ(v.minor, c.minor) << std::hex << c.value;
        EXPECT_EQ(v.fix, c.fix) << std::hex << c.value;
        EXPECT_EQ(v.stage, c.stage) << std::hex << c.value;
        EXPECT_EQ(v.build, c.build) << std::hex << c.value;
        EXPECT_STREQ(v.name, c.name) << std::hex << c.value;
    }
}

TEST(RomVersion, RefusesBadArguments)
{
    rom_version v;
    // Each call spoils one argument: first the descriptor, then the place for the result.
    EXPECT_EQ(read_rom_version(-1, &v), -1);
    EXPECT_EQ(read_rom_version(3, nullptr), -1);
}

} // namespace

namespace
{

/* Inputs are looked at without blocking: a named pipe with no writer or a
 * device is refused at once (EINVAL), a regular file is read whole. */
TEST(InputFiles, OnlyRegularFilesAreRead)
{
    // The process id keeps test processes running at the same time out of each other's directory.
    std::string dir = std::filesystem::temp_directory_path() /
                      ("tidewire-input-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string fifo = dir + "/fifo", plain = dir + "/plain";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FILE *f = std::fopen(plain.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("text", f);
    std::fclose(f);

    // Both would hang a careless reader: opening the pipe waits for a writer, and /dev/zero has no
    // end.
    for (const std::string &name : {fifo, std::string("/dev/zero")}) {
        errno = 0;
        EXPECT_EQ(check_input_file(name.c_str()), -1) << name;
        EXPECT_EQ(errno, EINVAL) << name;
        size_t length = 0;
        read_file_failure failure{};
        // Cleared again so that the EINVAL checked below cannot be left over from
        // check_input_file.
        errno = 0;
        EXPECT_EQ(read_whole_file(name.c_str(), &length, &failure), nullptr) << name;
        EXPECT_EQ(failure, READ_FILE_OPEN) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    EXPECT_EQ(check_input_file(plain.c_str()), 0);
    EXPECT_EQ(check_input_file(dir.c_str()), 0); /* its read fails on its own */
    EXPECT_EQ(check_input_file((dir + "/absent").c_str()), -1);
    size_t length = 0;
    read_file_failure failure{};
    char *text = read_whole_file(plain.c_str(), &length, &failure);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, length), "text");
    std::free(text);
    std::filesystem::remove_all(dir);
}

/* The handheld's largest record, as its system information gave it; none
 * reported holds records to what one DLP write carries. */
TEST(RecordSize, FromTheSystemInformation)
{
    // The setting is global, so it is saved here and restored at the end. The checks between are
    // EXPECTs, which do not leave the test early.
    hh_sys_info saved = handheld_sys_info;
    handheld_sys_info.max_rec_size = 65505;
    EXPECT_TRUE(record_fits(65505));
    EXPECT_FALSE(record_fits(65506));
    // With zero the limit is 65535: 0xFFFF still fits and 0x10000 is the first size refused.
    handheld_sys_info.max_rec_size = 0;
    EXPECT_TRUE(record_fits(0xFFFF));
    EXPECT_FALSE(record_fits(0x10000));
    handheld_sys_info = saved;
}

} // namespace
