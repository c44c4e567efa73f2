/*
 * A whole sync between two real programs, for the benchmarks that compare
 * one with a raw TCP ping-pong: a desktop program listening on loopback
 * network HotSync and quillsim connecting to it, each in a process of its
 * own pinned as the placement says (paired.h), timed from the desktop
 * program's start, so its start-up counts; one such session relayed through
 * the benchmark to note its NetSync frames; and the same frames (count,
 * order, direction, sizes) played over a plain TCP connection between two
 * threads pinned the same way.
 */
#ifndef BENCH_SESSION_H
#define BENCH_SESSION_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hhcomm/util.h"
#include "paired.h"

namespace session
{

inline std::string bin(const char *name) { return std::string(BIN_DIR) + "/" + name; }

inline double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

/* A scratch directory, in a memory file system where there is one, so a
 * disk's flush time (which a ping-pong has no counterpart for) stays out. */
inline std::string scratch_dir()
{
    struct stat st;
    std::string parent = "/tmp";
    if (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
        parent = "/dev/shm";
    std::string tmpl = parent + "/tidewire-bench-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    return mkdtemp(name.data()) ? std::string(name.data()) : std::string();
}

inline int free_port()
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

/* Whether something listens on 127.0.0.1:port, from the kernel's table
 * (connecting to find out would look like a handheld to the program). */
inline bool listening(int port)
{
    std::ifstream in("/proc/net/tcp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    while (std::getline(in, line))
        if (line.find(want) != std::string::npos && line.find(" 0A ") != std::string::npos)
            return true;
    return false;
}

/* The program, pinned to `cpu` (-1: anywhere), its output discarded. */
inline pid_t spawn(const std::vector<std::string> &args, int cpu)
{
    pid_t pid = fork();
    if (pid != 0) return pid;
    paired::pin(0, cpu);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

inline bool wait_ok(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* The desktop program `args` (a full path first) with "-p" and the port
 * appended, once it listens; -1 if it does not within 10 s. */
inline pid_t start_desktop(std::vector<std::string> args, int port, int cpu)
{
    args.push_back("-p");
    args.push_back("net:127.0.0.1:" + std::to_string(port));
    pid_t pid = spawn(args, cpu);
    auto t = std::chrono::steady_clock::now();
    while (!listening(port)) {
        if (seconds_since(t) > 10) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        usleep(500);
    }
    return pid;
}

inline pid_t start_quillsim(const std::string &store, int port, int cpu)
{
    return spawn({bin("quillsim"), "--store", store, "--port",
                  "net:127.0.0.1:" + std::to_string(port), "--wakeup-wait", "0"},
                 cpu);
}

/* One real session, timed from the desktop program's start to both
 * programs' end. */
inline double real_session(const std::vector<std::string> &desktop, const std::string &store,
                           const paired::cpus &cpus)
{
    int port = free_port();
    auto t = std::chrono::steady_clock::now();
    pid_t desk = start_desktop(desktop, port, cpus.desktop);
    if (desk < 0) return -1;
    pid_t hand = start_quillsim(store, port, cpus.handheld);
    bool ok = wait_ok(hand);
    ok = wait_ok(desk) && ok;
    double s = seconds_since(t);
    return ok ? s : -1;
}

/* One NetSync frame of the session: who sent it and its size on the wire. */
struct frame {
    bool from_desktop;
    size_t size;
};

inline bool read_exact(int fd, unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

inline bool write_exact(int fd, const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

inline void nodelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline int listen_on(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(fd, 1) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

inline int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    nodelay(fd);
    return fd;
}

/* Copies one whole NetSync frame from `from` to `to`, noting it. */
inline bool relay_frame(int from, int to, bool from_desktop, std::vector<frame> *frames)
{
    unsigned char header[6];
    if (!read_exact(from, header, 6)) return false;
    size_t n = get_long(header + 2);
    std::vector<unsigned char> body(n);
    if (!read_exact(from, body.data(), n)) return false;
    frames->push_back({from_desktop, 6 + n});
    return write_exact(to, header, 6) && write_exact(to, body.data(), n);
}

/* What a session moved: the bytes of its frames on the wire and the
 * requests among them (the desktop's frames). */
struct traffic {
    size_t bytes = 0, requests = 0;
};

inline traffic traffic_of(const std::vector<frame> &frames)
{
    traffic t;
    for (const frame &f : frames) {
        t.bytes += f.size;
        t.requests += f.from_desktop;
    }
    return t;
}

/* Runs one session through a relay and returns its frames in order (none
 * when it failed). */
inline std::vector<frame> record_session(const std::vector<std::string> &desktop,
                                         const std::string &store)
{
    std::vector<frame> frames;
    int desktop_port = free_port();
    int relay_port = 0;
    int lfd = listen_on(&relay_port);
    pid_t desk = start_desktop(desktop, desktop_port, -1);
    if (desk < 0 || lfd < 0) return {};
    pid_t hand = start_quillsim(store, relay_port, -1);
    int h = accept(lfd, nullptr, nullptr);
    close(lfd);
    int d = connect_to(desktop_port);
    nodelay(h);
    /* Both directions at once: a frame goes through as soon as it is whole. */
    for (;;) {
        pollfd p[2] = {{d, POLLIN, 0}, {h, POLLIN, 0}};
        if (poll(p, 2, 10000) <= 0) break;
        if ((p[0].revents & (POLLIN | POLLHUP)) && !relay_frame(d, h, true, &frames)) break;
        if ((p[1].revents & (POLLIN | POLLHUP)) && !relay_frame(h, d, false, &frames)) break;
    }
    close(d);
    close(h);
    bool ok = wait_ok(hand);
    ok = wait_ok(desk) && ok;
    if (!ok) return {};
    return frames;
}

/* The same frames over a plain TCP connection: each side writes its frames
 * and reads the other's, in the session's order. */
inline double raw_session(const std::vector<frame> &frames, const paired::cpus &cpus)
{
    int port = 0;
    int lfd = listen_on(&port);
    if (lfd < 0) return -1;
    size_t biggest = 0;
    for (const auto &f : frames)
        biggest = std::max(biggest, f.size);
    auto play = [&frames, biggest](int fd, bool desktop) {
        std::vector<unsigned char> buf(biggest, 0x5A);
        for (const auto &f : frames) {
            bool ok = f.from_desktop == desktop ? write_exact(fd, buf.data(), f.size)
                                                : read_exact(fd, buf.data(), f.size);
            if (!ok) return false;
        }
        return true;
    };
    auto t = std::chrono::steady_clock::now();
    bool handheld_ok = false;
    std::thread handheld([&] {
        paired::pin(0, cpus.handheld);
        int fd = connect_to(port);
        if (fd < 0) return;
        handheld_ok = play(fd, false);
        close(fd);
    });
    int fd = accept(lfd, nullptr, nullptr);
    close(lfd);
    nodelay(fd);
    bool ok = fd >= 0 && play(fd, true);
    if (fd >= 0) close(fd);
    handheld.join();
    double s = seconds_since(t);
    return ok && handheld_ok ? s : -1;
}

} // namespace session

#endif
