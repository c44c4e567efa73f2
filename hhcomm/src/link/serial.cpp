/*
 * The serial stack behind a descriptor: SLP + PADP + CMP over a tty, or
 * over a TCP connection carrying the same bytes (as Palm OS emulators offer
 * their serial port, "serial:net:HOST:PORT").
 *
 * A bound serial listener holds the open tty (or the listening TCP socket).
 * hh_accept waits for the handheld's WAKEUP without a time limit, runs CMP
 * and hands the tty over to the accepted descriptor, which restores the
 * terminal's settings when it is closed; the listener keeps its number on
 * /dev/null and reopens the device if it is asked to accept again.
 *
 * The handheld speaks first, so its first bytes tell the framing: `be ef ed`
 * begins an SLP packet (a cradle, a serial-framed USB device through the
 * kernel's tty), `01 ff 00 00 00` the first NetSync frame (most USB
 * handhelds through the visor tty). A NetSync line gets the NetSync
 * framing, the serial one the stack here; the bytes read to tell them
 * apart go to the framing chosen.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "cmp.h"
#include "hhcomm/dlp.h"
#include "hhcomm/trace.h"
#include "link.h"
#include "padp.h"
#include "tty.h"

namespace
{

struct serial_state : hh_framing_state {
    padp_link padp;
    serial_port_name name;
    bool tty = false;      /* the descriptor's fd is a tty opened by us */
    bool tty_open = false; /* ... and it is still there */
    bool pending = false;  /* a device under /dev/ not there yet: accept waits for it */
    termios saved{};
    int cur_tid = -1; /* desktop: tid of the request awaiting its response */
};

serial_state *state_of(hh_link *link)
{
    return link ? dynamic_cast<serial_state *>(link->framing.get()) : nullptr;
}

void apply_settings(padp_link *padp)
{
    const hh_link_settings &s = hh_settings();
    padp->ack_timeout_ms = s.ack_timeout_ms > 0 ? s.ack_timeout_ms : 2000;
    padp->max_retries = s.max_retries >= 0 ? s.max_retries : 10;
    padp->line.pace = s.pace != 0;
    padp->line.write_timeout_ms = s.reply_timeout_ms;
}

void sync_counters(hh_link *link, const serial_state *st)
{
    link->bytes_sent = st->padp.line.bytes_sent;
    link->bytes_received = st->padp.line.bytes_received;
}

/* Puts `fd` on the number `target` (closing `fd`), keeping close-on-exec.
 * On failure `fd` is closed, a tty first given back its `saved` settings. */
int move_fd(int fd, int target, const termios *saved = nullptr)
{
    if (target < 0) return fd;
    if (fd == target) return fd;
    if (dup2(fd, target) < 0) {
        if (saved) tty_restore(fd, saved);
        close(fd);
        return HH_ERR_LINK;
    }
    close(fd);
    fcntl(target, F_SETFD, FD_CLOEXEC);
    return target;
}

int serial_send(hh_link *link, const unsigned char *data, size_t size)
{
    serial_state *st = state_of(link);
    if (!st || link->state != HH_LINK_CONNECTED) return HH_ERR_LINK;
    apply_settings(&st->padp);
    unsigned tid;
    padp_implicit_ack implicit = PADP_IMPLICIT_NONE;
    /* The desktop's wait for a reply, the request's ACK resends included,
     * ends within the reply timeout; a handheld resends as Palm OS does. */
    int limit = -1;
    if (link->role == HH_ROLE_HANDHELD) {
        tid = (unsigned)link->last_tid & 0xFF;
    } else {
        tid = (unsigned)hh_next_tid(link);
        st->cur_tid = (int)tid;
        implicit = PADP_IMPLICIT_SAME_TID;
        limit = hh_settings().reply_timeout_ms;
    }
    int rc = padp_send_block(&st->padp, tid, {data, size}, implicit, -1, limit);
    sync_counters(link, st);
    return rc;
}

long serial_recv(hh_link *link, hh_buffer *buf, size_t max, int timeout_ms)
{
    serial_state *st = state_of(link);
    if (!st || link->state != HH_LINK_CONNECTED) return HH_ERR_LINK;
    apply_settings(&st->padp);
    hh_buffer_clear(buf);
    int want = link->role == HH_ROLE_HANDHELD ? -1 : st->cur_tid;
    std::vector<unsigned char> block;
    unsigned tid = 0;
    long n = padp_recv_block(&st->padp, &block, &tid, want, max, timeout_ms);
    sync_counters(link, st);
    if (n < 0) return n;
    if (link->role == HH_ROLE_HANDHELD) link->last_tid = (int)tid;
    if (!block.empty() && hh_buffer_append(buf, block.data(), block.size()) < 0)
        return HH_ERR_MEMORY;
    return n;
}

void serial_close(hh_link *link)
{
    serial_state *st = state_of(link);
    if (st && st->tty && st->tty_open && link->fd >= 0) {
        tty_restore(link->fd, &st->saved);
        st->tty_open = false;
    }
}

const unsigned char slp_signature[3] = {0xBE, 0xEF, 0xED};
const unsigned char netsync_signature[5] = {0x01, 0xFF, 0x00, 0x00, 0x00};

/* How much of `sig` the bytes from `p` match: all of it (sig_size), a
 * prefix cut off by the end of the bytes (< sig_size, > 0 only then), or 0. */
size_t match(const unsigned char *p, size_t left, const unsigned char *sig, size_t sig_size)
{
    size_t n = left < sig_size ? left : sig_size;
    if (std::memcmp(p, sig, n) != 0) return 0;
    return n;
}

/* Reads the handheld's first bytes until they show its framing, waiting at
 * most `wait_ms` (-1: no limit). `*head` keeps the bytes from the start of
 * the first packet or frame on. 0, HH_ERR_TIMEOUT or HH_ERR_LINK. */
int detect_framing(int fd, int wait_ms, std::vector<unsigned char> *head, bool *netsync)
{
    head->clear();
    long long deadline = wait_ms < 0 ? -1 : hh_now_ms() + wait_ms;
    unsigned char chunk[512];
    for (;;) {
        /* Drop what cannot begin either; stop at a whole signature. */
        size_t i = 0;
        for (; i < head->size(); i++) {
            const unsigned char *p = head->data() + i;
            size_t left = head->size() - i;
            size_t slp = match(p, left, slp_signature, sizeof slp_signature);
            size_t net = match(p, left, netsync_signature, sizeof netsync_signature);
            if (slp == sizeof slp_signature || net == sizeof netsync_signature) {
                head->erase(head->begin(), head->begin() + (long)i);
                *netsync = net == sizeof netsync_signature;
                return 0;
            }
            if (slp == left || net == left) break; /* cut short: read on */
        }
        head->erase(head->begin(), head->begin() + (long)i);
        int wait = -1;
        if (deadline >= 0) {
            long long left = deadline - hh_now_ms();
            wait = left < 0 ? 0 : (int)left;
        }
        int rc = hh_wait_readable(fd, wait);
        if (rc == 0) return HH_ERR_TIMEOUT;
        if (rc < 0) return rc;
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return HH_ERR_LINK;
        head->insert(head->end(), chunk, chunk + n);
    }
}

/* A tty's settings, put back when a NetSync link on it closes. */
struct tty_carrier : hh_framing_state {
    int fd = -1;
    termios saved{};
    ~tty_carrier() override
    {
        if (fd >= 0) tty_restore(fd, &saved);
    }
};

/* The listening TCP socket for serial:net:HOST:PORT. */
int open_tcp_listener(const serial_port_name &name)
{
    std::string text = name.host + ":" + std::to_string(name.port);
    sockaddr_in addr{};
    bool any = false;
    if (hh_net_parse(text.c_str(), name.port, &addr, &any) < 0) return HH_ERR_ARGUMENT;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return HH_ERR_LINK;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    /* Room for an emulator's empty probe connection and the real one. */
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(fd, 4) < 0) {
        hh_port_fail(("serial:net:" + text).c_str(), "Cannot listen on TCP %s: %s", text.c_str(),
                     hh_trace_why(errno).c_str());
        close(fd);
        return HH_ERR_LINK;
    }
    return fd;
}

/* A connected desktop link around `fd`, taking over `padp`. */
std::unique_ptr<hh_link> desktop_link(hh_link *listener, int fd, serial_state *from, long rate)
{
    auto st = std::make_unique<serial_state>();
    st->padp = std::move(from->padp);
    st->padp.line.fd = fd;
    st->name = from->name;
    auto link = std::make_unique<hh_link>();
    link->fd = fd;
    link->protocol = listener->protocol;
    link->role = HH_ROLE_DESKTOP;
    link->state = HH_LINK_CONNECTED;
    link->transport = HH_TRANSPORT_SERIAL;
    link->ops = &hh_serial_ops;
    link->port_name = listener->port_name;
    link->rate_cap = listener->rate_cap;
    link->rate = rate;
    link->bytes_sent = st->padp.line.bytes_sent;
    link->bytes_received = st->padp.line.bytes_received;
    link->framing = std::move(st);
    return link;
}

/* The desktop's side of one TCP connection to a serial:net: listener:
 * the first bytes tell the framing, then its handshake. 0 with the link in
 * `*accepted` (the caller keeps `fd` either way); HH_ERR_NO_HANDHELD when
 * nothing that begins a session came (an empty probe, or silence for the
 * reply timeout); another negative value when the handshake failed. */
int attach_tcp(hh_link *listener, const serial_port_name &name, int fd,
               std::unique_ptr<hh_link> *accepted)
{
    std::vector<unsigned char> head;
    bool netsync = false;
    int rc = detect_framing(fd, hh_settings().reply_timeout_ms, &head, &netsync);
    if (rc < 0) {
        hh_trace(1, "serial:net: nothing from the connection: a probe");
        return HH_ERR_NO_HANDHELD;
    }
    if (netsync) {
        hh_trace(1, "serial:net: NetSync frames from the handheld");
        *accepted = hh_netsync_desktop_link(listener, fd, head.data(), head.size(), &rc);
        return *accepted ? 0 : rc;
    }
    serial_state conn;
    conn.padp.line.fd = fd;
    conn.padp.line.bytes_received = (long long)head.size();
    slp_reader_feed(&conn.padp.reader, head.data(), head.size());
    apply_settings(&conn.padp);
    long rate = 0;
    bool woken = false;
    hh_trace(1, "serial:net: a connection; waiting for the handheld's wakeup");
    rc = cmp_desktop_accept(&conn.padp, listener->rate_cap, &rate, &woken,
                            hh_settings().reply_timeout_ms);
    if (rc < 0) {
        hh_trace(1, "serial:net: %s", woken ? hh_strerror(rc) : "no wakeup: a probe");
        /* Emulators open and close one empty connection before the real
         * one; anything that ends, or stays silent for the reply timeout,
         * before a WAKEUP is no session. */
        return woken ? rc : HH_ERR_NO_HANDHELD;
    }
    hh_trace(1, "handheld connected over the serial protocol at %ld bit/s", rate);
    conn.name = name;
    *accepted = desktop_link(listener, fd, &conn, rate);
    return 0;
}

int accept_tcp(hh_link *listener, serial_state *st, std::unique_ptr<hh_link> *accepted)
{
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept4(listener->fd, reinterpret_cast<sockaddr *>(&peer), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            return HH_ERR_LINK;
        }
        if (!hh_net_allowed(listener->allow, peer.sin_addr)) {
            hh_trace(1, "serial:net: a connection from %s: not an allowed address, closed",
                     inet_ntoa(peer.sin_addr));
            close(fd);
            continue;
        }
        hh_set_nodelay(fd);
        int rc = attach_tcp(listener, st->name, fd, accepted);
        if (rc == 0) return fd;
        close(fd);
        if (rc == HH_ERR_NO_HANDHELD) continue; /* a probe: wait on */
        return rc;
    }
}

/* How often a device still to come is looked for, and how long a node
 * that has just appeared may refuse to open: udev gives it its group and
 * mode a moment after the kernel makes it. */
enum { DEVICE_POLL_MS = 50, DEVICE_SETTLE_MS = 2000 };

/* Whether nothing is at `path` (a dangling link counts as nothing: udev's
 * links may come before their node). */
bool device_absent(const std::string &path)
{
    return access(path.c_str(), F_OK) != 0 && errno == ENOENT;
}

/* Opens the listener's tty. A device under /dev/ that is not there (yet, or
 * any more: a visor tty goes when its HotSync ends) is waited for without
 * a time limit. 0 with `*fd` set, or negative with the reason recorded. */
int open_when_present(serial_state *st, int *fd)
{
    const std::string &path = st->name.path;
    bool to_come = serial_device_to_come(path);
    bool was_absent = st->pending;
    long long settle_by = -1;
    bool said = false;
    for (;;) {
        int rc = 0, err = 0;
        if (to_come && device_absent(path)) {
            rc = HH_ERR_LINK;
            err = ENOENT;
        } else {
            rc = tty_open(path.c_str(), fd, &st->saved);
            if (rc >= 0) {
                st->pending = false;
                hh_port_fail_clear();
                return 0;
            }
            err = errno;
        }
        if (!to_come) return rc;
        if (err == ENOENT) {
            if (!said) hh_trace(1, "%s: waiting for the device to appear", path.c_str());
            said = true;
            was_absent = true;
            settle_by = -1;
        } else if (was_absent && (err == EACCES || err == EPERM || err == ENXIO || err == ENODEV)) {
            if (settle_by < 0) settle_by = hh_now_ms() + DEVICE_SETTLE_MS;
            if (hh_now_ms() >= settle_by) return rc;
        } else {
            return rc;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(DEVICE_POLL_MS));
    }
}

int accept_tty(hh_link *listener, serial_state *st, std::unique_ptr<hh_link> *accepted)
{
    if (!st->tty_open) {
        int fd = -1;
        int rc = open_when_present(st, &fd);
        if (rc < 0) return rc;
        if (move_fd(fd, listener->fd, &st->saved) < 0) return HH_ERR_LINK;
        st->tty_open = true;
    } else if (tty_set_raw(listener->fd, SERIAL_INITIAL_RATE) < 0) {
        return HH_ERR_LINK;
    }
    std::vector<unsigned char> head;
    bool netsync = false;
    int rc = detect_framing(listener->fd, -1, &head, &netsync);
    if (rc < 0) return rc;
    serial_state conn;
    long rate = 0;
    if (netsync) {
        hh_trace(1, "%s: NetSync frames from the handheld", st->name.path.c_str());
    } else {
        conn.padp.line.fd = listener->fd;
        conn.padp.line.bytes_received = (long long)head.size();
        slp_reader_feed(&conn.padp.reader, head.data(), head.size());
        apply_settings(&conn.padp);
        bool woken = false;
        hh_trace(1, "%s: waiting for the handheld's wakeup", st->name.path.c_str());
        rc = cmp_desktop_accept(&conn.padp, listener->rate_cap, &rate, &woken);
        if (rc < 0) {
            hh_trace(1, "%s: the handshake failed: %s", st->name.path.c_str(), hh_strerror(rc));
            return rc;
        }
        hh_trace(1, "%s: handheld connected at %ld bit/s", st->name.path.c_str(), rate);
    }
    int fd = fcntl(listener->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return HH_ERR_LINK;
    if (netsync) {
        /* The duplicate owns the tty from here, as below; its carrier puts
         * the settings back when the link closes. */
        *accepted = hh_netsync_desktop_link(listener, fd, head.data(), head.size(), &rc);
        if (!*accepted) {
            close(fd);
            return rc;
        }
        auto carrier = std::make_unique<tty_carrier>();
        carrier->fd = fd;
        carrier->saved = st->saved;
        (*accepted)->carrier = std::move(carrier);
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd >= 0) move_fd(null_fd, listener->fd);
        st->tty_open = false;
        return fd;
    }
    /* The accepted descriptor owns the tty from here: closing it ends the
     * session on the line, and restores the settings. */
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) move_fd(null_fd, listener->fd);
    st->tty_open = false;
    conn.name = st->name;
    *accepted = desktop_link(listener, fd, &conn, rate);
    serial_state *ast = state_of(accepted->get());
    ast->tty = true;
    ast->tty_open = true;
    ast->saved = st->saved;
    return fd;
}

} // namespace

const hh_link_ops hh_serial_ops = {serial_send, serial_recv, serial_close};

int hh_serial_bind(hh_link *link, const char *port_name)
{
    if (!link) return HH_ERR_ARGUMENT;
    auto st = std::make_unique<serial_state>();
    int rc = serial_parse_port(port_name, &st->name);
    if (rc < 0) {
        hh_port_fail(port_name, "Not a port name: a serial device with an optional @RATE "
                                "(/dev/ttyUSB0@57600), serial:net:HOST:PORT, usb:, "
                                "usb:VVVV:PPPP, or net:any, net:HOST, net:HOST:PORT");
        return rc;
    }
    int fd = -1;
    if (st->name.net) {
        fd = open_tcp_listener(st->name);
        if (fd < 0) return fd;
    } else {
        st->tty = true;
        if (serial_device_to_come(st->name.path) && device_absent(st->name.path)) {
            /* Not there yet: hh_accept waits for it. The descriptor keeps
             * its placeholder until then. */
            hh_trace(1, "%s: not there yet; hh_accept waits for it", st->name.path.c_str());
            st->pending = true;
        } else {
            rc = tty_open(st->name.path.c_str(), &fd, &st->saved);
            if (rc < 0) return rc;
            st->tty_open = true;
        }
    }
    if (fd >= 0) {
        int target = move_fd(fd, link->fd, st->tty ? &st->saved : nullptr);
        if (target < 0) return target;
        link->fd = target;
    }
    link->transport = HH_TRANSPORT_SERIAL;
    link->rate_cap = st->name.rate_cap;
    link->ops = &hh_serial_ops;
    link->framing = std::move(st);
    return 0;
}

const char *hh_serial_pending(hh_link *link)
{
    serial_state *st = state_of(link);
    return st && st->pending ? st->name.path.c_str() : nullptr;
}

int hh_serial_accept(hh_link *listener, std::unique_ptr<hh_link> *accepted)
{
    serial_state *st = state_of(listener);
    if (!st || !accepted) return HH_ERR_ARGUMENT;
    return st->name.net ? accept_tcp(listener, st, accepted) : accept_tty(listener, st, accepted);
}

int hh_serial_attach_connection(const char *port_name, int fd, std::unique_ptr<hh_link> *accepted)
{
    if (!port_name || fd < 0 || !accepted) return HH_ERR_ARGUMENT;
    serial_port_name name;
    if (serial_parse_port(port_name, &name) < 0 || !name.net) return HH_ERR_ARGUMENT;
    /* The listener's part in the accepted link: its name and rate cap. */
    hh_link listener;
    listener.port_name = port_name;
    listener.rate_cap = name.rate_cap;
    listener.role = HH_ROLE_DESKTOP;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return attach_tcp(&listener, name, fd, accepted);
}

int hh_serial_accept_stream(hh_link *listener, int fd, std::unique_ptr<hh_link> *accepted)
{
    if (!listener || fd < 0 || !accepted) return HH_ERR_ARGUMENT;
    line_set_nonblocking(fd);
    serial_state conn;
    conn.padp.line.fd = fd;
    apply_settings(&conn.padp);
    long rate = 0;
    bool woken = false;
    int rc = cmp_desktop_accept(&conn.padp, listener->rate_cap, &rate, &woken,
                                hh_settings().reply_timeout_ms);
    if (rc < 0) return rc;
    *accepted = desktop_link(listener, fd, &conn, rate);
    return 0;
}

int hh_serial_handheld_attach(hh_link *link)
{
    if (!link || link->fd < 0) return HH_ERR_ARGUMENT;
    auto owned = std::make_unique<serial_state>();
    serial_state *st = owned.get();
    link->framing = std::move(owned);
    link->ops = &hh_serial_ops;
    link->transport = HH_TRANSPORT_SERIAL;
    link->role = HH_ROLE_HANDHELD;
    st->padp.line.fd = link->fd;
    st->padp.handheld = true;
    line_set_nonblocking(link->fd);
    apply_settings(&st->padp);
    const hh_link_settings &s = hh_settings();
    long rate = 0;
    int rc = cmp_handheld_connect(&st->padp, SERIAL_DEFAULT_RATE, s.connect_wait_ms,
                                  s.reply_timeout_ms, &rate);
    sync_counters(link, st);
    if (rc < 0) return rc;
    link->rate = rate;
    link->state = HH_LINK_CONNECTED;
    return 0;
}
