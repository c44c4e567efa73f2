// The demo store's notes are the real ones (npad_records.cpp is generated
// from the fixtures and must stay equal to them), and screen shots are
// split into records as glimpse reads them.
#include <gtest/gtest.h>

#include <string>

#include "fixture_file.h"
#include "npad_records.h"
#include "notes_screens.h"

namespace
{

TEST(QuillsimNotesScreens, EmbeddedNotesAreTheRecordedOnes)
{
    const std::string dir = std::string(RECORDINGS_DIR) + "/npad/";
    for (int n = 0; n < QS_NPAD_RECORDS; n++) {
        std::string want = fixture_contents(dir + "record-" + std::to_string(n) + ".bin");
        // Both strings are built with an explicit size or from the whole file, since the notes are
        // binary and a zero byte would otherwise end the comparison early.
        EXPECT_EQ(std::string((const char *)qs_npad_records[n].data, qs_npad_records[n].size), want)
            << "record " << n << ": run scripts/gen-npad-records";
    }
    EXPECT_EQ(std::string((const char *)qs_npad_app_info, qs_npad_app_info_size),
              fixture_contents(dir + "appinfo.bin"));
    // The category is kept beside the record data and so is not covered by the comparisons above;
    // one record stands in for it here.
    EXPECT_EQ(qs_npad_records[4].category, 2);
}

TEST(QuillsimNotesScreens, ScreenShotRecords)
{
    qs_screenshot raw;
    raw.depth = 8;
    raw.pixels = {1, 2};
    raw.palette = {{0, 0, 0}, {10, 20, 30}};
    auto records = qs_screenshot_records(raw);
    ASSERT_EQ(records.size(), 1u);
    // 25600 bytes of pixels and a palette of 256 entries of 4 bytes, 1024 in all. The two pixels
    // and two colours given are filled up to the full size.
    ASSERT_EQ(records[0].size(), 26624u);
    EXPECT_EQ(records[0][0], 1);
    // A palette entry is a zero byte followed by red, green and blue. Entry 1 starts 4 bytes into
    // the palette, so its red value, 10, is at offset 5.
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
    // The picture is 320 x 240 x 2 = 153600 bytes. The first record spends 10 of its 61440 bytes
    // on the header and holds 61430 of them, the second holds 61440, and the remaining 30730 go
    // into the third.
    EXPECT_EQ(records[2].size(), 320u * 240 * 2 - 61430 - 61440);
    // The last header byte is the number of records. Bytes 4 and 5 are the width, high byte first:
    // 1 x 256 + 64 = 320.
    EXPECT_EQ(records[0][9], 3);
    EXPECT_EQ(records[0][4], 1);
    EXPECT_EQ(records[0][5], 64);
}

} // namespace

#include "dbtools.h"
#include "hhcomm/notepad.h"

namespace
{

// The error is cleared first because the tests pass the same string again and again. On failure
// the image is emptied, so a half-built one is never looked at. The text must be valid JSON, since
// parse() throws on anything else.
hh_db_image built(const char *text, std::string *error)
{
    hh_db_image db;
    error->clear();
    if (qs_build_image(nlohmann::json::parse(text), &db, error) < 0) db = {};
    return db;
}

TEST(QuillsimNotesScreens, NotesFromDescriptions)
{
    std::string error;
    hh_db_image db = built(R"({"name": "npadDB", "creator": "npad", "categories": ["Unfiled"],
        "records": [
          {"name": "A", "alarm": "2026-12-21 17:45:00", "width": 16, "rows": ["#", " #"]},
          {"version": 0, "width": 16, "rows": ["#"]},
          {"width": 16, "height": 1, "rows": ["#"], "end_mark": false},
          {"name": "B", "picture": false}]})",
                           &error);
    ASSERT_EQ(error, "");
    ASSERT_EQ(db.entries.size(), 4u);
    EXPECT_EQ(db.app_info.size(), 282u);

    NotePad note;
    const auto &e0 = db.entries[0].data;
    ASSERT_EQ(unpack_NotePad(&note, e0.data(), e0.size()), (int)e0.size());
    // Name, alarm and picture are all present, one bit for each. The last note, with a name and no
    // picture, has the name bit alone.
    EXPECT_EQ(note.flags, 7u);
    EXPECT_EQ(note.alarm.weekday, 1); /* 2026-12-21 is a Monday */
    EXPECT_EQ(note.height, 2u);
    /* Rows of 2 bytes: 80 00 40 00 as run-length pairs and the end mark. */
    EXPECT_EQ(std::vector<unsigned char>(note.data, note.data + note.data_length),
              (std::vector<unsigned char>{1, 0x80, 1, 0, 1, 0x40, 1, 0, 0}));
    // Unpacking fills the note with data that has to be released, so it is freed before the
    // variable is used for the next record.
    free_NotePad(&note);

    const auto &e1 = db.entries[1].data;
    ASSERT_GT(unpack_NotePad(&note, e1.data(), e1.size()), 0);
    // Version 0 stores the rows as they are, without run lengths. A # sets a bit, leftmost
    // highest, and the row is filled up to 16 pixels: 0x80, 0.
    EXPECT_EQ(std::vector<unsigned char>(note.data, note.data + note.data_length),
              (std::vector<unsigned char>{0x80, 0}));
    free_NotePad(&note);

    const auto &e2 = db.entries[2].data;
    ASSERT_GT(unpack_NotePad(&note, e2.data(), e2.size()), 0);
    EXPECT_EQ(note.data_length, 4u); /* 1 80, 1 00: no end mark */
    free_NotePad(&note);

    const auto &e3 = db.entries[3].data;
    ASSERT_GT(unpack_NotePad(&note, e3.data(), e3.size()), 0);
    EXPECT_EQ(note.flags, (unsigned)NOTEPAD_FLAG_NAME);
    free_NotePad(&note);

    // Each description breaks one rule: rows that are not a list, a row that is not text, a width
    // out of range, a month 13 and data with a single digit.
    for (const char *bad : {
             R"({"name": "npadDB", "creator": "npad", "records": [{"rows": "#"}]})",
             R"({"name": "npadDB", "creator": "npad", "records": [{"rows": [1]}]})",
             R"({"name": "npadDB", "creator": "npad", "records": [{"width": 5000}]})",
             R"({"name": "npadDB", "creator": "npad", "records": [{"created": "2026-13-01 00:00:00"}]})",
             R"({"name": "npadDB", "creator": "npad", "records": [{"data": "0"}]})",
         }) {
        built(bad, &error);
        EXPECT_NE(error, "") << bad;
    }
}

TEST(QuillsimNotesScreens, ScreenShotsFromDescriptions)
{
    std::string error;
    hh_db_image db = built(R"({"name": "ScreenShotDB", "creator": "SnAp", "records": [
          {"id": 10, "depth": 16},
          {"width": 300, "height": 205, "depth": 16, "archived": true},
          {"size": 7, "fill": 255},
          {"hex": "00"}]})",
                           &error);
    ASSERT_EQ(error, "");
    // Four descriptions give six records. The 300 x 205 picture has 123000 bytes of pixels, more
    // than two records of 61440 hold, so it takes three.
    ASSERT_EQ(db.entries.size(), 6u);
    EXPECT_EQ(db.entries[0].id, 10u);
    // Without a width and height the picture has 25600 pixels, here of two bytes.
    EXPECT_EQ(db.entries[0].data.size(), 51200u);
    /* The three records of one picture share its attributes. */
    for (int i = 1; i <= 3; i++) {
        // Just the first record names its ID, 10. The ones after it count on from there, also
        // within one picture: 11, 12 and 13.
        EXPECT_EQ(db.entries[i].id, 10u + i);
        EXPECT_TRUE(db.entries[i].attr & DLP_ATTR_ARCHIVED);
    }
    EXPECT_EQ(db.entries[4].data, std::vector<unsigned char>(7, 255));
    EXPECT_EQ(db.entries[5].data, std::vector<unsigned char>{0});

    // The 65535 x 65535 picture would need over 8 billion bytes, more than 32 bits can count, so
    // it has to be refused rather than wrap to a small size.
    for (const char *bad : {
             R"({"name": "ScreenShotDB", "creator": "SnAp", "records": [{"depth": 3}]})",
             R"({"name": "ScreenShotDB", "creator": "SnAp", "records": [{"width": 65535, "height": 65535, "depth": 16}]})",
             R"({"name": "ScreenShotDB", "creator": "SnAp", "records": [{"mark": "fede"}]})",
             R"({"name": "ScreenShotDB", "creator": "SnAp", "records": [{"depth": 8, "palette": [[1, 2]]}]})",
             R"({"name": "ScreenShotDB", "creator": "SnAp", "records": [7]})",
         }) {
        built(bad, &error);
        EXPECT_NE(error, "") << bad;
    }
}

} // namespace
