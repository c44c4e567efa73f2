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
 *   ferry serve DIR -p PORT [-p PORT]... [sync's options] [--allow ADDRESS[/BITS]]...
 *         [--allow-network-restore]             a sync for every press, on every port,
 *                                               until stopped (serve_command.cpp, serve.cpp)
 *   ferry view DIR                              the readable view of the desktop
 *                                               copies, without a handheld (view_command.cpp)
 *
 * install and restore write each database under a temporary name and
 * replace the old one only once the copy is complete.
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
#include "support/progress.h"
#include "serve_command.h"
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
    {nullptr, '\0', POPT_ARG_INCLUDE_TABLE, ferry_serve_options, 0, "Options of serve:", nullptr},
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
    "                              create the database under a temporary name\n"
    "                              (~ferry~NAME), write its blocks and its records\n"
    "                              or resources; only then delete a database of the\n"
    "                              same name in RAM, and give the new one its name,\n"
    "                              attributes, version and dates. When the handheld\n"
    "                              refuses any of the copy, the copy is deleted and\n"
    "                              the old database stays. A name that is in ROM is\n"
    "                              refused (nothing is deleted), as is a record\n"
    "                              larger than the handheld takes, before anything\n"
    "                              is written. A handheld before Palm OS 3.0 cannot\n"
    "                              rename: there the old database is deleted first,\n"
    "                              and only when the new one fits into the free\n"
    "                              memory beside it; its attributes and dates are\n"
    "                              then the handheld's own. A file that cannot be\n"
    "                              read, or is larger than any handheld holds\n"
    "                              (256 MB), is reported before the sync starts.\n"
    "     restore DIR [--exclude NAME]...\n"
    "                              Install every .pdb/.prc file of DIR, but skip,\n"
    "                              as unchanged, a database whose modification\n"
    "                              number and date on the handheld equal its\n"
    "                              file's. An entry of DIR that is not a regular\n"
    "                              file (a pipe, a device) is named and skipped.\n"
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
    "     serve DIR -p PORT [-p PORT]... [sync's options]\n"
    "           [--allow ADDRESS[/BITS]]... [--allow-network-restore]\n"
    "                              Stay resident and run sync into DIR for every\n"
    "                              HotSync on every port given (net:any for the\n"
    "                              network, a serial line, usb:), many at once,\n"
    "                              until SIGTERM or ^C; one line per sync goes into\n"
    "                              DIR/serve.log. A network port answers every\n"
    "                              address unless --allow limits it; a blank\n"
    "                              handheld is restored only over a local port\n"
    "                              unless --allow-network-restore. See ferry(1).\n"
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
    "   may be left incomplete under its temporary name, beside the old one,\n"
    "   which is kept; the message names what was left.) The summary counts\n"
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
    /* The databases the command did its job on: listed (list), copied
     * (backup, fetch) or installed (install, restore). */
    int done = 0;
    int unchanged = 0;
    int replaced = 0;
    int failed = 0;
    bool lost = false;
    std::vector<std::string> not_done; /* after a lost link */
    std::vector<std::string> notes;    /* what the lost link left on the handheld */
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

/* One progress line per database, redrawn while its records come in (by
 * time: support/progress.h). `name` is printable already. */
struct progress_line {
    int index, total;
    std::string name;
    bool on;
    mutable progress_meter meter{};
    progress_meter *started() const
    {
        if (meter.title.empty())
            progress_start(&meter, on,
                           "Database " + std::to_string(index) + " of " + std::to_string(total) +
                               ": " + name);
        return &meter;
    }
    void draw(const char *state) const { progress_show(started(), state); }
    ferry_progress records() const
    {
        if (!on) return nullptr;
        return [this](int done, int count) { progress_count(started(), done, count, "records"); };
    }
    void finish(const char *state) const { progress_end(started(), state); }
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
            t->done++;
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
        t->done++;
    }
    return 0;
}

/* ---- backup, fetch ---- */

/* Whether two descriptions are of one state of one database: the same
 * name and kind, modification number and modification date. Backup and
 * restore both go by this. */
bool same_state(const hh_db_info &a, const hh_db_info &b)
{
    return std::strcmp(a.name, b.name) == 0 && a.modnum == b.modnum &&
           a.modify_date == b.modify_date &&
           (a.flags & DLP_DB_RESOURCE) == (b.flags & DLP_DB_RESOURCE);
}

/* Whether the file at `path` already holds this state of the database. */
bool unchanged_file(const std::string &path, const hh_db_info &db)
{
    hh_db_image old;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (hh_db_image_load(path.c_str(), &old) < 0) return false;
    return same_state(old.info, db);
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
        t->done++;
    }
}

/* DIR must be a directory; a missing one is created. */
bool prepare_directory(const std::string &dir)
{
    int usable = check_output_directory(dir);
    if (usable != 0) return usable > 0;
    if (mkdir(dir.c_str(), 0777) == 0) return true;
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

/* No Palm OS handheld can hold a database larger than this: the most
 * storage any of them has for databases is the 256 MB of a Tungsten T5's
 * built-in memory (a Palm TX has 128 MB, most have 16 MB or less), and a
 * database lies whole in it. The file format's own limits (65,535 entries
 * of up to 64 KB) would allow 4 GB, so they bound nothing useful. A larger
 * file is refused before it is read: a huge or sparse file would otherwise
 * cost its whole size in memory and time before the handheld refused it. */
constexpr size_t largest_database_file = (size_t)256 << 20;

struct install_file {
    std::string path;
    hh_db_image image;
};

void report_too_large(const std::string &path, long long size)
{
    if (size > 0)
        std::fprintf(stderr,
                     "   ERROR: %s is %lld bytes, larger than any database a handheld can hold "
                     "(%zu MB); it was not read.\n",
                     path.c_str(), size, largest_database_file >> 20);
    else
        std::fprintf(stderr,
                     "   ERROR: %s is larger than any database a handheld can hold (%zu MB); it "
                     "was not read.\n",
                     path.c_str(), largest_database_file >> 20);
}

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
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            (unsigned long long)st.st_size > largest_database_file) {
            report_too_large(path, (long long)st.st_size);
            t->failed++;
            continue;
        }
        if (hh_db_image_load(path.c_str(), &f.image, largest_database_file) < 0) {
            if (errno == EFBIG)
                report_too_large(path, -1);
            else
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

/* What a directory entry is when it is not a regular file, for the warning. */
const char *file_kind(mode_t mode)
{
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    return "not a regular file";
}

/* The database files of a directory, in name order. An entry with a
 * database file's name that is not a regular file (a FIFO, a device, a
 * socket, a directory, a dangling link) is named and skipped: reading it
 * could block or make no sense. */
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
        if (stat(path.c_str(), &st) != 0)
            std::fprintf(stderr, "   WARNING: Skipped %s (%s).\n", ferry_printable(path).c_str(),
                         std::strerror(errno));
        else if (!S_ISREG(st.st_mode))
            std::fprintf(stderr, "   WARNING: Skipped %s: it is %s, not a database file.\n",
                         ferry_printable(path).c_str(), file_kind(st.st_mode));
        else
            paths->push_back(path);
    }
    return true;
}

/* The handheld's databases by name, as listed from RAM and from ROM at the
 * start of an install: which names are taken, and which of them are in ROM
 * (the RAM-based flag of the list says so only from DLP 1.2 on; the list
 * asked for says so on every handheld). */
struct handheld_databases {
    std::vector<hh_db_info> ram, rom;

    static const hh_db_info *find(const std::vector<hh_db_info> &list, const std::string &name)
    {
        for (const hh_db_info &db : list)
            if (name == db.name) return &db;
        return nullptr;
    }
    bool taken(const std::string &name) const { return find(ram, name) || find(rom, name); }
    void remove(const std::string &name)
    {
        ram.erase(std::remove_if(ram.begin(), ram.end(),
                                 [&](const hh_db_info &db) { return name == db.name; }),
                  ram.end());
    }
    /* A database written in this run: its state on the handheld is not
     * known (index -1), so it never counts as unchanged. */
    void add(const std::string &name)
    {
        remove(name);
        hh_db_info info{};
        std::snprintf(info.name, sizeof info.name, "%s", name.c_str());
        info.index = -1;
        ram.push_back(info);
    }
};

/* Whether the handheld can rename a database (SetDBInfo, DLP 1.2). */
bool handheld_renames()
{
    const hh_sys_info &s = handheld_sys_info;
    return s.dlp_major > 1 || (s.dlp_major == 1 && s.dlp_minor >= 2);
}

/* The name a new copy is written under until it replaces `name`: "~ferry~"
 * and the name, cut to 31 bytes; another number in it ("~ferry2~") while
 * that is taken (by a copy an interrupted run left, say). "" when none is
 * free. */
std::string temporary_name(const handheld_databases &dbs, const std::string &name)
{
    for (int n = 1; n < 100; n++) {
        std::string prefix = n == 1 ? "~ferry~" : "~ferry" + std::to_string(n) + "~";
        std::string candidate = prefix + name.substr(0, 31 - prefix.size());
        if (!dbs.taken(candidate)) return candidate;
    }
    return "";
}

/* The largest record the handheld takes (record_fits's limit). */
unsigned long largest_record()
{
    return handheld_sys_info.max_rec_size ? handheld_sys_info.max_rec_size : 0xFFFF;
}

/* The first block, record or resource of `image` larger than the handheld
 * takes, described ("record 3 of 5") with its size; false when all fit. */
bool entry_too_large(const hh_db_image &image, std::string *what, size_t *size)
{
    char text[64];
    if (!record_fits(image.app_info.size())) {
        *what = "its application block";
        *size = image.app_info.size();
        return true;
    }
    if (!record_fits(image.sort_info.size())) {
        *what = "its sort block";
        *size = image.sort_info.size();
        return true;
    }
    bool resource = image.info.flags & DLP_DB_RESOURCE;
    for (size_t i = 0; i < image.entries.size(); i++) {
        if (record_fits(image.entries[i].data.size())) continue;
        std::snprintf(text, sizeof text, "%s %zu of %zu", resource ? "resource" : "record", i + 1,
                      image.entries.size());
        *what = text;
        *size = image.entries[i].data.size();
        return true;
    }
    return false;
}

/* About what a database takes of the handheld's storage: the header, and
 * each block and entry with its chunk header and its place in the entry
 * list. Errs on the large side. */
size_t storage_needed(const hh_db_image &image)
{
    size_t n = 128 + image.app_info.size() + image.sort_info.size();
    for (const hh_db_entry &e : image.entries)
        n += e.data.size() + 24;
    return n;
}

/* How one file's install ended. */
enum install_result { INSTALL_DONE, INSTALL_FAILED, INSTALL_LOST };

/* One file onto a handheld that can rename (DLP 1.2): the whole database
 * is written under a temporary name first; only then is the old one (if
 * any) deleted and the new one given its name, together with its
 * attributes and dates in an open without writes, so that the handheld
 * keeps those dates. On any failure before the old one is deleted, the
 * copy is deleted and the old database stays as it was. */
install_result install_renaming(int sd, const install_file &f, bool replacing,
                                handheld_databases *dbs, const progress_line &line, tally *t)
{
    const char *name = f.image.info.name;
    std::string shown = ferry_printable(name);
    std::string temp = temporary_name(*dbs, name);
    if (temp.empty()) {
        std::fprintf(stderr,
                     "   ERROR: Could not install '%s': no temporary name is free on the "
                     "handheld; %s was not installed.\n",
                     shown.c_str(), f.path.c_str());
        return INSTALL_FAILED;
    }
    std::string temp_shown = ferry_printable(temp);
    const char *kept = replacing ? "; the database on the handheld was not changed" : "";

    int step;
    int rc = ferry_create_database(sd, f.image, temp.c_str(), line.records(), &step);
    if (rc < 0 && hh_link_failure(rc)) {
        t->notes.push_back("A partial copy of '" + shown + "' may be left on the handheld as '" +
                           temp_shown + "'" +
                           (replacing ? "; '" + shown + "' was not changed." : "."));
        return INSTALL_LOST;
    }
    if (rc < 0) {
        std::fprintf(stderr, "   ERROR: Could not install '%s': could not %s (%s)%s.\n",
                     shown.c_str(), ferry_step_text(step), hh_strerror(rc), kept);
        return INSTALL_FAILED;
    }
    dbs->add(temp);

    /* From here the copy is complete. */
    if (replacing) {
        rc = dlp_DeleteDB(sd, 0, name);
        if (rc < 0 && hh_link_failure(rc)) {
            t->notes.push_back("'" + shown +
                               "' may have been deleted; its new copy is complete "
                               "on the handheld as '" +
                               temp_shown + "'.");
            return INSTALL_LOST;
        }
        if (rc < 0) {
            std::fprintf(stderr, "   ERROR: Could not replace '%s' (%s); %s was not installed.\n",
                         shown.c_str(), hh_strerror(rc), f.path.c_str());
            int gone = dlp_DeleteDB(sd, 0, temp.c_str());
            if (gone < 0 && hh_link_failure(gone)) {
                t->notes.push_back("Its new copy may be left on the handheld as '" + temp_shown +
                                   "'.");
                return INSTALL_LOST;
            }
            if (gone < 0)
                std::fprintf(stderr,
                             "   WARNING: The new copy could not be deleted again (%s); it is on "
                             "the handheld as '%s'.\n",
                             hh_strerror(gone), temp_shown.c_str());
            else
                dbs->remove(temp);
            return INSTALL_FAILED;
        }
        dbs->remove(name);
    }

    rc = ferry_set_database_info(sd, temp.c_str(), f.image.info, name, &step);
    if (rc < 0 && hh_link_failure(rc)) {
        if (step == FERRY_STEP_CLOSE)
            t->notes.push_back("'" + shown +
                               "' was installed, but the link was lost as it was "
                               "closed.");
        else
            t->notes.push_back(
                std::string(replacing ? "The old '" + shown + "' was deleted; its" : "The") +
                " new copy is complete on the handheld as '" + temp_shown +
                "' and may not have been given its name.");
        return INSTALL_LOST;
    }
    if (rc < 0 && replacing) {
        /* The old database is gone: the copy is all there is, so it stays. */
        std::fprintf(stderr,
                     "   ERROR: Could not install '%s': could not %s (%s). The old '%s' was "
                     "already deleted; the new copy is on the handheld as '%s'.\n",
                     shown.c_str(), ferry_step_text(step), hh_strerror(rc), shown.c_str(),
                     temp_shown.c_str());
        return INSTALL_FAILED;
    }
    if (rc < 0) {
        std::fprintf(stderr, "   ERROR: Could not install '%s': could not %s (%s).\n",
                     shown.c_str(), ferry_step_text(step), hh_strerror(rc));
        int gone = dlp_DeleteDB(sd, 0, temp.c_str());
        if (gone < 0 && hh_link_failure(gone)) {
            t->notes.push_back("Its copy may be left on the handheld as '" + temp_shown + "'.");
            return INSTALL_LOST;
        }
        if (gone >= 0) dbs->remove(temp);
        return INSTALL_FAILED;
    }
    dbs->remove(temp);
    dbs->add(name);
    return INSTALL_DONE;
}

/* One file onto a handheld that cannot rename (before DLP 1.2): an old
 * database has to be deleted before the new one gets its name. So that a
 * replacement the handheld would refuse does not cost the old one, every
 * record has been checked against the largest the handheld takes, and the
 * new database must fit into its free memory beside the old one. SetDBInfo
 * is not offered either: the database keeps the attributes CreateDB sets
 * and the dates the handheld gives it. */
install_result install_in_place(int sd, const install_file &f, bool replacing,
                                handheld_databases *dbs, const progress_line &line, tally *t)
{
    const char *name = f.image.info.name;
    std::string shown = ferry_printable(name);
    if (replacing) {
        hh_card_info card;
        int rc = dlp_ReadStorageInfo(sd, 0, &card);
        if (rc < 0 && hh_link_failure(rc)) {
            t->notes.push_back("'" + shown + "' was not changed.");
            return INSTALL_LOST;
        }
        if (rc < 0) {
            std::fprintf(stderr,
                         "   ERROR: Could not replace '%s': the handheld cannot rename "
                         "databases, and its free memory could not be read (%s); %s was not "
                         "installed and '%s' was not changed.\n",
                         shown.c_str(), hh_strerror(rc), f.path.c_str(), shown.c_str());
            return INSTALL_FAILED;
        }
        size_t needed = storage_needed(f.image);
        if (needed > card.ram_free) {
            std::fprintf(stderr,
                         "   ERROR: Could not replace '%s': the handheld cannot rename "
                         "databases, so the old one would have to be deleted first, and the new "
                         "one (about %zu bytes) does not fit into its free memory (%lu bytes) "
                         "beside it; %s was not installed and '%s' was not changed.\n",
                         shown.c_str(), needed, (unsigned long)card.ram_free, f.path.c_str(),
                         shown.c_str());
            return INSTALL_FAILED;
        }
        rc = dlp_DeleteDB(sd, 0, name);
        if (rc < 0 && hh_link_failure(rc)) {
            t->notes.push_back("'" + shown + "' may have been deleted.");
            return INSTALL_LOST;
        }
        if (rc < 0) {
            std::fprintf(stderr, "   ERROR: Could not replace '%s' (%s); %s was not installed.\n",
                         shown.c_str(), hh_strerror(rc), f.path.c_str());
            return INSTALL_FAILED;
        }
        dbs->remove(name);
    }
    int step;
    int rc = ferry_create_database(sd, f.image, name, line.records(), &step);
    if (rc < 0 && hh_link_failure(rc)) {
        t->notes.push_back(replacing ? "The old '" + shown +
                                           "' had to be deleted first (the handheld cannot "
                                           "rename databases); its new copy may be incomplete."
                                     : "'" + shown + "' may be left incomplete on the handheld.");
        return INSTALL_LOST;
    }
    if (rc < 0) {
        std::fprintf(stderr, "   ERROR: Could not install '%s': could not %s (%s).\n",
                     shown.c_str(), ferry_step_text(step), hh_strerror(rc));
        if (replacing)
            std::fprintf(stderr,
                         "   WARNING: The handheld cannot rename databases, so the old '%s' had "
                         "to be deleted before the new one was written: it is gone.\n",
                         shown.c_str());
        return INSTALL_FAILED;
    }
    dbs->add(name);
    return INSTALL_DONE;
}

/* install and restore: every file, in order. restore skips a database
 * whose copy on the handheld is in the state of the file already. */
void install_files(int sd, const std::vector<install_file> &files, bool restore, tally *t)
{
    int total = (int)files.size();
    handheld_databases dbs;
    int rc = ferry_read_database_list(sd, false, &dbs.ram);
    if (rc >= 0) rc = ferry_read_database_list(sd, true, &dbs.rom);
    if (rc < 0) {
        if (hh_link_failure(rc)) {
            t->lost = true;
            for (const install_file &f : files)
                t->not_done.push_back(f.path);
            return;
        }
        std::fprintf(stderr,
                     "   ERROR: Could not read the database list (%s); nothing was "
                     "installed.\n",
                     hh_strerror(rc));
        t->failed += total;
        return;
    }
    bool renames = handheld_renames();
    for (int i = 0; i < total; i++) {
        const install_file &f = files[(size_t)i];
        const char *name = f.image.info.name;
        std::string shown = ferry_printable(name);
        progress_line line{i + 1, total, shown, show_progress()};
        if (dbs.find(dbs.rom, name)) {
            /* A name in ROM cannot be deleted or shadowed. */
            line.finish("refused");
            std::fprintf(stderr,
                         "   ERROR: '%s' is a database in the handheld's ROM; %s was not "
                         "installed.\n",
                         shown.c_str(), f.path.c_str());
            t->failed++;
            continue;
        }
        const hh_db_info *old = dbs.find(dbs.ram, name);
        bool replacing = old != nullptr;
        if (restore && old && old->index >= 0 && same_state(*old, f.image.info)) {
            line.finish("unchanged");
            t->unchanged++;
            continue;
        }
        std::string what;
        size_t size;
        if (entry_too_large(f.image, &what, &size)) {
            line.finish("refused");
            std::fprintf(stderr,
                         "   ERROR: %s was not installed: %s is %zu bytes, larger than the "
                         "largest record the handheld takes (%lu bytes)%s.\n",
                         f.path.c_str(), what.c_str(), size, largest_record(),
                         replacing ? "; the database on the handheld was not changed" : "");
            t->failed++;
            continue;
        }
        line.draw("writing");
        install_result result = renames ? install_renaming(sd, f, replacing, &dbs, line, t)
                                        : install_in_place(sd, f, replacing, &dbs, line, t);
        if (result == INSTALL_LOST) {
            line.finish("failed");
            t->lost = true;
            for (int j = i; j < total; j++)
                t->not_done.push_back(files[(size_t)j].path);
            return;
        }
        if (result == INSTALL_FAILED) {
            line.finish("failed");
            t->failed++;
            continue;
        }
        line.finish(replacing ? "replaced" : "installed");
        t->done++;
        if (replacing) t->replaced++;
    }
}

/* ---- the command line ---- */

[[noreturn]] void usage_error(const char *text, const char *arg = nullptr)
{
    std::fprintf(stderr, "   ERROR: ");
    std::fprintf(stderr, text, arg);
    std::fprintf(stderr, "\n   Run 'ferry --help' for the commands and their options.\n");
    std::exit(1);
}

void summary_text(const std::string &command, const tally &t, char *out, size_t size)
{
    if (command == "backup")
        std::snprintf(out, size, "Backup: %d %s copied, %d skipped as unchanged, %d failed.",
                      t.done, t.done == 1 ? "database" : "databases", t.unchanged, t.failed);
    else if (command == "fetch")
        std::snprintf(out, size, "Fetch: %d %s copied, %d failed.", t.done,
                      t.done == 1 ? "database" : "databases", t.failed);
    else if (command == "install")
        std::snprintf(out, size, "Install: %d %s installed (%d replacing one), %d failed.", t.done,
                      t.done == 1 ? "database" : "databases", t.replaced, t.failed);
    else if (command == "restore")
        std::snprintf(out, size,
                      "Restore: %d %s installed (%d replacing one), %d skipped as unchanged, %d "
                      "failed.",
                      t.done, t.done == 1 ? "database" : "databases", t.replaced, t.unchanged,
                      t.failed);
    else
        std::snprintf(out, size, "List: %d %s listed.", t.done,
                      t.done == 1 ? "database" : "databases");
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
        usage_error("No command given (list, backup, fetch, install, restore, sync, serve, "
                    "view).");

    std::string command = args[0];
    args.erase(args.begin());
    bool known = command == "list" || command == "backup" || command == "fetch" ||
                 command == "install" || command == "restore" || command == "sync" ||
                 command == "serve" || command == "view";
    if (!known) usage_error("Unknown command '%s'.", command.c_str());
    if ((show_rom || long_list) && command != "list")
        usage_error("--rom and --long apply only to list.");
    if (full_backup && command != "backup") usage_error("--full applies only to backup.");
    if (!excludes.empty() && command != "backup" && command != "restore")
        usage_error("--exclude applies only to backup and restore.");
    if (fetch_dir && command != "fetch") usage_error("--dir applies only to fetch.");
    if (ferry_sync_options_given() && command != "sync" && command != "serve")
        usage_error("--user, --set-time, --db, --no-backup and --no-view apply only to sync "
                    "and serve.");
    if (ferry_serve_options_given() && command != "serve")
        usage_error("--allow and --allow-network-restore apply only to serve.");
    if (command == "sync") return ferry_sync_command(args);
    if (command == "serve") return ferry_serve_command(args);
    if (command == "view") return ferry_view_command(args);

    /* Everything that can be checked without the handheld is checked first. */
    tally t;
    std::string dir;
    std::vector<install_file> files;
    if (command == "list") {
        if (!args.empty()) usage_error("list takes no arguments.");
    } else if (command == "backup") {
        if (args.size() != 1) usage_error("backup takes one directory.");
        dir = args[0];
        if (!prepare_directory(dir)) return 1;
    } else if (command == "fetch") {
        if (args.empty()) usage_error("fetch takes one or more database names.");
        dir = fetch_dir ? fetch_dir : ".";
        if (!prepare_directory(dir)) return 1;
    } else if (command == "install") {
        if (args.empty()) usage_error("install takes one or more files.");
        files = load_files(args, &t);
        if (files.empty()) return 1;
    } else {
        if (args.size() != 1) usage_error("restore takes one directory.");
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
        install_files(sd, files, command == "restore", &t);

    /* What the lost link left undone counts as failed in the summary. */
    if (t.lost && command != "list") t.failed += (int)t.not_done.size();
    char summary[256];
    summary_text(command, t, summary, sizeof summary);
    if (t.lost) {
        if (command == "install" || command == "restore")
            report_lost_link("%zu of %zu files were not installed: %s", t.not_done.size(),
                             files.size(), join(t.not_done).c_str());
        else if (command == "list")
            report_lost_link("%s was not read", t.not_done[0].c_str());
        else
            report_lost_link("%zu %s not saved: %s", t.not_done.size(),
                             t.not_done.size() == 1 ? "database was" : "databases were",
                             join(t.not_done).c_str());
        for (const std::string &note : t.notes)
            std::fprintf(stderr, "   WARNING: %s\n", note.c_str());
        if (command != "list") std::printf("   %s\n", summary);
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(-1);
    }

    /* The job is done; a link lost from here on loses only the end of the
     * sync, which finish_sync says. */
    char log[320];
    std::snprintf(log, sizeof log, "%s\nThank you for using tidewire.\n", summary);
    bool lost = hh_link_failure(dlp_AddSyncLogEntry(sd, log));
    if (command != "list") std::printf("   %s\n", summary);
    int end = finish_sync(sd, t.failed ? END_SYNC_FAILED : END_SYNC_OK, lost);
    return conduit_exit(t.failed || hh_link_failure(end) ? -1 : 0);
}
