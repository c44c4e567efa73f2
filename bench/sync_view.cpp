/*
 * What the readable view adds to a sync: `ferry sync` of a 10,000-record
 * MemoDB that changed on neither side (a slow sync, as in sync_slow), with
 * the view (the 10,000 memo files read back before the merge and checked
 * against what was written after it) against the same sync with
 * --no-view, both real programs over loopback network HotSync, each pinned
 * to a CPU of its own. The view was written by the first sync, so every
 * run finds it as written and changes no file. The store and DIR are in a
 * memory file system where there is one. Target: within 1.5 times the
 * sync without the view.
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
const int PAIRS = 7;

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    paired::cpus cpus = paired::pin_desktop();

    std::string dir = session::scratch_dir(), store = dir + "/store", desk = dir + "/D";
    if (dir.empty() || !sync_bench::make_synced(store, desk, RECORDS)) {
        std::fprintf(stderr, "cannot make the store\n");
        return 1;
    }
    std::string device = sync_bench::read_file(store + "/device.json");
    std::string slow = sync_bench::with_last_sync_pc(device, 1);
    auto reset = [&] { return sync_bench::write_file(store + "/device.json", slow); };
    const std::vector<std::string> with = {session::bin("ferry"), "sync", desk, "--no-backup", "-q"};
    std::vector<std::string> without = with;
    without.insert(without.end() - 1, "--no-view");
    std::vector<double> walls;
    auto ratios = paired::interleave(
        PAIRS,
        [&] {
            if (!reset()) return -1.0;
            double t = session::real_session(with, store, cpus);
            walls.push_back(t);
            return t;
        },
        [&] { return reset() ? session::real_session(without, store, cpus) : -1.0; },
        [](double a, double b) { return a / b; });
    paired::stats wall = paired::summarize(walls);
    std::printf("wall time of one slow sync with the view: median %.3f s (%.3f..%.3f)\n", wall.median,
                wall.lo, wall.hi);
    std::system(("rm -rf " + dir).c_str());
    return paired::report("sync_view",
                          "ferry sync (slow, nothing changed) of a 10,000-record MemoDB with its "
                          "readable view, time / the same sync with --no-view",
                          paired::summarize(ratios), true, 1.5);
}
