/*
 * System packets on a line: the framing of the debug console's links.
 *
 * There is no handshake and no acknowledgement, so a packet lost or damaged
 * on the line is simply gone; the SLP reader drops it and resynchronises on
 * the next signature. Whole packets that one read() brought in beyond the
 * first stay in the reader, and packets set aside while an RPC waited go to
 * the kept queue; sys_pending tells a caller that select()s about both,
 * because neither makes the descriptor readable again.
 */
#include "syslink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <deque>

#include "hhcomm/dlp.h"
#include "hhcomm/syspkt.h"
#include "tty.h"

namespace
{

struct sys_state : hh_framing_state {
    serial_line line;
    slp_reader reader;
    std::deque<slp_packet> kept;
    bool tty = false; /* the fd is a tty we opened: restore it on close */
    termios saved{};
};

sys_state *state_of(hh_link *link)
{
    return link ? dynamic_cast<sys_state *>(link->framing.get()) : nullptr;
}

/* Moves every whole packet the reader holds to the kept queue. */
void drain_reader(sys_state *st)
{
    slp_packet p;
    while (slp_reader_next(&st->reader, &p))
        st->kept.push_back(std::move(p));
}

int sys_send(hh_link *link, const unsigned char *data, size_t size)
{
    if (!data || size < SYS_PACKET_HEADER) return HH_ERR_ARGUMENT;
    return sys_link_send(link, data[0], data[1], data[2], data[3],
                         {data + SYS_PACKET_HEADER, size - SYS_PACKET_HEADER});
}

long sys_recv(hh_link *link, hh_buffer *buf, size_t max, int timeout_ms)
{
    sys_state *st = state_of(link);
    if (!st || link->state != HH_LINK_CONNECTED) return HH_ERR_LINK;
    hh_buffer_clear(buf);
    slp_packet p;
    if (!st->kept.empty()) {
        p = std::move(st->kept.front());
        st->kept.pop_front();
    } else {
        int rc = sys_link_fetch(link, &p, timeout_ms, true);
        if (rc <= 0) return rc;
    }
    size_t size = SYS_PACKET_HEADER + p.body.size();
    /* A packet that does not fit is dropped whole: half a packet would
     * read as a different, shorter one. */
    if (size > max) return HH_ERR_TOO_LONG;
    unsigned char head[SYS_PACKET_HEADER] = {(unsigned char)p.dest, (unsigned char)p.src,
                                             (unsigned char)p.type, (unsigned char)p.tid};
    if (hh_buffer_reserve(buf, size) < 0 || hh_buffer_append(buf, head, sizeof head) < 0 ||
        (!p.body.empty() && hh_buffer_append(buf, p.body.data(), p.body.size()) < 0))
        return HH_ERR_MEMORY;
    return (long)size;
}

void sys_close(hh_link *link)
{
    sys_state *st = state_of(link);
    if (st && st->tty && link->fd >= 0) {
        tty_restore(link->fd, &st->saved);
        st->tty = false;
    }
}

/* Puts `fd` on the number `target`, closing `fd`. */
int move_onto(int fd, int target)
{
    if (fd == target) return 0;
    if (dup2(fd, target) < 0) {
        close(fd);
        return HH_ERR_LINK;
    }
    close(fd);
    fcntl(target, F_SETFD, FD_CLOEXEC);
    return 0;
}

void set_up(hh_link *link, std::unique_ptr<sys_state> st, hh_role role)
{
    st->line.fd = link->fd;
    st->line.write_timeout_ms = hh_settings().reply_timeout_ms;
    line_set_nonblocking(link->fd);
    link->role = role;
    link->state = HH_LINK_CONNECTED;
    link->transport = HH_TRANSPORT_SERIAL;
    link->ops = &hh_system_ops;
    link->framing = std::move(st);
}

} // namespace

const hh_link_ops hh_system_ops = {sys_send, sys_recv, sys_close};

int hh_system_connect(hh_link *link, const char *port_name)
{
    if (!link || !port_name || link->state != HH_LINK_NEW) return HH_ERR_ARGUMENT;
    /* NetSync carries DLP only; a console speaks to a serial port. */
    if (std::strncmp(port_name, "net:", 4) == 0 || std::strncmp(port_name, "usb:", 4) == 0)
        return HH_ERR_UNSUPPORTED;
    serial_port_name name;
    int rc = serial_parse_port(port_name, &name);
    if (rc < 0) return rc;
    auto st = std::make_unique<sys_state>();
    int fd = -1;
    if (name.net) {
        sockaddr_in addr{};
        bool any = false;
        std::string where = name.host + ":" + std::to_string(name.port);
        if (name.port == 0 || hh_net_parse(where.c_str(), name.port, &addr, &any) < 0)
            return HH_ERR_ARGUMENT;
        if (any) addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        fd = hh_net_connect(addr, hh_settings().connect_wait_ms);
        if (fd < 0) return fd;
    } else {
        rc = tty_open(name.path.c_str(), &fd, &st->saved);
        if (rc < 0) return rc;
        /* A handheld in console mode stays at 9600 baud; @RATE names the
         * speed it was set to instead. */
        long rate = name.rate_cap > 0 ? tty_standard_rate(name.rate_cap) : 0;
        if (rate > 0 && rate != SERIAL_INITIAL_RATE && tty_set_raw(fd, rate) < 0) {
            tty_restore(fd, &st->saved);
            close(fd);
            return HH_ERR_LINK;
        }
        st->tty = true;
        st->line.rate = rate > 0 ? rate : (long)SERIAL_INITIAL_RATE;
    }
    if (move_onto(fd, link->fd) < 0) return HH_ERR_LINK;
    link->port_name = port_name;
    link->rate_cap = name.rate_cap;
    long rate = st->line.rate;
    set_up(link, std::move(st), HH_ROLE_DESKTOP);
    link->rate = name.net ? 0 : rate;
    return 0;
}

int hh_system_attach(int fd)
{
    if (fd < 0) return HH_ERR_ARGUMENT;
    auto link = std::make_unique<hh_link>();
    link->protocol = HH_PROTO_SYSTEM;
    hh_link *raw = link.get();
    int sd = hh_link_register(fd, std::move(link));
    if (sd < 0) return sd;
    set_up(raw, std::make_unique<sys_state>(), HH_ROLE_HANDHELD);
    return sd;
}

hh_link *sys_link_get(int sd)
{
    hh_link *link = hh_link_get(sd);
    if (!link || link->ops != &hh_system_ops || link->state != HH_LINK_CONNECTED ||
        !state_of(link))
        return nullptr;
    return link;
}

int sys_pending(int sd)
{
    hh_link *link = sys_link_get(sd);
    if (!link) return HH_ERR_ARGUMENT;
    sys_state *st = state_of(link);
    drain_reader(st);
    return (int)st->kept.size();
}

int sys_link_send(hh_link *link, unsigned dest, unsigned src, unsigned type, unsigned tid,
                  std::span<const unsigned char> body)
{
    sys_state *st = state_of(link);
    if (!st || link->state != HH_LINK_CONNECTED) return HH_ERR_LINK;
    std::vector<unsigned char> packet;
    if (slp_encode(dest & 0xFF, src & 0xFF, type & 0xFF, tid & 0xFF, body, &packet) < 0)
        return HH_ERR_ARGUMENT;
    st->line.write_timeout_ms = hh_settings().reply_timeout_ms;
    int rc = line_write(&st->line, packet.data(), packet.size());
    link->bytes_sent = st->line.bytes_sent;
    return rc;
}

int sys_link_fetch(hh_link *link, slp_packet *out, int timeout_ms, bool stop_when_idle)
{
    sys_state *st = state_of(link);
    if (!st || link->state != HH_LINK_CONNECTED) return HH_ERR_LINK;
    long long deadline = timeout_ms < 0 ? 0 : hh_now_ms() + timeout_ms;
    bool got_bytes = false;
    unsigned char chunk[4096];
    for (;;) {
        if (slp_reader_next(&st->reader, out)) return 1;
        if (stop_when_idle && got_bytes && !slp_reader_partial(&st->reader)) return 0;
        int wait = -1;
        if (timeout_ms >= 0) {
            long long left = deadline - hh_now_ms();
            wait = left < 0 ? 0 : (int)left;
        }
        long n = line_read(&st->line, chunk, sizeof chunk, wait);
        link->bytes_received = st->line.bytes_received;
        if (n < 0) return HH_ERR_LINK;
        if (n == 0) {
            /* Out of time in the middle of a packet: it is lost, but a
             * whole one may start inside it. */
            while (slp_reader_partial(&st->reader)) {
                slp_reader_stall(&st->reader);
                if (slp_reader_next(&st->reader, out)) return 1;
            }
            return HH_ERR_TIMEOUT;
        }
        slp_reader_feed(&st->reader, chunk, (size_t)n);
        got_bytes = true;
    }
}

void sys_link_keep(hh_link *link, slp_packet packet)
{
    sys_state *st = state_of(link);
    if (st) st->kept.push_back(std::move(packet));
}
