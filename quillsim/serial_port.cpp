/*
 * quillsim's serial ports. "LINK" makes a pseudo-terminal whose slave a
 * desktop program opens as if it were a cradle's serial port, with LINK a
 * symbolic link to it; "net:HOST:PORT" connects to a desktop that listens
 * for the serial protocol over TCP, as a Palm OS emulator's serial port
 * does.
 *
 * The slave is put in raw mode here, before any desktop opens it: a fresh
 * pseudo-terminal echoes, and the handheld would read its own WAKEUPs
 * back. Opening and closing the slave once also makes the master report a
 * hang-up until somebody opens it again, which is how we see the desktop
 * arrive.
 */
#include "serial_port.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "hhcomm/socket.h"

namespace
{

using steady = std::chrono::steady_clock;

int wait_ms()
{
    hh_link_settings s;
    hh_get_link_settings(&s);
    return s.connect_wait_ms;
}

int fail(std::string *error, const std::string &text)
{
    if (error) *error = text;
    return -1;
}

std::string sys_error(const std::string &what)
{
    return what + ": " + strerror(errno);
}

/* HOST:PORT resolved for connecting out (`passive` false; "any" is this
 * machine) or for listening (`passive`; "any" is every address). 0 with the
 * address in `*res` (freeaddrinfo it), or -1 with a message. */
int resolve_net(const std::string &where, bool passive, addrinfo **res, std::string *error)
{
    size_t colon = where.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == where.size())
        return fail(error, "expected net:HOST:PORT");
    std::string host = where.substr(0, colon), port = where.substr(colon + 1);
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
        atoi(port.c_str()) < 1 || atoi(port.c_str()) > 65535)
        return fail(error, "bad TCP port '" + port + "'");
    if (host == "any") host = passive ? "0.0.0.0" : "127.0.0.1";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (passive) hints.ai_flags = AI_PASSIVE;
    *res = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, res) != 0 || !*res)
        return fail(error, "cannot resolve '" + host + "'");
    return 0;
}

int open_net(const std::string &where, int *fd, std::string *error)
{
    addrinfo *res = nullptr;
    if (resolve_net(where, false, &res, error) < 0) return -1;
    /* The desktop may not listen yet: retry refused connections for the
     * --wait time, as network HotSync does. */
    auto deadline = steady::now() + std::chrono::milliseconds(wait_ms());
    for (;;) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) {
            freeaddrinfo(res);
            return fail(error, sys_error("socket"));
        }
        if (connect(s, res->ai_addr, res->ai_addrlen) == 0) {
            freeaddrinfo(res);
            int one = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            *fd = s;
            return 0;
        }
        int err = errno;
        close(s);
        if ((err != ECONNREFUSED && err != EINTR && err != ETIMEDOUT) ||
            steady::now() >= deadline) {
            freeaddrinfo(res);
            errno = err;
            if (err == ECONNREFUSED) return fail(error, "no desktop is listening on " + where);
            return fail(error, sys_error("cannot connect to " + where));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

/* The link made by this process, removed at exit while it still points at
 * our pseudo-terminal: left behind, it would name whatever terminal gets
 * that number next. */
struct made_link {
    std::string link, target;
};
made_link &our_link()
{
    static made_link l;
    return l;
}

void remove_our_link()
{
    made_link &l = our_link();
    if (l.link.empty()) return;
    char buf[256];
    ssize_t n = readlink(l.link.c_str(), buf, sizeof buf - 1);
    if (n > 0 && std::string(buf, (size_t)n) == l.target) unlink(l.link.c_str());
    l.link.clear();
}

/* LINK becomes a symbolic link to `target`. A stale link is replaced; any
 * other file is left alone. */
int make_link(const std::string &link, const std::string &target, std::string *error)
{
    struct stat st;
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) return fail(error, link + " exists and is not a symbolic link");
        if (unlink(link.c_str()) < 0)
            return fail(error, sys_error("cannot remove the old " + link));
    } else if (errno != ENOENT) {
        return fail(error, sys_error(link));
    }
    if (symlink(target.c_str(), link.c_str()) < 0)
        return fail(error, sys_error("cannot create " + link));
    static bool registered = false;
    remove_our_link();
    our_link() = {link, target};
    if (!registered) registered = std::atexit(remove_our_link) == 0;
    return 0;
}

int open_pty(const std::string &link, int *fd, std::string *error)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return fail(error, sys_error("posix_openpt"));
    char name[128];
    if (grantpt(master) < 0 || unlockpt(master) < 0 || ptsname_r(master, name, sizeof name) != 0) {
        close(master);
        return fail(error, sys_error("cannot set up the pseudo-terminal"));
    }
    int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        close(master);
        return fail(error, sys_error(name));
    }
    termios t;
    if (tcgetattr(slave, &t) == 0) {
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        cfsetispeed(&t, B9600);
        cfsetospeed(&t, B9600);
        tcsetattr(slave, TCSANOW, &t);
    }
    close(slave);
    /* A program that opens the slave and closes it again at once (a debug
     * console whose input is already at its end) may come and go between
     * two looks at the hang-up; the open itself is seen here. */
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0 && inotify_add_watch(watch, name, IN_OPEN) < 0) {
        close(watch);
        watch = -1;
    }
    if (make_link(link, name, error) < 0) {
        close(master);
        if (watch >= 0) close(watch);
        return -1;
    }
    /* Wait for the desktop to open the slave: the hang-up clears. */
    auto deadline = steady::now() + std::chrono::milliseconds(wait_ms());
    for (;;) {
        pollfd p = {master, POLLIN, 0};
        int r = poll(&p, 1, 0);
        if (r == 0 || (r > 0 && !(p.revents & POLLHUP))) break;
        pollfd w = {watch, POLLIN, 0};
        if (watch >= 0 && poll(&w, 1, 0) > 0) break;
        if (steady::now() >= deadline) {
            close(master);
            if (watch >= 0) close(watch);
            remove_our_link();
            return fail(error, "no desktop opened " + link);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (watch >= 0) close(watch);
    *fd = master;
    return 0;
}

} // namespace

void quillsim_remove_serial_link(void) { remove_our_link(); }

int quillsim_open_serial(const char *spec, int *fd, std::string *error)
{
    if (fd) *fd = -1;
    if (!spec || !*spec || !fd) return fail(error, "no serial port given");
    std::string text = spec;
    if (text.rfind("net:", 0) == 0) return open_net(text.substr(4), fd, error);
    return open_pty(text, fd, error);
}

int quillsim_accept_serial_net(const char *spec, int *fd, std::string *error)
{
    if (fd) *fd = -1;
    if (!spec || !fd || std::strncmp(spec, "net:", 4) != 0)
        return fail(error, "expected serial:net:HOST:PORT");
    std::string where = spec + 4;
    addrinfo *res = nullptr;
    if (resolve_net(where, true, &res, error) < 0) return -1;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        freeaddrinfo(res);
        return fail(error, sys_error("socket"));
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, res->ai_addr, res->ai_addrlen) < 0 || listen(s, 1) < 0) {
        freeaddrinfo(res);
        close(s);
        return fail(error, sys_error("cannot listen on " + where));
    }
    freeaddrinfo(res);
    pollfd p = {s, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, wait_ms());
    while (r < 0 && errno == EINTR);
    if (r <= 0) {
        close(s);
        return fail(error, "no console connected to " + where);
    }
    int c = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    close(s);
    if (c < 0) return fail(error, sys_error("accept"));
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    *fd = c;
    return 0;
}
