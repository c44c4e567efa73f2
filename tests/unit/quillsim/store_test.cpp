/*
 * The store on disk: device.json with defaults, `get`, bad descriptions,
 * texts that are not UTF-8, database files that do not load, `init`.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "init.h"
#include "qs_fixture.h"

namespace
{

// Turns the raw bytes of a file into a string, so that a test can search it with find().
std::string text_file(const std::string &path)
{
    bytes b = read_file(path);
    return std::string(b.begin(), b.end());
}

TEST(Store, GetFillsDefaultsAndReadsNumbersInEitherForm)
{
    scratch_dir dir;
    // Only a few settings are given, so that the others must come from defaults. rom_version is a
    // string in hexadecimal while the feature's number and value are plain JSON numbers, and
    // "extra" is a section with no default.
    std::string json = R"({"sys": {"rom_version": "0x05403017"}, "user": {"name": "Zoe"},
                           "features": [{"creator": "dnsT", "number": 0, "value": 144}],
                           "extra": {"kept": true}})";
    ASSERT_TRUE(write_file(dir.path + "/device.json", bytes(json.begin(), json.end())));
    nlohmann::json desc;
    std::string error, v;
    ASSERT_EQ(qs_load_description(dir.path, &desc, &error), 0) << error;
    // Values come back as text, in decimal whichever way they were written: 0x05403017 reads as
    // 88092695. A bool reads as 1, list elements are reached by their position, and a section
    // without defaults is still readable.
    const struct {
        const char *key, *value;
    } cases[] = {
        {"user.name", "Zoe"},
        {"user.id", "0"},
        {"sys.rom_version", "88092695"},
        {"sys.locale", "65536"},
        {"sys.prod_id", "00020000"},
        {"sys.dlp_version", "1.2"},
        {"netsync.host_address", "127.0.0.1"},
        {"netsync.lan_sync", "0"},
        {"features.0.value", "144"},
        {"card.name", "PalmCard"},
        {"extra.kept", "1"},
    };
    for (auto &c : cases) {
        ASSERT_EQ(qs_description_get(desc, c.key, &v), 0) << c.key;
        EXPECT_EQ(v, c.value) << c.key;
    }
    // One way to miss for each key: an unknown name, an index past the one-element list, a step
    // below a plain string, an empty key, and an empty part between two dots.
    for (const char *missing : {"user.nothing", "features.1", "user.name.x", "", "user..id"})
        EXPECT_LT(qs_description_get(desc, missing, &v), 0) << missing;

    // The same description also has to convert to the device struct, where the hexadecimal string
    // becomes a number and the creator a packed four-character code.
    qs_device dev;
    ASSERT_EQ(qs_device_from_json(desc, &dev, &error), 0) << error;
    EXPECT_EQ(dev.sys.rom_version, 0x05403017u);
    ASSERT_EQ(dev.features.size(), 1u);
    EXPECT_EQ(dev.features[0].creator, makelong("dnsT"));
}

TEST(Store, BadDescriptionsAreRefusedWithAMessage)
{
    // Each text breaks one thing: the top level is a list, a number is text, negative or too
    // large, a section has the wrong type, a creator is longer than four characters, or the text
    // does not parse at all.
    const char *cases[] = {
        R"([1, 2])",
        R"({"user": {"id": "twelve"}})",
        R"({"user": {"id": -1}})",
        R"({"user": 5})",
        R"({"user": {"password": "abc"}})",
        R"({"sys": {"dlp_version": "one"}})",
        R"({"sys": {"prod_id": "zz"}})",
        R"({"netsync": {"lan_sync": 300}})",
        R"({"features": [{"creator": "toolong", "number": 1, "value": 2}]})",
        R"({"features": {"creator": "psys"}})",
        R"({"rom_tokens": {"snum": 5}})",
        R"({"clock_offset": "soon"})",
        R"(not json at all)",
    };
    for (const char *c : cases) {
        scratch_dir dir;
        ASSERT_TRUE(write_file(dir.path + "/device.json", bytes(c, c + strlen(c))));
        qs_store st;
        // Declared inside the loop, so a message left by the previous case cannot satisfy the
        // check below.
        std::string error;
        // The load runs with no list for warnings, so the refusal has to show in the return value
        // and in error.
        EXPECT_LT(qs_store_load(dir.path, &st, &error, nullptr), 0) << c;
        EXPECT_NE(error, "") << c;
    }
}

TEST(Store, RomDatabasesComeFromTheDescription)
{
    scratch_dir dir;
    // An expected error is matched as a part of the message, so it names the path of the bad
    // value. With two databases named "A", the second is the one refused, hence index 1. The
    // version 70000 is above 65535, the most that 16 bits can hold.
    struct {
        const char *json;
        const char *error; /* null: loads */
    } cases[] = {
        {R"({"rom_databases": [{"name": "System", "type": "rsrc", "version": "0x0004"},
                               {"name": "Notes", "resource": false}]})",
         nullptr},
        {R"({"rom_databases": {"name": "System"}})", "rom_databases: not a list"},
        {R"({"rom_databases": [{"type": "rsrc"}]})", "rom_databases.0: needs a name"},
        {R"({"rom_databases": [{"name": ""}]})", "rom_databases.0.name"},
        {R"({"rom_databases": [{"name": "A"}, {"name": "A"}]})", "rom_databases.1.name"},
        {R"({"rom_databases": [{"name": "A", "creator": "toolong"}]})", "rom_databases.0.creator"},
        {R"({"rom_databases": [{"name": "A", "version": 70000}]})", "rom_databases.0.version"},
    };
    for (const auto &c : cases) {
        std::string text = c.json;
        // All cases share one directory; each replaces device.json before it loads.
        ASSERT_TRUE(write_file(dir.path + "/device.json", bytes(text.begin(), text.end())));
        qs_store st;
        std::string error;
        int rc = qs_store_load(dir.path, &st, &error, nullptr);
        if (c.error) {
            EXPECT_EQ(rc, -1) << c.json;
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_EQ(rc, 0) << error;
        // No database file is in the directory, so both entries come from the description.
        ASSERT_EQ(st.dbs.size(), 2u);
        EXPECT_TRUE(st.dbs[0].rom);
        // The first entry says nothing about "resource" and still gets the resource flag, while
        // the second turns it off with false. The second also has no type and gets DATA.
        EXPECT_EQ(st.dbs[0].image.info.flags, DLP_DB_RESOURCE);
        EXPECT_EQ(st.dbs[0].image.info.type, makelong("rsrc"));
        EXPECT_EQ(st.dbs[0].image.info.creator, makelong("psys"));
        EXPECT_EQ(st.dbs[0].image.info.version, 4);
        EXPECT_EQ(st.dbs[1].image.info.flags, 0);
        EXPECT_EQ(st.dbs[1].image.info.type, makelong("DATA"));
        // The two need different indices, or a desktop listing databases by index could not tell
        // them apart.
        EXPECT_NE(st.dbs[0].image.info.index, st.dbs[1].image.info.index);
        /* Never written back, even when marked changed. */
        st.dbs[0].changed = true;
        ASSERT_EQ(qs_store_save(&st, &error), 0) << error;
        EXPECT_FALSE(std::filesystem::exists(dir.path + "/System.prc"));
    }
}

TEST(Store, TextsThatAreNotUtf8AreStillWritten)
{
    scratch_dir dir;
    std::string error;
    // Without the demo option, init writes a store with a description but no demo databases.
    ASSERT_EQ(quillsim_init(dir.path + "/s", false, &error), 0) << error;
    qs_store st;
    ASSERT_EQ(qs_store_load(dir.path + "/s", &st, &error, nullptr), 0) << error;
    // A lone 0xE9 byte is not valid UTF-8. After the round trip it reads as 0xC3 0xA9, the same
    // letter in UTF-8, while the host name, valid already, must not be encoded a second time.
    strcpy(st.device.user.username, "Jos\xe9");         /* Latin-1 */
    strcpy(st.device.netsync.host_name, "caf\xc3\xa9"); /* UTF-8 */
    // The fields are set directly and not through a request, so the test has to mark the device
    // changed itself.
    st.device_changed = true;
    ASSERT_EQ(qs_store_save(&st, &error), 0) << error;
    qs_store again;
    ASSERT_EQ(qs_store_load(dir.path + "/s", &again, &error, nullptr), 0) << error;
    EXPECT_STREQ(again.device.user.username, "Jos\xc3\xa9");
    EXPECT_STREQ(again.device.netsync.host_name, "caf\xc3\xa9");
}

TEST(Store, UnreadableDatabaseFilesAreSkippedWithAWarning)
{
    scratch_dir dir;
    std::string error;
    ASSERT_EQ(quillsim_init(dir.path + "/s", true, &error), 0) << error;
    std::string s = dir.path + "/s";
    bytes memo = read_file(s + "/MemoDB.pdb");
    // 60 bytes end inside the 78-byte header of a database file, so this copy cannot load.
    ASSERT_TRUE(write_file(s + "/Short.pdb", bytes(memo.begin(), memo.begin() + 60)));
    /* A second "MemoDB", before MemoDB.pdb in name order: MemoDB.pdb wins. */
    ASSERT_TRUE(write_file(s + "/Copy.pdb", memo));
    // The hidden file and the text file must be passed over without a word: the two warnings
    // expected below belong to Copy.pdb and Short.pdb.
    ASSERT_TRUE(write_file(s + "/.hidden.pdb", memo));
    ASSERT_TRUE(write_file(s + "/notes.txt", {'x'}));
    qs_store st;
    std::vector<std::string> warnings;
    ASSERT_EQ(qs_store_load(s, &st, &error, &warnings), 0) << error;
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("Copy.pdb"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("Short.pdb"), std::string::npos) << warnings[1];
    /* The demo's six application databases, its three of camera pictures,
     * its notes and its screen shots. */
    EXPECT_EQ(st.dbs.size(), 11u);
    /* Indices follow file names, from 0. */
    for (size_t i = 0; i < st.dbs.size(); i++)
        EXPECT_EQ(st.dbs[i].image.info.index, (int)i);
    /* Copy.pdb is first in name order after AddressDB.pdb and
     * ArchImage.pdb; MemoDB.pdb takes its place. */
    EXPECT_EQ(std::string(st.dbs[0].image.info.name), "AddressDB");
    EXPECT_EQ(std::string(st.dbs[1].image.info.name), "ArchImage");
    EXPECT_EQ(std::string(st.dbs[2].image.info.name), "MemoDB");
    // Both files hold a database of this name, so the file name is what shows which one was kept.
    EXPECT_EQ(st.dbs[qs_store_find(st, "MemoDB")].file, "MemoDB.pdb");
}

TEST(Store, InitRefusesAnExistingStore)
{
    scratch_dir dir;
    std::string error;
    ASSERT_EQ(quillsim_init(dir.path + "/s", false, &error), 0) << error;
    // The second call asks for the demo databases. That MemoDB.pdb is absent afterwards shows that
    // the refusal came before anything was added.
    EXPECT_LT(quillsim_init(dir.path + "/s", true, &error), 0);
    EXPECT_NE(error.find("already holds a store"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/s/MemoDB.pdb"));
    // Init can create the store's own directory, but not one whose parent is missing as well.
    EXPECT_LT(quillsim_init(dir.path + "/missing/deeper", false, &error), 0);
}

TEST(Store, UnchangedSessionWritesNothing)
{
    scratch_dir dir;
    std::string error, s = dir.path + "/s";
    ASSERT_EQ(quillsim_init(s, true, &error), 0) << error;
    // The time of the last write shows even a rewrite with identical bytes, which comparing
    // contents would miss.
    auto stamp = std::filesystem::last_write_time(s + "/MemoDB.pdb");
    qs_store st;
    ASSERT_EQ(qs_store_load(s, &st, &error, nullptr), 0);
    ASSERT_EQ(qs_store_save(&st, &error), 0);
    EXPECT_EQ(std::filesystem::last_write_time(s + "/MemoDB.pdb"), stamp);
    // An empty log leaves no log file behind.
    EXPECT_FALSE(std::filesystem::exists(s + "/synclog.txt"));
    EXPECT_EQ(text_file(s + "/device.json").find("Ada Lovelace") != std::string::npos, true);
}

TEST(Store, DeletedThenRecreatedDatabaseKeepsItsFileName)
{
    scratch_dir dir;
    std::string error, s = dir.path + "/s";
    ASSERT_EQ(quillsim_init(s, true, &error), 0) << error;
    qs_store st;
    ASSERT_EQ(qs_store_load(s, &st, &error, nullptr), 0);
    int i = qs_store_find(st, "MemoDB");
    // The old database stays in the list, marked deleted, while a new one of the same name is
    // added behind it. Save then has to deal with both for a single file name.
    st.dbs[i].deleted = st.dbs[i].changed = true;
    qs_database fresh;
    fresh.image = empty_image("MemoDB", "DATA", "memo");
    fresh.changed = true;
    // The new entry has no file name of its own, so save has to choose one. The old file's name
    // must count as free, or the result would be MemoDB-1.pdb.
    st.dbs.push_back(fresh);
    ASSERT_EQ(qs_store_save(&st, &error), 0) << error;
    hh_db_image img;
    ASSERT_EQ(hh_db_image_load((s + "/MemoDB.pdb").c_str(), &img), 0);
    // The demo's MemoDB has records and the new one has none, so an empty list proves that the new
    // image is what was written.
    EXPECT_TRUE(img.entries.empty());
    EXPECT_FALSE(std::filesystem::exists(s + "/MemoDB-1.pdb"));
}

} // namespace
