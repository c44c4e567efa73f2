/*
 * The merge as tables: one row per combination of the handheld's and the
 * desktop's side of one record (against the state), run as a slow sync (the
 * handheld's every record) and, where the handheld's side shows in its
 * bits, as a fast sync (only the records ReadNextModifiedRec reports). Then
 * the category names, and a cut sync's journal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sync/merge.h"

namespace
{

const uint32_t ID = 0x00B0C001;

hh_db_entry rec(uint32_t id, const std::string &text, int attr = 0, int category = 0)
{
    hh_db_entry e{};
    e.id = id;
    e.attr = attr;
    e.category = category;
    e.data.assign(text.begin(), text.end());
    return e;
}

std::string text(const hh_db_entry &e) { return std::string(e.data.begin(), e.data.end()); }

/* A side of the record:
 *   handheld  "-" as the state, "M:x" changed to x, "N:x" new (no state),
 *             "D" deleted (0xC0, data gone), "G" gone (purged), "A" archived
 *             (0x48, data kept), "A:x" archived after a change to x, "X" never there
 *   desktop   "-" as the state, "M:x" changed (or new with the id), "D" removed,
 *             "0:x" a new record without an id, "X" never there
 *   state     the agreed text, or "" for none */
struct row {
    const char *name;
    const char *handheld, *desktop, *state;
    const char *ops;     /* "W:x" write, "C:x" create, "D" delete; comma-separated */
    const char *result;  /* the agreed texts, in order, comma-separated */
    const char *archive; /* archived texts */
    int to_handheld, to_desktop, conflicts;
};

const row rows[] = {
    {"unchanged", "-", "-", "a", "", "a", "", 0, 0, 0},
    {"desktop changed", "-", "M:b", "a", "W:b", "b", "", 1, 0, 0},
    {"desktop deleted", "-", "D", "a", "D", "", "", 1, 0, 0},
    {"handheld changed", "M:b", "-", "a", "", "b", "", 0, 1, 0},
    {"both changed alike", "M:b", "M:b", "a", "", "b", "", 0, 0, 0},
    {"both changed: conflict", "M:b", "M:c", "a", "C:c", "b,c", "", 1, 1, 1},
    {"handheld changed, desktop deleted", "M:b", "D", "a", "", "b", "", 0, 1, 0},
    {"handheld deleted", "D", "-", "a", "", "", "", 0, 1, 0},
    {"handheld purged", "G", "-", "a", "", "", "", 0, 1, 0},
    {"handheld deleted, desktop changed", "D", "M:c", "a", "W:c", "c", "", 1, 0, 0},
    {"handheld purged, desktop changed", "G", "M:c", "a", "W:c", "c", "", 1, 0, 0},
    {"deleted on both", "D", "D", "a", "", "", "", 0, 0, 0},
    {"archived", "A", "-", "a", "", "", "a", 0, 0, 0},
    {"archived after a change", "A:b", "-", "a", "", "", "b", 0, 0, 0},
    {"archived, desktop changed", "A", "M:c", "a", "W:c", "c", "a", 1, 0, 0},
    {"archived, desktop deleted", "A", "D", "a", "", "", "a", 0, 0, 0},
    {"new on the handheld", "N:b", "X", "", "", "b", "", 0, 1, 0},
    {"new on the handheld and archived", "A:b", "X", "", "", "", "b", 0, 0, 0},
    {"new on the handheld and deleted", "D", "X", "", "", "", "", 0, 0, 0},
    {"new on the desktop, no id", "X", "0:c", "", "C:c", "c", "", 1, 0, 0},
    {"new on the desktop with an id", "X", "M:c", "", "C:c", "c", "", 1, 0, 0},
    {"new on both with one id, alike", "N:b", "M:b", "", "", "b", "", 0, 0, 0},
    {"new on both with one id: conflict", "N:b", "M:c", "", "C:c", "b,c", "", 1, 1, 1},
};

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    if (s.empty()) return out;
    size_t i = 0;
    for (;;) {
        size_t j = s.find(',', i);
        out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) return out;
        i = j + 1;
    }
}

/* Builds the inputs of a row; false when the row has no fast form (the
 * handheld's side does not show in its bits). */
bool build(const row &r, bool fast, merge_input *in)
{
    *in = merge_input{};
    in->fast = fast;
    std::string s = r.state, h = r.handheld, d = r.desktop;
    if (!s.empty()) {
        in->state.push_back(rec(ID, s));
        in->have_state = true;
    }
    /* Another record both sides leave alone, so an empty set is no edge. */
    in->state.push_back(rec(ID + 100, "other"));
    in->have_state = true;
    in->desktop.push_back(rec(ID + 100, "other"));
    if (!fast) in->handheld.push_back(rec(ID + 100, "other"));

    if (h == "-") {
        if (!fast) in->handheld.push_back(rec(ID, s));
    } else if (h[0] == 'M' || h[0] == 'N') {
        in->handheld.push_back(rec(ID, h.substr(2), DLP_ATTR_DIRTY));
    } else if (h == "D") {
        in->handheld.push_back(rec(ID, "", DLP_ATTR_DELETED | DLP_ATTR_DIRTY));
    } else if (h == "G") {
        if (fast) return false;
    } else if (h[0] == 'A') {
        in->handheld.push_back(
            rec(ID, h.size() > 2 ? h.substr(2) : s, DLP_ATTR_ARCHIVED | DLP_ATTR_DIRTY));
    }
    if (d == "-") {
        in->desktop.push_back(rec(ID, s));
    } else if (d[0] == 'M') {
        in->desktop.push_back(rec(ID, d.substr(2)));
    } else if (d[0] == '0') {
        in->desktop.push_back(rec(0, d.substr(2)));
    }
    return true;
}

std::string ops_text(const merge_result &m)
{
    std::string out;
    for (const merge_op &op : m.ops) {
        if (!out.empty()) out += ",";
        if (op.kind == MERGE_DELETE) {
            out += "D";
        } else {
            out += (op.kind == MERGE_WRITE ? "W:" : "C:") + text(op.record);
            if (op.kind == MERGE_CREATE) {
                EXPECT_EQ(m.records[op.slot].id, 0u);
            }
        }
    }
    return out;
}

std::string texts(const std::vector<hh_db_entry> &v)
{
    std::string out;
    for (const hh_db_entry &e : v) {
        if (text(e) == "other") continue;
        if (!out.empty()) out += ",";
        out += text(e);
    }
    return out;
}

TEST(merge, table)
{
    for (const row &r : rows) {
        for (bool fast : {false, true}) {
            merge_input in;
            if (!build(r, fast, &in)) continue;
            SCOPED_TRACE(std::string(r.name) + (fast ? " (fast)" : " (slow)"));
            merge_result m;
            sync_merge(in, &m);
            EXPECT_EQ(ops_text(m), r.ops);
            EXPECT_EQ(texts(m.records), r.result);
            EXPECT_EQ(texts(m.archive), r.archive);
            EXPECT_EQ(m.to_handheld, r.to_handheld);
            EXPECT_EQ(m.to_desktop, r.to_desktop);
            EXPECT_EQ(m.conflicts, r.conflicts);
            EXPECT_EQ(m.archived, (int)split(r.archive).size());
            /* The handheld's version of a conflict keeps the id. */
            for (const hh_db_entry &e : m.records) {
                EXPECT_EQ(e.attr & ~DLP_ATTR_SECRET, 0);
                if (text(e) == "b") {
                    EXPECT_EQ(e.id, ID);
                }
            }
            for (const merge_op &op : m.ops)
                if (op.kind != MERGE_CREATE) {
                    EXPECT_EQ(op.record.id, ID);
                }
            bool creates = std::string(r.ops).find("C:") != std::string::npos;
            EXPECT_EQ(m.desktop_changed, creates || texts(m.records) != texts(in.desktop));
            EXPECT_EQ(m.state_changed, creates || texts(m.records) != texts(in.state));
        }
    }
}

/* A change is the data, the category or the private bit; the other bits
 * are the handheld's bookkeeping. */
TEST(merge, what_counts_as_a_change)
{
    struct {
        const char *name;
        hh_db_entry desktop;
        bool change;
    } cases[] = {
        {"same", rec(ID, "a"), false},
        {"dirty bit only", rec(ID, "a", DLP_ATTR_DIRTY), false},
        {"busy bit only", rec(ID, "a", DLP_ATTR_BUSY), false},
        {"category", rec(ID, "a", 0, 3), true},
        {"private bit", rec(ID, "a", DLP_ATTR_SECRET), true},
        {"data", rec(ID, "a "), true},
        {"marked deleted", rec(ID, "a", DLP_ATTR_DELETED), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        merge_input in;
        in.state = {rec(ID, "a")};
        in.have_state = true;
        in.handheld = {rec(ID, "a")};
        in.desktop = {c.desktop};
        merge_result m;
        sync_merge(in, &m);
        EXPECT_EQ(m.ops.size(), c.change ? 1u : 0u);
        if (c.change && !(c.desktop.attr & DLP_ATTR_DELETED)) {
            EXPECT_EQ(m.ops[0].kind, MERGE_WRITE);
            EXPECT_EQ(m.ops[0].record.category, c.desktop.category);
            EXPECT_EQ(m.ops[0].record.attr, c.desktop.attr & DLP_ATTR_SECRET);
        }
        if (c.desktop.attr & DLP_ATTR_DELETED) {
            EXPECT_EQ(m.ops[0].kind, MERGE_DELETE);
        }
    }
}

/* A second desktop record with an id already used is a copy the user
 * made: it goes to the handheld as a new record; the first keeps the id. */
TEST(merge, duplicate_desktop_id_is_a_new_record)
{
    merge_input in;
    in.state = {rec(ID, "a")};
    in.have_state = true;
    in.handheld = {rec(ID, "a")};
    in.desktop = {rec(ID, "a"), rec(ID, "copy")};
    merge_result m;
    sync_merge(in, &m);
    ASSERT_EQ(m.ops.size(), 1u);
    EXPECT_EQ(m.ops[0].kind, MERGE_CREATE);
    EXPECT_EQ(text(m.ops[0].record), "copy");
    EXPECT_EQ(m.ops[0].source_id, ID);
    EXPECT_EQ(texts(m.records), "a,copy");
}

/* The agreed order: the desktop copy's, then what only the handheld has. */
TEST(merge, order_is_the_desktop_copys_then_the_handhelds)
{
    merge_input in;
    in.state = {rec(1, "one"), rec(2, "two")};
    in.have_state = true;
    in.handheld = {rec(3, "three", DLP_ATTR_DIRTY), rec(2, "two"), rec(1, "one")};
    in.desktop = {rec(2, "two"), rec(0, "new"), rec(1, "one")};
    merge_result m;
    sync_merge(in, &m);
    EXPECT_EQ(texts(m.records), "two,new,one,three");
}

/* ---- Category names ---- */

merge_block block(const std::vector<std::string> &names, unsigned char id_base = 0)
{
    merge_block b;
    b.present = true;
    b.bytes.assign(276 + 4, 0); /* and a tail of the application's own */
    for (size_t i = 0; i < names.size(); i++) {
        std::copy(names[i].begin(), names[i].end(), b.bytes.begin() + 2 + (long)(16 * i));
        if (!names[i].empty()) b.bytes[258 + i] = (unsigned char)(id_base + i);
    }
    b.bytes[276] = 0xAB; /* the tail */
    return b;
}

std::string names_of(const merge_block &b)
{
    std::string out;
    for (int i = 0; i < 4; i++) {
        const char *p = reinterpret_cast<const char *>(b.bytes.data() + 2 + 16 * i);
        out += std::string(p, strnlen(p, 16)) + (i < 3 ? "|" : "");
    }
    return out;
}

TEST(merge, category_names)
{
    struct {
        const char *name;
        std::vector<std::string> handheld, desktop, state;
        const char *result;
        bool to_handheld, both;
    } cases[] = {
        {"none changed", {"Unfiled", "Business", "Personal"}, {"Unfiled", "Business", "Personal"},
         {"Unfiled", "Business", "Personal"}, "Unfiled|Business|Personal|", false, false},
        {"handheld renamed", {"Unfiled", "Work", "Personal"}, {"Unfiled", "Business", "Personal"},
         {"Unfiled", "Business", "Personal"}, "Unfiled|Work|Personal|", false, false},
        {"desktop renamed", {"Unfiled", "Business", "Personal"}, {"Unfiled", "Business", "Home"},
         {"Unfiled", "Business", "Personal"}, "Unfiled|Business|Home|", true, false},
        {"desktop added one", {"Unfiled", "Business", "Personal"},
         {"Unfiled", "Business", "Personal", "Travel"}, {"Unfiled", "Business", "Personal"},
         "Unfiled|Business|Personal|Travel", true, false},
        {"each renamed another", {"Unfiled", "Work", "Personal"}, {"Unfiled", "Business", "Home"},
         {"Unfiled", "Business", "Personal"}, "Unfiled|Work|Home|", true, false},
        {"both renamed one alike", {"Unfiled", "Work", "Personal"}, {"Unfiled", "Work", "Personal"},
         {"Unfiled", "Business", "Personal"}, "Unfiled|Work|Personal|", false, false},
        {"both renamed one: the handheld's stays", {"Unfiled", "Work", "Personal"},
         {"Unfiled", "Job", "Personal"}, {"Unfiled", "Business", "Personal"},
         "Unfiled|Work|Personal|", false, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        merge_block out;
        bool to_handheld, both;
        merge_block h = block(c.handheld), d = block(c.desktop, 0x40), s = block(c.state);
        merge_categories(h, d, s, &out, &to_handheld, &both);
        EXPECT_EQ(names_of(out), c.result);
        EXPECT_EQ(to_handheld, c.to_handheld);
        EXPECT_EQ(both, c.both);
        /* The rest of the block is the handheld's. */
        EXPECT_EQ(out.bytes.size(), h.bytes.size());
        EXPECT_EQ(out.bytes[276], 0xAB);
        EXPECT_EQ(out.bytes[258 + 1], h.bytes[258 + 1]);
    }
}

/* Names compare up to their NUL: a rename leaves the old name's last bytes
 * behind it, which is no change. A category new on the desktop brings its
 * id along. */
TEST(merge, category_names_compare_up_to_the_nul)
{
    merge_block s = block({"Unfiled", "Business"});
    merge_block h = s;
    h.bytes[2 + 16 + 3] = 0; /* "Bus\0ness" */
    merge_block d = block({"Unfiled", "Bus"});
    merge_block out;
    bool to_handheld, both;
    merge_categories(h, d, s, &out, &to_handheld, &both);
    EXPECT_FALSE(to_handheld);
    EXPECT_FALSE(both);
    EXPECT_EQ(out.bytes, h.bytes);

    merge_block d2 = block({"Unfiled", "Business", "", "Travel"}, 0x40);
    merge_categories(s, d2, s, &out, &to_handheld, &both);
    EXPECT_TRUE(to_handheld);
    EXPECT_EQ(out.bytes[258 + 3], 0x43);
}

/* Blocks too short for the names, or no state: the handheld's block. */
TEST(merge, category_names_without_a_base)
{
    merge_block h = block({"Unfiled", "A"}), d = block({"Unfiled", "B"}), none, tiny;
    tiny.present = true;
    tiny.bytes = {0, 0, 'x'};
    merge_block out;
    bool to_handheld, both;
    for (const merge_block *s : {&none, &tiny}) {
        merge_categories(h, d, *s, &out, &to_handheld, &both);
        EXPECT_EQ(out.bytes, h.bytes);
        EXPECT_FALSE(to_handheld);
    }
    merge_categories(tiny, d, h, &out, &to_handheld, &both);
    EXPECT_EQ(out.bytes, tiny.bytes);
}

/* ---- The journal of a cut sync ---- */

journal_entry entry(uint32_t seq, uint32_t new_id, const std::string &t, uint32_t conflict_of = 0,
                    uint32_t source = 0)
{
    journal_entry j;
    j.seq = seq;
    j.new_id = new_id;
    j.conflict_of = conflict_of;
    j.source_id = source;
    j.record = rec(0, t);
    return j;
}

/* A new desktop record the cut sync wrote: the next sync sees it as agreed,
 * whether or not the desktop copy was committed, and writes nothing. */
TEST(merge, journal_new_record_is_not_written_twice)
{
    const uint32_t NEW = 0xB0C010;
    for (bool committed : {false, true}) {
        SCOPED_TRACE(committed ? "desktop copy committed" : "not committed");
        std::vector<journal_entry> j = {entry(1, NEW, "c")};
        std::vector<hh_db_entry> handheld = {rec(ID, "a"), rec(NEW, "c")};
        std::vector<hh_db_entry> desktop = {rec(ID, "a"), committed ? rec(NEW, "c") : rec(0, "c")};
        std::vector<hh_db_entry> state = {rec(ID, "a")};
        merge_apply_journal(&j, handheld, &desktop, &state);
        merge_input in;
        in.handheld = handheld;
        in.desktop = desktop;
        in.state = state;
        in.have_state = true;
        merge_result m;
        sync_merge(in, &m);
        EXPECT_TRUE(m.ops.empty());
        EXPECT_EQ(texts(m.records), "a,c");
    }
}

/* The WriteRecord's answer was lost: the clean record of the same contents
 * the state does not know is the one it made; a dirty one is the handheld
 * user's own. Without either, the record is written (once). */
TEST(merge, journal_lost_answer)
{
    struct {
        const char *name;
        std::vector<hh_db_entry> handheld;
        size_t ops;
    } cases[] = {
        {"made", {rec(ID, "a"), rec(0xB0C010, "c")}, 0},
        {"not made", {rec(ID, "a")}, 1},
        {"a handheld record alike", {rec(ID, "a"), rec(0xB0C010, "c", DLP_ATTR_DIRTY)}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<journal_entry> j = {entry(1, 0, "c")};
        std::vector<hh_db_entry> desktop = {rec(ID, "a"), rec(0, "c")};
        std::vector<hh_db_entry> state = {rec(ID, "a")};
        merge_apply_journal(&j, c.handheld, &desktop, &state);
        merge_input in;
        in.handheld = c.handheld;
        in.desktop = desktop;
        in.state = state;
        in.have_state = true;
        merge_result m;
        sync_merge(in, &m);
        EXPECT_EQ(m.ops.size(), c.ops);
        if (c.ops == 0) {
            EXPECT_EQ(j[0].new_id, 0xB0C010u);
        }
        std::vector<std::string> t = split(texts(m.records));
        EXPECT_EQ(std::count(t.begin(), t.end(), "c"), c.handheld.size() == 2 ? 1 + (long)c.ops : 1);
    }
}

/* A conflict's desktop version was written: the conflict is settled (the
 * handheld's version keeps the id, the desktop's has its new id) and not
 * duplicated again. */
TEST(merge, journal_conflict_is_not_duplicated_again)
{
    const uint32_t NEW = 0xB0C010;
    std::vector<journal_entry> j = {entry(1, NEW, "c", ID)};
    std::vector<hh_db_entry> handheld = {rec(ID, "b", DLP_ATTR_DIRTY), rec(NEW, "c")};
    std::vector<hh_db_entry> desktop = {rec(ID, "c")};
    std::vector<hh_db_entry> state = {rec(ID, "a")};
    merge_apply_journal(&j, handheld, &desktop, &state);
    merge_input in;
    in.handheld = handheld;
    in.desktop = desktop;
    in.state = state;
    in.have_state = true;
    merge_result m;
    sync_merge(in, &m);
    EXPECT_TRUE(m.ops.empty());
    EXPECT_EQ(m.conflicts, 0);
    EXPECT_EQ(texts(m.records), "b,c");
}

/* The user changed the new record again before the next sync: the
 * handheld's copy of the old text goes, the new text is written. */
TEST(merge, journal_source_changed_since)
{
    const uint32_t NEW = 0xB0C010;
    std::vector<journal_entry> j = {entry(1, NEW, "c")};
    std::vector<hh_db_entry> handheld = {rec(NEW, "c")};
    std::vector<hh_db_entry> desktop = {rec(0, "c2")};
    std::vector<hh_db_entry> state;
    merge_apply_journal(&j, handheld, &desktop, &state);
    merge_input in;
    in.handheld = handheld;
    in.desktop = desktop;
    in.state = state;
    in.have_state = true;
    merge_result m;
    sync_merge(in, &m);
    EXPECT_EQ(ops_text(m), "C:c2,D");
    EXPECT_EQ(texts(m.records), "c2");
}

} // namespace
