/*
 * ferry: backs up, restores and installs whole databases. The command is the
 * first word that is not an option:
 *
 *   ferry list [--rom] [--long]                 the handheld's databases
 *   ferry backup DIR [--full] [--exclude NAME]  every RAM database into DIR
 *   ferry fetch NAME... [--dir DIR]             the named databases
 *   ferry install FILE...                       .pdb/.prc files onto the handheld
 *   ferry restore DIR [--exclude NAME]          every database file of DIR
 *   ferry sync DIR [--user NAME] [--set-time] [--db NAME]... [--no-backup] [--no-view]
 *                                               one two-way HotSync (sync_command.cpp)
 *   ferry view DIR                              the readable view of the desktop
 *                                               copies, without a handheld (view_command.cpp)
 *
 * Files are written through a temporary file and a rename, so an interrupted
 * run leaves the previous file. A database the handheld refuses is reported
 * and skipped; a lost link stops the run, naming what was not done. Every
 * run after connecting writes one HotSync log line and ends the sync, with
 * the "other error" status when anything failed. Listings go to standard
 * output with the progress line (a terminal only) and the summary; errors
 * go to standard error.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/ferry_names.h"
#include "support/conduit.h"
#include "support/ferry_transfer.h"
#include "sync_command.h"
#include "view_command.h"

namespace
{

int show_rom = 0;
int long_list = 0;
int full_backup = 0;
char *exclude_name = nullptr;
char *fetch_dir = nullptr;

enum { OPTION_EXCLUDE = 'x' };

const struct poptOption options[] = {
    CONDUIT_COMMON_OPTIONS,
    {"rom", '\0', POPT_ARG_NONE, &show_rom, 0, "list: the databases in ROM instead of RAM",
     nullptr},
    {"long", 'l', POPT_ARG_NONE, &long_list, 0,
     "list: type, creator, attributes, version, records, size and date too", nullptr},
    {"full", '\0', POPT_ARG_NONE, &full_backup, 0,
     "backup: read every database, also those unchanged since the last backup", nullptr},
    {"exclude", 'x', POPT_ARG_STRING, &exclude_name, OPTION_EXCLUDE,
     "backup, restore: leave out the database of this name (repeatable)", "NAME"},
    {"dir", 'd', POPT_ARG_STRING, &fetch_dir, 0,
     "fetch: write the files into this directory (default: the current one)", "DIR"},
    {nullptr, '\0', POPT_ARG_INCLUDE_TABLE, ferry_sync_options, 0, "Options of sync:", nullptr},
    POPT_TABLEEND,
};

const char help[] =
    "COMMAND [ARGUMENT...]\n"
    "\n"
    "   Backs up, restores and installs whole databases (.pdb, .prc).\n"
    "\n"
    "   Commands:\n"
    "     list [--rom] [--long]    List the databases in RAM (in ROM with --rom),\n"
    "                              one name a line. --long prints a header and, per\n"
    "                              database: type, creator, attributes (hex), version,\n"
    "                              record or resource count, size in bytes,\n"
    "                              modification date (local time), name.\n"
    "     backup DIR [--full] [--exclude NAME]...\n"
    "                              Save every RAM database into DIR (created if\n"
    "                              missing) as a complete .pdb or .prc file. A\n"
    "                              database whose modification number and date\n"
    "                              equal those of its file in DIR is not read again,\n"
    "                              unless --full is given. Files of databases no\n"
    "                              longer on the handheld are left as they are;\n"
    "                              nothing on the handheld is changed.\n"
    "     fetch NAME... [--dir DIR]\n"
    "                              Save the named databases (RAM or ROM) into DIR.\n"
    "     install FILE...          Write each .pdb/.prc file onto the handheld:\n"
    "                              create the database, write its blocks and its\n"
    "                              records or resources, then set its attributes,\n"
    "                              version and dates. A database of the same name in\n"
    "                              RAM is deleted first; a name that is in ROM is\n"
    "                              refused (nothing is deleted). A file that cannot\n"
    "                              be read is reported before the sync starts.\n"
    "     restore DIR [--exclude NAME]...\n"
    "                              Install every .pdb/.prc file of DIR.\n"
    "     sync DIR [--user NAME] [--set-time] [--db NAME]... [--no-backup] [--no-view]\n"
    "                              One two-way HotSync with the desktop's copy in\n"
    "                              DIR (one folder per handheld user): DatebookDB,\n"
    "                              AddressDB, ToDoDB, MemoDB and each --db database\n"
    "                              are merged both ways, every other RAM database is\n"
    "                              backed up into the user's backup/ (unless\n"
    "                              --no-backup), the files in its install/ are\n"
    "                              installed and moved to install/done/. A blank\n"
    "                              handheld needs --user NAME; a user DIR knows is\n"
    "                              restored onto it first. --set-time sets the\n"
    "                              handheld's clock. See ferry(1) for the layout.\n"
    "                              After the sync the user's folder holds the four\n"
    "                              databases as calendar.ics, todo.ics, contacts.vcf\n"
    "                              and memos/CATEGORY/TITLE.txt; edits made there reach\n"
    "                              the handheld at the next sync (not with --no-view).\n"
    "     view DIR                 Write those view files from the desktop copies in\n"
    "                              DIR, without a handheld. A view file holding edits\n"
    "                              that no sync has read yet is left as it is.\n"
    "\n"
    "   File names: the database name with every byte below 0x20, 0x7F and\n"
    "   above, and each of / \\ : * ? \" < > | % written as %XX (two upper-case\n"
    "   hex digits), as is a '.' at the start and a ' ' or '.' at the end; then\n"
    "   .prc for a resource database, .pdb otherwise. \"Memo/Notes\" is saved as\n"
    "   Memo%2FNotes.pdb. The name inside the file is always the handheld's.\n"
    "\n"
    "   A file written by backup holds what the handheld reports: name,\n"
    "   attributes, version, creation, modification and backup dates,\n"
    "   modification number, type, creator, application and sort blocks, and\n"
    "   each record with its attributes, category and unique ID (each resource\n"
    "   with its type and ID). The unique-ID seed is written as 0. After a\n"
    "   restore the handheld sets the modification number itself, so a backup\n"
    "   of a restored database differs from the restored file only there.\n"
    "\n"
    "   A database the handheld will not open or read is reported and skipped;\n"
    "   the others go on. When the link is lost the run stops and names the\n"
    "   databases (or files) that were not saved (or installed); a file being\n"
    "   written is never left half-written: each is written to a temporary\n"
    "   file in the same directory and renamed over the old one when complete.\n"
    "   (On the handheld, a database being installed when the link was lost\n"
    "   may be left incomplete: install its file again.) The summary counts\n"
    "   what the lost link left undone as failed.\n"
    "\n"
    "   The port is --port's, else the environment variable QUILLPORT's. The\n"
    "   program waits for the HotSync button without a time limit. Each run\n"
    "   that reached the handheld writes one entry into its HotSync log (the\n"
    "   summary line, or the count for list) and ends the sync, reporting\n"
    "   \"other error\" to the handheld when anything failed. In messages and\n"
    "   listings, control bytes and the backslash of a name show as \\xNN.\n"
    "\n"
    "   Progress (database i of n, its name, records done) is shown on a\n"
    "   terminal unless --quiet is given; a summary line ends every command\n"
    "   but list.\n"
    "\n"
    "   Exit status: 0 when everything was done; 1 for a mistake found before\n"
    "   waiting for the handheld (the command line, a file or directory that\n"
    "   cannot be used); 255 when the port could not be used or, after\n"
    "   connecting, any database failed or the link was lost.\n";

std::vector<std::string> excludes;

bool excluded(const char *name)
{
    return std::find(excludes.begin(), excludes.end(), name) != excludes.end();
}

bool show_progress()
{
    return !quiet && isatty(fileno(stdout));
}

/* The outcome of a command: what was done and what was not. */
struct tally {
    int copied = 0;
    int unchanged = 0;
    int replaced = 0;
    int failed = 0;
    bool lost = false;
    std::vector<std::string> not_done; /* after a lost link */
};

std::string join(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &n : names) {
        if (!out.empty()) out += ", ";
        out += ferry_printable(n);
    }
    return out;
}

/* One progress line per database, redrawn while its records come in. */
struct progress_line {
    int index, total;
    std::string name;
    bool on;
    void draw(const char *state) const
    {
        if (!on) return;
        std::printf("\r   Database %d of %d: %s, %s\033[K", index, total, name.c_str(), state);
        std::fflush(stdout);
    }
    ferry_progress records() const
    {
        if (!on) return nullptr;
        return [this](int done, int count) {
            if (done != count && done % 64 != 0) return;
            char text[64];
            std::snprintf(text, sizeof text, "%d of %d records", done, count);
            draw(text);
        };
    }
    void finish(const char *state) const
    {
        if (!on) return;
        draw(state);
        std::printf("\n");
        std::fflush(stdout);
    }
};

std::string four_cc(uint32_t code)
{
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned char c = (unsigned char)(code >> shift);
        s += (c >= 0x20 && c < 0x7F) ? (char)c : '.';
    }
    return s;
}

std::string date_text(time_t t)
{
    if (t == 0) return "never";
    char text[32];
    struct tm tm;
    localtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

void report_refused(const char *what, const std::string &name, int step, int rc)
{
    std::fprintf(stderr, "   ERROR: Could not %s '%s': could not %s (%s).\n", what,
                 ferry_printable(name).c_str(), ferry_step_text(step), hh_strerror(rc));
}

/* ---- list ---- */

int run_list(int sd, tally *t)
{
    std::vector<hh_db_info> dbs;
    int rc = ferry_read_database_list(sd, show_rom, &dbs);
    if (rc < 0) {
        if (hh_link_failure(rc)) {
            t->lost = true;
            t->not_done.push_back("the database list");
            return rc;
        }
        std::fprintf(stderr, "   ERROR: Could not read the database list (%s).\n", hh_strerror(rc));
        t->failed++;
        return rc;
    }
    if (long_list)
        std::printf("TYPE CREA ATTR   VERSION RECORDS     SIZE MODIFIED            NAME\n");
    for (const hh_db_info &db : dbs) {
        std::string name = ferry_printable(db.name);
        if (!long_list) {
            std::printf("%s\n", name.c_str());
            t->copied++;
            continue;
        }
        hh_db_sizes sizes{};
        rc = dlp_FindDBSizesByName(sd, 0, db.name, nullptr, &sizes);
        if (rc < 0 && hh_link_failure(rc)) {
            t->lost = true;
            t->not_done.push_back("the rest of the list");
            return rc;
        }
        char records[16] = "-", size[16] = "-";
        if (rc >= 0) {
            std::snprintf(records, sizeof records, "%u", sizes.records);
            std::snprintf(size, sizeof size, "%u", sizes.total_bytes);
        }
        std::printf("%s %s 0x%04X %7d %7s %8s %-19s %s\n", four_cc(db.type).c_str(),
                    four_cc(db.creator).c_str(), (unsigned)db.flags & 0xFFFF, db.version, records,
                    size, date_text(db.modify_date).c_str(), name.c_str());
        t->copied++;
    }
    return 0;
}

/* ---- backup, fetch ---- */

/* Whether the file at `path` already holds this state of the database. */
bool unchanged_file(const std::string &path, const hh_db_info &db)
{
    hh_db_image old;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (hh_db_image_load(path.c_str(), &old) < 0) return false;
    return std::strcmp(old.info.name, db.name) == 0 && old.info.modnum == db.modnum &&
           old.info.modify_date == db.modify_date &&
           (old.info.flags & DLP_DB_RESOURCE) == (db.flags & DLP_DB_RESOURCE);
}

/* Saves each database of `dbs` into `dir`; `incremental` skips unchanged
 * ones. Stops at a lost link, with the databases not saved in `t`. */
void save_databases(int sd, const std::vector<hh_db_info> &dbs, const std::string &dir,
                    bool incremental, tally *t)
{
    int total = (int)dbs.size();
    for (int i = 0; i < total; i++) {
        const hh_db_info &db = dbs[(size_t)i];
        std::string path = dir + "/" + ferry_file_name(db.name, db.flags & DLP_DB_RESOURCE);
        progress_line line{i + 1, total, ferry_printable(db.name), show_progress()};
        if (incremental && unchanged_file(path, db)) {
            t->unchanged++;
            line.finish("unchanged");
            continue;
        }
        line.draw("reading");
        hh_db_image image;
        int step;
        int rc = ferry_read_database(sd, db, &image, line.records(), &step);
        if (rc < 0) {
            line.finish("failed");
            if (hh_link_failure(rc)) {
                t->lost = true;
                for (int j = i; j < total; j++)
                    t->not_done.push_back(dbs[(size_t)j].name);
                return;
            }
            report_refused("back up", db.name, step, rc);
            t->failed++;
            continue;
        }
        if (hh_db_image_save(path.c_str(), image) < 0) {
            line.finish("failed");
            std::fprintf(stderr, "   ERROR: Could not write %s (%s).\n", path.c_str(),
                         std::strerror(errno));
            t->failed++;
            continue;
        }
        char done[64];
        std::snprintf(done, sizeof done, "%zu %s", image.entries.size(),
                      (db.flags & DLP_DB_RESOURCE) ? "resources" : "records");
        line.finish(done);
        t->copied++;
    }
}

/* DIR must be a directory; a missing one is created. */
bool prepare_directory(const std::string &dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "   ERROR: %s is not a directory.\n", dir.c_str());
            return false;
        }
        if (access(dir.c_str(), W_OK | X_OK) != 0) {
            std::fprintf(stderr, "   ERROR: Cannot write into %s (%s).\n", dir.c_str(),
                         std::strerror(errno));
            return false;
        }
        return true;
    }
    if (errno == ENOENT && mkdir(dir.c_str(), 0777) == 0) return true;
    std::fprintf(stderr, "   ERROR: Could not create the directory %s (%s).\n", dir.c_str(),
                 std::strerror(errno));
    return false;
}

int run_backup(int sd, const std::string &dir, tally *t)
{
    std::vector<hh_db_info> all, dbs;
    int rc = ferry_read_database_list(sd, false, &all);
    if (rc < 0) {
        if (hh_link_failure(rc)) {
            t->lost = true;
            t->not_done.push_back("every database");
            return rc;
        }
        std::fprintf(stderr, "   ERROR: Could not read the database list (%s).\n", hh_strerror(rc));
        t->failed++;
        return rc;
    }
    for (const hh_db_info &db : all)
        if (!excluded(db.name)) dbs.push_back(db);
    save_databases(sd, dbs, dir, !full_backup, t);
    return 0;
}

int run_fetch(int sd, const std::vector<std::string> &names, const std::string &dir, tally *t)
{
    std::vector<hh_db_info> found;
    for (size_t i = 0; i < names.size(); i++) {
        hh_db_info info;
        int rc = dlp_FindDBByName(sd, 0, names[i].c_str(), &info);
        if (rc < 0 && hh_link_failure(rc)) {
            t->lost = true;
            for (size_t j = i; j < names.size(); j++)
                t->not_done.push_back(names[j]);
            return rc;
        }
        if (rc == -DLP_ERR_NOT_FOUND) {
            std::fprintf(stderr, "   ERROR: There is no database '%s' on the handheld.\n",
                         ferry_printable(names[i]).c_str());
            t->failed++;
            continue;
        }
        if (rc < 0) {
            std::fprintf(stderr, "   ERROR: Could not find '%s' (%s).\n",
                         ferry_printable(names[i]).c_str(), hh_strerror(rc));
            t->failed++;
            continue;
        }
        found.push_back(info);
    }
    save_databases(sd, found, dir, false, t);
    return 0;
}

/* ---- install, restore ---- */

struct install_file {
    std::string path;
    hh_db_image image;
};

/* Loads each file; one that does not load is reported and counted. */
std::vector<install_file> load_files(const std::vector<std::string> &paths, tally *t)
{
    std::vector<install_file> files;
    for (const std::string &path : paths) {
        install_file f{path, {}};
        /* A pipe or a device would block the read (and hold the sync open). */
        if (check_input_file(path.c_str()) < 0) {
            std::fprintf(stderr, "   ERROR: Could not read %s (%s).\n", path.c_str(),
                         errno == EINVAL ? "not a regular file" : std::strerror(errno));
            t->failed++;
            continue;
        }
        if (hh_db_image_load(path.c_str(), &f.image) < 0) {
            std::fprintf(stderr, "   ERROR: Could not read %s (%s).\n", path.c_str(),
                         errno == EINVAL ? "not a database file" : std::strerror(errno));
            t->failed++;
            continue;
        }
        f.image.info.name[sizeof f.image.info.name - 1] = '\0';
        if (f.image.info.name[0] == '\0') {
            std::fprintf(stderr, "   ERROR: %s holds a database without a name.\n", path.c_str());
            t->failed++;
            continue;
        }
        if (excluded(f.image.info.name)) continue;
        files.push_back(std::move(f));
    }
    return files;
}

/* The database files of a directory, in name order. */
bool directory_files(const std::string &dir, std::vector<std::string> *paths)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        std::fprintf(stderr, "   ERROR: Could not read the directory %s (%s).\n", dir.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name, db;
        if (name[0] == '.' || !ferry_name_from_file(name, &db)) continue;
        names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        std::string path = dir + "/" + n;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) paths->push_back(path);
    }
    return true;
}

void install_files(int sd, const std::vector<install_file> &files, tally *t)
{
    int total = (int)files.size();
    for (int i = 0; i < total; i++) {
        const install_file &f = files[(size_t)i];
        const char *name = f.image.info.name;
        progress_line line{i + 1, total, ferry_printable(name), show_progress()};
        auto lost = [&]() {
            line.finish("failed");
            t->lost = true;
            for (int j = i; j < total; j++)
                t->not_done.push_back(files[(size_t)j].path);
        };
        hh_db_info existing;
        int rc = dlp_FindDBByName(sd, 0, name, &existing);
        if (rc < 0 && hh_link_failure(rc)) return lost();
        if (rc < 0 && rc != -DLP_ERR_NOT_FOUND) {
            line.finish("failed");
            std::fprintf(
                stderr,
                "   ERROR: Could not look for '%s' on the handheld (%s); %s was not installed.\n",
                ferry_printable(name).c_str(), hh_strerror(rc), f.path.c_str());
            t->failed++;
            continue;
        }
        bool replacing = rc == 0;
        if (replacing && !(existing.misc_flags & 0x40)) {
            /* Not RAM-based: the name belongs to a database in ROM, which
             * cannot be deleted or shadowed. */
            line.finish("refused");
            std::fprintf(stderr,
                         "   ERROR: '%s' is a database in the handheld's ROM; %s was not "
                         "installed.\n",
                         ferry_printable(name).c_str(), f.path.c_str());
            t->failed++;
            continue;
        }
        if (replacing) {
            rc = dlp_DeleteDB(sd, 0, name);
            if (rc < 0 && hh_link_failure(rc)) return lost();
            if (rc < 0) {
                line.finish("failed");
                std::fprintf(stderr,
                             "   ERROR: Could not replace '%s' (%s); %s was not installed.\n",
                             ferry_printable(name).c_str(), hh_strerror(rc), f.path.c_str());
                t->failed++;
                continue;
            }
        }
        line.draw("writing");
        int step;
        rc = ferry_write_database(sd, f.image, line.records(), &step);
        if (rc < 0 && hh_link_failure(rc)) return lost();
        if (rc < 0) {
            line.finish("failed");
            report_refused("install", name, step, rc);
            t->failed++;
            continue;
        }
        line.finish(replacing ? "replaced" : "installed");
        t->copied++;
        if (replacing) t->replaced++;
    }
}

/* ---- the command line ---- */

[[noreturn]] void usage_error(poptContext con, const char *text, const char *arg = nullptr)
{
    std::fprintf(stderr, "   ERROR: ");
    std::fprintf(stderr, text, arg);
    (void)con;
    std::fprintf(stderr, "\n   Run 'ferry --help' for the commands and their options.\n");
    std::exit(1);
}

void summary_text(const std::string &command, const tally &t, char *out, size_t size)
{
    if (command == "backup")
        std::snprintf(out, size, "Backup: %d %s copied, %d skipped as unchanged, %d failed.",
                      t.copied, t.copied == 1 ? "database" : "databases", t.unchanged, t.failed);
    else if (command == "fetch")
        std::snprintf(out, size, "Fetch: %d %s copied, %d failed.", t.copied,
                      t.copied == 1 ? "database" : "databases", t.failed);
    else if (command == "install" || command == "restore")
        std::snprintf(out, size, "%s: %d %s installed (%d replacing one), %d failed.",
                      command == "install" ? "Install" : "Restore", t.copied,
                      t.copied == 1 ? "database" : "databases", t.replaced, t.failed);
    else
        std::snprintf(out, size, "List: %d %s listed.", t.copied,
                      t.copied == 1 ? "database" : "databases");
}

} // namespace

int main(int argc, const char **argv)
{
    popt_context_ptr context(conduit_context("ferry", argc, argv, options, help));
    poptContext con = context.get();
    int rc;
    while ((rc = poptGetNextOpt(con)) >= 0) {
        if (rc == OPTION_EXCLUDE && exclude_name) {
            excludes.emplace_back(exclude_name);
            std::free(exclude_name);
            exclude_name = nullptr;
        }
    }
    if (rc < -1) report_bad_option(con, rc);
    std::vector<std::string> args;
    while (const char *arg = poptGetArg(con))
        args.emplace_back(arg);
    if (args.empty())
        usage_error(con, "No command given (list, backup, fetch, install, restore, sync, view).");

    std::string command = args[0];
    args.erase(args.begin());
    bool known = command == "list" || command == "backup" || command == "fetch" ||
                 command == "install" || command == "restore" || command == "sync" ||
                 command == "view";
    if (!known) usage_error(con, "Unknown command '%s'.", command.c_str());
    if ((show_rom || long_list) && command != "list")
        usage_error(con, "--rom and --long apply only to list.");
    if (full_backup && command != "backup") usage_error(con, "--full applies only to backup.");
    if (!excludes.empty() && command != "backup" && command != "restore")
        usage_error(con, "--exclude applies only to backup and restore.");
    if (fetch_dir && command != "fetch") usage_error(con, "--dir applies only to fetch.");
    if (ferry_sync_options_given() && command != "sync")
        usage_error(con, "--user, --set-time, --db, --no-backup and --no-view apply only to sync.");
    if (command == "sync") return ferry_sync_command(args);
    if (command == "view") return ferry_view_command(args);

    /* Everything that can be checked without the handheld is checked first. */
    tally t;
    std::string dir;
    std::vector<install_file> files;
    if (command == "list") {
        if (!args.empty()) usage_error(con, "list takes no arguments.");
    } else if (command == "backup") {
        if (args.size() != 1) usage_error(con, "backup takes one directory.");
        dir = args[0];
        if (!prepare_directory(dir)) return 1;
    } else if (command == "fetch") {
        if (args.empty()) usage_error(con, "fetch takes one or more database names.");
        dir = fetch_dir ? fetch_dir : ".";
        if (!prepare_directory(dir)) return 1;
    } else if (command == "install") {
        if (args.empty()) usage_error(con, "install takes one or more files.");
        files = load_files(args, &t);
        if (files.empty()) return 1;
    } else {
        if (args.size() != 1) usage_error(con, "restore takes one directory.");
        std::vector<std::string> paths;
        if (!directory_files(args[0], &paths)) return 1;
        files = load_files(paths, &t);
        if (files.empty()) {
            if (t.failed == 0)
                std::fprintf(stderr, "   ERROR: There are no database files to restore in %s.\n",
                             args[0].c_str());
            return 1;
        }
    }

    int sd = connect_handheld();
    if (sd < 0) return -1;

    if (command == "list")
        run_list(sd, &t);
    else if (command == "backup")
        run_backup(sd, dir, &t);
    else if (command == "fetch")
        run_fetch(sd, args, dir, &t);
    else
        install_files(sd, files, &t);

    /* What the lost link left undone counts as failed in the summary. */
    if (t.lost && command != "list") t.failed += (int)t.not_done.size();
    char summary[256];
    summary_text(command, t, summary, sizeof summary);
    if (t.lost) {
        end_sync(sd, END_SYNC_FAILED);
        if (command == "install" || command == "restore")
            report_lost_link("%zu of %zu files were not installed: %s", t.not_done.size(),
                             files.size(), join(t.not_done).c_str());
        else if (command == "list")
            report_lost_link("%s was not read", t.not_done[0].c_str());
        else
            report_lost_link("%zu %s not saved: %s", t.not_done.size(),
                             t.not_done.size() == 1 ? "database was" : "databases were",
                             join(t.not_done).c_str());
        if (command != "list") std::printf("   %s\n", summary);
        return conduit_exit(-1);
    }

    char log[320];
    std::snprintf(log, sizeof log, "%s\nThank you for using tidewire.\n", summary);
    dlp_AddSyncLogEntry(sd, log);
    end_sync(sd, t.failed ? END_SYNC_FAILED : END_SYNC_OK);
    if (command != "list") std::printf("   %s\n", summary);
    return conduit_exit(t.failed ? -1 : 0);
}
