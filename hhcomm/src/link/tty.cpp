/*
 * Terminals and the byte line under SLP.
 *
 * A HotSync always starts at 9600 baud, 8N1, without flow control; CMP then
 * moves both ends to the negotiated rate. The terminal is taken for
 * exclusive use (TIOCEXCL) so that a getty or a second conduit cannot read
 * half of the packets, and its previous settings are put back on close.
 */
#include "tty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "hhcomm/dlp.h"
#include "hhcomm/trace.h"
#include "link.h"

int serial_parse_port(const char *name, serial_port_name *out)
{
    if (!name) return HH_ERR_ARGUMENT;
    *out = serial_port_name{};
    std::string text = name;
    if (text.rfind("serial:net:", 0) == 0) {
        std::string rest = text.substr(11);
        size_t colon = rest.rfind(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 == rest.size())
            return HH_ERR_ARGUMENT;
        std::string port = rest.substr(colon + 1);
        if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5)
            return HH_ERR_ARGUMENT;
        /* Port 0 picks a free port (see hh_descriptor_port). */
        int value = atoi(port.c_str());
        if (value > 65535) return HH_ERR_ARGUMENT;
        out->net = true;
        out->host = rest.substr(0, colon);
        if (out->host.size() > 2 && out->host.front() == '[' && out->host.back() == ']')
            out->host = out->host.substr(1, out->host.size() - 2);
        out->port = value;
        return 0;
    }
    if (text.rfind("serial:", 0) == 0) text = text.substr(7);
    /* A trailing @RATE caps the speed; an '@' followed by anything but
     * digits is part of the path. */
    size_t at = text.rfind('@');
    if (at != std::string::npos && at + 1 < text.size() &&
        text.find_first_not_of("0123456789", at + 1) == std::string::npos) {
        std::string digits = text.substr(at + 1);
        if (digits.size() > 9) return HH_ERR_ARGUMENT;
        long rate = atol(digits.c_str());
        if (rate <= 0) return HH_ERR_ARGUMENT;
        out->rate_cap = rate;
        text = text.substr(0, at);
    }
    if (text.empty()) return HH_ERR_ARGUMENT;
    out->path = text;
    return 0;
}

bool serial_device_to_come(const std::string &path)
{
    if (path.rfind("/dev/", 0) != 0 || path.size() == 5) return false;
    /* "/dev/../home/x" is not under /dev/. */
    for (size_t at = 0; (at = path.find("..", at)) != std::string::npos; at += 2) {
        bool starts = path[at - 1] == '/';
        bool ends = at + 2 == path.size() || path[at + 2] == '/';
        if (starts && ends) return false;
    }
    return true;
}

static const struct {
    long rate;
    speed_t code;
} tty_rates[] = {
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800},
};

long tty_standard_rate(long rate)
{
    long best = 0;
    for (const auto &r : tty_rates)
        if (r.rate <= rate) best = r.rate;
    return best;
}

static speed_t tty_speed_code(long rate)
{
    long standard = tty_standard_rate(rate);
    for (const auto &r : tty_rates)
        if (r.rate == standard) return r.code;
    return B9600;
}

int tty_set_raw(int fd, long rate)
{
    termios t;
    if (tcgetattr(fd, &t) < 0) return HH_ERR_LINK;
    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, tty_speed_code(rate));
    cfsetospeed(&t, tty_speed_code(rate));
    if (tcsetattr(fd, TCSANOW, &t) < 0) return HH_ERR_LINK;
    return 0;
}

int tty_set_rate(int fd, long rate)
{
    termios t;
    if (tcgetattr(fd, &t) < 0) return HH_ERR_LINK;
    cfsetispeed(&t, tty_speed_code(rate));
    cfsetospeed(&t, tty_speed_code(rate));
    /* TCSADRAIN: the last packet at the old rate must leave first. */
    if (tcsetattr(fd, TCSADRAIN, &t) < 0) return HH_ERR_LINK;
    return 0;
}

int tty_open(const char *path, int *fd, termios *saved)
{
    /* Non-blocking: a modem line without carrier must not hang the open,
     * and writes must not hang on a pseudo-terminal nobody reads. */
    int f = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) {
        hh_port_fail(path, "Cannot open the device: %s", hh_trace_why(errno).c_str());
        return HH_ERR_LINK;
    }
    if (tcgetattr(f, saved) < 0) {
        hh_port_fail(path, "Cannot use the device: %s", hh_trace_why(ENOTTY).c_str());
        close(f);
        errno = ENOTTY;
        return HH_ERR_ARGUMENT; /* not a terminal */
    }
    if (ioctl(f, TIOCEXCL) < 0 || tty_set_raw(f, SERIAL_INITIAL_RATE) < 0) {
        int err = errno;
        hh_port_fail(path, "Cannot set the line up: %s", hh_trace_why(err).c_str());
        tty_restore(f, saved);
        close(f);
        errno = err;
        return HH_ERR_LINK;
    }
    hh_trace(1, "%s: opened at %ld bit/s", path, (long)SERIAL_INITIAL_RATE);
    *fd = f;
    return 0;
}

int line_set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return HH_ERR_LINK;
    return 0;
}

void tty_restore(int fd, const termios *saved)
{
    /* TCSADRAIN: the session's last packet (the ACK of the EndOfSync
     * response) may still be leaving at the negotiated rate; switching back
     * at once would garble it and the handheld would report a lost
     * connection. */
    tcsetattr(fd, TCSADRAIN, saved);
    ioctl(fd, TIOCNXCL);
}

/* Writes everything, waiting at most `timeout_ms` for room each time the
 * other end stops reading; sockets get MSG_NOSIGNAL so that a peer that
 * went away is an error, not a SIGPIPE. */
static int line_write_all(int fd, const unsigned char *data, size_t size, int timeout_ms)
{
    struct stat st;
    bool sock = fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
    while (size > 0) {
        ssize_t n = sock ? send(fd, data, size, MSG_NOSIGNAL) : write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p = {fd, POLLOUT, 0};
                int r = poll(&p, 1, timeout_ms);
                if (r == 0) return HH_ERR_TIMEOUT;
                if (r < 0 && errno != EINTR) return HH_ERR_LINK;
                continue;
            }
            return HH_ERR_LINK;
        }
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

int line_write(serial_line *line, const unsigned char *data, size_t size)
{
    if (line->pace && line->rate > 0) {
        auto now = std::chrono::steady_clock::now();
        auto issued = now;
        if (line->write_credit) issued = std::min(now, line->issued_at + (now - line->returned_at));
        auto start = std::max(issued, line->line_free);
        auto done =
            start + std::chrono::nanoseconds((long long)size * 10 * 1000000000LL / line->rate);
        /* Sleeping alone wakes up late by a tenth of a millisecond or more,
         * which every turnaround would add; sleep to just short of the
         * moment and wait out the rest awake. */
        std::this_thread::sleep_until(done - std::chrono::microseconds(400));
        while (std::chrono::steady_clock::now() < done) {
        }
        line->line_free = done;
        line->issued_at = issued;
    }
    hh_trace_bytes("serial out", data, size);
    int rc = line_write_all(line->fd, data, size, line->write_timeout_ms);
    if (line->pace) {
        line->returned_at = std::chrono::steady_clock::now();
        line->write_credit = true;
    }
    if (rc < 0) return rc;
    line->bytes_sent += (long long)size;
    return 0;
}

long line_read(serial_line *line, unsigned char *data, size_t size, int timeout_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int wait = -1;
        if (timeout_ms >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            wait = left.count() < 0 ? 0 : (int)left.count();
        }
        pollfd p = {line->fd, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r < 0) {
            if (errno == EINTR) continue;
            return HH_ERR_LINK;
        }
        /* What happens after a wait or a read depends on the peer: the
         * next write is issued when it is. */
        if (wait != 0 || r > 0) line->write_credit = false;
        if (r == 0) return 0;
        ssize_t n = read(line->fd, data, size);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return HH_ERR_LINK; /* EIO: the other end of a pty closed */
        }
        if (n == 0) return HH_ERR_LINK;
        line->bytes_received += n;
        hh_trace_bytes("serial in", data, (size_t)n);
        return (long)n;
    }
}
