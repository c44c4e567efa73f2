/*
 * `ferry sync` of a 10,000-record MemoDB that changed on neither side, as
 * a slow sync (the handheld says another desktop synced last, so every
 * record is read and compared with the state), from quillsim over loopback
 * network HotSync (both real programs, on one CPU and on two: paired.h),
 * against a raw TCP ping-pong of exactly the same exchanges (session.h).
 * The difference is what the two programs cost beyond moving their bytes:
 * process start, the store load, framing, the codec, loading the desktop
 * copy and the state and the merge (not the readable view: it runs with
 * --no-view, and sync_view measures what the view adds). The user record the sync writes at its
 * end is put back before every run, so each one is slow again; nothing else
 * changes. The store and DIR are in a memory file system where there is
 * one. Target: within 1.25 times the raw time. The wall time of one slow
 * sync is printed too.
 */
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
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

    std::string dir = session::scratch_dir(), store = dir + "/store", desk = dir + "/D";
    if (dir.empty() || !sync_bench::make_synced(store, desk, RECORDS)) {
        std::fprintf(stderr, "cannot make the store\n");
        return 1;
    }
    /* Every run is slow: the handheld's last-sync PC is not this desktop's. */
    std::string device = sync_bench::read_file(store + "/device.json");
    std::string slow = sync_bench::with_last_sync_pc(device, 1);
    auto reset = [&] { return sync_bench::write_file(store + "/device.json", slow); };

    const std::vector<std::string> desktop = {session::bin("ferry"), "sync", desk, "--no-backup",
                                              "--no-view", "-q"};
    if (!reset()) return 1;
    std::vector<session::frame> frames = session::record_session(desktop, store);
    if (frames.empty()) {
        std::fprintf(stderr, "the relayed session failed\n");
        std::system(("rm -rf " + dir).c_str());
        return 1;
    }
    const session::traffic moved = session::traffic_of(frames);
    std::printf("slow sync of a %d-record MemoDB, nothing changed: %zu frames (%zu requests), %zu "
                "bytes in %s\n",
                RECORDS, frames.size(), moved.requests, moved.bytes, dir.c_str());
    auto measure = [&](const paired::cpus &cpus) {
        std::vector<double> walls;
        auto ratios = paired::interleave(
            PAIRS,
            [&] {
                if (!reset()) return -1.0;
                double t = session::real_session(desktop, store, cpus);
                walls.push_back(t);
                return t;
            },
            [&] { return session::raw_session(frames, cpus); },
            [](double real, double raw) { return real / raw; });
        paired::stats wall = paired::summarize(walls);
        std::printf("wall time of one slow sync: median %.3f s (%.3f..%.3f)\n", wall.median,
                    wall.lo, wall.hi);
        return ratios;
    };
    int status = paired::report_placements("sync_slow",
                                           "ferry sync (slow, nothing changed) of a 10,000-record "
                                           "MemoDB from quillsim over NetSync, time / raw "
                                           "ping-pong time",
                                           true, 1.25, measure);
    std::system(("rm -rf " + dir).c_str());
    return status;
}
