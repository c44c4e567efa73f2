/*
 * `ferry view DIR`: for each user folder of DIR (a folder holding desktop/),
 * under the user's lock so that no sync runs meanwhile, each desktop copy
 * of DatebookDB, ToDoDB, AddressDB and MemoDB is written as its view. A view
 * file that holds edits the last sync has not read is left as it is (the
 * next sync reads it) and reported; so is what the files cannot show.
 * Reports go to standard error, one summary line to standard output.
 */
#include "view_command.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <sys/stat.h>

#include "support/conduit.h"
#include "support/ferry_names.h"
#include "sync/desktop.h"
#include "view/text.h"
#include "view/view.h"

namespace
{

bool is_directory(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int ferry_view_command(const std::vector<std::string> &args)
{
    if (args.size() != 1) {
        std::fprintf(stderr, "   ERROR: view takes one directory.\n"
                             "   Run 'ferry --help' for the commands and their options.\n");
        return 1;
    }
    const std::string &dir = args[0];
    DIR *d = opendir(dir.c_str());
    if (!d) {
        std::fprintf(stderr, "   ERROR: Cannot read the directory %s.\n", ferry_printable(dir).c_str());
        return 1;
    }
    std::vector<std::string> users;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n[0] != '.' && is_directory(dir + "/" + n + "/desktop")) users.push_back(n);
    }
    closedir(d);
    std::sort(users.begin(), users.end());
    if (users.empty()) {
        std::fprintf(stderr, "   ERROR: %s holds no user's desktop copies (run ferry sync first).\n",
                     ferry_printable(dir).c_str());
        return 1;
    }
    int written = 0, failed = 0;
    for (const std::string &u : users) {
        std::string userdir = dir + "/" + u, error;
        int lock = desktop_lock_user(userdir, &error);
        if (lock < 0) {
            std::fprintf(stderr, "   ERROR: %s.\n", ferry_printable(error).c_str());
            failed++;
            continue;
        }
        for (const char *db : {"DatebookDB", "ToDoDB", "AddressDB", "MemoDB"}) {
            hh_db_image copy;
            int have = desktop_load_image(desktop_copy_path(userdir, db), &copy, &error);
            if (have == 0) continue;
            if (have < 0) {
                std::fprintf(stderr, "   ERROR: %s; its view is not written.\n",
                             view_printable(error).c_str());
                failed++;
                continue;
            }
            std::vector<std::string> reports;
            int rc = view_write_db(userdir, db, copy, &reports);
            for (const std::string &r : reports)
                std::fprintf(stderr, "   WARNING: %s: %s\n", ferry_printable(u).c_str(),
                             view_printable(r).c_str());
            if (rc < 0)
                failed++;
            else
                written++;
        }
        desktop_unlock_user(lock);
    }
    std::printf("View: %d %s written for %zu %s, %d failed.\n", written,
                written == 1 ? "database" : "databases", users.size(), users.size() == 1 ? "user" : "users",
                failed);
    return conduit_exit(failed ? -1 : 0);
}
