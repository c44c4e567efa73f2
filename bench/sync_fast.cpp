/*
 * `ferry sync` of a 10,000-record MemoDB after 10 memos changed on the
 * handheld and 10 others on the desktop, as a fast sync (this desktop
 * synced last): the handheld reports only its marked records, so the
 * requests must grow with the changes, not with the database (a slow sync
 * of it takes over 10,000). The count comes from one session relayed
 * through this program; the target is at most 100 requests for the whole
 * sync (connection, four databases, the log, the user record). The wall
 * time of the fast sync is printed too (both sides put back before each run,
 * which is not timed).
 */
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hhcomm/hhcomm.h"
#include "paired.h"
#include "session.h"
#include "sync_store.h"

namespace
{

const int RECORDS = 10000;
const int CHANGES = 10;
const int RUNS = 7;

/* Changes `CHANGES` records of a database file, from record `first` on,
 * every 997th; `dirty` marks them as the handheld's screens do. */
bool change(const std::string &path, int first, bool dirty, const char *text)
{
    hh_db_image db;
    if (hh_db_image_load(path.c_str(), &db) < 0) return false;
    for (int i = 0; i < CHANGES; i++) {
        hh_db_entry &e = db.entries[(size_t)(first + 997 * i) % db.entries.size()];
        std::string t = std::string(text) + " " + std::to_string(i);
        e.data.assign(t.begin(), t.end());
        e.data.push_back(0);
        if (dirty) e.attr |= DLP_ATTR_DIRTY;
    }
    return hh_db_image_save(path.c_str(), db) == 0;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    paired::cpus cpus = paired::pin_desktop();
    std::string dir = session::scratch_dir(), store = dir + "/store", desk = dir + "/D";
    std::string saved = dir + "/saved";
    if (dir.empty() || !sync_bench::make_synced(store, desk, RECORDS) ||
        !change(store + "/MemoDB.pdb", 5, true, "Changed on the handheld") ||
        !change(desk + "/Bench User/desktop/MemoDB.pdb", 500, false, "Changed on the desktop") ||
        std::system(("mkdir " + saved + " && cp -a " + store + " " + desk + " " + saved).c_str()) !=
            0) {
        std::fprintf(stderr, "cannot make the store\n");
        return 1;
    }
    auto reset = [&] {
        return std::system(("rm -rf " + store + " " + desk + " && cp -a " + saved + "/store " +
                            saved + "/D " + dir)
                               .c_str()) == 0;
    };
    const std::vector<std::string> desktop = {session::bin("ferry"), "sync", desk, "--no-backup",
                                              "-q"};
    std::vector<session::frame> frames = session::record_session(desktop, store);
    const size_t requests = session::traffic_of(frames).requests;
    /* The relayed sync must have done the work: both sides changed. */
    hh_db_image hh, dt;
    bool done = hh_db_image_load((store + "/MemoDB.pdb").c_str(), &hh) == 0 &&
                hh_db_image_load((desk + "/Bench User/desktop/MemoDB.pdb").c_str(), &dt) == 0;
    int changed_hh = 0, changed_dt = 0;
    for (const hh_db_entry &e : hh.entries)
        changed_hh += std::string(e.data.begin(), e.data.end()).rfind("Changed on the desktop", 0) == 0;
    for (const hh_db_entry &e : dt.entries)
        changed_dt += std::string(e.data.begin(), e.data.end()).rfind("Changed on the handheld", 0) == 0;
    if (frames.empty() || !done || changed_hh != CHANGES || changed_dt != CHANGES) {
        std::fprintf(stderr, "the relayed fast sync failed (%d and %d changes arrived)\n",
                     changed_hh, changed_dt);
        std::system(("rm -rf " + dir).c_str());
        return 1;
    }
    std::printf("fast sync of a %d-record MemoDB, %d changes on each side: %zu frames (%zu "
                "requests)\n",
                RECORDS, CHANGES, frames.size(), requests);
    std::vector<double> walls;
    for (int i = 0; i < RUNS; i++) {
        if (!reset()) break;
        double t = session::real_session(desktop, store, cpus);
        if (t < 0) break;
        walls.push_back(t);
        std::printf("run %d: %.4f s\n", i + 1, t);
    }
    paired::stats wall = paired::summarize(walls);
    std::printf("wall time of the fast sync: median %.3f s (%.3f..%.3f over %zu runs)\n",
                wall.median, wall.lo, wall.hi, wall.n);
    std::system(("rm -rf " + dir).c_str());
    paired::stats count = paired::summarize({(double)requests});
    return paired::report("sync_fast",
                          "ferry sync (fast) of a 10,000-record MemoDB with 10 changes on each "
                          "side, requests",
                          count, true, 100, " requests");
}
