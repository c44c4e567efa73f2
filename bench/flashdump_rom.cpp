/*
 * A 2 MB ROM downloaded by flashdump's fetch_rom_image over a
 * pseudo-terminal paced at 115,200 baud, against the simulated handheld
 * (quillsim's DLP server and traps) in a thread of the same process. The
 * download's elapsed time is compared with the time the frames' bytes must
 * spend on the wire at that rate: every byte that crossed the line, both
 * ways, counted by the link, at 10 bits a byte (8N1). What is left is the
 * cost of the stack and the program (turnaround, scheduling, the block
 * loop, the file writes); the target is within 5 %.
 *
 * Each run downloads the whole ROM and the wire time is computed from that
 * run's own byte count, so each run is its own pair; the runs repeat and the
 * median ratio decides (paired.h: the two ends pinned to CPUs of their own,
 * one summary line, exit status 1 when the median misses the target). At
 * 115,200 baud a 2 MB ROM takes about eight minutes a run.
 *
 *   TIDEWIRE_BENCH_ROM_KB   ROM size in KB (default 2048)
 *   TIDEWIRE_BENCH_RUNS     runs (default 3)
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fetch.h"
#include "hhcomm/hhcomm.h"
#include "paired.h"
#include "server.h"
#include "store.h"
#include "support/conduit.h"

namespace
{

long env_number(const char *name, long fallback, long min, long max)
{
    const char *v = std::getenv(name);
    if (!v || !*v) return fallback;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (*end || n < min || n > max) ? fallback : n;
}

/* The handheld: quillsim's server on the pty until EndOfSync. */
void serve(int master, qs_store *store)
{
    int sd = hh_handheld_attach(master, HH_TRANSPORT_SERIAL);
    if (sd < 0) return;
    qs_session s;
    qs_session_start(&s, store);
    s.transport = HH_TRANSPORT_SERIAL;
    hh_buffer *buf = hh_buffer_new(0xFFFF);
    std::vector<unsigned char> out;
    while (!s.ended) {
        if (hh_read(sd, buf, 0x100000) < 0) break;
        if (qs_handle_message(&s, buf->data, buf->used, &out) != 0) break;
        if (hh_write(sd, out.data(), out.size()) < 0) break;
    }
    hh_buffer_free(buf);
    hh_close(sd);
}

struct run_result {
    bool ok = false;
    double elapsed = 0, wire = 0;
    long long bytes = 0;
};

run_result run_once(const std::string &dir, uint32_t rom_size, int handheld_cpu)
{
    run_result r;
    qs_store store;
    store.dir = dir;
    store.description = qs_default_description();
    store.description["memory"] = {{"rom_size", rom_size}};
    std::string error;
    if (qs_device_from_json(store.description, &store.device, &error) < 0) return r;

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) return r;
    std::string slave = ptsname(master);
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    if (sd < 0 || hh_bind(sd, slave.c_str()) < 0 || hh_listen(sd, 1) < 0) {
        close(master);
        return r;
    }
    std::thread handheld([master, &store, handheld_cpu] {
        paired::pin(0, handheld_cpu);
        serve(master, &store);
    });
    int ad = hh_accept(sd, nullptr, nullptr);
    hh_close(sd);
    if (ad < 0 || hh_descriptor_rate(ad) != 115200) {
        if (ad >= 0) hh_close(ad);
        handheld.join();
        return r;
    }
    std::string prefix = dir + "/bench-";
    std::filesystem::remove(prefix + "4.1.0.rom");
    long long sent0 = hh_descriptor_bytes(ad, 1), received0 = hh_descriptor_bytes(ad, 0);
    auto start = std::chrono::steady_clock::now();
    int rc = fetch_rom_image(ad, prefix.c_str());
    r.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.bytes = hh_descriptor_bytes(ad, 1) - sent0 + hh_descriptor_bytes(ad, 0) - received0;
    end_sync(ad, rc == 0 ? END_SYNC_OK : END_SYNC_FAILED);
    handheld.join();
    std::error_code ec;
    r.ok = rc == 0 && std::filesystem::file_size(prefix + "4.1.0.rom", ec) == rom_size;
    r.wire = (double)r.bytes * 10.0 / 115200.0;
    return r;
}

} // namespace

int main()
{
    const long rom_kb = env_number("TIDEWIRE_BENCH_ROM_KB", 2048, 1, 65536);
    const long runs = env_number("TIDEWIRE_BENCH_RUNS", 3, 1, 100);

    hh_link_settings settings;
    hh_get_link_settings(&settings);
    settings.pace = 1;
    hh_set_link_settings(&settings);
    quiet = 1;
    paired::cpus cpus = paired::pin_desktop();
    std::printf("a %ld KB ROM fetched over a paced 115,200-baud pseudo-terminal\n", rom_kb);
    std::fflush(stdout);

    char tmpl[] = "/tmp/tidewire-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = tmpl;
    std::vector<double> ratios;
    for (long i = 0; i < runs; i++) {
        run_result r = run_once(dir, (uint32_t)(rom_kb * 1024), cpus.handheld);
        if (!r.ok) {
            std::fprintf(stderr, "run %ld: the download failed\n", i + 1);
            std::filesystem::remove_all(dir);
            return 1;
        }
        ratios.push_back(r.elapsed / r.wire);
        std::printf("run %ld: %.2f s, wire time %.2f s (%lld bytes): %.3f\n", i + 1, r.elapsed,
                    r.wire, r.bytes, ratios.back());
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return paired::report("flashdump_rom", "ROM download over 115,200 baud, time / wire time",
                          paired::summarize(ratios), true, 1.05);
}
