/*
 * `ferry backup --full` of a store of 50 databases holding 20,000 records
 * and resources, from quillsim over loopback network HotSync (both real
 * programs, on one CPU and on two: paired.h), against a raw TCP ping-pong of
 * exactly the same exchanges: the same frames, in the same order and
 * direction, of the same sizes, taken from one session relayed through this
 * program before the measurement. The difference is what the two programs
 * cost beyond moving their bytes: process start, the store load, framing,
 * the codec, building and writing the 50 files. The store and the backup
 * are in a memory file system where there is one (/dev/shm), so the disk's
 * flush time, which the ping-pong has no counterpart for, stays out.
 * Target: within 1.25 times the raw time.
 */
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ferry_store.h"
#include "hhcomm/hhcomm.h"
#include "paired.h"
#include "session.h"

namespace
{

const int DATABASES = 50;
const int RECORDS = 20000;
const int PAIRS = 11;

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);

    std::string dir = session::scratch_dir(), store = dir + "/store", backup = dir + "/backup";
    std::string init = session::bin("quillsim") + " init " + store + " >/dev/null";
    if (dir.empty() || std::system(init.c_str()) != 0 ||
        !ferry_bench::write_store(store, DATABASES, RECORDS)) {
        std::fprintf(stderr, "cannot make the store\n");
        return 1;
    }
    const std::vector<std::string> desktop = {session::bin("ferry"), "backup", backup, "--full",
                                              "-q"};
    std::vector<session::frame> frames = session::record_session(desktop, store);
    if (frames.empty()) {
        std::fprintf(stderr, "the relayed session failed\n");
        std::system(("rm -rf " + dir).c_str());
        return 1;
    }
    const session::traffic moved = session::traffic_of(frames);
    std::printf("ferry backup of %d databases, %d records: %zu frames (%zu requests), %zu bytes "
                "in %s\n",
                DATABASES, RECORDS, frames.size(), moved.requests, moved.bytes, dir.c_str());
    auto measure = [&](const paired::cpus &cpus) {
        return paired::interleave(
            PAIRS, [&] { return session::real_session(desktop, store, cpus); },
            [&] { return session::raw_session(frames, cpus); },
            [](double real, double raw) { return real / raw; });
    };
    int status = paired::report_placements("ferry_backup",
                          "ferry backup of 50 databases / 20,000 records from quillsim over "
                          "NetSync, time / raw ping-pong time",
                          true, 1.25, measure);
    std::system(("rm -rf " + dir).c_str());
    return status;
}
