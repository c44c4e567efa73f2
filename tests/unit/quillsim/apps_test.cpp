/*
 * The changes the handheld's own screens make (quillsim edit) and Memo
 * Pad's re-sort: attributes, data, places, IDs, modification number and
 * date, and the category block after a rename.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "apps.h"
#include "qs_fixture.h"

namespace
{

// The two times differ so that modify_date shows whether an edit stamped the database or left it
// alone.
const time_t then = 1700000000, now = 1800000000;

// The + 1 takes in the terminating NUL, which is part of the stored record: "Bravo" becomes six
// bytes.
bytes text(const char *t)
{
    return bytes(t, t + strlen(t) + 1);
}

/* A MemoDB sorted alphabetically: "Bravo" (1, private), "Delta" (2),
 * "Foxtrot" (3); categories Unfiled, Business, Personal. */
hh_db_image memo_db(bool alphabetic = true)
{
    hh_db_image img = empty_image("MemoDB", "DATA", "memo");
    img.has_app_info = true;
    // Layout used here: two bytes of renamed flags, sixteen names of 16 bytes from offset 2,
    // sixteen one-byte category IDs from 258 (2 + 16 * 16), the last ID given out at 274, and the
    // alphabetic flag at 280. Three categories hold IDs 0 to 2, so byte 274 is 2.
    img.app_info = bytes(282, 0);
    const char *names[] = {"Unfiled", "Business", "Personal"};
    for (int i = 0; i < 3; i++) {
        memcpy(img.app_info.data() + 2 + 16 * i, names[i], strlen(names[i]));
        img.app_info[258 + i] = (unsigned char)i;
    }
    img.app_info[274] = 2;
    img.app_info[280] = alphabetic ? 1 : 0;
    img.entries = {{1, DLP_ATTR_SECRET, 1, 0, text("Bravo")},
                   {2, 0, 2, 0, text("Delta")},
                   {3, 0, 0, 0, text("Foxtrot")}};
    // The seed equals the highest ID in use, so the next added record gets 4.
    img.unique_id_seed = 3;
    img.info.modnum = 10;
    img.info.modify_date = then;
    return img;
}

std::vector<uint32_t> ids(const hh_db_image &img)
{
    std::vector<uint32_t> out;
    for (const hh_db_entry &e : img.entries)
        out.push_back(e.id);
    return out;
}

// Returns a reference into the image, valid until its entries change. A missing ID records a
// failure but does not stop the test, so the caller still needs something to read; that entry is
// static because the reference outlives this call.
const hh_db_entry &record(const hh_db_image &img, uint32_t id)
{
    for (const hh_db_entry &e : img.entries)
        if (e.id == id) return e;
    static hh_db_entry none{};
    ADD_FAILURE() << "no record " << id;
    return none;
}

TEST(Edit, RecordChangesAsTheHandheldMakesThem)
{
    // The -1 defaults mean "not given": a new record then lands in category 0 without the private
    // bit, as the first two cases expect.
    auto add = [](const char *t, int category = -1, int secret = -1) {
        qs_edit e;
        e.kind = QS_EDIT_ADD;
        e.data = text(t);
        e.has_data = true;
        e.category = category;
        e.secret = secret;
        return e;
    };
    auto on = [](qs_edit_kind kind, uint32_t id) {
        qs_edit e;
        e.kind = kind;
        e.id = id;
        return e;
    };
    // This edit gives only new text, so Delta must keep its category 2. Lower-case "alpha" has to
    // sort before "Bravo", which shows that the comparison ignores case.
    qs_edit rename_delta = on(QS_EDIT_SET, 2);
    rename_delta.data = text("alpha");
    rename_delta.has_data = true;
    qs_edit public_bravo = on(QS_EDIT_SET, 1);
    public_bravo.secret = 0;
    public_bravo.category = 2;
    // The expected attributes are sums of bits: 0x40 dirty, 0x10 private, 0x80 deleted, 0x08
    // archived. A private new record is 0x40 + 0x10 = 0x50, and deleting private Bravo gives 0x80
    // + 0x40 + 0x10 = 0xD0. Deleting also empties the data and resets the category to 0, while
    // archiving keeps both.
    const struct {
        const char *what;
        qs_edit edit;
        bool alphabetic;
        uint32_t id;           /* the record to look at afterwards */
        int attr, category;
        bytes data;
        std::vector<uint32_t> order;
        // An added record raises the modification number by two; setting, deleting or archiving
        // raises it by one.
        int modnum_step;
    } cases[] = {
        {"add goes to its place by text", add("Charlie"), true, 4, 0x40, 0, text("Charlie"),
         {1, 4, 2, 3}, 2},
        {"add without alphabetic order goes last", add("Charlie"), false, 4, 0x40, 0,
         text("Charlie"), {1, 2, 3, 4}, 2},
        {"add private in a category", add("zulu", 2, 1), true, 4, 0x50, 2, text("zulu"),
         {1, 2, 3, 4}, 2},
        {"set the text: dirty, filed again (case aside)", rename_delta, true, 2, 0x40, 2,
         text("alpha"), {2, 1, 3}, 1},
        {"set public and the category", public_bravo, true, 1, 0x40, 2, text("Bravo"),
         {1, 2, 3}, 1},
        {"delete: 0xC0, data gone, at the end", on(QS_EDIT_DELETE, 2), true, 2, 0xC0, 0, {},
         {1, 3, 2}, 1},
        {"delete keeps the private bit", on(QS_EDIT_DELETE, 1), true, 1, 0xD0, 0, {},
         {2, 3, 1}, 1},
        {"archive: 0x48, data kept, at the end", on(QS_EDIT_ARCHIVE, 2), true, 2, 0x48, 2,
         text("Delta"), {1, 3, 2}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh image, so the expected order and the starting number 10 do
        // not depend on the cases before it.
        hh_db_image img = memo_db(c.alphabetic);
        uint32_t new_id = 0;
        std::string error;
        ASSERT_EQ(qs_apply_edit(&img, c.edit, now, 0xFFE1, &new_id, &error), 0) << error;
        if (c.edit.kind == QS_EDIT_ADD) {
            EXPECT_EQ(new_id, c.id);
        }
        const hh_db_entry &e = record(img, c.id);
        EXPECT_EQ(e.attr, c.attr);
        EXPECT_EQ(e.category, c.category);
        EXPECT_EQ(e.data, c.data);
        EXPECT_EQ(ids(img), c.order);
        EXPECT_EQ(img.info.modnum, 10u + (uint32_t)c.modnum_step);
        EXPECT_EQ(img.info.modify_date, now);
        EXPECT_EQ(img.info.flags, DLP_DB_BACKUP) << "the database attributes stay";
    }
}

TEST(Edit, NewIdsAreFreshAndToDoItemsAreCheckedOff)
{
    hh_db_image img = memo_db();
    // ID 5 is stored while the seed stays at 3, so counting up from the seed runs into a taken ID:
    // the first add gets 4, the second must pass over 5 and get 6.
    img.entries.push_back(hh_db_entry{5, 0, 0, 0, text("Golf")});
    qs_edit add;
    add.kind = QS_EDIT_ADD;
    add.data = text("x");
    add.has_data = true;
    uint32_t a = 0, b = 0;
    std::string error;
    ASSERT_EQ(qs_apply_edit(&img, add, now, 0xFFE1, &a, &error), 0);
    ASSERT_EQ(qs_apply_edit(&img, add, now, 0xFFE1, &b, &error), 0);
    EXPECT_EQ(a, 4u);
    EXPECT_EQ(b, 6u) << "5 is taken";

    hh_db_image todo = empty_image("ToDoDB", "DATA", "todo");
    /* Due 2026-12-23, priority 1 open; the complete bit is bit 7 of byte 2. */
    todo.entries = {{7, 0, 1, 0, {0xFA, 0x97, 0x01, 'S', 0, 0}}};
    // Toggling flips the top bit of byte 2 and leaves the priority below it: 0x01 becomes 0x81,
    // and a second toggle brings back 0x01. Each toggle counts as a change, so the modification
    // number ends at 2.
    qs_edit done;
    done.kind = QS_EDIT_TOGGLE_DONE;
    done.id = 7;
    ASSERT_EQ(qs_apply_edit(&todo, done, now, 0xFFE1, nullptr, &error), 0) << error;
    EXPECT_EQ(todo.entries[0].data[2], 0x81);
    EXPECT_EQ(todo.entries[0].attr, DLP_ATTR_DIRTY);
    EXPECT_EQ(todo.entries[0].category, 1);
    ASSERT_EQ(qs_apply_edit(&todo, done, now, 0xFFE1, nullptr, &error), 0);
    EXPECT_EQ(todo.entries[0].data[2], 0x01) << "and on again";
    EXPECT_EQ(todo.info.modnum, 2u);
}

TEST(Edit, RefusedEditsChangeNothing)
{
    hh_db_image deleted = memo_db();
    // Entry 1 is the record with ID 2, the one the "deleted record" case tries to archive.
    deleted.entries[1].attr = DLP_ATTR_DELETED;
    hh_db_image prc = empty_image("Rsrc", "appl", "RsRc");
    prc.info.flags = DLP_DB_RESOURCE;
    hh_db_image short_todo = empty_image("ToDoDB", "DATA", "todo");
    // Two bytes hold only the due date; the byte with the complete bit is not there, so a toggle
    // has nothing to flip.
    short_todo.entries = {{1, 0, 0, 0, {0xFA, 0x97}}};
    auto edit = [](qs_edit_kind kind, uint32_t id, bytes data = {}, bool has_data = false) {
        qs_edit e;
        e.kind = kind;
        e.id = id;
        e.data = std::move(data);
        e.has_data = has_data;
        return e;
    };
    const struct {
        const char *what;
        hh_db_image img;
        qs_edit edit;
        const char *message;
    } cases[] = {
        {"no such record", memo_db(), edit(QS_EDIT_SET, 9, text("x"), true), "no record with ID 9"},
        {"deleted record", deleted, edit(QS_EDIT_ARCHIVE, 2), "is deleted"},
        {"empty record", memo_db(), edit(QS_EDIT_ADD, 0, {}, true), "at least one byte"},
        {"too large", memo_db(), edit(QS_EDIT_ADD, 0, bytes(70000, 'a'), true), "larger"},
        {"resource database", prc, edit(QS_EDIT_ADD, 0, text("x"), true), "resource database"},
        {"toggle-done elsewhere", memo_db(), edit(QS_EDIT_TOGGLE_DONE, 1), "To Do"},
        {"short ToDo item", short_todo, edit(QS_EDIT_TOGGLE_DONE, 1), "too short"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The edit runs on a copy, so the image in the table stays as the "before" state for the
        // comparisons below.
        hh_db_image img = c.img;
        std::string error;
        EXPECT_LT(qs_apply_edit(&img, c.edit, now, 0xFFE1, nullptr, &error), 0);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(ids(img), ids(c.img));
        EXPECT_EQ(img.info.modnum, c.img.info.modnum);
        // A refused add must not use up an ID either, or the next good add would skip a number.
        EXPECT_EQ(img.unique_id_seed, c.img.unique_id_seed);
    }
}

TEST(Edit, CategoryRenamedAsTheHandheldDoes)
{
    hh_db_image img = memo_db();
    img.info.modify_date = then;
    qs_edit e;
    e.kind = QS_EDIT_CATEGORY;
    e.index = 1;
    e.name = "Work";
    std::string error;
    ASSERT_EQ(qs_apply_edit(&img, e, now, 0xFFE1, nullptr, &error), 0) << error;
    // Category 1 has its name at 2 + 16 * 1 = 18. Writing "Work" and its NUL covers five of the
    // eight bytes of "Business", so "ess" remains behind the NUL; the explicit length 8 makes the
    // comparison see past it.
    const unsigned char *slot = img.app_info.data() + 2 + 16;
    EXPECT_EQ(std::string((const char *)slot, 8), std::string("Work\0ess", 8))
        << "written over the old name, its tail left";
    EXPECT_EQ(img.app_info[258 + 1], 3) << "lastUniqueID + 1";
    EXPECT_EQ(img.app_info[274], 3);
    EXPECT_EQ(get_short(img.app_info.data()), 0u) << "renamed flags untouched";
    // Unlike a record edit, a rename leaves the modification number and date alone, even though
    // the call is given the current time.
    EXPECT_EQ(img.info.modnum, 10u);
    EXPECT_EQ(img.info.modify_date, then);
    EXPECT_EQ(img.info.flags & 0x0004, 0) << "no AppInfoDirty";

    // Repeating the rename must be recognised as no change; otherwise the category would get
    // another ID and byte 274 would move on from 3.
    bytes before = img.app_info;
    ASSERT_EQ(qs_apply_edit(&img, e, now, 0xFFE1, nullptr, &error), 0);
    EXPECT_EQ(img.app_info, before) << "the same name changes nothing";

    /* A new id skips one another category has. */
    img.app_info[274] = 2;
    e.index = 2;
    e.name = "Home";
    ASSERT_EQ(qs_apply_edit(&img, e, now, 0xFFE1, nullptr, &error), 0);
    EXPECT_EQ(img.app_info[258 + 2], 4) << "3 is Work's";
    EXPECT_EQ(img.app_info[274], 4);

    hh_db_image no_block = memo_db();
    no_block.has_app_info = false;
    no_block.app_info.clear();
    // A name slot is 16 bytes with its NUL, so 15 bytes is the longest name and
    // "sixteen-letters!", at 16, is one too many. Index 0 is refused because Unfiled cannot be
    // renamed.
    const struct {
        hh_db_image img;
        int index;
        const char *name, *message;
    } bad[] = {
        {memo_db(), 0, "X", "Unfiled"},
        {memo_db(), 16, "X", "1 to 15"},
        {memo_db(), 3, "", "1 to 15 bytes"},
        {memo_db(), 3, "sixteen-letters!", "1 to 15 bytes"},
        {no_block, 1, "X", "no category block"},
    };
    for (const auto &b : bad) {
        hh_db_image copy = b.img;
        // Only index and name are replaced; e keeps its category kind from above.
        e.index = b.index;
        e.name = b.name;
        EXPECT_LT(qs_apply_edit(&copy, e, now, 0xFFE1, nullptr, &error), 0) << b.message;
        EXPECT_NE(error.find(b.message), std::string::npos) << error;
        EXPECT_EQ(copy.app_info, b.img.app_info);
    }
}

TEST(Edit, MemoPadResortsByTextKeepingIdsAndAttributes)
{
    hh_db_image img = memo_db();
    img.entries = {{1, 0x40, 0, 0, text("delta")},
                   {2, 0x48, 1, 0, text("Alpha (archived)")},
                   {3, 0x10, 2, 0, text("Charlie")},
                   {4, 0xC0, 0, 0, {}},
                   {5, 0x00, 0, 0, text("charlie")},
                   {6, 0x00, 1, 0, text("bravo")}};
    EXPECT_TRUE(qs_memo_sorts_by_text(img));
    ASSERT_TRUE(qs_memo_resort(&img));
    // Live records come first by text, ignoring case: bravo, Charlie, charlie, delta. The two
    // equal texts keep their stored order, 3 before 5. The archived "Alpha" would sort first by
    // text but goes behind the live records, as does the deleted one.
    EXPECT_EQ(ids(img), (std::vector<uint32_t>{6, 3, 5, 1, 2, 4}));
    EXPECT_EQ(record(img, 3).attr, 0x10);
    EXPECT_EQ(record(img, 3).category, 2);
    EXPECT_EQ(record(img, 2).attr, 0x48);
    // The result tells whether anything moved, so a second run on the sorted image returns false.
    EXPECT_FALSE(qs_memo_resort(&img)) << "already in order";
    EXPECT_FALSE(qs_memo_sorts_by_text(memo_db(false)));
    // An image with no category block has no sort flag to read, which counts as not sorted by
    // text.
    EXPECT_FALSE(qs_memo_sorts_by_text(empty_image("MemoDB", "DATA", "memo")));
}

} // namespace
