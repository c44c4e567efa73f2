/*
 * A full backup (the calls `ferry backup --full` makes, through ferry's own
 * transfer code, writing the 50 files) from quillsim over a pseudo-terminal
 * paced at 115,200 baud on both sides, against the time its bytes must
 * spend on the wire at that rate: every byte that crossed the line, both
 * ways, as the link counted them, at 10 bits a byte (8N1). The difference is
 * what the stack costs beyond the line itself: turnarounds, acknowledgements
 * waited for, scheduling, building the files. Target: within 5 %.
 *
 * The store has the 50 databases of the network benchmark, but 1,000
 * records instead of 20,000: at this rate 20,000 records take about six
 * minutes a run (20 ms of wire time an exchange), and the ratio does not
 * depend on the count. Each run is its own pair (its wire time comes from
 * its own byte count).
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ferry_store.h"
#include "hhcomm/hhcomm.h"
#include "support/ferry_names.h"
#include "paired.h"
#include "session.h"
#include "support/ferry_transfer.h"

namespace
{

const int DATABASES = 50;
const int RECORDS = 1000;
const int RUNS = 5;

pid_t start_quillsim(const std::string &store, const std::string &link, int cpu)
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    paired::pin(0, cpu);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::string port = "serial:" + link, q = session::bin("quillsim");
    execl(q.c_str(), q.c_str(), "--store", store.c_str(), "--port", port.c_str(), "--pace",
          (char *)nullptr);
    _exit(127);
}

/* One backup; the elapsed seconds from the first DLP request to the end of
 * the sync, the wire seconds in `*wire`, or -1. */
double one_run(const std::string &store, const std::string &backup, const std::string &link,
               const paired::cpus &cpus, double *wire)
{
    unlink(link.c_str());
    pid_t hand = start_quillsim(store, link, cpus.handheld);
    for (int i = 0; i < 1000 && access(link.c_str(), F_OK) != 0; i++)
        usleep(5000);
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    if (sd < 0 || hh_bind(sd, link.c_str()) < 0 || hh_listen(sd, 1) < 0) {
        std::fprintf(stderr, "cannot bind %s\n", link.c_str());
        kill(hand, SIGKILL);
        waitpid(hand, nullptr, 0);
        return -1;
    }
    int ad = hh_accept(sd, nullptr, nullptr);
    if (ad < 0 || hh_descriptor_rate(ad) != 115200) {
        std::fprintf(stderr, "no 115,200-baud connection\n");
        if (ad >= 0) hh_close(ad);
        hh_close(sd);
        kill(hand, SIGKILL);
        waitpid(hand, nullptr, 0);
        return -1;
    }
    long long sent0 = hh_descriptor_bytes(ad, 1), received0 = hh_descriptor_bytes(ad, 0);
    auto start = std::chrono::steady_clock::now();
    bool ok = dlp_ReadSysInfo(ad, nullptr) >= 0 && dlp_OpenConduit(ad) >= 0;
    std::vector<hh_db_info> dbs;
    ok = ok && ferry_read_database_list(ad, false, &dbs) >= 0 && dbs.size() == DATABASES;
    for (const hh_db_info &db : dbs) {
        if (!ok) break;
        hh_db_image image;
        int step;
        std::string path = backup + "/" + ferry_file_name(db.name, db.flags & DLP_DB_RESOURCE);
        ok = ferry_read_database(ad, db, &image, nullptr, &step) >= 0 &&
             hh_db_image_save(path.c_str(), image) == 0;
    }
    ok = ok && dlp_AddSyncLogEntry(ad, "Backup done.\n") >= 0 && dlp_EndOfSync(ad, 0) >= 0;
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    long long bytes = hh_descriptor_bytes(ad, 1) - sent0 + hh_descriptor_bytes(ad, 0) - received0;
    hh_close(ad);
    hh_close(sd);
    ok = session::wait_ok(hand) && ok;
    if (!ok) {
        std::fprintf(stderr, "the backup failed\n");
        return -1;
    }
    *wire = (double)bytes * 10.0 / 115200.0;
    return elapsed;
}

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    hh_link_settings settings;
    hh_get_link_settings(&settings);
    settings.pace = 1;
    hh_set_link_settings(&settings);
    paired::cpus cpus = paired::pin_desktop();

    std::string dir = session::scratch_dir(), store = dir + "/store", backup = dir + "/backup";
    if (dir.empty()) return 1;
    std::string init = session::bin("quillsim") + " init " + store + " >/dev/null";
    if (std::system(init.c_str()) != 0 || !ferry_bench::write_store(store, DATABASES, RECORDS) ||
        mkdir(backup.c_str(), 0777) != 0) {
        std::fprintf(stderr, "cannot make the store\n");
        return 1;
    }
    std::printf("backup of %d databases, %d records over a paced 115,200-baud pseudo-terminal\n",
                DATABASES, RECORDS);
    std::vector<double> ratios;
    for (int i = 0; i < RUNS; i++) {
        double wire = 0, elapsed = one_run(store, backup, dir + "/link", cpus, &wire);
        if (elapsed < 0 || wire <= 0) break;
        ratios.push_back(elapsed / wire);
        std::printf("run %d: %.3f s, wire time %.3f s: %.3f\n", i + 1, elapsed, wire,
                    ratios.back());
        std::fflush(stdout);
    }
    std::system(("rm -rf " + dir).c_str());
    return paired::report("ferry_backup_serial",
                          "backup of 50 databases / 1,000 records over 115,200 baud, time / wire "
                          "time",
                          paired::summarize(ratios), true, 1.05);
}
