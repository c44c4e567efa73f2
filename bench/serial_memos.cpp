/*
 * Installs 500 memos of 1 kB each over a pseudo-terminal paced at 115,200
 * baud, against the handheld role in-process, and compares the time taken
 * with the time the bytes must spend on the wire at that rate: every byte
 * that crossed the line (both ways, counted by the link) at 10 bits a byte
 * (8N1). The difference is the cost of the stack itself (turnaround,
 * scheduling, framing work); the target is within 5 %.
 *
 * Counters: wire_s (the wire time), ratio (elapsed / wire time), bytes.
 */
#include <benchmark/benchmark.h>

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

void BM_SerialMemos(benchmark::State &state)
{
    const int memos = (int)state.range(0);
    hh_link_settings settings;
    hh_get_link_settings(&settings);
    settings.pace = 1;
    hh_set_link_settings(&settings);

    std::string memo(1024, ' ');
    for (size_t i = 0; i < memo.size(); i++)
        memo[i] = (char)('a' + i % 26);

    for (auto _ : state) {
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        std::string slave = ptsname(master);
        int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
        if (sd < 0 || hh_bind(sd, slave.c_str()) < 0 || hh_listen(sd, 1) < 0) {
            state.SkipWithError("cannot bind the pseudo-terminal");
            break;
        }
        std::thread handheld(serve, master);
        int ad = hh_accept(sd, nullptr, nullptr);
        if (ad < 0 || hh_descriptor_rate(ad) != 115200) {
            state.SkipWithError("no 115,200-baud connection");
            handheld.join();
            break;
        }
        long long sent0 = hh_descriptor_bytes(ad, 1), received0 = hh_descriptor_bytes(ad, 0);
        auto start = std::chrono::steady_clock::now();
        int handle = -1;
        bool ok = dlp_OpenDB(ad, 0, 0xC0, "MemoDB", &handle) >= 0;
        for (int i = 0; ok && i < memos; i++)
            ok = dlp_WriteRecord(ad, handle, 0, 0, 0, memo.data(), (long)memo.size(), nullptr) >= 0;
        ok = ok && dlp_CloseDB(ad, handle) >= 0 && dlp_EndOfSync(ad, 0) >= 0;
        double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        long long bytes =
            hh_descriptor_bytes(ad, 1) - sent0 + hh_descriptor_bytes(ad, 0) - received0;
        hh_close(ad);
        hh_close(sd);
        handheld.join();
        if (!ok) {
            state.SkipWithError("a DLP call failed");
            break;
        }
        double wire = (double)bytes * 10.0 / 115200.0;
        state.SetIterationTime(elapsed);
        state.counters["wire_s"] = wire;
        state.counters["ratio"] = elapsed / wire;
        state.counters["bytes"] = (double)bytes;
        std::fprintf(stderr, "%d memos: %.2f s, wire time %.2f s (%lld bytes): %+.2f %%\n", memos,
                     elapsed, wire, bytes, (elapsed / wire - 1.0) * 100.0);
    }
}

BENCHMARK(BM_SerialMemos)
    ->Arg(500)
    ->Arg(20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
