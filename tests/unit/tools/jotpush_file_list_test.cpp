// jotpush's file list: room for one name fewer than the command line's
// words, names kept in the order added, and the report for a name beyond
// the room (which only a word-expanding parser could produce).
#include <gtest/gtest.h>

#include "file_list.h"

TEST(JotpushFileList, RoomIsOneFewerThanTheWordCountAndOrderIsKept)
{
    file_list list = file_list_for_words(4);
    EXPECT_EQ(list.room, 3u);
    EXPECT_EQ(file_list_add(&list, "b.txt"), 0);
    EXPECT_EQ(file_list_add(&list, "a.txt"), 0);
    EXPECT_EQ(file_list_add(&list, "b.txt"), 0);
    EXPECT_EQ(list.names, (std::vector<std::string>{"b.txt", "a.txt", "b.txt"}));
}

TEST(JotpushFileList, FullListReportsAndIgnoresFurtherNames)
{
    file_list list = file_list_for_words(2);
    ASSERT_EQ(file_list_add(&list, "one"), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(file_list_add(&list, "two"), -1);
    EXPECT_EQ(file_list_add(&list, "three"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "  ERROR: More filenames listed than were expected.\n"
              "         File `two' is ignored.\n"
              "  ERROR: More filenames listed than were expected.\n"
              "         File `three' is ignored.\n");
    EXPECT_EQ(list.names, std::vector<std::string>{"one"});
}

TEST(JotpushFileList, BareProgramNameHasNoRoom)
{
    for (int words : {0, 1}) {
        file_list list = file_list_for_words(words);
        EXPECT_EQ(list.room, 0u);
        testing::internal::CaptureStderr();
        EXPECT_EQ(file_list_add(&list, "x"), -1);
        testing::internal::GetCapturedStderr();
    }
}
