/*
 * The single-file views (calendar.ics, todo.ics, contacts.vcf): reading the
 * user's edits back into the desktop copy, and writing the file anew.
 *
 * Reading: each entry of the file is matched to its record by the id in its
 * UID. An entry whose text is what the view wrote is unchanged and not even
 * mapped; any other is mapped onto its record (what the entry does not say
 * keeps the record's value) and becomes a change when the record's bytes,
 * category or private bit differ; an entry without a known id is a new
 * record. An entry the view wrote that is gone from the file is a deletion.
 * An entry the handheld cannot hold is reported and kept back: the record
 * stays as it is, and the file goes on holding the user's entry.
 *
 * Writing: the file is written anew only when it is what the view wrote or
 * what the import before this sync read; the entries that import kept back
 * are written again as the user wrote them (in the place of their record,
 * for an edit). A record the file cannot show is reported and left out of
 * it (it stays on the handheld). The record of what was written is saved
 * before the file, listing old and new texts, and again after it.
 */
#include <algorithm>
#include <map>
#include <set>

#include "view/internal.h"

namespace
{

std::string normalized(const std::string &block)
{
    std::vector<std::string> physical;
    std::string out;
    for (const view_line &l : view_unfold(block, &physical))
        out += l.text + "\n";
    return out;
}

bool has(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

bool is_support(const view_kept &k)
{
    return k.key.compare(0, 5, "TZID:") == 0;
}

/* The record of what was written; one that cannot be read is reported and
 * taken as none, so nothing is taken as deleted. */
void load_state(const view_kind &k, const view_dir &sd, view_ctx &ctx, view_state *st)
{
    std::string error;
    if (view_load_state(sd, view_state_file(k.db), st, &error) < 0) {
        view_note(ctx, 0, "", std::string(view_state_folder) + "/" + error +
                                  ": entries are matched by their UIDs alone, and none is "
                                  "taken as deleted");
        *st = view_state{};
    }
    st->database = k.db;
}

bool save_state(const view_kind &k, const view_dir &sd, view_ctx &ctx, const view_state &st)
{
    std::string error;
    if (view_save_state(sd, view_state_file(k.db), st, &error) == 0) return true;
    view_note(ctx, 0, "", std::string(view_state_folder) + "/" + error);
    return false;
}

} // namespace

int view_single_import(const view_kind &k, const std::string &userdir, hh_db_image *copy,
                       std::vector<std::string> *reports)
{
    /* A database never synced has no desktop copy to match entries to: its
     * first sync takes the handheld's records, and the view follows. */
    if (!copy->has_app_info) return 0;
    view_ctx ctx;
    ctx.db = k.db;
    ctx.file = k.file;
    ctx.cats = view_categories_of(*copy);
    ctx.reports = reports;
    ctx.app = copy->app_info;
    ctx.stamp = copy->info.modify_date;
    std::string error;
    view_dir root = view_open_root(userdir, &error);
    view_dir sd;
    if (!root.ok() || view_open_sub(root, view_state_folder, true, &sd, &error) < 0) {
        view_note(ctx, 0, "", error + "; the view is not read");
        return -1;
    }
    view_state st;
    load_state(k, sd, ctx, &st);
    st.read = view_read{};
    st.read.present = true;

    std::string content;
    int rf = view_read_file(root, k.file, &content, &error);
    if (rf == 0) {
        if (!st.entries.empty())
            view_note(ctx, 0, "", "missing: nothing is read from it, and it is written anew "
                                  "after the sync");
        save_state(k, sd, ctx, st);
        return 0;
    }
    if (rf < 0) {
        ctx.file = "";
        view_note(ctx, 0, "", error + "; " + k.db + " syncs without changes from it");
        st.read.failed.push_back(k.file);
        save_state(k, sd, ctx, st);
        return -1;
    }
    st.read.files[k.file] = view_hash(content);
    view_parsed p;
    int line = 0;
    std::string why;
    if (k.parse(content, ctx, &p, &line, &why) < 0) {
        view_note(ctx, line, "", why + "; the file cannot be read, so " + k.db +
                                     " syncs without changes from it, and the file is left "
                                     "as it is");
        st.read.failed.push_back(k.file);
        save_state(k, sd, ctx, st);
        return -1;
    }

    std::vector<hh_db_entry> entries = copy->entries;
    std::map<uint32_t, size_t> by_id;
    for (size_t i = 0; i < entries.size(); i++)
        if (entries[i].id && view_live(entries[i])) by_id[entries[i].id] = i;
    std::map<std::string, const view_written *> written;
    for (const view_written &w : st.entries)
        written.emplace(w.key, &w);
    std::vector<hh_db_entry> added;
    std::set<std::string> seen;
    for (const view_entry &e : p.entries) {
        bool dup = !e.key.empty() && !seen.insert(e.key).second;
        if (dup)
            view_note(ctx, e.line, e.key,
                      std::string("a second ") + k.what + " with this UID: taken as a new one");
        uint32_t id = dup ? 0 : view_uid_id(k.db, e.key);
        auto found = dup ? written.end() : written.find(e.key);
        const view_written *w = found == written.end() ? nullptr : found->second;
        if (w && !w->kept && has(w->hashes, view_hash(e.text))) continue;
        auto at = id ? by_id.find(id) : by_id.end();
        hh_db_entry *base = at == by_id.end() ? nullptr : &entries[at->second];
        hh_db_entry out{};
        if (!k.map(p, e, base, ctx, &out)) {
            view_kept kept;
            kept.id = base ? id : 0;
            kept.key = e.key;
            kept.file = k.file;
            kept.line = e.line;
            kept.text = e.raw;
            st.read.kept.push_back(kept);
            continue;
        }
        if (base) {
            int secret = out.attr & DLP_ATTR_SECRET;
            if (out.data == base->data && out.category == base->category &&
                secret == (base->attr & DLP_ATTR_SECRET))
                continue;
            base->data = out.data;
            base->category = out.category;
            base->attr = (base->attr & ~DLP_ATTR_SECRET) | secret;
        } else {
            out.id = 0;
            out.type = 0;
            out.attr &= DLP_ATTR_SECRET;
            added.push_back(out);
        }
    }
    std::set<uint32_t> gone;
    for (const view_written &w : st.entries) {
        if (w.file != k.file || seen.count(w.key)) continue;
        if (w.kept) {
            view_note(ctx, 0, w.key,
                      std::string("the changed ") + k.what +
                          " the handheld could not take is gone from the file: the handheld's "
                          "version is written back");
            continue;
        }
        if (w.id && by_id.count(w.id)) gone.insert(w.id);
    }
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const hh_db_entry &e) {
                                     return view_live(e) && e.id && gone.count(e.id);
                                 }),
                  entries.end());
    entries.insert(entries.end(), added.begin(), added.end());
    if (!st.read.kept.empty())
        st.read.kept.insert(st.read.kept.begin(), p.support.begin(), p.support.end());
    save_state(k, sd, ctx, st);
    copy->entries = std::move(entries);
    view_store_categories(ctx.cats, copy);
    return 0;
}

int view_single_export(const view_kind &k, const std::string &userdir, const hh_db_image &copy,
                       bool after_import, std::vector<std::string> *reports)
{
    view_ctx ctx;
    ctx.db = k.db;
    ctx.file = k.file;
    ctx.cats = view_categories_of(copy);
    ctx.reports = reports;
    ctx.app = copy.app_info;
    ctx.stamp = copy.info.modify_date;
    std::string error;
    view_dir root = view_open_root(userdir, &error);
    view_dir sd;
    if (!root.ok() || view_open_sub(root, view_state_folder, true, &sd, &error) < 0) {
        ctx.file = "";
        view_note(ctx, 0, "", error + "; the view is not written");
        return -1;
    }
    view_state st;
    load_state(k, sd, ctx, &st);
    std::string content;
    int rf = view_read_file(root, k.file, &content, &error);
    if (rf < 0) {
        ctx.file = "";
        view_note(ctx, 0, "", error + "; it is not written");
        return -1;
    }
    std::string hash = view_hash(content);
    bool wrote = rf == 0 || view_wrote_file(st, k.file, hash);
    bool failed = st.read.present && has(st.read.failed, k.file);
    bool read_now = after_import && st.read.present && !failed && st.read.files.count(k.file) &&
                    st.read.files[k.file] == hash;
    if (!wrote && !read_now) {
        if (after_import && failed && st.read.files.count(k.file) && st.read.files[k.file] == hash)
            view_note(ctx, 0, "", "left as it is, since it could not be read; the next sync "
                                  "reads it again");
        else if (!st.files.count(k.file))
            view_note(ctx, 0, "", "left as it is: the view did not write it, and the next sync "
                                  "reads it");
        else
            view_note(ctx, 0, "", "left as it is: it was changed after the view last wrote or "
                                  "read it, and the next sync reads it");
        st.read = view_read{};
        save_state(k, sd, ctx, st);
        return 0;
    }
    std::vector<view_kept> kept;
    if (read_now)
        kept = st.read.kept;
    else if (rf == 1)
        kept = st.kept;

    std::map<uint32_t, size_t> kept_for;
    for (size_t i = 0; i < kept.size(); i++)
        if (kept[i].id && !is_support(kept[i])) kept_for[kept[i].id] = i;
    std::vector<bool> used(kept.size(), false);
    std::vector<view_written> written;
    std::string body;
    for (const hh_db_entry &r : copy.entries) {
        if (!view_live(r)) continue;
        std::string uid = view_uid(k.db, r.id);
        std::string block, why;
        if (!k.render(r, ctx, &block, &why)) {
            view_note(ctx, 0, uid, std::string("not shown: the record ") + why +
                                       "; it stays on the handheld as it is");
            continue;
        }
        view_written w;
        w.key = uid;
        w.id = r.id;
        w.file = k.file;
        w.hashes.push_back(view_hash(normalized(block)));
        auto at = kept_for.find(r.id);
        if (at != kept_for.end()) {
            body += kept[at->second].text;
            used[at->second] = true;
            w.kept = true;
        } else {
            body += block;
        }
        written.push_back(w);
    }
    std::vector<view_kept> kept_now;
    for (size_t i = 0; i < kept.size(); i++) {
        if (used[i] || is_support(kept[i])) continue;
        body += kept[i].text;
        used[i] = true;
    }
    bool any_kept = std::find(used.begin(), used.end(), true) != used.end();
    for (size_t i = 0; i < kept.size(); i++)
        if (used[i] || (any_kept && is_support(kept[i]))) kept_now.push_back(kept[i]);
    std::string text = k.header(ctx, kept_now) + body + k.footer(ctx);

    view_state pending = st;
    pending.read = view_read{};
    std::map<std::string, size_t> at_key;
    for (size_t i = 0; i < pending.entries.size(); i++)
        at_key.emplace(pending.entries[i].key, i);
    for (const view_written &w : written) {
        auto it = at_key.find(w.key);
        if (it == at_key.end()) {
            at_key.emplace(w.key, pending.entries.size());
            pending.entries.push_back(w);
        } else {
            view_written &o = pending.entries[it->second];
            for (const std::string &h : w.hashes)
                if (!has(o.hashes, h)) o.hashes.push_back(h);
        }
    }
    pending.files[k.file].push_back(view_hash(text));
    bool rewrite = rf == 0 || content != text;
    if (rewrite && !save_state(k, sd, ctx, pending)) return -1;
    if (rewrite) {
        if (view_write_file(root, k.file, text, &error) < 0) {
            ctx.file = "";
            view_note(ctx, 0, "", error + "; the view of " + k.db + " was not written");
            return -1;
        }
    }
    st.entries = written;
    st.files[k.file] = {view_hash(text)};
    st.kept = kept_now;
    st.read = view_read{};
    return save_state(k, sd, ctx, st) ? 0 : -1;
}
