/*
 * The merge of merge.h. Each side of a record is classified against the
 * state, then the pair picks the record's fate. The agreed database keeps
 * the desktop copy's order (what its user sees), with the records only the
 * handheld has after them in the handheld's order; a conflict's desktop
 * version comes right after the handheld's.
 */
#include "sync/merge.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace
{

enum side { SAME, CHANGED, DELETED, ARCHIVED, ABSENT };

/* The first record of each id; later ones with the same id are left to the
 * caller (a desktop copy may hold copies a user made). */
std::map<uint32_t, const hh_db_entry *> by_id(const std::vector<hh_db_entry> &v)
{
    std::map<uint32_t, const hh_db_entry *> m;
    for (const hh_db_entry &e : v)
        if (e.id != 0) m.emplace(e.id, &e);
    return m;
}

bool same_block(const merge_block &a, const merge_block &b)
{
    return a.present == b.present && (!a.present || a.bytes == b.bytes);
}

constexpr size_t NAMES_AT = 2, NAME_SIZE = 16, SLOTS = 16, IDS_AT = 258;

/* Category name `i` of a block, up to its NUL ("" when the block is too short). */
std::string category_name(const merge_block &b, size_t i)
{
    size_t at = NAMES_AT + i * NAME_SIZE;
    if (!b.present || b.bytes.size() < at + NAME_SIZE) return std::string();
    const char *p = reinterpret_cast<const char *>(b.bytes.data() + at);
    return std::string(p, strnlen(p, NAME_SIZE));
}

bool has_names(const merge_block &b)
{
    return b.present && b.bytes.size() >= NAMES_AT + SLOTS * NAME_SIZE;
}

} // namespace

bool merge_same_record(const hh_db_entry &a, const hh_db_entry &b)
{
    return a.category == b.category && (a.attr & DLP_ATTR_SECRET) == (b.attr & DLP_ATTR_SECRET) &&
           a.data == b.data;
}

bool merge_same_records(const std::vector<hh_db_entry> &a, const std::vector<hh_db_entry> &b)
{
    if (a.size() != b.size()) return false;
    auto by_id_then_bytes = [](const hh_db_entry *x, const hh_db_entry *y) {
        if (x->id != y->id) return x->id < y->id;
        return x->data < y->data;
    };
    std::vector<const hh_db_entry *> x, y;
    for (size_t i = 0; i < a.size(); i++) {
        x.push_back(&a[i]);
        y.push_back(&b[i]);
    }
    std::sort(x.begin(), x.end(), by_id_then_bytes);
    std::sort(y.begin(), y.end(), by_id_then_bytes);
    for (size_t i = 0; i < x.size(); i++)
        if (x[i]->id != y[i]->id || !merge_same_record(*x[i], *y[i])) return false;
    return true;
}

hh_db_entry merge_clean_record(const hh_db_entry &e)
{
    hh_db_entry out;
    out.id = e.id;
    out.attr = e.attr & DLP_ATTR_SECRET;
    out.category = e.category & 15;
    out.type = 0;
    out.data = e.data;
    return out;
}

void merge_categories(const merge_block &handheld, const merge_block &desktop,
                      const merge_block &state, merge_block *out, bool *to_handheld,
                      bool *both_changed)
{
    *out = handheld;
    *to_handheld = false;
    *both_changed = false;
    /* Without the state's names nothing tells a rename from the other
     * side's name: the handheld's stand. */
    if (!has_names(handheld) || !has_names(desktop) || !has_names(state)) return;
    for (size_t i = 0; i < SLOTS; i++) {
        std::string h = category_name(handheld, i), d = category_name(desktop, i),
                    s = category_name(state, i);
        bool h_changed = h != s, d_changed = d != s;
        if (d_changed && !h_changed) {
            size_t at = NAMES_AT + i * NAME_SIZE;
            std::fill(out->bytes.begin() + (long)at, out->bytes.begin() + (long)(at + NAME_SIZE), 0);
            std::copy(d.begin(), d.end(), out->bytes.begin() + (long)at);
            /* A category new on the desktop brings its id along. */
            if (h.empty() && out->bytes.size() > IDS_AT + i && desktop.bytes.size() > IDS_AT + i)
                out->bytes[IDS_AT + i] = desktop.bytes[IDS_AT + i];
            *to_handheld = true;
        } else if (d_changed && h_changed && d != h) {
            *both_changed = true;
        }
    }
    if (*to_handheld && out->bytes == handheld.bytes) *to_handheld = false;
}

void sync_merge(const merge_input &in, merge_result *out)
{
    *out = merge_result{};
    auto state = by_id(in.state);
    /* A desktop record marked deleted (or archived) is one the desktop
     * removed. */
    std::vector<hh_db_entry> desktop_list;
    for (const hh_db_entry &d : in.desktop)
        if (!(d.attr & (DLP_ATTR_DELETED | DLP_ATTR_ARCHIVED))) desktop_list.push_back(d);
    auto desktop = by_id(desktop_list);

    /* The handheld as a whole: in a fast sync the state, with what the
     * handheld reported over it. */
    std::vector<hh_db_entry> fast_view;
    const std::vector<hh_db_entry> *hh_list = &in.handheld;
    if (in.fast) {
        fast_view = in.state;
        std::map<uint32_t, size_t> at;
        for (size_t i = 0; i < fast_view.size(); i++)
            at.emplace(fast_view[i].id, i);
        for (const hh_db_entry &e : in.handheld) {
            auto it = at.find(e.id);
            if (it != at.end()) {
                fast_view[it->second] = e;
            } else {
                at.emplace(e.id, fast_view.size());
                fast_view.push_back(e);
            }
        }
        hh_list = &fast_view;
    }
    auto handheld = by_id(*hh_list);

    auto hh_side = [&](uint32_t id, const hh_db_entry **e) {
        auto h = handheld.find(id);
        bool known = state.count(id) != 0;
        *e = h == handheld.end() ? nullptr : h->second;
        if (!*e) return known ? DELETED : ABSENT;
        if ((*e)->attr & DLP_ATTR_ARCHIVED) return ARCHIVED;
        if ((*e)->attr & DLP_ATTR_DELETED) return known ? DELETED : ABSENT;
        if (!known) return CHANGED;
        return merge_same_record(**e, *state.at(id)) ? SAME : CHANGED;
    };
    auto dt_side = [&](uint32_t id, const hh_db_entry **e) {
        auto d = desktop.find(id);
        bool known = state.count(id) != 0;
        *e = d == desktop.end() ? nullptr : d->second;
        if (!*e) return known ? DELETED : ABSENT;
        if (!known) return CHANGED;
        return merge_same_record(**e, *state.at(id)) ? SAME : CHANGED;
    };

    std::set<uint32_t> done;
    auto create = [&](const hh_db_entry &d, uint32_t conflict_of) {
        hh_db_entry r = merge_clean_record(d);
        r.id = 0;
        out->records.push_back(r);
        merge_op op{MERGE_CREATE, r};
        op.slot = out->records.size() - 1;
        op.conflict_of = conflict_of;
        op.source_id = d.id;
        out->ops.push_back(op);
        out->to_handheld++;
    };
    auto write = [&](const hh_db_entry &d) {
        out->records.push_back(merge_clean_record(d));
        out->ops.push_back(merge_op{MERGE_WRITE, merge_clean_record(d)});
        out->to_handheld++;
    };
    auto keep = [&](const hh_db_entry &e) { out->records.push_back(merge_clean_record(e)); };
    auto archive = [&](const hh_db_entry &e) {
        out->archive.push_back(merge_clean_record(e));
        out->archived++;
    };

    /* One id's fate. */
    auto decide = [&](uint32_t id) {
        if (!done.insert(id).second) return;
        const hh_db_entry *h, *d;
        side hs = hh_side(id, &h), ds = dt_side(id, &d);
        switch (hs) {
        case SAME:
            if (ds == SAME) {
                keep(*h);
            } else if (ds == CHANGED) {
                write(*d);
            } else {
                hh_db_entry del{};
                del.id = id;
                out->ops.push_back(merge_op{MERGE_DELETE, del});
                out->to_handheld++;
            }
            break;
        case CHANGED:
            if (ds == CHANGED && !merge_same_record(*h, *d)) {
                keep(*h);
                create(*d, id);
                out->conflicts++;
                out->to_desktop++;
            } else {
                keep(*h);
                if (!(ds == CHANGED)) out->to_desktop++;
            }
            break;
        case DELETED:
            if (ds == CHANGED) {
                write(*d);
            } else if (ds == SAME) {
                out->to_desktop++;
            }
            break;
        case ARCHIVED:
            archive(*h);
            if (ds == CHANGED) write(*d);
            break;
        case ABSENT:
            /* Not on the handheld and never agreed: new on the desktop. */
            if (ds == CHANGED) create(*d, 0);
            break;
        }
    };

    std::set<uint32_t> seen_desktop;
    for (const hh_db_entry &d : desktop_list) {
        if (d.id == 0 || !seen_desktop.insert(d.id).second) {
            /* New, or a second record with an id already used: a copy. */
            create(d, 0);
            continue;
        }
        decide(d.id);
    }
    for (const hh_db_entry &h : *hh_list)
        if (h.id != 0) decide(h.id);
    for (const hh_db_entry &s : in.state)
        decide(s.id);

    bool to_handheld, both;
    merge_categories(in.handheld_app, in.desktop_app, in.state_app, &out->app, &to_handheld, &both);
    out->app_to_handheld = to_handheld;
    out->categories_both_changed = both;

    bool creates = std::any_of(out->ops.begin(), out->ops.end(),
                               [](const merge_op &op) { return op.kind == MERGE_CREATE; });
    out->desktop_changed = creates || !merge_same_records(out->records, in.desktop) ||
                           !same_block(out->app, in.desktop_app);
    out->state_changed = creates || !in.have_state || !merge_same_records(out->records, in.state) ||
                         !same_block(out->app, in.state_app);
}

void merge_apply_journal(std::vector<journal_entry> *journal,
                         const std::vector<hh_db_entry> &handheld,
                         std::vector<hh_db_entry> *desktop, std::vector<hh_db_entry> *state)
{
    std::set<uint32_t> claimed;
    for (const journal_entry &j : *journal)
        if (j.new_id) claimed.insert(j.new_id);
    auto in = [](const std::vector<hh_db_entry> &v, uint32_t id) {
        return std::any_of(v.begin(), v.end(), [id](const hh_db_entry &e) { return e.id == id; });
    };
    for (journal_entry &j : *journal) {
        if (j.new_id == 0) {
            /* The answer was lost: the handheld may have made the record
             * anyway. Ours are written clean; one made on the handheld is
             * dirty. */
            for (const hh_db_entry &h : handheld) {
                if (h.id == 0 || claimed.count(h.id) || in(*state, h.id)) continue;
                if (h.attr & (DLP_ATTR_DIRTY | DLP_ATTR_DELETED | DLP_ATTR_ARCHIVED)) continue;
                if (!merge_same_record(h, j.record)) continue;
                j.new_id = h.id;
                claimed.insert(h.id);
                break;
            }
            if (j.new_id == 0) continue;
        }
        hh_db_entry made = merge_clean_record(j.record);
        made.id = j.new_id;
        if (!in(*state, made.id)) state->push_back(made);
        /* Its desktop source leaves the desktop copy: the record without an
         * id (or with the id it was copied from) becomes the new one. */
        bool had = in(*desktop, made.id);
        if (j.conflict_of) {
            for (hh_db_entry &d : *desktop) {
                if (d.id != j.conflict_of || !merge_same_record(d, j.record)) continue;
                auto s = std::find_if(state->begin(), state->end(),
                                      [&](const hh_db_entry &e) { return e.id == d.id; });
                if (s != state->end()) {
                    d = *s;
                } else {
                    d.id = UINT32_MAX; /* removed below */
                }
                break;
            }
            desktop->erase(std::remove_if(desktop->begin(), desktop->end(),
                                          [](const hh_db_entry &e) { return e.id == UINT32_MAX; }),
                           desktop->end());
            if (!had) desktop->push_back(made);
            continue;
        }
        if (had) continue;
        /* A source the user has changed or removed since is left as it is:
         * the new record then reads as deleted on the desktop. */
        if (j.source_id == 0) {
            for (hh_db_entry &d : *desktop)
                if (d.id == 0 && merge_same_record(d, j.record)) {
                    d = made;
                    break;
                }
            continue;
        }
        /* A record with an id: one the state does not know, or a second
         * record with the id of another (a copy made on the desktop; the
         * first of them is the original). */
        std::vector<size_t> at;
        for (size_t i = 0; i < desktop->size(); i++)
            if ((*desktop)[i].id == j.source_id) at.push_back(i);
        size_t first = at.size() >= 2 ? 1 : (at.size() == 1 && !in(*state, j.source_id) ? 0 : at.size());
        for (size_t k = at.size(); k-- > first;)
            if (merge_same_record((*desktop)[at[k]], j.record)) {
                (*desktop)[at[k]] = made;
                break;
            }
    }
}
