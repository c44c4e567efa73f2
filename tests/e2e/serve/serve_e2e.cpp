/*
 * ferry serve end to end: one real `ferry serve` and several real quillsim
 * handhelds at once, over loopback TCP and pseudo-terminals, with signals
 * sent in the middle. Several handhelds, ports and signals in one case are
 * more than a .case file can say, so these have a driver of their own.
 *
 * Every case gets a scratch folder, a free TCP port and a wakeup port of
 * its own (TIDEWIRE_WAKEUP_PORT, for the server and its handhelds alike),
 * so cases run side by side. What a case inspects afterwards: the log
 * lines in DIR/serve.log (without their time), the server's standard
 * error, quillsim's exit status, and the records of each user's desktop
 * copy against the handheld's own.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace
{

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const std::string bin = BIN_DIR;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    std::string line;
    while (std::getline(s, line))
        out.push_back(line);
    return out;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

/* Waits until `done` holds, at most `ms`. */
template <class F> bool eventually(F done, int ms = 10000)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (clock_type::now() >= deadline) return false;
        sleep_ms(20);
    }
    return true;
}

/* A child process; killed if still running when it goes. */
struct process {
    pid_t pid = -1;
    int status = -1;
    bool running() const { return pid > 0 && status == -1; }
    bool poll()
    {
        if (!running()) return false;
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) status = st;
        return running();
    }
    /* The exit status, or -1 when it did not end within `ms`. */
    int wait(int ms)
    {
        eventually([&] { return !poll(); }, ms);
        if (running()) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void signal(int sig)
    {
        if (running()) kill(pid, sig);
    }
    process() = default;
    process(process &&o) noexcept : pid(o.pid), status(o.status) { o.pid = -1; }
    process &operator=(process &&o) noexcept
    {
        std::swap(pid, o.pid);
        std::swap(status, o.status);
        return *this;
    }
    ~process()
    {
        if (running()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

/* Starts `argv` with the environment plus `env` (QUILLPORT and the trace
 * left out), standard output and error into files. Every descriptor of
 * the driver is close-on-exec: a lock or a socket inherited by a server
 * or a handheld would stay held by it. */
process start(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
              const std::string &out, const std::string &err)
{
    std::vector<std::string> vars;
    for (char **e = environ; *e; e++) {
        std::string v = *e;
        std::string name = v.substr(0, v.find('='));
        if (name == "QUILLPORT" || name == "TIDEWIRE_TRACE" || env.count(name)) continue;
        vars.push_back(v);
    }
    for (const auto &kv : env)
        vars.push_back(kv.first + "=" + kv.second);
    process p;
    p.pid = fork();
    if (p.pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        for (int fd : {in, o, e})
            if (fd > 2) close(fd);
        std::vector<char *> a, v;
        for (const std::string &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        for (const std::string &s : vars)
            v.push_back(const_cast<char *>(s.c_str()));
        v.push_back(nullptr);
        execve(a[0], a.data(), v.data());
        _exit(127);
    }
    return p;
}

int free_port(int type)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

/* Sends a handheld's wakeup request from `from` to the wakeup port; the
 * answer, or "" when none came within `ms`. */
std::string wakeup(int port, const char *from, int ms = 500)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned char request[] = {0xfa, 0xde, 0x01, 0x00, 0x7f, 0x00, 0x00, 0x01,
                                     0x00, 0x00, 0x00, 0x00, 0x00};
    sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    char reply[64];
    pollfd p = {fd, POLLIN, 0};
    ssize_t n = ::poll(&p, 1, ms) == 1 ? recv(fd, reply, sizeof reply, 0) : 0;
    close(fd);
    return n > 0 ? std::string(reply, (size_t)n) : "";
}

/* Connects to the port from `from` and says nothing; the connection. */
int connect_from(int port, const char *from)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Whether anybody takes a TCP connection on the port. */
bool listening(int port)
{
    int fd = connect_from(port, "127.0.0.1");
    if (fd < 0) return false;
    close(fd);
    return true;
}

/* A field of a log line ("user", "result", ...): what follows "NAME=" up
 * to the next blank (result: to the end). */
std::string field(const std::string &line, const std::string &name)
{
    size_t at = line.find(" " + name + "=");
    if (at == std::string::npos)
        at = line.rfind(name + "=", 0) == 0 ? 0 : std::string::npos;
    else
        at += 1;
    if (at == std::string::npos) return "<none>";
    at += name.size() + 1;
    if (name == "result") return line.substr(at);
    return line.substr(at, line.find(' ', at) - at);
}

class Serve : public ::testing::Test
{
  protected:
    std::string work, dir;
    int tcp = 0, udp = 0;
    std::string net;
    std::map<std::string, std::string> env;
    process server;
    int quillsim_runs = 0;

    void SetUp() override
    {
        char pattern[] = "/tmp/serve-e2e.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work = pattern;
        dir = work + "/desktop";
        tcp = free_port(SOCK_STREAM);
        udp = free_port(SOCK_DGRAM);
        net = "net:127.0.0.1:" + std::to_string(tcp);
        env["TIDEWIRE_WAKEUP_PORT"] = std::to_string(udp);
    }

    void TearDown() override
    {
        if (server.running()) {
            server.signal(SIGKILL);
            server.wait(5000);
        }
        if (!HasFailure())
            fs::remove_all(work);
        else
            std::fprintf(stderr, "kept %s\n--- serve.err\n%s--- serve.log\n%s", work.c_str(),
                         read_file(work + "/serve.err").c_str(), log_text().c_str());
    }

    /* ferry serve DIR -p net:... `args`; waits until it listens. */
    void start_server(std::vector<std::string> args, bool with_net = true)
    {
        std::vector<std::string> argv = {bin + "/ferry", "serve", dir};
        if (with_net) {
            argv.push_back("-p");
            argv.push_back(net);
        }
        argv.insert(argv.end(), args.begin(), args.end());
        size_t started = server_errors().size();
        server = start(argv, env, work + "/serve.out", work + "/serve.err");
        if (!with_net) return;
        ASSERT_TRUE(eventually([&] {
            return server_errors().find("listening on " + net, started) != std::string::npos;
        }));
    }

    int stop_server(int ms = 20000)
    {
        server.signal(SIGTERM);
        return server.wait(ms);
    }

    std::string server_errors() { return read_file(work + "/serve.err"); }
    std::string log_text() { return read_file(dir + "/serve.log"); }

    /* The log's lines without the time before each. */
    std::vector<std::string> log_lines()
    {
        std::vector<std::string> out;
        for (const std::string &l : lines_of(log_text()))
            out.push_back(l.size() > 20 ? l.substr(20) : l);
        return out;
    }

    bool log_has(size_t n, int ms = 15000)
    {
        return eventually([&] { return log_lines().size() >= n; }, ms);
    }

    /* A demo handheld of user NAME with id ID (blank: no user at all). */
    std::string store(const std::string &name, long id, bool blank = false)
    {
        std::string path = work + "/hh-" + (blank ? "blank" : name) + std::to_string(id);
        std::vector<std::string> argv = {bin + "/quillsim", "init", path, "--demo"};
        if (blank) argv.push_back("--blank");
        process p = start(argv, env, work + "/init.out", work + "/init.err");
        EXPECT_EQ(p.wait(10000), 0);
        if (!blank) {
            std::ifstream in(path + "/device.json");
            nlohmann::json j = nlohmann::json::parse(in);
            j["user"]["name"] = name;
            j["user"]["id"] = id;
            std::ofstream(path + "/device.json") << j.dump(2);
        }
        return path;
    }

    /* Presses HotSync on `store`'s handheld at `port`; quillsim's process. */
    process press_async(const std::string &store, const std::string &port,
                        std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv = {bin + "/quillsim", "--store", store, "--port", port,
                                         "--wait", "15", "--wakeup-wait", "50"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        int n = ++quillsim_runs;
        return start(argv, env, work + "/qs" + std::to_string(n) + ".out",
                     work + "/qs" + std::to_string(n) + ".err");
    }

    int press(const std::string &store, const std::string &port,
              std::vector<std::string> extra = {})
    {
        process p = press_async(store, port, extra);
        return p.wait(30000);
    }

    int edit(const std::string &store, std::vector<std::string> args)
    {
        std::vector<std::string> argv = {bin + "/quillsim", "edit", store};
        argv.insert(argv.end(), args.begin(), args.end());
        process p = start(argv, env, work + "/edit.out", work + "/edit.err");
        return p.wait(10000);
    }

    /* A database's records as a sorted set of "cat=.. id=.. size=.. text"
     * lines, attributes left out (the desktop copy keeps no dirty bits). */
    std::vector<std::string> records(const std::string &path)
    {
        process p = start({bin + "/quillsim", "dump", "--records", path}, env, work + "/dump.out",
                          work + "/dump.err");
        p.wait(10000);
        std::vector<std::string> out;
        for (const std::string &l : lines_of(read_file(work + "/dump.out"))) {
            size_t at = l.find(" cat=");
            out.push_back(at == std::string::npos ? l : l.substr(at + 1));
        }
        fs::remove(work + "/dump.out");
        std::sort(out.begin(), out.end());
        return out;
    }

    /* Every database of the user's desktop copy holds the handheld's
     * records, and the handheld holds nothing the copy lacks. */
    void expect_equal(const std::string &store, const std::string &user)
    {
        std::string copy = dir + "/" + user + "/desktop";
        ASSERT_TRUE(fs::is_directory(copy)) << copy;
        int compared = 0;
        for (const auto &entry : fs::directory_iterator(copy)) {
            std::string name = entry.path().filename().string();
            EXPECT_EQ(records(entry.path().string()), records(store + "/" + name))
                << user << " " << name;
            compared++;
        }
        EXPECT_GT(compared, 0) << user;
    }

    std::string user_of(const std::string &store)
    {
        process p = start({bin + "/quillsim", "get", store, "user.name"}, env, work + "/get.out",
                          work + "/get.err");
        p.wait(10000);
        std::string text = read_file(work + "/get.out");
        fs::remove(work + "/get.out");
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    std::string pty(const std::string &name) { return work + "/" + name; }
};

TEST_F(Serve, TwoPortsAtOnceNetworkAndSerial)
{
    std::string tty = pty("cradle");
    start_server({"-p", tty});
    /* The cradle's line is not there yet: reported once, then retried. */
    ASSERT_TRUE(eventually([&] {
        return server_errors().find("cannot open " + tty) != std::string::npos;
    }));
    std::string ann = store("Ann", 1001), bob = store("Bob", 1002);
    process a = press_async(ann, net);
    process b = press_async(bob, "serial:" + tty);
    EXPECT_EQ(a.wait(30000), 0);
    EXPECT_EQ(b.wait(30000), 0);
    ASSERT_TRUE(log_has(2));
    std::map<std::string, std::string> by_user;
    for (const std::string &l : log_lines())
        by_user[field(l, "user")] = l;
    EXPECT_EQ(by_user["\"Ann\""],
              "port=" + net + " from=127.0.0.1 user=\"Ann\" id=1001 sync=first to-handheld=0 "
              "to-desktop=13 conflicts=0 archived=0 failed-dbs=0 result=ok");
    EXPECT_EQ(by_user["\"Bob\""], "port=" + tty + " from=- user=\"Bob\" id=1002 sync=first "
                                                  "to-handheld=0 to-desktop=13 conflicts=0 "
                                                  "archived=0 failed-dbs=0 result=ok");
    expect_equal(ann, "Ann");
    expect_equal(bob, "Bob");
    /* Each log line also went to standard error. */
    for (const std::string &l : lines_of(log_text()))
        EXPECT_NE(server_errors().find(l), std::string::npos) << l;
    EXPECT_EQ(stop_server(), 0);
}

TEST_F(Serve, RepeatedPressesOnOnePort)
{
    std::string tty = pty("cradle");
    start_server({"-p", tty});
    std::string ann = store("Ann", 1001), bob = store("Bob", 1002);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(edit(ann, {"MemoDB", "add", "net memo " + std::to_string(i)}), 0);
        EXPECT_EQ(press(ann, net), 0) << i;
    }
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(edit(bob, {"MemoDB", "add", "serial memo " + std::to_string(i)}), 0);
        EXPECT_EQ(press(bob, "serial:" + tty), 0) << i;
    }
    ASSERT_TRUE(log_has(5));
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 5u);
    for (const std::string &l : lines)
        EXPECT_EQ(field(l, "result"), "ok") << l;
    EXPECT_EQ(field(lines[0], "sync"), "first");
    EXPECT_EQ(field(lines[3], "sync"), "first");
    for (int i : {1, 2, 4})
        EXPECT_NE(field(lines[(size_t)i], "sync"), "first") << lines[(size_t)i];
    expect_equal(ann, "Ann");
    expect_equal(bob, "Bob");
    EXPECT_EQ(stop_server(), 0);
}

TEST_F(Serve, ConcurrentNetworkSyncsOfDifferentUsers)
{
    start_server({});
    const int count = 8;
    std::vector<std::string> stores;
    for (int i = 0; i < count; i++)
        stores.push_back(store("User" + std::to_string(i), 2000 + i));
    std::vector<process> running;
    for (const std::string &s : stores)
        running.push_back(press_async(s, net));
    for (int i = 0; i < count; i++)
        EXPECT_EQ(running[(size_t)i].wait(30000), 0) << i;
    ASSERT_TRUE(log_has(count));
    std::vector<std::string> users;
    for (const std::string &l : log_lines()) {
        EXPECT_EQ(field(l, "result"), "ok") << l;
        users.push_back(field(l, "user"));
    }
    std::sort(users.begin(), users.end());
    EXPECT_EQ(std::unique(users.begin(), users.end()), users.end());
    EXPECT_EQ(users.size(), (size_t)count);
    for (int i = 0; i < count; i++)
        expect_equal(stores[(size_t)i], "User" + std::to_string(i));
    EXPECT_EQ(stop_server(), 0);
}

/* Holds a user's lock as a sync in progress would. */
struct held_lock {
    int fd = -1;
    explicit held_lock(const std::string &path)
    {
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 && flock(fd, LOCK_EX) < 0) {
            close(fd);
            fd = -1;
        }
    }
    void release()
    {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    ~held_lock() { release(); }
};

/* The id of the record whose text holds `text`, from a dump line. */
std::string id_of(const std::vector<std::string> &records, const std::string &text)
{
    for (const std::string &r : records)
        if (r.find(text) != std::string::npos) {
            size_t at = r.find("id=") + 3;
            return r.substr(at, r.find(' ', at) - at);
        }
    return "";
}

size_t count_with(const std::vector<std::string> &records, const std::string &text)
{
    return (size_t)std::count_if(records.begin(), records.end(), [&](const std::string &r) {
        return r.find(text) != std::string::npos;
    });
}

/* Two handhelds of one user (her old one and its restored successor)
 * pressed at once: the second sync waits for the first, both complete, and
 * the user's folder holds each change once. */
TEST_F(Serve, SameUserTwiceAtOnceTheSecondWaits)
{
    /* Short link timeouts on both sides: the waiting syncs must keep their
     * links alive themselves. */
    env["TIDEWIRE_REPLY_TIMEOUT_MS"] = "1500";
    start_server({});
    std::string one = store("Ann", 1001);
    ASSERT_EQ(press(one, net), 0);
    ASSERT_TRUE(log_has(1));
    std::string two = work + "/hh-Ann-second";
    fs::copy(one, two, fs::copy_options::recursive);
    /* One adds a memo, the other changes another one. */
    std::string shopping = id_of(records(two + "/MemoDB.pdb"), "Shopping");
    ASSERT_FALSE(shopping.empty());
    ASSERT_EQ(edit(one, {"MemoDB", "add", "from the first"}), 0);
    ASSERT_EQ(edit(two, {"MemoDB", "set", shopping, "Shopping\nfrom the second"}), 0);

    held_lock lock(dir + "/Ann/lock");
    ASSERT_GE(lock.fd, 0);
    process a = press_async(one, net), b = press_async(two, net);
    ASSERT_TRUE(eventually([&] {
        std::string e = server_errors();
        size_t first = e.find("waiting for the sync of 'Ann'");
        return first != std::string::npos &&
               e.find("waiting for the sync of 'Ann'", first + 1) != std::string::npos;
    }));
    sleep_ms(3000); /* twice the handhelds' patience */
    EXPECT_TRUE(a.running());
    EXPECT_TRUE(b.running());
    EXPECT_EQ(log_lines().size(), 1u);
    lock.release();
    EXPECT_EQ(a.wait(30000), 0);
    EXPECT_EQ(b.wait(30000), 0);
    ASSERT_TRUE(log_has(3));
    for (const std::string &l : log_lines())
        EXPECT_EQ(field(l, "result"), "ok") << l;

    std::vector<std::string> memos = records(dir + "/Ann/desktop/MemoDB.pdb");
    EXPECT_EQ(count_with(memos, "from the first"), 1u);
    EXPECT_EQ(count_with(memos, "from the second"), 1u);
    EXPECT_EQ(count_with(memos, "Tea, bread"), 0u);
    EXPECT_EQ(memos.size(), 4u);
    EXPECT_EQ(records(dir + "/Ann/state/MemoDB.pdb"), memos);
    EXPECT_TRUE(fs::is_empty(dir + "/Ann/journal"));
    EXPECT_EQ(stop_server(), 0);
}

/* SIGTERM (systemd's stop) and SIGINT (^C) alike: the ports close at once,
 * the waiting process of a local port goes, the sync under way finishes,
 * then the server exits 0. */
TEST_F(Serve, StopLetsTheSyncInProgressFinish)
{
    std::string tty = pty("cradle");
    std::string ann = store("Ann", 1001);
    size_t lines_before = 0;
    for (int sig : {SIGTERM, SIGINT}) {
        start_server({"-p", tty});
        size_t errors_before = server_errors().size();
        ASSERT_EQ(press(ann, net), 0);
        ASSERT_TRUE(log_has(++lines_before));
        ASSERT_EQ(edit(ann, {"MemoDB", "add", "written before the stop " + std::to_string(sig)}),
                  0);

        /* The sync is under way (connected, user read) and waits on. */
        held_lock lock(dir + "/Ann/lock");
        process a = press_async(ann, net);
        ASSERT_TRUE(eventually([&] {
            return server_errors().find("waiting for the sync of 'Ann'", errors_before) !=
                   std::string::npos;
        }));
        server.signal(sig);
        /* It stops accepting at once, but does not exit while the sync runs. */
        EXPECT_TRUE(eventually([&] {
            return server_errors().find("stopping; waiting for 1 sync in progress",
                                        errors_before) != std::string::npos;
        })) << sig;
        EXPECT_FALSE(listening(tcp)) << sig;
        sleep_ms(500);
        EXPECT_TRUE(server.running()) << sig;
        lock.release();
        EXPECT_EQ(a.wait(30000), 0) << sig;
        EXPECT_EQ(server.wait(20000), 0) << sig;
        std::vector<std::string> lines = log_lines();
        ASSERT_EQ(lines.size(), ++lines_before) << sig;
        EXPECT_EQ(field(lines.back(), "result"), "ok") << sig;
        EXPECT_EQ(field(lines.back(), "to-desktop"), "1") << sig;
        expect_equal(ann, "Ann");
    }
}

TEST_F(Serve, FailingSyncsDoNotStopTheServer)
{
    env["TIDEWIRE_REPLY_TIMEOUT_MS"] = "800";
    start_server({});
    std::string ann = store("Ann", 1001);
    ASSERT_EQ(press(ann, net), 0);
    struct {
        const char *fault;
        int quillsim_status;
        const char *result;
    } cases[] = {
        {"*#8=drop", 2, "failed: the link to the handheld was lost"},
        {"*#8=stall", 2, "failed: the link to the handheld was lost"},
    };
    size_t n = 1;
    for (const auto &c : cases) {
        ASSERT_EQ(edit(ann, {"MemoDB", "add", std::string("before ") + c.fault}), 0);
        EXPECT_EQ(press(ann, net, {"--fail", c.fault}), c.quillsim_status) << c.fault;
        ASSERT_TRUE(log_has(++n)) << c.fault;
        EXPECT_EQ(field(log_lines().back(), "result"), c.result) << c.fault;
        EXPECT_EQ(press(ann, net), 0) << c.fault;
        ASSERT_TRUE(log_has(++n)) << c.fault;
        EXPECT_EQ(field(log_lines().back(), "result"), "ok") << c.fault;
    }
    expect_equal(ann, "Ann");
    EXPECT_TRUE(server.running());
    EXPECT_EQ(stop_server(), 0);
}

TEST_F(Serve, HangupReopensTheLog)
{
    start_server({});
    std::string ann = store("Ann", 1001);
    ASSERT_EQ(press(ann, net), 0);
    ASSERT_TRUE(log_has(1));
    fs::rename(dir + "/serve.log", dir + "/serve.log.1");
    server.signal(SIGHUP);
    sleep_ms(300);
    ASSERT_EQ(press(ann, net), 0);
    ASSERT_TRUE(log_has(1));
    EXPECT_EQ(log_lines().size(), 1u);
    EXPECT_EQ(lines_of(read_file(dir + "/serve.log.1")).size(), 1u);
    EXPECT_EQ(stop_server(), 0);
}

/* A snapshot of every file under a folder: name and bytes. */
std::map<std::string, std::string> snapshot(const std::string &root)
{
    std::map<std::string, std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[e.path().string()] = read_file(e.path().string());
    return out;
}

TEST_F(Serve, KnownNameWithAnotherIdIsRefused)
{
    start_server({});
    std::string ann = store("Ann", 1001);
    ASSERT_EQ(press(ann, net), 0);
    ASSERT_TRUE(log_has(1));
    auto before = snapshot(dir + "/Ann");
    size_t n = 1;
    for (long id : {666L, 0L}) {
        std::string other = store("Ann", id);
        ASSERT_EQ(edit(other, {"MemoDB", "add", "planted"}), 0);
        auto memos = records(other + "/MemoDB.pdb");
        press(other, net);
        ASSERT_TRUE(log_has(++n)) << id;
        std::string line = log_lines().back();
        EXPECT_EQ(field(line, "sync"), "refused") << line;
        EXPECT_EQ(field(line, "result").rfind("refused: ", 0), 0u) << line;
        EXPECT_EQ(field(line, "user"), "\"Ann\"") << line;
        EXPECT_EQ(snapshot(dir + "/Ann"), before) << id;
        EXPECT_EQ(records(other + "/MemoDB.pdb"), memos) << id;
    }
    EXPECT_EQ(stop_server(), 0);
}

TEST_F(Serve, RestoreOntoABlankHandheldOnlyOverALocalPort)
{
    std::string tty = pty("cradle");
    start_server({"-p", tty, "--user", "Ann"});
    std::string ann = store("Ann", 1001);
    ASSERT_EQ(press(ann, net), 0);
    ASSERT_TRUE(log_has(1));

    std::string blank = store("", 1, true);
    press(blank, net);
    ASSERT_TRUE(log_has(2));
    std::string line = log_lines().back();
    EXPECT_EQ(field(line, "result").rfind("refused: ", 0), 0u) << line;
    EXPECT_EQ(user_of(blank), "");

    EXPECT_EQ(press(blank, "serial:" + tty), 0);
    ASSERT_TRUE(log_has(3));
    line = log_lines().back();
    EXPECT_EQ(field(line, "sync"), "restore") << line;
    EXPECT_EQ(field(line, "result"), "ok") << line;
    EXPECT_EQ(user_of(blank), "Ann");
    expect_equal(blank, "Ann");
    EXPECT_EQ(stop_server(), 0);

    /* With --allow-network-restore the network port may restore too. */
    start_server({"--user", "Ann", "--allow-network-restore"});
    std::string blank2 = store("", 2, true);
    EXPECT_EQ(press(blank2, net), 0);
    ASSERT_TRUE(log_has(4));
    EXPECT_EQ(field(log_lines().back(), "sync"), "restore");
    EXPECT_EQ(user_of(blank2), "Ann");
    expect_equal(blank2, "Ann");
    EXPECT_EQ(stop_server(), 0);
}

TEST_F(Serve, AllowLimitsTheNetworkPortAndItsWakeup)
{
    std::string ann = store("Ann", 1001);
    /* Loopback is not in the range: no answer, the connection closed. */
    start_server({"--allow", "10.0.0.0/8"});
    EXPECT_EQ(wakeup(udp, "127.0.0.1"), "");
    EXPECT_NE(press(ann, net), 0);
    ASSERT_TRUE(log_has(1));
    EXPECT_EQ(log_lines().back(),
              "port=" + net + " from=127.0.0.1 user=- id=- sync=refused to-handheld=0 "
              "to-desktop=0 conflicts=0 archived=0 failed-dbs=0 "
              "result=refused: the address is not allowed on this port");
    EXPECT_FALSE(fs::exists(dir + "/Ann"));
    EXPECT_EQ(stop_server(), 0);

    /* One address allowed: it syncs, its neighbour is refused. */
    start_server({"--allow", "127.0.0.1", "--allow", "192.168.0.0/16"});
    std::string answer = wakeup(udp, "127.0.0.1");
    EXPECT_EQ(answer.substr(0, 3), "\xfa\xde\x02");
    EXPECT_EQ(wakeup(udp, "127.0.0.2"), "");
    int neighbour = connect_from(tcp, "127.0.0.2");
    ASSERT_GE(neighbour, 0);
    ASSERT_TRUE(log_has(2));
    EXPECT_EQ(field(log_lines().back(), "from"), "127.0.0.2");
    EXPECT_EQ(field(log_lines().back(), "sync"), "refused");
    close(neighbour);
    EXPECT_EQ(press(ann, net), 0);
    ASSERT_TRUE(log_has(3));
    EXPECT_EQ(field(log_lines().back(), "result"), "ok");
    EXPECT_EQ(stop_server(), 0);
}

/* serial:net: (an emulator's serial port over TCP) is a network port: it
 * takes many handhelds at once, as net: does, and restores nothing onto a
 * blank one without --allow-network-restore. */
TEST_F(Serve, SerialOverTcpIsANetworkPort)
{
    std::string emulators = "serial:net:127.0.0.1:" + std::to_string(free_port(SOCK_STREAM));
    start_server({"-p", emulators, "--user", "Ann"});
    ASSERT_TRUE(eventually([&] {
        return server_errors().find("listening on " + emulators) != std::string::npos;
    }));
    std::string ann = store("Ann", 1001), bob = store("Bob", 1002);
    process a = press_async(ann, emulators), b = press_async(bob, emulators);
    EXPECT_EQ(a.wait(30000), 0);
    EXPECT_EQ(b.wait(30000), 0);
    std::string blank = store("", 1, true);
    press(blank, emulators);
    ASSERT_TRUE(log_has(3));
    std::vector<std::string> lines = log_lines();
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(field(lines[i], "port"), emulators) << lines[i];
        EXPECT_EQ(field(lines[i], "from"), "127.0.0.1") << lines[i];
    }
    EXPECT_EQ(field(lines[0], "result"), "ok");
    EXPECT_EQ(field(lines[1], "result"), "ok");
    EXPECT_EQ(field(lines[2], "result").rfind("refused: ", 0), 0u) << lines[2];
    EXPECT_EQ(user_of(blank), "");
    expect_equal(ann, "Ann");
    expect_equal(bob, "Bob");
    EXPECT_EQ(stop_server(), 0);
}

/* usb: against the fake USB handheld of the test build (bin/usb-fake): it
 * appears while quillsim's NetSync line is there, as a USB handheld appears
 * while its HotSync runs. One press after another, a restore included (a
 * local port). */
TEST_F(Serve, UsbPortServesOnePressAfterAnother)
{
    std::string tty = pty("usb-line");
    env["TIDEWIRE_FAKE_USB"] = tty;
    server = start({bin + "/usb-fake/ferry", "serve", dir, "-p", "usb:", "--user", "Ann"}, env,
                   work + "/serve.out", work + "/serve.err");
    ASSERT_TRUE(eventually([&] { return server_errors().find("waiting on usb:") != std::string::npos; }));
    std::string ann = store("Ann", 1001);
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(edit(ann, {"MemoDB", "add", "over USB " + std::to_string(i)}), 0);
        EXPECT_EQ(press(ann, "serial:" + tty, {"--framing", "netsync"}), 0) << i;
    }
    std::string blank = store("", 1, true);
    EXPECT_EQ(press(blank, "serial:" + tty, {"--framing", "netsync"}), 0);
    ASSERT_TRUE(log_has(3));
    std::vector<std::string> lines = log_lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string &l : lines) {
        EXPECT_EQ(field(l, "port"), "usb:") << l;
        EXPECT_EQ(field(l, "from"), "-") << l;
        EXPECT_EQ(field(l, "result"), "ok") << l;
    }
    EXPECT_EQ(field(lines[2], "sync"), "restore");
    expect_equal(ann, "Ann");
    expect_equal(blank, "Ann");
    EXPECT_EQ(stop_server(), 0);
}

/* A user name full of terminal escapes, quotes and backslashes reaches the
 * log and the terminal escaped. */
TEST_F(Serve, HostileUserNameIsEscaped)
{
    start_server({});
    std::string hostile = store("Eve\x1b]0;owned\x07\"\\\n", 666);
    EXPECT_EQ(press(hostile, net), 0);
    ASSERT_TRUE(log_has(1));
    EXPECT_EQ(field(log_lines().back(), "user"), "\"Eve\\x1B]0;owned\\x07\\x22\\x5C\\x0A\"");
    for (char c : log_text() + server_errors())
        EXPECT_TRUE(c == '\n' || (unsigned char)c >= 0x20) << (int)c;
    EXPECT_EQ(stop_server(), 0);
}

TEST_F(Serve, PortsThatCannotBeOpened)
{
    /* The network port is taken at the start: reported, then retried. */
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)tcp);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    /* A line that goes away while the server waits on it (a USB-serial
     * adapter pulled out): the server carries on. (The line is named by a
     * link of ours, gone before the line: a pseudo-terminal's number is
     * soon another program's.) */
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string line = pty("adapter");
    ASSERT_EQ(symlink(ptsname(master), line.c_str()), 0);
    server = start({bin + "/ferry", "serve", dir, "-p", net, "-p", "net:bad:port:name", "-p", line},
                   env, work + "/serve.out", work + "/serve.err");
    ASSERT_TRUE(eventually([&] {
        return server_errors().find("cannot listen on " + net) != std::string::npos;
    }));
    EXPECT_NE(server_errors().find("net:bad:port:name is not a port name"), std::string::npos);
    ASSERT_TRUE(eventually([&] {
        return server_errors().find("waiting on " + line) != std::string::npos;
    }));
    fs::remove(line);
    close(master);
    close(holder);
    ASSERT_TRUE(eventually([&] {
        return server_errors().find("listening on " + net + " now") != std::string::npos;
    }));
    std::string ann = store("Ann", 1001);
    EXPECT_EQ(press(ann, net), 0);
    EXPECT_TRUE(server.running());
    EXPECT_EQ(stop_server(), 0);
    EXPECT_EQ(log_lines().size(), 1u);

    /* No port that could ever be opened: the server does not start. */
    process bad = start({bin + "/ferry", "serve", dir, "-p", "net:300.1.1.1"}, env,
                        work + "/bad.out", work + "/bad.err");
    EXPECT_EQ(bad.wait(10000), 1);
    EXPECT_NE(read_file(work + "/bad.err").find("no port can be used"), std::string::npos);
}

} // namespace
