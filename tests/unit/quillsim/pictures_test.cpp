// quillsim's camera pictures: `build` descriptions with "veo" and
// "palmpix" make the same records as the hhcomm encoders from the same
// image (from a pixmap file or a generated pattern), the codes default to
// the cameras', and bad descriptions are refused with a message.
#include <gtest/gtest.h>

#include <cstdio>

#include "dbtools.h"
#include "hhcomm/camera.h"
#include "pictures.h"
#include "qs_fixture.h"

using nlohmann::json;

namespace
{

// Writes a binary pixmap: a text header, then the raw RGB bytes. The # line is there so that
// reading the file back also has to skip a comment.
bytes ppm_file(const qs_image &img)
{
    std::string head = "P6\n# test\n" + std::to_string(img.width) + " " +
                       std::to_string(img.height) + "\n255\n";
    bytes out(head.begin(), head.end());
    out.insert(out.end(), img.rgb.begin(), img.rgb.end());
    return out;
}

} // namespace

TEST(QuillsimPictures, VeoFromAPixmapFileHasTheEncodersRecords)
{
    scratch_dir dir;
    qs_image img;
    ASSERT_TRUE(qs_pattern_image("texture", 64, 10, &img));
    std::string path = dir.path + "/in.ppm";
    ASSERT_TRUE(write_file(path, ppm_file(img)));

    hh_db_image db;
    std::string error;
    json spec = {{"name", "Photo 3"}, {"veo", {{"image", path}, {"date", "2003-07-04"}}}};
    ASSERT_EQ(qs_build_image(spec, &db, &error), 0) << error;
    EXPECT_EQ(db.info.type, (uint32_t)VEO_TYPE);
    EXPECT_EQ(db.info.creator, (uint32_t)VEO_CREATOR);
    Veo v{};
    v.year = 2003;
    v.month = 7;
    v.day = 4;
    std::vector<bytes> records;
    // The expected records come straight from the image in memory, while quillsim's come by way of
    // the file. Equal bytes therefore cover both the reading of the pixmap and the encoding. The
    // date has to match the one in the description, as it ends up in the header record.
    ASSERT_EQ(veo_encode_picture(&v, img.rgb.data(), 64, 10, &records), 0);
    ASSERT_EQ(db.entries.size(), records.size());
    ASSERT_EQ(db.entries.size(), 1u + 3u); /* header and three bands */
    for (size_t i = 0; i < records.size(); i++) {
        EXPECT_EQ(db.entries[i].data, records[i]) << i;
        // The IDs are given by position and start at 1, since 0 stands for no ID in a write
        // request.
        EXPECT_EQ(db.entries[i].id, i + 1);
    }
    Veo back;
    ASSERT_GE(unpack_Veo(&back, db.entries[0].data.data(), db.entries[0].data.size()), 10);
    EXPECT_EQ(back.width, 64);
    EXPECT_EQ(back.height, 10);
    EXPECT_EQ(back.year, 2003);
}

TEST(QuillsimPictures, PalmPixPicturesFollowEachOtherWithTheirHeaders)
{
    hh_db_image db;
    std::string error;
    json spec = json::parse(R"({"name": "ArchImage", "palmpix": [
        {"name": "One", "pattern": "gradient", "width": 320, "height": 240},
        {"name": "Two", "pattern": "testcard", "width": 8, "height": 6,
         "taken": "2002-11-05 09:04:30"}]})");
    ASSERT_EQ(qs_build_image(spec, &db, &error), 0) << error;
    EXPECT_EQ(db.info.creator, makelong("PPix"));
    // The first picture takes a header and two data records, the second a header and one, five
    // together. The second header is therefore at index 3.
    ASSERT_EQ(db.entries.size(), 5u);
    PalmPixHeader h;
    ASSERT_TRUE(unpack_PalmPixHeader(&h, db.entries[0].data.data(), db.entries[0].data.size()));
    EXPECT_STREQ(h.name, "One");
    EXPECT_EQ(h.data_records, 2);
    ASSERT_TRUE(unpack_PalmPixHeader(&h, db.entries[3].data.data(), db.entries[3].data.size()));
    EXPECT_STREQ(h.name, "Two");
    // "taken" is split into the header's separate fields; 09 is read as the decimal number 9.
    EXPECT_EQ(h.hour, 9);
    EXPECT_EQ(h.second, 30);
}

TEST(QuillsimPictures, BadDescriptionsAreRefused)
{
    // Each text breaks one rule. Among them are widths of 5 and 642, a missing file, a month 13,
    // "veo" combined with "palmpix" or "records", an empty name, one of 33 characters, a "taken"
    // without a time, and a "palmpix" that is not a list.
    const char *specs[] = {
        R"({"name": "P", "veo": {"pattern": "testcard", "width": 5, "height": 4}})",
        R"({"name": "P", "veo": {"pattern": "testcard", "width": 642}})",
        R"({"name": "P", "veo": {"pattern": "plaid"}})",
        R"({"name": "P", "veo": {"image": "/nonexistent/x.ppm"}})",
        R"({"name": "P", "veo": {"date": "2003-13-01"}})",
        R"({"name": "P", "veo": 3})",
        R"({"name": "P", "veo": {}, "palmpix": []})",
        R"({"name": "P", "veo": {}, "records": []})",
        R"({"name": "A", "palmpix": [{"width": 1}]})",
        R"({"name": "A", "palmpix": [{"name": ""}]})",
        R"({"name": "A", "palmpix": [{"name": "123456789012345678901234567890123"}]})",
        R"({"name": "A", "palmpix": [{"taken": "2002-11-05"}]})",
        R"({"name": "A", "palmpix": {"name": "x"}})",
    };
    for (const char *text : specs) {
        hh_db_image db;
        // Declared inside the loop, so a message left from one description cannot pass for that of
        // the next.
        std::string error;
        EXPECT_EQ(qs_build_image(json::parse(text), &db, &error), -1) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}
