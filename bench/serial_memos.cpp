/*
 * Installs 100 memos of 1 kB each over a pseudo-terminal paced at 115,200
 * baud, against the handheld role in-process (on a CPU of its own), and
 * compares the time taken
 * with the time the bytes must spend on the wire at that rate: every byte
 * that crossed the line (both ways, counted by the link) at 10 bits a byte
 * (8N1). The difference is the cost of the stack itself (turnaround,
 * scheduling, framing work); the target is within 5 %. The wire time is
 * computed from each run's own byte count, so each run is its own pair.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "hhcomm/hhcomm.h"
#include "paired.h"

namespace
{

/* A handheld that takes every record and answers as a Palm does. */
void serve(int master)
{
    int sd = hh_handheld_attach(master, HH_TRANSPORT_SERIAL);
    if (sd < 0) return;
    hh_buffer *buf = hh_buffer_new(0xFFFF);
    uint32_t next_id = 0x00B0C001;
    for (;;) {
        if (hh_read(sd, buf, 0) < 0) break;
        dlp_request req;
        if (dlp_decode_request(buf->data, buf->used, &req) < 0) break;
        dlp_response res;
        res.function = req.function;
        res.error = 0;
        if (req.function == DLP_OpenDB) res.args.push_back({0x20, {1}});
        if (req.function == DLP_WriteRecord) {
            uint32_t id = next_id++;
            res.args.push_back({0x20,
                                {(unsigned char)(id >> 24), (unsigned char)(id >> 16),
                                 (unsigned char)(id >> 8), (unsigned char)id}});
        }
        if (dlp_encode_response(res, buf) < 0 || hh_write(sd, buf->data, buf->used) < 0) break;
        if (req.function == DLP_EndOfSync) break;
    }
    hh_buffer_free(buf);
    hh_close(sd);
}

const int MEMOS = 100;
const int RUNS = 5;

/* One sync of MEMOS memos; the elapsed seconds, the wire seconds in
 * `*wire`, or -1. */
double one_run(const std::string &memo, int handheld_cpu, double *wire)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) return -1;
    std::string slave = ptsname(master);
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    if (sd < 0 || hh_bind(sd, slave.c_str()) < 0 || hh_listen(sd, 1) < 0) {
        std::fprintf(stderr, "cannot bind the pseudo-terminal\n");
        return -1;
    }
    std::thread handheld([master, handheld_cpu] {
        paired::pin(0, handheld_cpu);
        serve(master);
    });
    int ad = hh_accept(sd, nullptr, nullptr);
    if (ad < 0 || hh_descriptor_rate(ad) != 115200) {
        std::fprintf(stderr, "no 115,200-baud connection\n");
        if (ad >= 0) hh_close(ad);
        hh_close(sd);
        handheld.join();
        return -1;
    }
    long long sent0 = hh_descriptor_bytes(ad, 1), received0 = hh_descriptor_bytes(ad, 0);
    auto start = std::chrono::steady_clock::now();
    int handle = -1;
    bool ok = dlp_OpenDB(ad, 0, 0xC0, "MemoDB", &handle) >= 0;
    for (int i = 0; ok && i < MEMOS; i++)
        ok = dlp_WriteRecord(ad, handle, 0, 0, 0, memo.data(), (long)memo.size(), nullptr) >= 0;
    ok = ok && dlp_CloseDB(ad, handle) >= 0 && dlp_EndOfSync(ad, 0) >= 0;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long long bytes = hh_descriptor_bytes(ad, 1) - sent0 + hh_descriptor_bytes(ad, 0) - received0;
    hh_close(ad);
    hh_close(sd);
    handheld.join();
    if (!ok) {
        std::fprintf(stderr, "a DLP call failed\n");
        return -1;
    }
    *wire = (double)bytes * 10.0 / 115200.0;
    return elapsed;
}

} // namespace

int main()
{
    hh_link_settings settings;
    hh_get_link_settings(&settings);
    settings.pace = 1;
    hh_set_link_settings(&settings);
    paired::cpus cpus = paired::pin_desktop();

    std::string memo(1024, ' ');
    for (size_t i = 0; i < memo.size(); i++)
        memo[i] = (char)('a' + i % 26);
    std::printf("%d memos of 1 kB over a paced 115,200-baud pseudo-terminal\n", MEMOS);
    std::vector<double> ratios;
    for (int i = 0; i < RUNS; i++) {
        double wire = 0, elapsed = one_run(memo, cpus.handheld, &wire);
        if (elapsed < 0 || wire <= 0) break;
        ratios.push_back(elapsed / wire);
        std::printf("run %d: %.3f s, wire time %.3f s: %.3f\n", i + 1, elapsed, wire,
                    ratios.back());
        std::fflush(stdout);
    }
    return paired::report("serial_memos", "memo installs over 115,200 baud, time / wire time",
                          paired::summarize(ratios), true, 1.05);
}
