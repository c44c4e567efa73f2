/*
 * Converts one 640 x 480 Veo picture (a textured test card, coded as a
 * camera's grain would code it) over a pseudo-terminal paced at 115,200
 * baud, against quillsim's request handling in-process, and compares the
 * time taken with the time the bytes must spend on the wire: every byte
 * that crossed the line both ways at 10 bits a byte. The decoder keeps the
 * last two bands, so each band record crosses once; the target is within
 * 10 % of the wire time.
 *
 * Runs the conversion REPEATS times (default 3; the first argument
 * overrides), each time measuring elapsed and wire time of the same run
 * (the two ends pinned to CPUs of their own, paired.h), and ends with one
 * summary line; the status is non-zero when the median ratio misses the
 * target. `--uncached` also converts once reading the
 * records again for every row, for comparison (slow: over a minute).
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "hhcomm/hhcomm.h"
#include "paired.h"
#include "pictures.h"
#include "server.h"
#include "store.h"
#include "veo_decoder.h"

namespace
{

void serve(int master, qs_store *store)
{
    int sd = hh_handheld_attach(master, HH_TRANSPORT_SERIAL);
    if (sd < 0) return;
    qs_session session;
    qs_session_start(&session, store);
    hh_buffer *buf = hh_buffer_new(0xFFFF);
    std::vector<unsigned char> out;
    for (;;) {
        if (hh_read(sd, buf, 0) < 0) break;
        out.clear();
        if (qs_handle_message(&session, buf->data, buf->used, &out) != 0) break;
        if (hh_write(sd, out.data(), out.size()) < 0) break;
        if (session.ended) break;
    }
    hh_buffer_free(buf);
    hh_close(sd);
}

struct result {
    double elapsed, wire;
    long long bytes;
    bool ok;
};

result convert(qs_store *store, bool uncached, int handheld_cpu)
{
    result r{0, 0, 0, false};
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) < 0 || unlockpt(master) < 0) return r;
    std::string slave = ptsname(master);
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    if (sd < 0 || hh_bind(sd, slave.c_str()) < 0 || hh_listen(sd, 1) < 0) return r;
    std::thread handheld([master, store, handheld_cpu] {
        paired::pin(0, handheld_cpu);
        serve(master, store);
    });
    int ad = hh_accept(sd, nullptr, nullptr);
    if (ad < 0 || hh_descriptor_rate(ad) != 115200) {
        std::fprintf(stderr, "no 115,200-baud connection\n");
        handheld.join();
        return r;
    }
    long long sent0 = hh_descriptor_bytes(ad, 1), received0 = hh_descriptor_bytes(ad, 0);
    auto start = std::chrono::steady_clock::now();

    int db = -1;
    bool ok = dlp_OpenDB(ad, 0, 0xC0, "Photo", &db) >= 0;
    Veo v{};
    hh_buffer *head = hh_buffer_new(2560);
    ok = ok && dlp_ReadRecordByIndex(ad, db, 0, head, nullptr, nullptr, nullptr) >= 0 &&
         unpack_Veo(&v, head->data, head->used) >= 0;
    hh_buffer_free(head);
    long sink = 0;
    if (ok) {
        v.sd = ad;
        v.db = db;
        veo_build_tables(&v, veo_red_table, veo_green_table, veo_blue_table);
        std::vector<unsigned char> row((size_t)v.width * 3);
        for (int y = 0; y < v.height; y++) {
            if (uncached) veo_forget_bands(&v);
            veo_convert_row(VEO_COLOUR, y, &v, row.data());
            sink += row[(size_t)y % row.size()];
        }
        ok = v.read_error == 0;
    }
    ok = ok && dlp_CloseDB(ad, db) >= 0 && dlp_EndOfSync(ad, 0) >= 0;
    r.elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.bytes = hh_descriptor_bytes(ad, 1) - sent0 + hh_descriptor_bytes(ad, 0) - received0;
    r.wire = (double)r.bytes * 10.0 / 115200.0;
    r.ok = ok && sink >= 0;
    hh_close(ad);
    hh_close(sd);
    handheld.join();
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    int repeats = 3;
    bool uncached = false;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--uncached") == 0)
            uncached = true;
        else if (std::atoi(argv[i]) > 0)
            repeats = std::atoi(argv[i]);
    }
    hh_link_settings settings;
    hh_get_link_settings(&settings);
    settings.pace = 1;
    hh_set_link_settings(&settings);
    paired::cpus cpus = paired::pin_desktop();

    qs_store store;
    store.dir = "/nonexistent";
    store.description = qs_default_description();
    std::string error;
    qs_device_from_json(store.description, &store.device, &error);
    qs_database photo;
    std::snprintf(photo.image.info.name, sizeof photo.image.info.name, "Photo");
    photo.image.info.type = VEO_TYPE;
    photo.image.info.creator = VEO_CREATOR;
    if (!qs_build_veo({{"pattern", "texture"}, {"width", 640}, {"height", 480}}, &photo.image,
                      &error)) {
        std::fprintf(stderr, "veo_serial: %s\n", error.c_str());
        return 1;
    }
    size_t record_bytes = 0;
    for (const auto &e : photo.image.entries) record_bytes += e.data.size();
    store.dbs.push_back(photo);
    std::printf("picture: 640 x 480, %zu records, %zu bytes of records\n",
                 photo.image.entries.size(), record_bytes);

    std::vector<double> ratios;
    for (int i = 0; i < repeats; i++) {
        result r = convert(&store, false, cpus.handheld);
        if (!r.ok) {
            std::fprintf(stderr, "veo_serial: the conversion failed\n");
            break;
        }
        ratios.push_back(r.elapsed / r.wire);
        std::printf("run %d: %.2f s, wire time %.2f s (%lld bytes): %.3f\n", i + 1, r.elapsed,
                    r.wire, r.bytes, ratios.back());
        std::fflush(stdout);
    }
    if (uncached) {
        result r = convert(&store, true, cpus.handheld);
        std::printf("every row reading its records again: %.2f s, wire time %.2f s "
                    "(%lld bytes)\n",
                    r.elapsed, r.wire, r.bytes);
    }
    return paired::report("veo_serial",
                          "a 640x480 Veo picture over 115,200 baud, time / wire time",
                          paired::summarize(ratios), true, 1.10);
}
