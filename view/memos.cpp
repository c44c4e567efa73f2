/*
 * Memos as text files: memos/CATEGORY/TITLE.txt, one per memo, its text
 * (UTF-8) and a line end. TITLE is the memo's first line and CATEGORY its
 * category's name, both made safe as file names (files.h); memos/.index
 * holds each file's record id and what was written.
 *
 * Reading: a file whose text is what was written is unchanged; another
 * known file is a change of its memo (its folder giving the category); a
 * file the index does not know is a new memo, in the category its folder
 * names (a new category when no slot has that name), or Unfiled directly
 * under memos/; a file moved to another folder unchanged moves its memo.
 * A known file that is gone is a deletion, unless its folder cannot be
 * read. Files that do not end in .txt, hidden files and links are not
 * memos. A file written with CRLF line ends is read with LF ones.
 *
 * Writing: every memo gets its file; files that were written or read and
 * are no longer any memo's are removed (after the new ones are written),
 * and so are category folders left empty. A file changed after it was
 * read, or kept because the handheld could not take it, stays as it is.
 */
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <strings.h>
#include <unistd.h>

#include "view/internal.h"

namespace
{

const char *const memo_folder = "memos";
const char *const index_name = ".index";
constexpr size_t title_chars = 60; /* room for " (n)" and ".txt" within 64 */
constexpr size_t max_record = 65505;

bool is_memo_file(const std::string &name)
{
    return name.size() > 4 && name[0] != '.' && strcasecmp(name.c_str() + name.size() - 4, ".txt") == 0;
}

std::string folder_of(const std::string &path)
{
    size_t slash = path.find('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

std::string file_of(const std::string &path)
{
    size_t slash = path.find('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* A memo's file text. */
bool memo_content(const hh_db_entry &r, std::string *content, std::string *title, std::string *why)
{
    Memo m;
    if (unpack_Memo(&m, r.data.data(), r.data.size()) < 0) {
        *why = "does not unpack as a memo";
        return false;
    }
    unsigned char bad;
    std::string utf8;
    bool ok = view_from_handheld(m.text, &utf8, &bad);
    free_Memo(&m);
    if (!ok) {
        char b[96];
        std::snprintf(b, sizeof b, "holds the byte \\x%02X, which is no character of the handheld's code page", bad);
        *why = b;
        return false;
    }
    *content = utf8 + "\n";
    std::string first = utf8.substr(0, utf8.find('\n'));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    *title = view_safe_name(first, title_chars, "Untitled");
    return true;
}

/* A file's text as a memo's (without its last line end; CRLF as LF when
 * every line ends so). */
std::string memo_text_of(const std::string &content)
{
    std::string t = content;
    size_t lf = std::count(t.begin(), t.end(), '\n');
    size_t crlf = 0;
    for (size_t i = 1; i < t.size(); i++)
        crlf += t[i] == '\n' && t[i - 1] == '\r';
    if (lf > 0 && crlf == lf) {
        std::string u;
        for (size_t i = 0; i < t.size(); i++)
            if (!(t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n')) u += t[i];
        t = u;
    }
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
}

struct memo_file {
    std::string path;
    std::string content;
    std::string hash;
    std::string sig;
    bool loaded = false; /* content read (else the signature vouched for the hash) */
};

/* A memo file's folder (memos/ itself for a file directly in it). */
int open_folder(const view_dir &memos, const std::string &path, view_dir *out, std::string *error)
{
    std::string folder = folder_of(path);
    if (folder.empty()) {
        out->fd = dup(memos.fd);
        return out->fd >= 0 ? 1 : -1;
    }
    return view_open_sub(memos, folder, false, out, error);
}

/* Reads a file the scan knew by its signature only. */
bool load(const view_dir &memos, memo_file *f, std::string *error)
{
    if (f->loaded) return true;
    view_dir d;
    if (open_folder(memos, f->path, &d, error) <= 0 || view_read_file(d, file_of(f->path), &f->content, error) <= 0)
        return false;
    f->hash = view_hash(f->content);
    f->loaded = true;
    return true;
}

/* Every memo file under memos/, and the folders that could not be read
 * (their memos are not taken as deleted). */
void scan(const view_dir &memos, const view_state &st, view_ctx &ctx, std::vector<memo_file> *files,
          std::set<std::string> *unreadable, std::set<std::string> *folders, bool report)
{
    std::unordered_map<std::string, const view_written *> sigs;
    for (const view_written &w : st.entries)
        if (!w.sig.empty() && w.hashes.size() == 1) sigs[w.file] = &w;
    /* A file whose signature is the one recorded with its hash is not read. */
    auto take = [&](const view_dir &d, const std::string &name, const std::string &path,
                    std::string *error) {
        memo_file f;
        f.path = path;
        f.sig = view_file_sig(d, name);
        auto known = sigs.find(path);
        if (!f.sig.empty() && known != sigs.end() && known->second->sig == f.sig) {
            f.hash = known->second->hashes[0];
            files->push_back(f);
            return true;
        }
        if (view_read_file(d, name, &f.content, error) <= 0) return false;
        f.hash = view_hash(f.content);
        f.loaded = true;
        files->push_back(f);
        return true;
    };
    view_listing top;
    std::string error;
    if (view_list(memos, &top, &error) < 0) {
        unreadable->insert("");
        return;
    }
    auto note = [&](const std::string &path, const std::string &why) {
        if (!report) return;
        view_ctx c = ctx;
        c.file = std::string(memo_folder) + "/" + path;
        view_note(c, 0, "", why);
    };
    for (const std::string &n : top.other)
        if (n[0] != '.') {
            note(n, "not read: not a file or a folder (a symbolic link?)");
            unreadable->insert(n);
        }
    for (const std::string &n : top.files) {
        if (!is_memo_file(n)) continue;
        if (!take(memos, n, n, &error)) {
            note(n, "not read: " + error);
            unreadable->insert(n);
        }
    }
    for (const std::string &folder : top.folders) {
        if (folder[0] == '.') continue;
        folders->insert(folder);
        view_dir sub;
        if (view_open_sub(memos, folder, false, &sub, &error) <= 0) {
            note(folder, "not read: " + error);
            unreadable->insert(folder);
            continue;
        }
        view_listing l;
        if (view_list(sub, &l, &error) < 0) {
            unreadable->insert(folder);
            continue;
        }
        for (const std::string &n : l.other)
            if (n[0] != '.') {
                note(folder + "/" + n, "not read: not a file (a symbolic link?)");
                unreadable->insert(folder + "/" + n);
            }
        for (const std::string &n : l.files) {
            if (!is_memo_file(n)) continue;
            if (!take(sub, n, folder + "/" + n, &error)) {
                note(folder + "/" + n, "not read: " + error);
                unreadable->insert(folder + "/" + n);
            }
        }
    }
}

bool has(const std::vector<std::string> &v, const std::string &s)
{
    return std::find(v.begin(), v.end(), s) != v.end();
}

void load(const view_dir &memos, view_ctx &ctx, view_state *st)
{
    std::string error;
    if (view_load_state(memos, index_name, st, &error) < 0) {
        ctx.file = memo_folder;
        view_note(ctx, 0, "", index_name + std::string(": not a record the view wrote: memos are "
                                                       "matched by their text alone, and none is "
                                                       "taken as deleted"));
        *st = view_state{};
    }
    st->database = "MemoDB";
}

bool save(const view_dir &memos, view_ctx &ctx, const view_state &st)
{
    std::string error;
    if (view_save_state(memos, index_name, st, &error) == 0) return true;
    ctx.file = memo_folder;
    view_note(ctx, 0, "", error);
    return false;
}

} // namespace

int view_memo_import(const std::string &userdir, hh_db_image *copy, std::vector<std::string> *reports)
{
    if (!copy->has_app_info) return 0;
    view_ctx ctx;
    ctx.db = "MemoDB";
    ctx.file = memo_folder;
    ctx.cats = view_categories_of(*copy);
    ctx.reports = reports;
    std::string error;
    view_dir root = view_open_root(userdir, &error);
    if (!root.ok()) {
        view_note(ctx, 0, "", error + "; the memos are not read");
        return -1;
    }
    view_dir memos;
    int rc = view_open_sub(root, memo_folder, false, &memos, &error);
    if (rc < 0) {
        ctx.file = "";
        view_note(ctx, 0, "", error + "; MemoDB syncs without changes from it");
        return -1;
    }
    bool any = std::any_of(copy->entries.begin(), copy->entries.end(), view_live);
    if (rc == 0) {
        if (any) view_note(ctx, 0, "", "missing: nothing is read from it, and it is written anew after the sync");
        return 0;
    }
    view_state st;
    load(memos, ctx, &st);
    st.read = view_read{};
    st.read.present = true;
    std::vector<memo_file> files;
    std::set<std::string> unreadable, folders;
    scan(memos, st, ctx, &files, &unreadable, &folders, true);
    if (unreadable.count("")) {
        view_note(ctx, 0, "", "cannot be listed; MemoDB syncs without changes from it");
        return -1;
    }

    std::vector<hh_db_entry> entries = copy->entries;
    std::map<uint32_t, size_t> by_id;
    for (size_t i = 0; i < entries.size(); i++)
        if (entries[i].id && view_live(entries[i])) by_id[entries[i].id] = i;
    /* Every path of an id (a run cut while writing leaves two). */
    std::unordered_map<std::string, const view_written *> written;
    for (const view_written &w : st.entries)
        written[w.file] = &w;
    std::set<uint32_t> present, matched;
    std::vector<const memo_file *> unknown;
    for (memo_file &f : files) {
        /* What the record of writes already vouches for is not listed. */
        if (!view_wrote_file(st, f.path, f.hash)) st.read.files[f.path] = f.hash;
        auto it = written.find(f.path);
        if (it != written.end()) {
            present.insert(it->second->id);
            if (!it->second->kept && has(it->second->hashes, f.hash)) {
                matched.insert(it->second->id);
                continue;
            }
        }
        std::string error;
        if (!load(memos, &f, &error)) {
            unreadable.insert(f.path);
            continue;
        }
        unknown.push_back(&f);
    }
    /* Ids whose every file is gone. */
    std::set<uint32_t> gone;
    std::map<std::string, uint32_t> gone_hash; /* what a gone file held -> its id (a move) */
    for (const view_written &w : st.entries) {
        if (present.count(w.id)) continue;
        std::string folder = folder_of(w.file);
        if (unreadable.count(w.file) || (!folder.empty() && unreadable.count(folder))) {
            present.insert(w.id);
            continue;
        }
        if (w.kept) {
            ctx.file = std::string(memo_folder) + "/" + w.file;
            view_note(ctx, 0, "", "the changed memo the handheld could not take is gone: the handheld's version is written back");
            present.insert(w.id);
            continue;
        }
        gone.insert(w.id);
        for (const std::string &h : w.hashes)
            gone_hash[h] = w.id;
    }
    for (uint32_t id : present)
        gone.erase(id);

    std::vector<hh_db_entry> added;
    for (const memo_file *f : unknown) {
        ctx.file = std::string(memo_folder) + "/" + f->path;
        auto it = written.find(f->path);
        uint32_t id = it != written.end() ? it->second->id : 0;
        if (!id) {
            auto mv = gone_hash.find(f->hash);
            if (mv != gone_hash.end() && gone.count(mv->second)) {
                id = mv->second; /* moved to another folder: the same memo */
                gone.erase(id);
            }
        }
        std::string text, why;
        std::string utf8 = memo_text_of(f->content);
        bool ok = view_text_in(utf8, &text, &why);
        int line = 0;
        if (!ok && why.find("lacks") != std::string::npos) {
            /* The line of the character. */
            std::string hh;
            int l = 1;
            for (size_t i = 0, start = 0; i <= utf8.size(); i++)
                if (i == utf8.size() || utf8[i] == '\n') {
                    std::string w;
                    if (!view_to_handheld(utf8.substr(start, i - start), &hh, &w)) {
                        line = l;
                        break;
                    }
                    l++;
                    start = i + 1;
                }
        }
        if (ok && text.size() + 1 > max_record) {
            ok = false;
            why = "is " + std::to_string(text.size()) + " bytes long, more than a record holds";
        }
        int category = 0;
        std::string folder = folder_of(f->path);
        auto at = id ? by_id.find(id) : by_id.end();
        if (ok && !folder.empty()) {
            auto known = st.folders.find(folder);
            if (known != st.folders.end() && known->second >= 0 && known->second < 16 &&
                (known->second == 0 || ctx.cats.info.name[known->second][0])) {
                category = known->second;
            } else {
                category = view_category_slot(&ctx.cats, view_unescape_name(folder), &why);
                if (category < 0) {
                    ok = false;
                    why = "its folder names a category the handheld cannot take: " + why;
                }
            }
        }
        if (!ok && why.find("lacks") != std::string::npos) why = "text " + why;
        /* Without a record of what was written, a file that is a memo's
         * text is that memo. */
        if (ok && !id && !st.present) {
            for (auto &[rid, idx] : by_id) {
                const hh_db_entry &r = entries[idx];
                if (matched.count(rid) || r.category != category) continue;
                if (r.data.size() == text.size() + 1 && std::equal(text.begin(), text.end(), r.data.begin())) {
                    id = rid;
                    break;
                }
            }
            if (id) {
                matched.insert(id);
                continue;
            }
        }
        if (!ok) {
            view_note(ctx, line, "", why + "; not written to the handheld, and the file stays as it is");
            view_kept k;
            k.id = at != by_id.end() ? id : 0;
            k.key = f->path;
            k.file = f->path;
            k.text = f->content;
            st.read.kept.push_back(k);
            continue;
        }
        std::vector<unsigned char> data(text.begin(), text.end());
        data.push_back(0);
        if (at != by_id.end()) {
            matched.insert(id);
            hh_db_entry &r = entries[at->second];
            Memo m;
            /* A record that holds more than its text and a NUL keeps its
             * bytes when the text is the same. */
            bool same_text = unpack_Memo(&m, r.data.data(), r.data.size()) >= 0 && text == m.text;
            free_Memo(&m);
            if (!same_text) r.data = data;
            r.category = category;
        } else {
            hh_db_entry n{};
            n.category = category;
            n.data = data;
            added.push_back(n);
        }
    }
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const hh_db_entry &e) { return view_live(e) && e.id && gone.count(e.id); }),
                  entries.end());
    entries.insert(entries.end(), added.begin(), added.end());
    for (const std::string &u : unreadable) st.read.failed.push_back(u);
    /* A read that found every file as written, and nothing kept, tells the
     * export nothing the record of writes does not: it is not saved. */
    bool plain = st.read.files.empty() && st.read.kept.empty() && st.read.failed.empty() &&
                 st.kept.empty() && entries.size() == copy->entries.size() && added.empty() &&
                 gone.empty();
    if (!plain) save(memos, ctx, st);
    copy->entries = std::move(entries);
    view_store_categories(ctx.cats, copy);
    return 0;
}

int view_memo_export(const std::string &userdir, const hh_db_image &copy, bool after_import,
                     std::vector<std::string> *reports)
{
    view_ctx ctx;
    ctx.db = "MemoDB";
    ctx.file = memo_folder;
    ctx.cats = view_categories_of(copy);
    ctx.reports = reports;
    std::string error;
    view_dir root = view_open_root(userdir, &error);
    view_dir memos;
    if (!root.ok() || view_open_sub(root, memo_folder, true, &memos, &error) < 0) {
        ctx.file = "";
        view_note(ctx, 0, "", error + "; the memos are not written");
        return -1;
    }
    view_state st;
    load(memos, ctx, &st);
    std::vector<memo_file> files;
    std::set<std::string> unreadable, folders;
    scan(memos, st, ctx, &files, &unreadable, &folders, false);
    if (unreadable.count("")) {
        view_note(ctx, 0, "", "cannot be listed; the memos are not written");
        return -1;
    }

    /* What each memo's file is to hold. */
    struct target {
        const hh_db_entry *r;
        std::string content, title, hash;
    };
    std::vector<target> targets;
    std::unordered_set<std::string> rendered;
    for (const hh_db_entry &r : copy.entries) {
        if (!view_live(r)) continue;
        target t{&r, "", ""};
        std::string why;
        if (!memo_content(r, &t.content, &t.title, &why)) {
            ctx.file = memo_folder;
            view_note(ctx, 0, "", "the memo with id " + std::to_string(r.id) + " is not shown: it " + why +
                                      "; it stays on the handheld as it is");
            continue;
        }
        t.hash = view_hash(t.content);
        rendered.insert(t.hash);
        targets.push_back(t);
    }
    bool read_now = after_import && st.read.present;
    std::vector<view_kept> kept = read_now ? st.read.kept : st.kept;
    std::set<std::string> kept_paths;
    std::map<uint32_t, std::string> kept_for;
    for (const view_kept &k : kept) {
        kept_paths.insert(k.file);
        if (k.id) kept_for[k.id] = k.file;
    }
    /* A file the view may replace or remove: one it wrote, one the import
     * before this sync read (and did not keep), or one that is exactly a
     * memo's text. */
    std::unordered_map<std::string, std::string> disk, disk_sig;
    for (const memo_file &f : files) {
        disk[f.path] = f.hash;
        disk_sig[f.path] = f.sig;
    }
    auto free_to_change = [&](const memo_file &f) {
        if (kept_paths.count(f.path)) return false;
        if (view_wrote_file(st, f.path, f.hash)) return true;
        if (read_now && st.read.files.count(f.path) && st.read.files[f.path] == f.hash) return true;
        return rendered.count(f.hash) > 0;
    };
    std::set<std::string> ours, pinned;
    for (const memo_file &f : files)
        (free_to_change(f) ? ours : pinned).insert(f.path);
    for (const std::string &u : unreadable) pinned.insert(u);

    /* Category folders. */
    std::map<int, std::string> folder_for;
    std::set<std::string> taken_folders;
    for (const std::string &f : folders)
        if (!st.folders.count(f)) taken_folders.insert(view_name_key(f)); /* the user's own */
    std::map<std::string, int> new_folders;
    for (int i = 0; i < 16; i++) {
        if (i > 0 && !ctx.cats.info.name[i][0]) continue;
        std::string name = view_category_name(ctx.cats, i);
        if (i == 0) {
            /* Slot 0 is Unfiled, whatever it is called. */
            unsigned char bad;
            if (!ctx.cats.info.name[0][0] || !view_from_handheld(ctx.cats.info.name[0], &name, &bad))
                name = "Unfiled";
        }
        std::string safe = view_safe_name(name, 64, "Category " + std::to_string(i));
        /* A folder the user made and that became this category keeps its
         * name. */
        std::string key = view_name_key(safe);
        taken_folders.erase(key);
        std::string folder = view_unique_name(safe, "", &taken_folders);
        folder_for[i] = folder;
        new_folders[folder] = i;
    }

    std::map<std::string, std::set<std::string>> taken; /* per folder, file name keys */
    for (const std::string &p : pinned) taken[folder_of(p)].insert(view_name_key(file_of(p)));
    std::map<uint32_t, std::vector<std::string>> old_paths;
    for (const view_written &w : st.entries) old_paths[w.id].push_back(w.file);

    std::vector<view_written> written;
    std::unordered_map<std::string, const target *> writes;
    /* First the memos that keep their file name, so a new one never takes
     * it. */
    std::vector<std::pair<const target *, std::string>> placed;
    std::vector<const target *> later;
    for (const target &t : targets) {
        uint32_t id = t.r->id;
        view_written w;
        w.key = "";
        w.id = id;
        w.hashes.push_back(t.hash);
        auto k = kept_for.find(id);
        std::string stay;
        if (k != kept_for.end()) {
            stay = k->second;
            w.kept = true;
        } else {
            for (const std::string &p : old_paths[id])
                if (pinned.count(p) && disk.count(p)) stay = p;
        }
        if (!stay.empty()) {
            w.key = w.file = stay;
            written.push_back(w);
            continue;
        }
        int cat = folder_for.count(t.r->category) ? t.r->category : 0;
        std::string folder = folder_for[cat];
        std::string keep;
        for (const std::string &p : old_paths[id]) {
            if (folder_of(p) != folder || pinned.count(p)) continue;
            std::string f = file_of(p);
            std::string stem = f.substr(0, f.size() - 4);
            if (stem == t.title || (stem.compare(0, t.title.size() + 2, t.title + " (") == 0 && stem.back() == ')'))
                keep = f;
        }
        if (!keep.empty() && taken[folder].insert(view_name_key(keep)).second)
            placed.push_back({&t, folder + "/" + keep});
        else
            later.push_back(&t);
    }
    for (const target *t : later) {
        int cat = folder_for.count(t->r->category) ? t->r->category : 0;
        std::string folder = folder_for[cat];
        placed.push_back({t, folder + "/" + view_unique_name(t->title, ".txt", &taken[folder])});
    }
    for (const auto &[t, path] : placed) {
        view_written w;
        w.key = w.file = path;
        w.id = t->r->id;
        w.hashes.push_back(t->hash);
        written.push_back(w);
        writes[path] = t;
    }

    view_state pending = st;
    pending.read = view_read{};
    std::unordered_map<std::string, size_t> at_file;
    for (size_t i = 0; i < pending.entries.size(); i++)
        at_file.emplace(pending.entries[i].file, i);
    std::unordered_set<std::string> written_files;
    for (const view_written &w : written) {
        written_files.insert(w.file);
        auto it = at_file.find(w.file);
        if (it == at_file.end()) {
            at_file.emplace(w.file, pending.entries.size());
            pending.entries.push_back(w);
        } else {
            view_written &o = pending.entries[it->second];
            for (const std::string &h : w.hashes)
                if (!has(o.hashes, h)) o.hashes.push_back(h);
        }
        for (const std::string &h : w.hashes) pending.files[w.file].push_back(h);
    }
    for (const auto &[f, i] : new_folders) pending.folders[f] = i;
    std::vector<std::pair<std::string, const target *>> to_write;
    for (const auto &[path, t] : writes) {
        auto d = disk.find(path);
        if (d == disk.end() || d->second != t->hash) to_write.push_back({path, t});
    }
    std::vector<std::string> to_remove;
    for (const std::string &p : ours)
        if (!writes.count(p) && !written_files.count(p)) to_remove.push_back(p);
    /* The record lists what may be on disk before anything changes there;
     * with nothing to change, the final record is enough. */
    if ((!to_write.empty() || !to_remove.empty()) && !save(memos, ctx, pending)) return -1;

    int rc = 0;
    for (const auto &[path, t] : to_write) {
        std::string folder = folder_of(path);
        view_dir sub;
        ctx.file = std::string(memo_folder) + "/" + path;
        if (view_open_sub(memos, folder, true, &sub, &error) <= 0 ||
            view_write_file(sub, file_of(path), t->content, &error) < 0) {
            view_note(ctx, 0, "", "not written: " + error);
            rc = -1;
            disk_sig.erase(path);
        } else {
            disk_sig[path] = view_file_sig(sub, file_of(path));
        }
    }
    for (view_written &w : written) {
        auto sg = disk_sig.find(w.file);
        if (!w.kept && writes.count(w.file) && sg != disk_sig.end()) w.sig = sg->second;
    }
    /* Only now the files no memo has any more. */
    for (const std::string &p : to_remove) {
        view_dir sub;
        std::string folder = folder_of(p);
        if (folder.empty()) {
            view_remove(memos, p, false, &error);
        } else if (view_open_sub(memos, folder, false, &sub, &error) > 0) {
            view_remove(sub, file_of(p), false, &error);
        }
    }
    for (const auto &[f, i] : st.folders)
        if (!new_folders.count(f)) view_remove(memos, f, true, &error); /* only when empty */
    std::vector<view_kept> kept_now;
    for (const view_kept &k : kept)
        if (disk.count(k.file)) kept_now.push_back(k);
    /* Nothing changed on disk or in the record: nothing to save. */
    bool same = to_write.empty() && to_remove.empty() && !st.read.present && kept_now.empty() &&
                st.kept.empty() && new_folders == st.folders &&
                written.size() == st.entries.size() &&
                std::equal(written.begin(), written.end(), st.entries.begin(),
                           [](const view_written &a, const view_written &b) {
                               return a.file == b.file && a.id == b.id && a.hashes == b.hashes &&
                                      a.kept == b.kept && a.sig == b.sig;
                           });
    if (same) return rc;
    st.entries = written;
    st.files.clear();
    for (const view_written &w : written) st.files[w.file] = w.hashes;
    st.folders = new_folders;
    st.kept = kept_now;
    st.read = view_read{};
    if (!save(memos, ctx, st)) return -1;
    return rc;
}
