/*
 * `ferry sync`: checks its arguments, waits for the handheld and runs one
 * whole HotSync of the sync engine (sync/session.h) into DIR. The engine
 * prints the summary and the errors; this file only turns the command line
 * into its options and its result into the exit status.
 */
#include "sync_command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "support/conduit.h"
#include "sync/session.h"

namespace
{

// Gathers sync's options into one sync_options object and, for the sync command, completes it with
// the directory and runs a single sync. The popt callback fills the object during parsing, and
// value checks wait until ferry_sync_check_options, which the serve command calls too before it
// copies the same object. Parsing must therefore be finished before either command runs.
enum { OPT_USER = 1, OPT_SET_TIME, OPT_DB, OPT_NO_BACKUP, OPT_NO_VIEW };

sync_options parsed;
// Kept apart from `parsed`, because an option such as --user with an empty name leaves no trace
// there.
bool any_given = false;

void sync_option_callback(poptContext, enum poptCallbackReason reason, const struct poptOption *opt,
                          const char *arg, void *)
{
    if (reason != POPT_CALLBACK_REASON_OPTION) return;
    any_given = true;
    switch (opt->val) {
    case OPT_USER:
        // A repeated --user replaces the earlier name, whereas each --db below adds to the list.
        parsed.user = arg ? arg : "";
        break;
    case OPT_SET_TIME:
        parsed.set_time = true;
        break;
    case OPT_DB:
        if (arg) parsed.extra_dbs.emplace_back(arg);
        break;
    case OPT_NO_BACKUP:
        parsed.no_backup = true;
        break;
    case OPT_NO_VIEW:
        parsed.no_view = true;
        break;
    }
}

/* DIR must be a directory we can write into, or a name we can create. */
bool usable_directory(const std::string &dir)
{
    int usable = check_output_directory(dir);
    // Nonzero settles the matter, positive meaning usable; only 0 goes on to test the parent.
    if (usable != 0) return usable > 0;
    // Finds the parent, ignoring trailing slashes: "a/b//" gives "a", "/x" gives "/", and "out"
    // gives ".".
    size_t slash = dir.find_last_not_of('/');
    slash = slash == std::string::npos ? std::string::npos : dir.rfind('/', slash);
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    // Creating an entry needs both write and search permission on the parent. Only one level may
    // be absent: for "a/b/c", "a/b" must already exist.
    if (access(parent.c_str(), W_OK | X_OK) == 0) return true;
    std::fprintf(stderr, "   ERROR: Could not create the directory %s (%s).\n", dir.c_str(),
                 std::strerror(errno == 0 ? ENOENT : errno));
    return false;
}

} // namespace

struct poptOption ferry_sync_options[] = {
    {nullptr, '\0', POPT_ARG_CALLBACK, (void *)sync_option_callback, 0, nullptr, nullptr},
    {"user", '\0', POPT_ARG_STRING, nullptr, OPT_USER,
     "sync: the user name to give a blank handheld (a user DIR knows is restored first)", "NAME"},
    {"set-time", '\0', POPT_ARG_NONE, nullptr, OPT_SET_TIME,
     "sync: set the handheld's clock to this computer's local time", nullptr},
    {"db", '\0', POPT_ARG_STRING, nullptr, OPT_DB,
     "sync: sync this database two-way too (repeatable)", "NAME"},
    {"no-backup", '\0', POPT_ARG_NONE, nullptr, OPT_NO_BACKUP,
     "sync: do not back up the other RAM databases", nullptr},
    {"no-view", '\0', POPT_ARG_NONE, nullptr, OPT_NO_VIEW,
     "sync: neither read nor write the readable view (calendar.ics, todo.ics, contacts.vcf, memos/)",
     nullptr},
    POPT_TABLEEND,
};

bool ferry_sync_options_given() { return any_given; }

bool ferry_sync_check_options()
{
    // Sizes count bytes, not characters, so a name with multi-byte characters reaches the limit
    // sooner.
    for (const std::string &db : parsed.extra_dbs)
        if (db.empty() || db.size() > 31) {
            std::fprintf(stderr, "   ERROR: --db takes a database name of 1 to 31 bytes.\n");
            return false;
        }
    if (parsed.user.size() > 40) {
        std::fprintf(stderr, "   ERROR: --user takes a name of at most 40 bytes.\n");
        return false;
    }
    return true;
}

const sync_options &ferry_sync_parsed_options() { return parsed; }

int ferry_sync_command(const std::vector<std::string> &args)
{
    if (args.size() != 1) {
        std::fprintf(stderr, "   ERROR: sync takes one directory.\n"
                             "   Run 'ferry --help' for the commands and their options.\n");
        return 1;
    }
    // Options and directory are checked before connect_handheld, so a mistake shows up without
    // waiting for a handheld.
    if (!ferry_sync_check_options()) return 1;
    parsed.dir = args[0];
    if (!usable_directory(parsed.dir)) return 1;
    // Progress is shown only on a terminal, which keeps it out of redirected output.
    parsed.show_progress = !quiet && isatty(fileno(stdout));

    int sd = connect_handheld();
    if (sd < 0) return -1;
    sync_report report;
    int rc = sync_handheld(sd, parsed, &report);
    // Any result of 0 or more counts as success; the negative ones all become -1.
    return conduit_exit(rc < 0 ? -1 : 0);
}
