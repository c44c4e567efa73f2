/*
 * One whole HotSync (session.h), in this order: the user record (a blank
 * handheld is named, and a user this desktop knows is restored onto it);
 * the clock; the install queue; each synced database; the backup of every
 * other RAM database; the HotSync log; the user record's last-sync PC and
 * date; EndOfSync.
 *
 * Each database syncs in the order that makes a cut harmless: read and
 * merge; write to the handheld, each new record journalled (fsync'd) before
 * and after its WriteRecord; commit the desktop (archive, desktop copy,
 * state, then the journal goes); only then CleanUpDatabase and
 * ResetSyncFlags clear the handheld's bits, and CloseDB. A database whose
 * journal is still there did not commit: it syncs slow, and the journal
 * tells which of the handheld's records that sync made.
 *
 * Nothing here keeps state between calls: `ferry serve` runs many of these
 * at once.
 */
#include "sync/session.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <set>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/conduit.h"
#include "support/ferry_names.h"
#include "support/ferry_transfer.h"
#include "sync/desktop.h"
#include "sync/merge.h"
#include "sync/view.h"
#include "view/text.h"

// Drives a sync of a connected handheld through a `session` object that one call creates on its
// stack and hands to each step. The steps add their results to its counters, to `dbs` and to
// `not_done`, and the summary, the handheld's log, the report and the return value are computed
// from those at the end. Its `lost` flag steers control: note_link sets it when a call's result
// shows the link is gone, and the later steps then list their work as not done instead of talking
// to the handheld. An ordinary failure of one database or file is recorded and the run goes on
// with the next. Order matters, as restoring and installing fill `slow_dbs`, which sync_database
// reads to decide between a fast and a slow read.
const char *const sync_default_dbs[4] = {"DatebookDB", "AddressDB", "ToDoDB", "MemoDB"};

namespace
{

using buffer_ptr = std::unique_ptr<hh_buffer, void (*)(hh_buffer *)>;

/* The outcome of one database. */
struct db_outcome {
    std::string name;
    enum { SYNCED, SKIPPED, FAILED } result = SYNCED;
    std::string why; /* SKIPPED, FAILED */
    int to_handheld = 0, to_desktop = 0, conflicts = 0, archived = 0;
    bool categories_both = false;
};

// The shared state of one run. A synced database ends up either in `dbs` with an outcome or, when
// the link went while or before it was handled, in `not_done` by its name. The two never hold the
// same database, so adding up the failures of both counts nothing twice.
struct session {
    int sd;
    const sync_options &opt;
    sync_report *report;
    uint32_t pc_id = 0;
    hh_user_info user{};
    std::string name;    /* the user's name */
    std::string userdir; /* DIR/<user> */
    bool lost = false;   /* the link is gone: nothing more goes to the handheld */
    bool fast_allowed = false;
    std::set<std::string> slow_dbs; /* replaced this sync (restore, install) */
    std::vector<db_outcome> dbs;
    int backed_up = 0, backup_unchanged = 0, backup_failed = 0;
    int installed = 0, install_failed = 0, install_files = 0;
    int restored = 0, restore_failed = 0;
    bool restoring = false;
    bool backup_ran = false;
    int failures = 0; /* anything else that failed */
    // Work a lost link left undone. Synced databases stand here under their bare names, while
    // restores, installs and backups are put in as phrases or file paths. summary_lines and
    // sync_handheld rely on that difference when they pick out the databases with is_synced.
    std::vector<std::string> not_done;

    session(int s, const sync_options &o, sync_report *r) : sd(s), opt(o), report(r) {}
    bool progress() const { return opt.show_progress && isatty(fileno(stdout)); }
};

void error_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
void error_line(const char *format, ...)
{
    std::fputs("   ERROR: ", stderr);
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputs("\n", stderr);
}

std::string printable(const std::string &s) { return ferry_printable(s); }

/* A progress line on a terminal: "Database i of n: NAME, state". */
struct progress_line {
    const session &s;
    std::string what;
    void draw(const char *state) const
    {
        if (!s.progress()) return;
        std::printf("\r   %s, %s\033[K", what.c_str(), state);
        std::fflush(stdout);
    }
    void records(int done, int total) const
    {
        // Redraws on every 64th record and on the last one, so that a large database does not
        // spend its time on the terminal. With 130 records the line is drawn at 64, 128 and 130.
        if (!s.progress() || (done != total && done % 64 != 0)) return;
        char text[64];
        std::snprintf(text, sizeof text, "%d of %d records", done, total);
        draw(text);
    }
    void finish(const std::string &state) const
    {
        if (!s.progress()) return;
        draw(state.c_str());
        std::printf("\n");
        std::fflush(stdout);
    }
};

/* WriteUserInfo with exactly the fields of `mod_flags`. */
int write_user_info(int sd, const hh_user_info &u, int mod_flags)
{
    dlp_request req;
    req.function = DLP_WriteUserInfo;
    std::vector<unsigned char> bytes;
    dlp_encode_write_user_info(u, mod_flags, &bytes);
    req.args.push_back(dlp_arg{0x20, std::move(bytes)});
    dlp_response res;
    return dlp_exec(sd, req, &res);
}

/* Notes a failed call: a lost link stops the session. */
bool note_link(session *s, int rc)
{
    // The flag is sticky and the return value is the flag, not a verdict on `rc` alone: once the
    // link is lost this returns true even for a result that is fine. Callers test it before their
    // own `rc < 0` check, so a lost link is not also reported as an error of that one database.
    if (rc < 0 && hh_link_failure(rc)) s->lost = true;
    return s->lost;
}

std::string plural(int n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

/* ---- Reading the handheld's side ---- */

int read_block(int sd, int handle, bool sort, merge_block *out, hh_buffer *buf)
{
    // Asks for up to 0xFFFF bytes from offset 0, which fits the 0x10000-byte buffer sync_database
    // passes in. A database without such a block is no error: it gives an empty merge_block with
    // `present` false, which the merge and same_block tell apart from a block of zero length.
    int n = sort ? dlp_ReadSortBlock(sd, handle, 0, 0xFFFF, buf)
                 : dlp_ReadAppBlock(sd, handle, 0, 0xFFFF, buf);
    if (n == -DLP_ERR_NOT_FOUND) {
        *out = merge_block{};
        return 0;
    }
    if (n < 0) return n;
    out->present = true;
    out->bytes.assign(buf->data, buf->data + n);
    return 0;
}

/* The records ReadNextModifiedRec reports (fast) or every record (slow). */
int read_records(session *s, int handle, bool fast, std::vector<hh_db_entry> *out,
                 hh_buffer *buf, const progress_line &line)
{
    // Both ways return 0 when the set is complete and a negative result otherwise. After a
    // negative result `out` may hold part of the records and must not be merged, since a slow
    // merge would take the missing ones for deleted.
    out->clear();
    int sd = s->sd;
    if (fast) {
        // The reported records are walked with an index kept on the handheld, so it is put back to
        // the start first. The loop has no count to go by: NOT_FOUND is its normal end, and a
        // result of zero or more is the length of the record now in `buf`.
        int rc = dlp_ResetRecordIndex(sd, handle);
        if (rc < 0) return rc;
        for (;;) {
            hh_db_entry e{};
            int index;
            rc = dlp_ReadNextModifiedRec(sd, handle, buf, &e.id, &index, &e.attr, &e.category);
            if (rc == -DLP_ERR_NOT_FOUND) return 0;
            if (rc < 0) return rc;
            e.data.assign(buf->data, buf->data + rc);
            out->push_back(std::move(e));
        }
    }
    int count = 0;
    int rc = dlp_ReadOpenDBInfo(sd, handle, &count);
    if (rc < 0) return rc;
    out->reserve((size_t)count);
    for (int i = 0; i < count; i++) {
        hh_db_entry e{};
        rc = dlp_ReadRecordByIndex(sd, handle, i, buf, &e.id, &e.attr, &e.category);
        /* A deleted record may be answered "deleted" instead: nothing of it
         * is left, and its absence tells the merge it went. */
        if (rc == -DLP_ERR_RECORD_DELETED) continue;
        // Running out of records before `count` ends the read as a success, with what has been
        // read so far as the whole set.
        if (rc == -DLP_ERR_NOT_FOUND) break;
        if (rc < 0) return rc;
        e.data.assign(buf->data, buf->data + rc);
        out->push_back(std::move(e));
        line.records(i + 1, count);
    }
    return 0;
}

/* ---- Installing whole databases (restore, install queue) ---- */

/* Writes `image` as a new database, replacing one of its name in RAM.
 * 0, or the negative result; `*why` says what failed. */
int install_image(session *s, const hh_db_image &image, std::string *why)
{
    // The steps are look up, delete, write. NOT_FOUND from the lookup is the plain case of a new
    // database and goes straight to the write. When the link is lost the function returns without
    // filling `*why`, so callers must look at s->lost before they use the text.
    const char *name = image.info.name;
    hh_db_info existing;
    int rc = dlp_FindDBByName(s->sd, 0, name, &existing);
    if (note_link(s, rc)) return rc;
    if (rc < 0 && rc != -DLP_ERR_NOT_FOUND) {
        *why = std::string("could not look for it on the handheld (") + hh_strerror(rc) + ")";
        return rc;
    }
    if (rc == 0) {
        // A database found without the 0x40 flag is taken to be in ROM and cannot be replaced, so
        // this gives up before the delete. The result is made up here and is not an answer from
        // the handheld, but callers treat it like any other refusal.
        if (!(existing.misc_flags & 0x40)) {
            *why = "it is a database in the handheld's ROM";
            return -DLP_ERR_READ_ONLY;
        }
        rc = dlp_DeleteDB(s->sd, 0, name);
        if (note_link(s, rc)) return rc;
        if (rc < 0) {
            *why = std::string("could not replace it (") + hh_strerror(rc) + ")";
            return rc;
        }
    }
    int step;
    rc = ferry_write_database(s->sd, image, nullptr, &step);
    if (note_link(s, rc)) return rc;
    if (rc < 0) {
        *why = std::string("could not ") + ferry_step_text(step) + " (" + hh_strerror(rc) + ")";
        return rc;
    }
    return 0;
}

/* The database files of a folder (ferry's names), in name order. */
std::vector<std::string> database_files(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A folder that is missing or cannot be opened counts as an empty one, so a user without an
    // install or backup folder simply has nothing to do there.
    if (!d) return names;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name, db;
        // The dot test drops "." and ".." as well as hidden files. The regular-file test below
        // keeps out folders, among them the `done` folder inside the install queue.
        if (n[0] == '.' || !ferry_name_from_file(n, &db)) continue;
        struct stat st;
        if (stat((dir + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool is_default_db(const std::string &name)
{
    for (const char *db : sync_default_dbs)
        if (name == db) return true;
    return false;
}

bool is_synced(const session &s, const std::string &name)
{
    if (is_default_db(name)) return true;
    return std::find(s.opt.extra_dbs.begin(), s.opt.extra_dbs.end(), name) !=
           s.opt.extra_dbs.end();
}

std::vector<std::string> synced_dbs(const session &s)
{
    // The four defaults come first and a database asked for as an extra is added once only. With
    // extras "MemoDB" and "Foo" the result has five names, so MemoDB is not synced twice.
    std::vector<std::string> out(std::begin(sync_default_dbs), std::end(sync_default_dbs));
    for (const std::string &db : s.opt.extra_dbs)
        if (std::find(out.begin(), out.end(), db) == out.end()) out.push_back(db);
    return out;
}

/* install_image with its progress line ("WHAT i of n: NAME", then
 * `done_word` or "failed"): 0, or -1 with `*why` (s->lost tells a lost
 * link). */
int install_with_progress(session *s, const hh_db_image &image, const char *what, int i, int total,
                          const char *done_word, std::string *why)
{
    progress_line line{*s, std::string(what) + " " + std::to_string(i + 1) + " of " +
                               std::to_string(total) + ": " + printable(image.info.name)};
    line.draw("writing");
    if (install_image(s, image, why) < 0) {
        line.finish("failed");
        return -1;
    }
    line.finish(done_word);
    // The records on the handheld are now those of the file, so its modified flags no longer
    // describe the changes since the last sync. Noting the name makes sync_database read every
    // record even when the session as a whole may sync fast.
    s->slow_dbs.insert(image.info.name);
    return 0;
}

/* Everything DIR holds of the user, onto a blank handheld: the backed-up
 * databases and the agreed state of each synced one. */
void restore_user(session *s)
{
    struct item {
        std::string path;
        bool state;
    };
    std::vector<item> items;
    // Synced databases are restored from their state file, the last image both sides agreed on,
    // and not from the desktop copy. Changes made to the copy since then still differ from the
    // state, so the sync that follows finds them and sends them to the handheld.
    for (const std::string &db : synced_dbs(*s)) {
        std::string path = desktop_state_path(s->userdir, db);
        if (access(path.c_str(), F_OK) == 0) items.push_back({path, true});
    }
    std::string backup = s->userdir + "/backup";
    for (const std::string &f : database_files(backup)) {
        std::string db;
        // The result needs no check: database_files has already kept only names that this function
        // can turn back into a database name.
        ferry_name_from_file(f, &db);
        // A backup file of a database that is synced now, for instance from before it was made an
        // extra, is passed over. Otherwise it would be written after the agreed state and replace
        // it.
        if (!is_synced(*s, db)) items.push_back({backup + "/" + f, false});
    }
    int total = (int)items.size();
    for (int i = 0; i < total && !s->lost; i++) {
        hh_db_image image;
        const std::string &path = items[(size_t)i].path;
        if (hh_db_image_load(path.c_str(), &image) < 0) {
            error_line("Could not read %s (%s); it was not restored.", path.c_str(),
                       errno == EINVAL ? "not a database file" : std::strerror(errno));
            s->restore_failed++;
            continue;
        }
        // The name comes from a file and is used as a C string from here on, so its last byte is
        // forced to NUL to keep those reads inside the array.
        image.info.name[sizeof image.info.name - 1] = '\0';
        std::string why;
        if (install_with_progress(s, image, "Restoring", i, total, "restored", &why) < 0) {
            if (s->lost) {
                // Starts at `i`, since the item being written when the link went is not done
                // either. With 5 items and a loss at index 2, three are listed.
                for (int j = i; j < total; j++)
                    s->not_done.push_back("the restore of " + items[(size_t)j].path);
                break;
            }
            error_line("Could not restore '%s': %s.", printable(image.info.name).c_str(),
                       why.c_str());
            s->restore_failed++;
            continue;
        }
        s->restored++;
    }
}

/* ---- One database ---- */

void fail_db(db_outcome *o, const std::string &why)
{
    o->result = db_outcome::FAILED;
    o->why = why;
}

bool same_block(const merge_block &m, bool has, const std::vector<unsigned char> &bytes)
{
    // The bytes count only when both blocks are present. Two absent blocks are equal whatever
    // their vectors hold, and an absent block differs from a present but empty one.
    return m.present == has && (!has || m.bytes == bytes);
}

/* Adds to the archive the records it does not hold yet (a cut sync may
 * have appended them already). */
bool append_archive(const std::vector<hh_db_entry> &records, hh_db_image *archive)
{
    // Returns whether anything was added, so that the caller can leave the archive file alone
    // otherwise. A record is a duplicate only if id and contents both match: a record archived
    // again under the same id with other data is kept as a second entry. Since each addition is
    // seen by the next search, doubles within `records` are dropped too.
    bool added = false;
    for (const hh_db_entry &r : records) {
        bool there = std::any_of(archive->entries.begin(), archive->entries.end(),
                                 [&](const hh_db_entry &e) {
                                     return e.id == r.id && merge_same_record(e, r);
                                 });
        if (there) continue;
        archive->entries.push_back(r);
        added = true;
    }
    return added;
}

// Takes one database from reading to close. Every way out puts it either into s->dbs or, if the
// link was lost, into s->not_done. Up to the first write to the handheld a failure leaves both
// sides' records as they were. After that the safety lies in the order: journal, handheld, desktop
// files, and the handheld's flags last.
void sync_database(session *s, const std::string &name, int index, int total)
{
    db_outcome o;
    o.name = name;
    progress_line line{*s, "Database " + std::to_string(index) + " of " + std::to_string(total) +
                               ": " + printable(name)};
    std::string error;
    const std::string &ud = s->userdir;
    std::string copy_path = desktop_copy_path(ud, name), state_path = desktop_state_path(ud, name),
                archive_path = desktop_archive_path(ud, name),
                journal_path = desktop_journal_path(ud, name);

    /* The desktop's files first: one that cannot be read stops this
     * database before anything goes to the handheld. */
    hh_db_image copy{}, state{};
    std::vector<journal_entry> journal;
    // Each load runs only if the one before it succeeded, so `error` still holds the message of
    // the first failure. From here on the three results mean: negative, unreadable; 0, no such
    // file; positive, loaded. The choices below depend on telling 0 from negative, as a missing
    // file is normal on a first sync and an unreadable one is not.
    int have_copy = desktop_load_image(copy_path, &copy, &error);
    int have_state = have_copy < 0 ? -1 : desktop_load_image(state_path, &state, &error);
    int have_journal =
        have_state < 0 ? -1 : desktop_read_journal(journal_path, &journal, &error);
    if (have_copy < 0 || have_state < 0 || have_journal < 0) {
        error_line("%s; %s was not synced (the file is left as it is).", error.c_str(),
                   printable(name).c_str());
        fail_db(&o, error);
        line.finish("failed");
        s->dbs.push_back(o);
        return;
    }

    line.draw("reading");
    int handle = -1;
    int rc = dlp_OpenDB(s->sd, 0, DLP_MODE_READ | DLP_MODE_WRITE | DLP_MODE_SECRET, name.c_str(),
                        &handle);
    if (note_link(s, rc)) {
        s->not_done.push_back(name);
        line.finish("failed");
        return;
    }
    if (rc == -DLP_ERR_NOT_FOUND) {
        o.result = db_outcome::SKIPPED;
        o.why = "not on the handheld";
        // One of the four defaults may well be absent from a handheld, so that is only a skip and
        // the sync can still succeed. An extra database was asked for by name, so its absence is a
        // failure and shows in the final result.
        if (!is_default_db(name)) {
            fail_db(&o, "not on the handheld");
            error_line("There is no database '%s' on the handheld.", printable(name).c_str());
        }
        line.finish("not on the handheld");
        s->dbs.push_back(o);
        return;
    }
    if (rc < 0) {
        error = std::string("the handheld would not open it (") + hh_strerror(rc) + ")";
        error_line("Could not sync '%s': %s.", printable(name).c_str(), error.c_str());
        fail_db(&o, error);
        line.finish("failed");
        s->dbs.push_back(o);
        return;
    }

    /* From here the database is open: every way out closes it. */
    auto give_up = [&](int rc, const std::string &why) {
        line.finish("failed");
        if (note_link(s, rc)) {
            s->not_done.push_back(name);
            return;
        }
        dlp_CloseDB(s->sd, handle);
        error_line("Could not sync '%s': %s.", printable(name).c_str(), why.c_str());
        fail_db(&o, why);
        s->dbs.push_back(o);
    };

    // Reading only the modified records is sound only if the others are known to equal the state.
    // That needs a state file, a last sync with this desktop, no journal from an uncommitted sync
    // and no replacement of the database in this run. The journal also forces a slow read because
    // merge_apply_journal matches its entries against every record of the handheld.
    bool fast = s->fast_allowed && have_state > 0 && have_journal == 0 && !s->slow_dbs.count(name);
    buffer_ptr buf(hh_buffer_new(0x10000), hh_buffer_free);
    if (!buf) return give_up(HH_ERR_MEMORY, "out of memory");
    merge_input in;
    in.fast = fast;
    rc = read_block(s->sd, handle, false, &in.handheld_app, buf.get());
    merge_block sort_block;
    if (rc >= 0) rc = read_block(s->sd, handle, true, &sort_block, buf.get());
    if (rc >= 0) rc = read_records(s, handle, fast, &in.handheld, buf.get(), line);
    if (rc < 0)
        return give_up(rc, std::string("could not read it (") + hh_strerror(rc) + ")");

    /* The header the desktop's files carry. */
    hh_db_info info{};
    // The header comes from the state if there is one, then from the desktop copy, and the
    // handheld is asked only when neither exists, so later syncs keep the header of the first. In
    // that last case the open flag is cleared, because it is set merely by this session having the
    // database open.
    if (have_state > 0) {
        info = state.info;
    } else if (have_copy > 0) {
        info = copy.info;
    } else {
        rc = dlp_FindDBByName(s->sd, 0, name.c_str(), &info);
        if (rc < 0)
            return give_up(rc, std::string("could not read its header (") + hh_strerror(rc) + ")");
        info.flags &= ~DLP_DB_OPEN;
    }

    in.desktop = copy.entries;
    in.desktop_app = merge_block{copy.has_app_info, copy.app_info};
    in.state = state.entries;
    in.have_state = have_state > 0;
    in.state_app = merge_block{state.has_app_info, state.app_info};
    if (have_copy == 0 && have_state > 0) {
        /* A desktop copy that is gone is not the desktop deleting every
         * record: it is taken as the state. */
        in.desktop = in.state;
        in.desktop_app = in.state_app;
    }
    // Must come before the view import and the merge. It changes in.desktop and in.state as if the
    // cut sync had committed, while `copy` and `state` keep what the files hold. The commit below
    // compares with those two, so that records recovered here are written to the files even if the
    // merge itself finds nothing to do.
    if (have_journal > 0) merge_apply_journal(&journal, in.handheld, &in.desktop, &in.state);
    if (!s->opt.no_view && view_covers(name)) {
        // The import works on a scratch image made from the desktop side as it stands after the
        // journal. Only a result of 0 or more is copied back into the merge input, so a half-done
        // import is dropped as a whole.
        hh_db_image view_copy{};
        view_copy.info = info;
        view_copy.has_app_info = in.desktop_app.present;
        view_copy.app_info = in.desktop_app.bytes;
        view_copy.entries = in.desktop;
        std::vector<std::string> reports;
        int imported = view_import_db(ud, name, &view_copy, &reports);
        /* UTF-8, quoting the user's files: its characters print as they
         * are (printable() would take them for the handheld's bytes). */
        for (const std::string &r : reports)
            std::fprintf(stderr, "   WARNING: %s\n", view_printable(r).c_str());
        /* A view that could not be read brings no changes. */
        if (imported >= 0) {
            in.desktop = view_copy.entries;
            in.desktop_app = merge_block{view_copy.has_app_info, view_copy.app_info};
        }
    }

    merge_result m;
    sync_merge(in, &m);

    hh_db_image archive{};
    // The archive is loaded before the first write to the handheld, so one that cannot be read
    // stops the database while nothing has changed. A new archive takes the handheld's application
    // block, because its records carry the handheld's category numbers and need the names that go
    // with them.
    if (!m.archive.empty()) {
        int have = desktop_load_image(archive_path, &archive, &error);
        if (have < 0) return give_up(0, error + " (the file is left as it is)");
        if (have == 0) {
            archive.info = info;
            archive.info.modnum = 0;
            archive.has_app_info = in.handheld_app.present;
            archive.app_info = in.handheld_app.bytes;
        }
    }

    /* Write to the handheld. */
    if (!m.ops.empty() || m.app_to_handheld) line.draw("writing");
    if (m.app_to_handheld) {
        rc = dlp_WriteAppBlock(s->sd, handle, m.app.bytes.data(), m.app.bytes.size());
        if (rc < 0)
            return give_up(rc, std::string("the handheld refused its category names (") +
                                   hh_strerror(rc) + ")");
    }
    // Numbering goes on after the highest number of the journal left behind, so new entries cannot
    // be mistaken for old ones. If that journal holds 1, 2 and 5, the next write is 6.
    uint32_t seq = 0;
    for (const journal_entry &j : journal)
        seq = std::max(seq, j.seq);
    bool journal_written = false;
    for (const merge_op &op : m.ops) {
        const hh_db_entry &r = op.record;
        const void *data = r.data.empty() ? nullptr : r.data.data();
        if (op.kind == MERGE_DELETE) {
            rc = dlp_DeleteRecord(s->sd, handle, 0, r.id);
            // A record that is already gone is what the delete was meant to reach, so it counts as
            // done. This also lets a sync that was cut after some of its deletes be run again.
            if (rc == -DLP_ERR_NOT_FOUND) rc = 0;
        } else if (op.kind == MERGE_WRITE) {
            // Only the secret bit is passed on. Dirty, deleted and archived are the handheld's own
            // marks, and sending them back would make the record look changed at the next sync.
            rc = dlp_WriteRecord(s->sd, handle, r.attr & DLP_ATTR_SECRET, r.id, r.category, data,
                                 (long)r.data.size(), nullptr);
        } else {
            // The entry goes to the journal before the record goes to the handheld, with new_id
            // still 0. If the link is cut between the two calls or before the answer, the next
            // sync knows that a record with these contents may exist and does not create it a
            // second time.
            journal_entry j;
            j.seq = ++seq;
            j.conflict_of = op.conflict_of;
            j.source_id = op.source_id;
            j.record = r;
            if (desktop_journal_write(journal_path, j, false, &error) < 0)
                return give_up(0, error);
            journal_written = true;
            uint32_t id = 0;
            rc = dlp_WriteRecord(s->sd, handle, r.attr & DLP_ATTR_SECRET, 0, r.category, data,
                                 (long)r.data.size(), &id);
            // Record ids are 24 bits wide, so 0xFFFFFF is the largest one and 0 means none.
            if (rc >= 0 && (id == 0 || id > 0xFFFFFF)) {
                /* Written, but under no usable id: the journal keeps the
                 * write, and the next sync finds the record by its bytes. */
                return give_up(0, "the handheld gave a new record no valid id");
            }
            if (rc >= 0) {
                j.new_id = id;
                // The merge left id 0 in this slot of the agreed records. It has to be filled in
                // before `agreed` is built below, otherwise the desktop copy and the state would
                // hold a record without an id and the next sync would take it for a new one.
                m.records[op.slot].id = id;
                if (desktop_journal_write(journal_path, j, true, &error) < 0)
                    return give_up(0, error);
            }
        }
        if (rc < 0)
            return give_up(rc, std::string("the handheld refused a record (") + hh_strerror(rc) +
                                   ")");
    }

    /* Commit the desktop: the archive, the desktop copy, the state; the
     * journal goes last. */
    hh_db_image agreed{};
    // One image serves both the desktop copy and the state, so after the commit the two files
    // agree. The sort block is passed through as read from the handheld, since the merge does not
    // deal with it.
    agreed.info = info;
    agreed.unique_id_seed = 0;
    agreed.has_app_info = m.app.present;
    agreed.app_info = m.app.bytes;
    agreed.has_sort_info = sort_block.present;
    agreed.sort_info = sort_block.bytes;
    agreed.entries = m.records;
    // Compared with what the files held when loaded, not with in.desktop and in.state, which the
    // journal, the view or a missing copy may have altered. A file that does not exist yet is
    // always written, even for an empty database.
    bool copy_differs = have_copy == 0 || !merge_same_records(m.records, copy.entries) ||
                        !same_block(m.app, copy.has_app_info, copy.app_info);
    bool state_differs = have_state == 0 || !merge_same_records(m.records, state.entries) ||
                         !same_block(m.app, state.has_app_info, state.app_info);
    bool committed = false;
    // The archive is saved first because archived records are in neither of the other two files:
    // with the state saved before it, a cut would lose them. If the sync is cut right after this
    // save, the next one archives the same records again and append_archive finds them there.
    if (!m.archive.empty() && append_archive(m.archive, &archive)) {
        if (desktop_save_image(archive_path, archive, &error) < 0)
            return give_up(0, error + "; it was not committed");
        committed = true;
    }
    // The copy is saved before the state. After a cut between the two, the new copy meets the old
    // state at the next sync, and the handheld still has its flags, so records that changed alike
    // on both sides need no further action.
    if (copy_differs) {
        if (desktop_save_image(copy_path, agreed, &error) < 0)
            return give_up(0, error + "; it was not committed");
        committed = true;
    }
    if (state_differs) {
        if (desktop_save_image(state_path, agreed, &error) < 0)
            return give_up(0, error + "; it was not committed");
        committed = true;
    }
    // Covers a journal found at the start as well as one written in this run. Its removal marks
    // the commit as complete, so it must not be moved ahead of the saves above.
    if (have_journal > 0 || journal_written) {
        if (desktop_journal_remove(journal_path, &error) < 0)
            return give_up(0, error + "; it was not committed");
    }
    /* The view is written after every commit, changed or not: a view file
     * that is missing, or was left alone by the last run, is then written
     * (the view leaves a file that holds what it has not read). */
    if (!s->opt.no_view && view_covers(name)) {
        std::vector<std::string> reports;
        view_export_db(ud, name, agreed, &reports);
        for (const std::string &r : reports)
            std::fprintf(stderr, "   WARNING: %s\n", view_printable(r).c_str());
    }
    (void)committed;

    /* Only now the handheld's bits go. */
    bool flagged = std::any_of(in.handheld.begin(), in.handheld.end(), [](const hh_db_entry &e) {
        return (e.attr & (DLP_ATTR_DIRTY | DLP_ATTR_DELETED | DLP_ATTR_ARCHIVED)) != 0;
    });
    if (flagged) {
        rc = dlp_CleanUpDatabase(s->sd, handle);
        if (rc >= 0) rc = dlp_ResetSyncFlags(s->sd, handle);
        if (rc < 0)
            return give_up(rc, std::string("the handheld would not clear its sync flags (") +
                                   hh_strerror(rc) + ")");
    }
    rc = dlp_CloseDB(s->sd, handle);
    // Both sides have been written by now, but the database still counts as failed. Its counters
    // in `o` are not filled in yet, so the totals leave its records out.
    if (rc < 0) {
        line.finish("failed");
        if (note_link(s, rc)) {
            s->not_done.push_back(name);
            return;
        }
        error = std::string("the handheld would not close it (") + hh_strerror(rc) + ")";
        error_line("Could not sync '%s': %s.", printable(name).c_str(), error.c_str());
        fail_db(&o, error);
        s->dbs.push_back(o);
        return;
    }
    o.to_handheld = m.to_handheld;
    o.to_desktop = m.to_desktop;
    o.conflicts = m.conflicts;
    o.archived = m.archived;
    o.categories_both = m.categories_both_changed;
    if (o.categories_both)
        std::fprintf(stderr,
                     "   WARNING: The categories of '%s' were renamed on both sides; the "
                     "handheld's names were kept.\n",
                     printable(name).c_str());
    char done[160];
    std::snprintf(done, sizeof done, "%s (%d to the handheld, %d to the desktop)",
                  fast ? "fast" : "slow", o.to_handheld, o.to_desktop);
    line.finish(done);
    s->dbs.push_back(o);
}

/* ---- The install queue, the backup ---- */

void install_queue(session *s)
{
    std::string dir = s->userdir + "/install", done = dir + "/done";
    std::vector<std::string> files = database_files(dir);
    s->install_files = (int)files.size();
    int total = (int)files.size();
    // A file stays in the queue unless it was installed, so a failure of any kind is tried again
    // at the next sync. The queue runs before the databases are synced, so that an installed
    // database which is also a synced one takes part in this run with its new contents.
    for (int i = 0; i < total && !s->lost; i++) {
        std::string path = dir + "/" + files[(size_t)i];
        hh_db_image image;
        if (hh_db_image_load(path.c_str(), &image) < 0) {
            error_line("Could not read %s (%s); it stays in the queue.", path.c_str(),
                       errno == EINVAL ? "not a database file" : std::strerror(errno));
            s->install_failed++;
            continue;
        }
        image.info.name[sizeof image.info.name - 1] = '\0';
        if (image.info.name[0] == '\0') {
            error_line("%s holds a database without a name; it stays in the queue.", path.c_str());
            s->install_failed++;
            continue;
        }
        std::string why;
        if (install_with_progress(s, image, "Installing", i, total, "installed", &why) < 0) {
            if (s->lost) {
                for (int j = i; j < total; j++)
                    s->not_done.push_back(dir + "/" + files[(size_t)j]);
                return;
            }
            error_line("Could not install %s: %s; it stays in the queue.", path.c_str(),
                       why.c_str());
            s->install_failed++;
            continue;
        }
        s->installed++;
        // The result is not looked at: the folder usually exists already, and if it could not be
        // made, the rename below fails and reports that.
        mkdir(done.c_str(), 0777);
        if (rename(path.c_str(), (done + "/" + files[(size_t)i]).c_str()) < 0)
            error_line("%s was installed but could not be moved to %s (%s): it will be "
                       "installed again at the next sync.",
                       path.c_str(), done.c_str(), std::strerror(errno));
    }
}

/* Whether the backup file already holds this state of the database. */
bool unchanged_backup(const std::string &path, const hh_db_info &db)
{
    hh_db_image old;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (hh_db_image_load(path.c_str(), &old) < 0) return false;
    // Tells by the header alone, without reading the database from the handheld: name,
    // modification number, modification date and whether it is a resource database must all agree.
    // A file that is missing or cannot be loaded counts as changed, so it is written afresh.
    return std::strcmp(old.info.name, db.name) == 0 && old.info.modnum == db.modnum &&
           old.info.modify_date == db.modify_date &&
           (old.info.flags & DLP_DB_RESOURCE) == (db.flags & DLP_DB_RESOURCE);
}

void backup_others(session *s)
{
    // Set before the first call, so that a backup that fails is reported with its numbers, while
    // one never reached because of a lost link is reported as "not done".
    s->backup_ran = true;
    std::vector<hh_db_info> all;
    int rc = ferry_read_database_list(s->sd, false, &all);
    if (note_link(s, rc)) {
        s->not_done.push_back("the backup");
        return;
    }
    if (rc < 0) {
        error_line("Could not read the database list (%s); nothing was backed up.",
                   hh_strerror(rc));
        s->backup_failed++;
        return;
    }
    std::vector<hh_db_info> dbs;
    // Synced databases are left out because their desktop copy and state are kept already, and
    // restore_user takes them from there.
    for (const hh_db_info &db : all)
        if (!is_synced(*s, db.name)) dbs.push_back(db);
    int total = (int)dbs.size();
    std::string dir = s->userdir + "/backup";
    for (int i = 0; i < total; i++) {
        const hh_db_info &db = dbs[(size_t)i];
        // The resource flag is part of the choice of file name, and restore_user later derives the
        // database's name back from that file name.
        std::string path = dir + "/" + ferry_file_name(db.name, db.flags & DLP_DB_RESOURCE);
        progress_line line{*s, "Backup " + std::to_string(i + 1) + " of " + std::to_string(total) +
                                   ": " + printable(db.name)};
        if (unchanged_backup(path, db)) {
            s->backup_unchanged++;
            line.finish("unchanged");
            continue;
        }
        line.draw("reading");
        hh_db_image image;
        int step;
        rc = ferry_read_database(s->sd, db, &image, [&](int done, int count) {
            line.records(done, count);
        }, &step);
        if (rc < 0) {
            line.finish("failed");
            if (note_link(s, rc)) {
                // Lists this database and all after it. Those before it are complete, as each file
                // is saved before the next database is read.
                for (int j = i; j < total; j++)
                    s->not_done.push_back(std::string("the backup of ") + dbs[(size_t)j].name);
                return;
            }
            error_line("Could not back up '%s': could not %s (%s).", printable(db.name).c_str(),
                       ferry_step_text(step), hh_strerror(rc));
            s->backup_failed++;
            continue;
        }
        std::string error;
        if (desktop_save_image(path, image, &error) < 0) {
            line.finish("failed");
            error_line("%s.", error.c_str());
            s->backup_failed++;
            continue;
        }
        line.finish("backed up");
        s->backed_up++;
    }
}

/* ---- The log and the summary ---- */

std::string db_line(const db_outcome &o)
{
    if (o.result == db_outcome::FAILED) return o.name + ": not synced: " + o.why + ".";
    if (o.result == db_outcome::SKIPPED) return o.name + ": " + o.why + ".";
    std::string line = o.name + ": " + plural(o.to_handheld, "record", "records") +
                       " to the handheld, " + std::to_string(o.to_desktop) +
                       " to the desktop, " + std::to_string(o.conflicts) +
                       " duplicated in conflicts, " + std::to_string(o.archived) + " archived.";
    if (o.categories_both) line += " Categories renamed on both sides: the handheld's kept.";
    return line;
}

std::vector<std::string> summary_lines(const session &s)
{
    int synced = 0, failed = 0, th = 0, td = 0, cf = 0, ar = 0;
    for (const db_outcome &o : s.dbs) {
        if (o.result == db_outcome::SYNCED) synced++;
        if (o.result == db_outcome::FAILED) failed++;
        th += o.to_handheld;
        td += o.to_desktop;
        cf += o.conflicts;
        ar += o.archived;
    }
    // Databases that a lost link left undone have no outcome in s.dbs and are added here. With one
    // undone restore and the four default names in not_done the result is 4, because the restore's
    // phrase is not the name of a synced database.
    failed += (int)std::count_if(s.not_done.begin(), s.not_done.end(), [&](const std::string &n) {
        return is_synced(s, n);
    });
    std::vector<std::string> out;
    if (s.restoring)
        out.push_back("Restore: " + plural(s.restored, "database", "databases") + " restored, " +
                      std::to_string(s.restore_failed) + " failed.");
    out.push_back("Sync (" + s.report->kind + "): " + plural(synced, "database", "databases") +
                  " synced, " + std::to_string(failed) + " failed; " +
                  plural(th, "record", "records") + " to the handheld, " + std::to_string(td) +
                  " to the desktop, " + std::to_string(cf) + " duplicated in conflicts, " +
                  std::to_string(ar) + " archived.");
    if (s.install_files)
        out.push_back("Install: " + plural(s.installed, "database", "databases") +
                      " installed, " + std::to_string(s.install_failed) + " failed.");
    if (!s.opt.no_backup && !s.backup_ran)
        out.push_back("Backup: not done.");
    else if (!s.opt.no_backup)
        out.push_back("Backup: " + plural(s.backed_up, "database", "databases") + " copied, " +
                      std::to_string(s.backup_unchanged) + " skipped as unchanged, " +
                      std::to_string(s.backup_failed) + " failed.");
    return out;
}

/* Ends a sync that was refused (`refusal`: who the handheld is or what it
 * asks is not allowed) or that failed before any database. */
int end_early(session *s, const std::string &why, bool log, bool refusal = false)
{
    // Always returns -1, so callers can return its result directly. `log` is passed as false for
    // failures of the desktop's own files, which are then shown on the desktop only. A lost link
    // overrides `refusal`: the kind is left empty and no log entry is tried.
    sync_report *r = s->report;
    r->kind = refusal && !s->lost ? "refused" : "";
    if (r->error.empty()) r->error = why;
    if (s->lost) {
        report_lost_link("nothing was synced");
    } else {
        error_line("%s", why.c_str());
        if (log) dlp_AddSyncLogEntry(s->sd, ("Sync refused: " + why + "\n").c_str());
    }
    end_sync(s->sd, END_SYNC_FAILED);
    return -1;
}

} // namespace

// Returns 0 only if everything was done, otherwise -1 with report->error set. Up to the choice of
// report->kind any failure ends the sync through end_early. After that, failures are collected and
// the remaining steps still run as far as the link allows.
int sync_handheld(int sd, const sync_options &opt, sync_report *report)
{
    *report = sync_report{};
    session s(sd, opt, report);
    report->kind = "refused";

    int rc = dlp_ReadUserInfo(sd, &s.user);
    note_link(&s, rc);
    if (rc < 0)
        return end_early(&s, std::string("Could not read the handheld's user (") +
                                 hh_strerror(rc) + ").", true);
    s.user.username[sizeof s.user.username - 1] = '\0';
    std::string hh_name = s.user.username;
    bool blank = hh_name.empty();
    if (blank && opt.user.empty())
        return end_early(&s, "The handheld has no user: give it one with --user NAME (a user "
                             "this desktop knows is then restored onto it).", true, true);
    if (!blank && !opt.user.empty() && opt.user != hh_name)
        std::fprintf(stderr,
                     "   WARNING: The handheld's user is already '%s'; --user %s is not used.\n",
                     printable(hh_name).c_str(), printable(opt.user).c_str());
    s.name = blank ? opt.user : hh_name;
    report->user = s.name;

    std::string error;
    if (desktop_pc_id(opt.dir, &s.pc_id, &error) < 0) return end_early(&s, error + ".", false);
    s.userdir = opt.dir + "/" + desktop_user_folder(s.name);
    int lock = desktop_lock_user(s.userdir, &error);
    if (lock < 0) return end_early(&s, error + ".", false);
    // Gives the lock back on every return below, including the early ones. It is held to the end
    // of the function, so two syncs of the same user cannot work on the same folder at once, while
    // those of different users can.
    struct unlock_at_end {
        int fd;
        ~unlock_at_end() { desktop_unlock_user(fd); }
    } unlock{lock};

    std::string known_name;
    uint32_t known_id = 0;
    int known = desktop_read_user(s.userdir, &known_name, &known_id, &error);
    if (known < 0) return end_early(&s, error + ".", false);
    uint32_t id = s.user.user_id;
    // The name alone does not identify a user, since two handhelds may carry the same one. With
    // different ids, merging would mix the records of two people, so this stops before any
    // database is touched.
    if (known > 0 && !blank && id != known_id) {
        char why[200];
        std::snprintf(why, sizeof why,
                      "The handheld's user '%s' has the id %u, but this desktop knows that "
                      "user with the id %u: nothing was synced.",
                      printable(s.name).c_str(), id, known_id);
        return end_early(&s, why, true, true);
    }
    if (known > 0 && blank && !opt.allow_restore)
        return end_early(&s, "The handheld is blank and restoring a user onto it is not "
                             "allowed here: nothing was synced.", true, true);
    // A blank handheld gets both name and id, and takes over the known id if this desktop has one,
    // so that the check above passes at its next sync. A handheld with a name but id 0 gets only
    // an id and keeps its name.
    int mod_flags = 0;
    if (blank) {
        mod_flags = 0x80 | 0x10;
        id = known > 0 ? known_id : 0;
    } else if (id == 0) {
        mod_flags = 0x80;
    }
    // 0 stands for "no id" here, so the draw is repeated until it gives something else. The clock
    // is used if the random source does not deliver all the bytes.
    while (id == 0)
        if (getrandom(&id, sizeof id, 0) != (ssize_t)sizeof id) id = (uint32_t)time(nullptr);
    report->user_id = id;
    if (mod_flags) {
        hh_user_info u = s.user;
        u.user_id = id;
        std::snprintf(u.username, sizeof u.username, "%s", s.name.c_str());
        rc = write_user_info(sd, u, mod_flags);
        note_link(&s, rc);
        if (rc < 0)
            return end_early(&s, std::string("Could not give the handheld its user (") +
                                     hh_strerror(rc) + ").", true);
        s.user.user_id = id;
        std::snprintf(s.user.username, sizeof s.user.username, "%s", s.name.c_str());
        // With a newly given id the handheld's earlier sync partner no longer counts. Zero does
        // not match a nonzero PC id, so the test for fast_allowed below fails and every record is
        // read.
        s.user.last_sync_pc = 0;
    }
    // The desktop records the user only after the handheld has accepted the id. The other way
    // round, a refused write would leave an id on file that the handheld does not have.
    if (known == 0 && desktop_write_user(s.userdir, s.name, id, &error) < 0)
        return end_early(&s, error + ".", false);

    s.restoring = blank && known > 0;
    // The handheld's modified flags are relative to its last sync with any desktop. If that was
    // another one, its flags were cleared there and changes this desktop has not seen would go
    // unnoticed, so only a last sync with this PC allows a fast one.
    s.fast_allowed = !blank && s.user.last_sync_pc == s.pc_id;
    report->kind = s.restoring ? "restore" : known == 0 ? "first" : s.fast_allowed ? "fast" : "slow";

    if (s.restoring) restore_user(&s);
    if (opt.set_time && !s.lost) {
        rc = dlp_SetSysDateTime(sd, std::time(nullptr));
        if (!note_link(&s, rc) && rc < 0) {
            error_line("Could not set the handheld's clock (%s).", hh_strerror(rc));
            s.failures++;
        }
    }
    if (!s.lost) install_queue(&s);
    std::vector<std::string> dbs = synced_dbs(s);
    // The loop does not stop at a lost link but goes on to list the remaining names, so that the
    // final message and the failure count cover them. The database in progress when the link went
    // was added by sync_database itself.
    for (size_t i = 0; i < dbs.size(); i++) {
        if (s.lost) {
            s.not_done.push_back(dbs[i]);
            continue;
        }
        sync_database(&s, dbs[i], (int)i + 1, (int)dbs.size());
    }
    if (!s.lost && !opt.no_backup) backup_others(&s);

    std::vector<std::string> summary = summary_lines(s);
    for (const db_outcome &o : s.dbs) {
        if (o.result == db_outcome::FAILED) report->failed_dbs++;
        report->to_handheld += o.to_handheld;
        report->to_desktop += o.to_desktop;
        report->conflicts += o.conflicts;
        report->archived += o.archived;
    }
    for (const std::string &n : s.not_done)
        if (is_synced(s, n)) report->failed_dbs++;
    // A skipped default database is not a failure, and neither is an unchanged backup. The summary
    // is made before this point, so later trouble with the log entry or the user record does not
    // show in it.
    bool failed = s.lost || report->failed_dbs || s.failures || s.backup_failed ||
                  s.install_failed || s.restore_failed;
    /* A link lost from here on loses no work: every database has
     * committed on both sides, only the log and the sync dates are left. */
    const bool lost_in_job = s.lost;

    if (!s.lost) {
        std::string log;
        for (const db_outcome &o : s.dbs)
            log += db_line(o) + "\n";
        for (const std::string &l : summary)
            log += l + "\n";
        // The totals stand after the lines of the single databases because the cut below keeps the
        // end. Of 2300 bytes the first 300 go, and the summary and this line remain.
        log += "Thank you for using tidewire.\n";
        /* The handheld keeps about 2 KB of log. */
        if (log.size() > 2000) log = log.substr(log.size() - 2000);
        rc = dlp_AddSyncLogEntry(sd, log.c_str());
        note_link(&s, rc);
    }
    if (!s.lost) {
        /* Also after a failure: the databases that did not commit keep
         * their journal and sync slow next time. */
        hh_user_info u = s.user;
        // This is what allows the next sync to be fast, as fast_allowed compares this field with
        // the PC's id.
        u.last_sync_pc = s.pc_id;
        u.last_sync_date = std::time(nullptr);
        rc = write_user_info(sd, u, 0x40 | 0x20);
        note_link(&s, rc);
        if (rc < 0 && !s.lost) {
            error_line("Could not write the user's last sync (%s).", hh_strerror(rc));
            failed = true;
        }
    }
    // Tests the value saved before the log was sent, not s.lost, as a link lost later leaves no
    // databases undone and takes the other branch.
    if (lost_in_job) {
        std::string list;
        for (const std::string &n : s.not_done)
            list += (list.empty() ? "" : ", ") + printable(n);
        if (list.empty())
            report_lost_link("the sync was not completed");
        else
            report_lost_link("the sync was not completed (not done: %s)", list.c_str());
        report->error = "the link to the handheld was lost";
        end_sync(sd, END_SYNC_FAILED);
    } else {
        if (failed && report->error.empty()) report->error = "not everything was synced";
        /* A link lost at the log entry, the user record or EndOfSync
         * itself: finish_sync says so in its one warning line. */
        rc = finish_sync(sd, failed ? END_SYNC_FAILED : END_SYNC_OK, s.lost);
        if (hh_link_failure(rc)) {
            failed = true;
            if (report->error.empty())
                report->error = "the link to the handheld was lost after the sync was done";
        }
    }
    for (const std::string &l : summary)
        std::printf("   %s\n", l.c_str());
    std::fflush(stdout);
    return failed ? -1 : 0;
}
