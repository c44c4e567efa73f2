// The demo store's notes are the real ones (npad_records.cpp is generated
// from the fixtures and must stay equal to them), and screen shots are
// split into records as glimpse reads them.
#include <gtest/gtest.h>

#include <string>

#include "fixture_file.h"
#include "npad_records.h"
#include "pictures.h"

namespace
{

TEST(QuillsimPictures, EmbeddedNotesAreTheRecordedOnes)
{
    const std::string dir = std::string(RECORDINGS_DIR) + "/npad/";
    for (int n = 0; n < QS_NPAD_RECORDS; n++) {
        std::string want = fixture_contents(dir + "record-" + std::to_string(n) + ".bin");
        EXPECT_EQ(std::string((const char *)qs_npad_records[n].data, qs_npad_records[n].size), want)
            << "record " << n << ": run scripts/gen-npad-records";
    }
    EXPECT_EQ(std::string((const char *)qs_npad_app_info, qs_npad_app_info_size),
              fixture_contents(dir + "appinfo.bin"));
    EXPECT_EQ(qs_npad_records[4].category, 2);
}

TEST(QuillsimPictures, ScreenShotRecords)
{
    qs_screenshot raw;
    raw.depth = 8;
    raw.pixels = {1, 2};
    raw.palette = {{0, 0, 0}, {10, 20, 30}};
    auto records = qs_screenshot_records(raw);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].size(), 26624u);
    EXPECT_EQ(records[0][0], 1);
    EXPECT_EQ(records[0][25600 + 4], 0);
    EXPECT_EQ(records[0][25600 + 5], 10);
    EXPECT_EQ(records[0][25600 + 4 * 2 + 1], 2); /* a grey entry past the list */

    qs_screenshot big;
    big.headed = true;
    big.width = 320;
    big.height = 240;
    big.depth = 16;
    records = qs_screenshot_records(big);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].size(), 61440u);
    EXPECT_EQ(records[1].size(), 61440u);
    EXPECT_EQ(records[2].size(), 320u * 240 * 2 - 61430 - 61440);
    EXPECT_EQ(records[0][9], 3);
    EXPECT_EQ(records[0][4], 1);
    EXPECT_EQ(records[0][5], 64);
}

} // namespace
