/*
 * ferry serve at scale: N quillsim handhelds (N = 1, 10, 100), each of its
 * own user, press HotSync at once against one `ferry serve` over loopback
 * network HotSync; then the same N presses again, one after another, against
 * a fresh desktop. Each handheld is the demo store with 300 more memos. Each round runs twice: the first sync of every user (the
 * whole handheld copied, the other databases backed up), then, after one new
 * memo on each handheld, the next sync.
 *
 * What must hold, every round: every handheld's quillsim ends its sync
 * normally, the log has one "result=ok" line per press and per user (no
 * request lost), and every user's folder equals its handheld afterwards
 * (each database's records, by id, category, secret bit and bytes, in
 * desktop/ or backup/). What is reported: the time from the first press to
 * the last sync's end, at once and one after another, and the server's peak
 * memory with its children (the resident sizes added up, and the
 * proportional sizes, which count pages the forked children share with the
 * server once), sampled every 20 ms. Not a timed test: the figures are
 * printed, and the summary is "met" when everything held.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <compare>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hhcomm/hhcomm.h"
#include "session.h"

namespace
{

using clock_type = std::chrono::steady_clock;

/* Memos added to each demo handheld. */
const int MEMOS = 300;

pid_t run(const std::vector<std::string> &args, const std::map<std::string, std::string> &env,
          const std::string &err = "/dev/null")
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    for (const auto &kv : env)
        setenv(kv.first.c_str(), kv.second.c_str(), 1);
    int null = open("/dev/null", O_RDWR);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(null, 0);
    dup2(null, 1);
    dup2(e, 2);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

bool ok(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/* ---- memory of the server and its children ---- */

/* kB of "NAME:" in a /proc file, 0 if absent. */
long proc_kb(const std::string &path, const char *name)
{
    std::ifstream in(path);
    std::string line;
    size_t n = std::strlen(name);
    while (std::getline(in, line))
        if (line.compare(0, n, name) == 0) return std::atol(line.c_str() + n);
    return 0;
}

/* The server and every process below it. */
std::vector<pid_t> family(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    DIR *d = opendir("/proc");
    if (!d) return {root};
    while (dirent *e = readdir(d)) {
        pid_t pid = (pid_t)std::atol(e->d_name);
        if (pid <= 0) continue;
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos) continue;
        char state;
        int ppid;
        if (std::sscanf(stat.c_str() + close_paren + 1, " %c %d", &state, &ppid) == 2)
            parent[pid] = ppid;
    }
    closedir(d);
    std::vector<pid_t> out = {root};
    for (size_t i = 0; i < out.size(); i++)
        for (const auto &p : parent)
            if (p.second == out[i]) out.push_back(p.first);
    return out;
}

struct memory_peak {
    std::atomic<bool> stop{false};
    long rss_kb = 0, pss_kb = 0;
    size_t processes = 0;
    std::thread sampler;
    void start(pid_t server)
    {
        sampler = std::thread([this, server] {
            while (!stop) {
                long rss = 0, pss = 0;
                std::vector<pid_t> all = family(server);
                for (pid_t p : all) {
                    std::string base = "/proc/" + std::to_string(p);
                    rss += proc_kb(base + "/status", "VmRSS:");
                    pss += proc_kb(base + "/smaps_rollup", "Pss:");
                }
                if (rss > rss_kb) rss_kb = rss;
                if (pss > pss_kb) pss_kb = pss;
                if (all.size() > processes) processes = all.size();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    void finish()
    {
        stop = true;
        if (sampler.joinable()) sampler.join();
    }
};

/* ---- the handhelds and the desktop ---- */

struct record_key {
    uint32_t id;
    int category;
    int secret;
    std::vector<unsigned char> data;
    auto operator<=>(const record_key &) const = default;
};

/* Every database file of a folder, by the database's own name. */
std::map<std::string, std::set<record_key>> databases(const std::string &dir)
{
    std::map<std::string, std::set<record_key>> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 5) continue;
        std::string ext = name.substr(name.size() - 4);
        if (ext != ".pdb" && ext != ".prc") continue;
        hh_db_image image;
        if (hh_db_image_load((dir + "/" + name).c_str(), &image) < 0) continue;
        std::set<record_key> &records = out[image.info.name];
        for (const hh_db_entry &entry : image.entries)
            records.insert({entry.id, entry.category, entry.attr & 0x10, entry.data});
    }
    closedir(d);
    return out;
}

/* Whether the user's folder holds what the handheld holds: each database
 * synced or backed up, with the same records. */
bool folder_equals_handheld(const std::string &userdir, const std::string &store)
{
    auto handheld = databases(store);
    auto desktop = databases(userdir + "/desktop");
    for (const auto &kv : databases(userdir + "/backup"))
        desktop.insert(kv);
    if (desktop.size() != handheld.size()) return false;
    for (const auto &kv : handheld) {
        auto it = desktop.find(kv.first);
        if (it == desktop.end() || it->second != kv.second) return false;
    }
    return true;
}

struct round_result {
    double seconds = -1;
    bool all_ok = false;
    long rss_kb = 0, pss_kb = 0;
    size_t processes = 0;
};

struct bench {
    std::string dir;
    std::map<std::string, std::string> env;
    int case_no = 0;

    std::string store_of(int n, int i) const
    {
        return dir + "/n" + std::to_string(n) + "-hh" + std::to_string(i);
    }

    bool make_stores(int n)
    {
        for (int i = 0; i < n; i++) {
            std::string s = store_of(n, i);
            std::string cmd = "rm -rf '" + s + "' && " + session::bin("quillsim") + " init '" + s +
                              "' --demo >/dev/null";
            if (std::system(cmd.c_str()) != 0) return false;
            std::ifstream in(s + "/device.json");
            nlohmann::json device = nlohmann::json::parse(in, nullptr, false);
            if (device.is_discarded()) return false;
            device["user"]["name"] = "User " + std::to_string(i);
            device["user"]["id"] = 5000 + i;
            std::ofstream(s + "/device.json") << device.dump(2);
            /* A few hundred memos, as a handheld in use holds. */
            hh_db_image memos;
            if (hh_db_image_load((s + "/MemoDB.pdb").c_str(), &memos) < 0) return false;
            for (int k = 0; k < MEMOS; k++) {
                hh_db_entry e{};
                e.id = 0x00C00000 + (uint32_t)k;
                e.category = k % 3;
                std::string text = "Memo " + std::to_string(k) + " of handheld " +
                                   std::to_string(i) + "\n" + std::string(40 + k % 160, 'x');
                e.data.assign(text.begin(), text.end());
                e.data.push_back(0);
                memos.entries.push_back(std::move(e));
            }
            if (hh_db_image_save((s + "/MemoDB.pdb").c_str(), memos) != 0) return false;
        }
        return true;
    }

    bool add_memos(int n)
    {
        for (int i = 0; i < n; i++) {
            pid_t p = run({session::bin("quillsim"), "edit", store_of(n, i), "MemoDB", "add",
                           "memo of round two, handheld " + std::to_string(i)},
                          env);
            if (!ok(p)) return false;
        }
        return true;
    }

    /* One round of n presses (at once, or one after another) against the
     * server running on `port` with its log in `desktop`. */
    round_result press_all(int n, bool at_once, int port, const std::string &desktop,
                           size_t log_before, pid_t server)
    {
        round_result r;
        memory_peak peak;
        peak.start(server);
        std::string where = "net:127.0.0.1:" + std::to_string(port);
        auto t = clock_type::now();
        std::vector<pid_t> handhelds;
        bool fine = true;
        for (int i = 0; i < n; i++) {
            pid_t p = run({session::bin("quillsim"), "--store", store_of(n, i), "--port", where,
                           "--wait", "60", "--wakeup-wait", "50"},
                          env, dir + "/quillsim.err");
            if (at_once)
                handhelds.push_back(p);
            else
                fine = ok(p) && fine;
        }
        for (pid_t p : handhelds)
            fine = ok(p) && fine;
        /* The last log line comes after the last handheld's EndOfSync. */
        auto log_lines = [&] {
            std::vector<std::string> lines;
            std::stringstream s(read_file(desktop + "/serve.log"));
            std::string l;
            while (std::getline(s, l))
                lines.push_back(l);
            return lines;
        };
        while (log_lines().size() < log_before + (size_t)n &&
               session::seconds_since(t) < 120)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        r.seconds = session::seconds_since(t);
        peak.finish();
        r.rss_kb = peak.rss_kb;
        r.pss_kb = peak.pss_kb;
        r.processes = peak.processes;

        std::vector<std::string> lines = log_lines();
        std::set<std::string> users;
        size_t good = 0;
        for (size_t i = log_before; i < lines.size(); i++) {
            if (lines[i].find("result=ok") != std::string::npos) good++;
            size_t at = lines[i].find(" user=\"");
            if (at != std::string::npos)
                users.insert(lines[i].substr(at, lines[i].find('"', at + 7) - at));
        }
        bool equal = true;
        for (int i = 0; i < n; i++)
            equal = folder_equals_handheld(desktop + "/User " + std::to_string(i), store_of(n, i)) &&
                    equal;
        r.all_ok = fine && lines.size() == log_before + (size_t)n && good == (size_t)n &&
                   users.size() == (size_t)n && equal;
        if (!r.all_ok)
            std::fprintf(stderr,
                         "n=%d %s: handhelds %s, %zu new log lines, %zu ok, %zu users, folders %s\n",
                         n, at_once ? "at once" : "in turn", fine ? "fine" : "FAILED",
                         lines.size() - log_before, good, users.size(),
                         equal ? "equal" : "DIFFER");
        return r;
    }

    /* Both rounds (first sync, next sync) of n handhelds, at once or in
     * turn, against a fresh server and desktop. */
    bool run_case(int n, bool at_once, round_result out[2])
    {
        if (!make_stores(n)) return false;
        std::string desktop = dir + "/desktop-" + std::to_string(++case_no);
        int port = session::free_port();
        pid_t server = run({session::bin("ferry"), "serve", desktop, "-p",
                            "net:127.0.0.1:" + std::to_string(port)},
                           env, dir + "/serve.err");
        auto t = clock_type::now();
        while (!session::listening(port) && session::seconds_since(t) < 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        out[0] = press_all(n, at_once, port, desktop, 0, server);
        bool fine = out[0].all_ok && add_memos(n);
        if (fine) out[1] = press_all(n, at_once, port, desktop, (size_t)n, server);
        kill(server, SIGTERM);
        fine = ok(server) && fine && out[1].all_ok;
        std::system(("rm -rf '" + desktop + "'").c_str());
        return fine;
    }
};

} // namespace

int main()
{
    signal(SIGPIPE, SIG_IGN);
    bench b;
    b.dir = session::scratch_dir();
    if (b.dir.empty()) return 1;
    /* A wakeup port of our own: the machine's 14237 may be another's. */
    b.env["TIDEWIRE_WAKEUP_PORT"] = std::to_string(session::free_port());
    std::printf("scratch: %s\n", b.dir.c_str());

    bool all = true;
    double at_once_100 = 0, in_turn_100 = 0;
    long rss_100 = 0, pss_100 = 0;
    std::printf("%5s %-6s %10s %10s %10s %12s %12s %9s\n", "n", "round", "at once s",
                "in turn s", "per sync", "peak RSS MiB", "peak PSS MiB", "processes");
    for (int n : {1, 10, 100}) {
        round_result together[2], apart[2];
        bool fine = b.run_case(n, true, together);
        fine = b.run_case(n, false, apart) && fine;
        all = all && fine;
        const char *rounds[2] = {"first", "next"};
        for (int k = 0; k < 2; k++)
            std::printf("%5d %-6s %10.3f %10.3f %8.1fms %12.1f %12.1f %9zu%s\n", n, rounds[k],
                        together[k].seconds, apart[k].seconds, together[k].seconds * 1000 / n,
                        together[k].rss_kb / 1024.0, together[k].pss_kb / 1024.0,
                        together[k].processes, together[k].all_ok && apart[k].all_ok ? "" : "  FAILED");
        if (n == 100) {
            at_once_100 = together[0].seconds + together[1].seconds;
            in_turn_100 = apart[0].seconds + apart[1].seconds;
            rss_100 = std::max(together[0].rss_kb, together[1].rss_kb);
            pss_100 = std::max(together[0].pss_kb, together[1].pss_kb);
        }
        std::fflush(stdout);
    }
    std::system(("rm -rf '" + b.dir + "'").c_str());
    std::printf("summary: serve_scale: 100 handhelds syncing at once against one ferry serve "
                "(first and next sync): %.2f s, against %.2f s one after another (%.1fx); "
                "peak memory of the server and its children %.0f MiB resident, %.0f MiB "
                "proportional; all complete, every folder equal to its handheld, no request "
                "lost: %s\n",
                at_once_100, in_turn_100, at_once_100 > 0 ? in_turn_100 / at_once_100 : 0.0,
                rss_100 / 1024.0, pss_100 / 1024.0, all ? "met" : "MISSED");
    return all ? 0 : 1;
}
