/*
 * sync_cut_test: nothing is lost or duplicated when a sync is cut.
 *
 * A representative sync (MemoDB: a conflict, a change and a delete on each
 * side, an archived record, a new record on each side, a category renamed on
 * each side; ToDoDB: a change on each side; DatebookDB: a desktop delete) is
 * run once whole, which gives its requests and the result both sides must
 * reach. Then, from the same start, it is cut in every way in turn and
 * followed by a sync that is not:
 *
 *   drop N     the handheld drops the link at request N (quillsim --fail '*#N=drop')
 *   refuse N   the handheld refuses request N (--fail '*#N=0x10', not enough space)
 *   kill N     ferry is killed (SIGKILL) while request N waits for its answer
 *   full K     the desktop's disk is full after K writes (TIDEWIRE_DESKTOP_FULL_AFTER)
 *
 * After the second sync the handheld and the desktop copy hold the same
 * records (by id), which are exactly the whole run's (every change present
 * once, none lost), the archive holds the archived record once, no journal is
 * left, and a third sync is a fast one that changes nothing on either side.
 * Runs go four at a time over loopback network HotSync (or a serial line).
 *
 *   sync_cut_test --bin DIR --fixtures DIR [--transport net|serial]
 *                 [--only drop|refuse|kill|full] [--keep]
 *
 * ctest runs it over both.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hhcomm/file.h"

namespace fs = std::filesystem;

namespace
{

std::string bin_dir, fixtures_dir;
std::string transport = "net"; /* or "serial": a pseudo-terminal */
const char *const USER = "Ada Lovelace";
const char *const SYNCED[] = {"DatebookDB", "ToDoDB", "MemoDB"};

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

/* Starts a program of bin/ with its output into `out` (appended).
 * Everything is made before the fork: the workers are threads. */
pid_t spawn(const std::vector<std::string> &args, const std::string &out,
            const std::vector<std::string> &env = {})
{
    std::vector<std::string> e = {"PATH=" + bin_dir + ":/usr/bin:/bin"};
    e.insert(e.end(), env.begin(), env.end());
    std::string prog = bin_dir + "/" + args[0];
    std::vector<char *> argv, envp;
    argv.push_back(prog.data());
    for (size_t i = 1; i < args.size(); i++)
        argv.push_back(const_cast<char *>(args[i].c_str()));
    argv.push_back(nullptr);
    for (std::string &v : e)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(null, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(fd);
    close(null);
    return pid;
}

int wait_status(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

int run(const std::vector<std::string> &args, const std::string &out)
{
    return wait_status(spawn(args, out));
}

std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct sync_result {
    int ferry = -1, quillsim = -1;
};

sync_result sync_on_port(const std::string &dir, const std::string &fault, bool kill_at_stall,
                         const std::vector<std::string> &env, const std::string &log);

/* One HotSync of ferry sync in `dir` against quillsim on `dir`/store. A
 * port another program took between our look and ferry's bind is tried
 * again with another. */
sync_result sync_once(const std::string &dir, const std::string &fault, bool kill_at_stall,
                      const std::vector<std::string> &env, const std::string &log)
{
    for (int attempt = 0;; attempt++) {
        size_t before = read_text(log).size();
        sync_result r = sync_on_port(dir, fault, kill_at_stall, env, log);
        if (attempt == 4 || read_text(log).find("Unable to bind", before) == std::string::npos)
            return r;
    }
}

sync_result sync_on_port(const std::string &dir, const std::string &fault, bool kill_at_stall,
                         const std::vector<std::string> &env, const std::string &log)
{
    /* Over a serial line quillsim makes the pseudo-terminal (linked at
     * dir/link) and ferry opens it once it is there. */
    bool serial = transport == "serial";
    std::string link = dir + "/link";
    std::string addr = serial ? link : "net:127.0.0.1:" + std::to_string(free_port());
    std::vector<std::string> qs = {"quillsim", "--store", dir + "/store", "--port",
                                   serial ? "serial:" + link : addr, "--wakeup-wait", "0"};
    if (!fault.empty()) {
        qs.push_back("--fail");
        qs.push_back(fault);
    }
    std::string qs_log = log + ".quillsim";
    if (kill_at_stall) qs.push_back("--verbose");
    sync_result r;
    pid_t hand, ferry;
    if (serial) {
        unlink(link.c_str());
        hand = spawn(qs, qs_log);
        for (int i = 0; i < 1000 && access(link.c_str(), F_OK) != 0; i++)
            usleep(10000);
        ferry = spawn({"ferry", "sync", dir + "/D", "-p", addr, "-q"}, log, env);
    } else {
        ferry = spawn({"ferry", "sync", dir + "/D", "-p", addr, "-q"}, log, env);
        hand = spawn(qs, qs_log);
    }
    if (kill_at_stall) {
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            if (read_text(qs_log).find("going silent") != std::string::npos) {
                kill(ferry, SIGKILL);
                break;
            }
            int status;
            if (waitpid(ferry, &status, WNOHANG) == ferry) {
                r.ferry = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                ferry = -1;
                break;
            }
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) {
                kill(ferry, SIGKILL);
                break;
            }
            usleep(2000);
        }
    }
    if (ferry > 0) r.ferry = wait_status(ferry);
    r.quillsim = wait_status(hand);
    return r;
}

/* ---- Looking at both sides ---- */

bool load(const std::string &path, hh_db_image *db)
{
    return hh_db_image_load(path.c_str(), db) == 0;
}

bool live(const hh_db_entry &e) { return !(e.attr & (DLP_ATTR_DELETED | DLP_ATTR_ARCHIVED)); }

std::string shown(const hh_db_entry &e)
{
    std::string t;
    for (unsigned char c : e.data) {
        char b[8];
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            t += (char)c;
        } else {
            std::snprintf(b, sizeof b, "\\x%02X", c);
            t += b;
        }
    }
    return "cat=" + std::to_string(e.category) + ((e.attr & DLP_ATTR_SECRET) ? " private " : " ") +
           t;
}

/* The live records as sorted lines, without ids: what the user sees. */
std::vector<std::string> contents(const hh_db_image &db)
{
    std::vector<std::string> v;
    for (const hh_db_entry &e : db.entries)
        if (live(e)) v.push_back(shown(e));
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> category_names(const hh_db_image &db)
{
    std::vector<std::string> v;
    for (size_t i = 0; i < 16; i++) {
        size_t at = 2 + 16 * i;
        if (!db.has_app_info || db.app_info.size() < at + 16) break;
        const char *p = reinterpret_cast<const char *>(db.app_info.data() + at);
        v.emplace_back(p, strnlen(p, 16));
    }
    return v;
}

std::string userdir(const std::string &dir) { return dir + "/D/" + USER; }

/* What a finished run holds: per database, the handheld's records and
 * category names, and the archive. */
struct outcome {
    std::map<std::string, std::vector<std::string>> records, categories, archive;
};

/* Reads both sides of a run and checks they agree with each other;
 * problems go to `why`. */
bool read_outcome(const std::string &dir, outcome *o, std::string *why)
{
    bool ok = true;
    for (const char *db : SYNCED) {
        hh_db_image hh, dt, ar;
        if (!load(dir + "/store/" + db + ".pdb", &hh) ||
            !load(userdir(dir) + "/desktop/" + db + ".pdb", &dt)) {
            *why += std::string(db) + ": a file cannot be read; ";
            ok = false;
            continue;
        }
        std::map<uint32_t, std::string> a, b;
        for (const hh_db_entry &e : hh.entries)
            if (live(e)) {
                if (a.count(e.id)) *why += std::string(db) + ": an id twice on the handheld; ";
                a[e.id] = shown(e);
            }
        for (const hh_db_entry &e : dt.entries)
            if (live(e)) b[e.id] = shown(e);
        if (a != b) {
            *why += std::string(db) + ": the handheld and the desktop copy differ; ";
            ok = false;
        }
        if (category_names(hh) != category_names(dt)) {
            *why += std::string(db) + ": the category names differ; ";
            ok = false;
        }
        o->records[db] = contents(hh);
        o->categories[db] = category_names(hh);
        if (load(userdir(dir) + "/archive/" + db + ".pdb", &ar)) o->archive[db] = contents(ar);
        if (fs::exists(userdir(dir) + "/journal/" + db + ".journal")) {
            *why += std::string(db) + ": its journal is left; ";
            ok = false;
        }
    }
    return ok;
}

std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += "  " + x + "\n";
    return s;
}

/* The bytes of every database on both sides. */
std::map<std::string, std::string> snapshot(const std::string &dir)
{
    std::map<std::string, std::string> m;
    for (const char *sub : {"/store", "/D"})
        for (const auto &e : fs::recursive_directory_iterator(dir + sub))
            if (e.is_regular_file() && e.path().extension() == ".pdb")
                m[e.path().string()] = read_text(e.path().string());
    return m;
}

/* ---- Preparing the representative sync ---- */

bool prepare(const std::string &dir)
{
    std::string log = dir + "/prepare.log";
    fs::create_directories(dir);
    std::string store = dir + "/store";
    std::string sh = "WORK='" + dir + "' PATH='" + bin_dir + ":/usr/bin:/bin' sh '" + fixtures_dir +
                     "/ferry/store.sh' '" + store + "' >>'" + log + "' 2>&1";
    if (std::system(sh.c_str()) != 0) return false;
    for (const char *t : {"memo e", "memo f", "memo g"})
        if (run({"quillsim", "edit", store, "MemoDB", "add", t}, log) != 0) return false;
    sync_result first = sync_once(dir, "", false, {}, log);
    if (first.ferry != 0 || first.quillsim != 0) return false;

    std::string desk = userdir(dir) + "/desktop";
    const std::vector<std::vector<std::string>> edits = {
        /* On the handheld. */
        {"quillsim", "edit", store, "MemoDB", "set", "0xB0C001", "A on the handheld"},
        {"quillsim", "edit", store, "MemoDB", "set", "0xB0C002", "B on the handheld"},
        {"quillsim", "edit", store, "MemoDB", "delete", "0xB0C003"},
        {"quillsim", "edit", store, "MemoDB", "archive", "0xB0C004"},
        {"quillsim", "edit", store, "MemoDB", "add", "new on the handheld"},
        {"quillsim", "edit", store, "MemoDB", "category", "1", "Work"},
        {"quillsim", "edit", store, "ToDoDB", "toggle-done", "0xB0C001"},
        /* On the desktop. */
        {"sync_probe", "set", desk + "/MemoDB.pdb", "0xB0C001", "A on the desktop"},
        {"sync_probe", "set", desk + "/MemoDB.pdb", "0xB0C005", "F on the desktop"},
        {"sync_probe", "delete", desk + "/MemoDB.pdb", "0xB0C006"},
        {"sync_probe", "add", desk + "/MemoDB.pdb", "--category", "2", "new on the desktop"},
        {"sync_probe", "category", desk + "/MemoDB.pdb", "2", "Home"},
        {"sync_probe", "set", desk + "/ToDoDB.pdb", "0xB0C002", "--category", "1"},
        {"sync_probe", "delete", desk + "/DatebookDB.pdb", "0xB0C003"},
    };
    for (const auto &e : edits)
        if (run(e, log) != 0) return false;
    return true;
}

/* What the whole run must give MemoDB (the other databases are taken from
 * the whole run as they are). */
const std::vector<std::string> memo_expected = {
    "cat=0 F on the desktop\\x00",   "cat=0 new on the handheld\\x00",
    "cat=1 A on the desktop\\x00",   "cat=1 A on the handheld\\x00",
    "cat=2 B on the handheld\\x00",  "cat=2 new on the desktop\\x00",
};

/* The whole sync writes fewer files than this (checked). */
const int FULL_MAX = 24;

struct job {
    std::string kind; /* drop, refuse, kill, full */
    int n;
};

std::mutex out_mutex;

/* One cut run and the sync after it; "" when everything holds. */
std::string run_job(const job &j, const std::string &work, const std::string &prepared,
                    const outcome &expected)
{
    std::string dir = work + "/" + j.kind + "-" + std::to_string(j.n);
    fs::copy(prepared, dir, fs::copy_options::recursive);
    std::string log = dir + "/sync.log";
    std::string fault;
    std::vector<std::string> env;
    if (j.kind == "drop") fault = "*#" + std::to_string(j.n) + "=drop";
    if (j.kind == "refuse") fault = "*#" + std::to_string(j.n) + "=0x10";
    if (j.kind == "kill") fault = "*#" + std::to_string(j.n) + "=stall";
    if (j.kind == "full") env.push_back("TIDEWIRE_DESKTOP_FULL_AFTER=" + std::to_string(j.n));
    sync_result cut = sync_once(dir, fault, j.kind == "kill", env, log);
    if (j.kind == "full" && j.n == FULL_MAX && cut.ferry != 0)
        return "the sync with the disk full after " + std::to_string(FULL_MAX) +
               " writes failed: the whole run writes more than that";
    sync_result again = sync_once(dir, "", false, {}, log);
    std::string why;
    if (again.ferry != 0 || again.quillsim != 0)
        why += "the sync after the cut failed (ferry " + std::to_string(again.ferry) +
               ", quillsim " + std::to_string(again.quillsim) + "); ";
    outcome o;
    read_outcome(dir, &o, &why);
    for (const auto &[db, recs] : expected.records)
        if (o.records[db] != recs)
            why += db + " holds\n" + join(o.records[db]) + "  instead of\n" + join(recs);
    if (o.categories != expected.categories) why += "the category names differ from the whole run's; ";
    if (o.archive != expected.archive) why += "the archive differs from the whole run's; ";
    if (why.empty()) {
        /* Nothing is left to do: a third sync changes nothing anywhere. */
        auto before = snapshot(dir);
        sync_result third = sync_once(dir, "", false, {}, log);
        if (third.ferry != 0 || third.quillsim != 0) why += "the third sync failed; ";
        if (snapshot(dir) != before) why += "the third sync changed a database; ";
        std::string text = read_text(log);
        size_t at = text.rfind("   Sync (");
        std::string last = at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
        if (last.rfind("   Sync (fast)", 0) != 0 ||
            last.find("0 records to the handheld, 0 to the desktop, 0 duplicated in conflicts, "
                      "0 archived") == std::string::npos)
            why += "the third sync was not an empty fast sync (" + last + "); ";
    }
    return why;
}

} // namespace

int main(int argc, char **argv)
{
    std::string only;
    bool keep = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--bin" && i + 1 < argc) bin_dir = argv[++i];
        else if (a == "--fixtures" && i + 1 < argc) fixtures_dir = argv[++i];
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else if (a == "--transport" && i + 1 < argc) transport = argv[++i];
        else if (a == "--keep") keep = true;
        else {
            std::fprintf(stderr, "usage: sync_cut_test --bin DIR --fixtures DIR [--transport net|serial] [--only KIND] [--keep]\n");
            return 2;
        }
    }
    if (bin_dir.empty() || fixtures_dir.empty()) return 2;
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/tidewire-cut-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string work = tmpl;
    std::string prepared = work + "/prepared";
    if (!prepare(prepared)) {
        std::fprintf(stderr, "could not prepare the sync (see %s/prepare.log)\n", prepared.c_str());
        return 1;
    }

    /* The whole run: its requests and its result. */
    std::string whole = work + "/whole";
    fs::copy(prepared, whole, fs::copy_options::recursive);
    sync_result r = sync_once(whole, "", true, {}, whole + "/sync.log");
    /* (kill_at_stall with no fault only adds --verbose: nothing stalls.) */
    int requests = 0;
    {
        std::istringstream in(read_text(whole + "/sync.log.quillsim"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("quillsim: > ", 0) == 0) requests++;
    }
    outcome expected;
    std::string why;
    bool ok = r.ferry == 0 && r.quillsim == 0 && read_outcome(whole, &expected, &why);
    if (!ok || expected.records["MemoDB"] != memo_expected ||
        expected.archive["MemoDB"] != std::vector<std::string>{"cat=0 memo e\\x00"} ||
        expected.categories["MemoDB"].size() < 3 || expected.categories["MemoDB"][1] != "Work" ||
        expected.categories["MemoDB"][2] != "Home") {
        std::fprintf(stderr, "the whole sync did not give the expected result: %s\nMemoDB:\n%s",
                     why.c_str(), join(expected.records["MemoDB"]).c_str());
        return 1;
    }
    std::printf("the whole sync: %d requests\n", requests);

    std::vector<job> jobs;
    for (const char *kind : {"drop", "refuse", "kill"})
        if (only.empty() || only == kind)
            for (int n = 1; n <= requests; n++)
                jobs.push_back({kind, n});
    if (only.empty() || only == "full")
        for (int k = 0; k <= FULL_MAX; k++)
            jobs.push_back({"full", k});

    std::atomic<size_t> next{0};
    std::atomic<int> failed{0};
    auto worker = [&]() {
        for (;;) {
            size_t i = next++;
            if (i >= jobs.size()) return;
            std::string why = run_job(jobs[i], work, prepared, expected);
            std::lock_guard<std::mutex> lock(out_mutex);
            if (!why.empty()) {
                failed++;
                std::printf("FAILED: %s %d: %s\n", jobs[i].kind.c_str(), jobs[i].n, why.c_str());
            }
            std::fflush(stdout);
        }
    };
    std::vector<std::thread> pool;
    for (int i = 0; i < 4; i++)
        pool.emplace_back(worker);
    for (std::thread &t : pool)
        t.join();
    std::printf("%zu cut syncs, %d failed\n", jobs.size(), failed.load());
    if (failed == 0 && !keep) fs::remove_all(work);
    else std::printf("runs kept in %s\n", work.c_str());
    return failed ? 1 : 0;
}
