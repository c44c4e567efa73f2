/*
 * One whole HotSync over a connected link: who the handheld's user is
 * (naming a blank handheld, restoring a known user onto it), the two-way
 * sync of the record databases (fast when this desktop synced last and kept
 * the database's state, slow otherwise), the backup of every other RAM
 * database, the install queue, the clock, the HotSync log, the user record
 * and the end of the sync. `ferry sync` and `ferry serve` call it.
 */
#ifndef SYNC_SESSION_H
#define SYNC_SESSION_H

#include <cstdint>
#include <string>
#include <vector>

struct sync_options {
    std::string dir;                    /* DIR */
    std::string user;                   /* --user NAME ("" when not given) */
    bool set_time = false;              /* --set-time */
    std::vector<std::string> extra_dbs; /* --db NAME... */
    bool no_backup = false;             /* --no-backup */
    bool no_view = false;               /* --no-view */
    bool allow_restore = true;          /* serve: false on a network port without --allow-network-restore */
    bool show_progress = true;          /* ferry's progress line on a terminal (serve: false) */
};

struct sync_report {
    std::string user;  /* the handheld's user name (after --user) */
    uint32_t user_id = 0;
    std::string kind;  /* "first", "fast", "slow", "restore", or "refused" */
    int to_handheld = 0, to_desktop = 0, conflicts = 0, archived = 0;
    int failed_dbs = 0;
    std::string error; /* why it failed or was refused ("" when it did not) */
};

/* The databases synced two-way unless more are named. */
extern const char *const sync_default_dbs[4];

/* One whole HotSync on `sd` (connect_handheld's descriptor, system
 * information already read): reads the user, syncs, backs up, installs,
 * logs, WriteUserInfo, EndOfSync and hh_close; every path ends the sync.
 * 0 when everything succeeded, negative otherwise. */
int sync_handheld(int sd, const sync_options &opt, sync_report *report);

#endif
