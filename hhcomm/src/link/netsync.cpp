/*
 * NetSync framing: network HotSync over TCP (and USB on most devices).
 * Each frame is a 6-byte header (data type 1, transaction id, 32-bit
 * payload length) and one whole message; there is no checksum or ACK. TCP
 * may split a frame over reads or put several in one, so frames are
 * reassembled by length, and each outgoing frame leaves in one write.
 *
 * The desktop numbers its frames 1, 2, ... (skipping 0 and 0xFF); the
 * handheld's first frame carries 0xFF and every later one the tid of the
 * desktop frame it answers.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hhcomm/dlp.h"
#include "hhcomm/trace.h"
#include "hhcomm/util.h"
#include "link.h"

namespace
{

struct netsync_state : hh_framing_state {
    std::vector<unsigned char> pending; /* bytes read beyond the last frame */
    int blocking_socket = -1;           /* 1: a blocking socket, 0: not, -1: not asked yet */
    int receive_timeout = -2;           /* SO_RCVTIMEO as last set, ms (-1: none) */
    std::vector<unsigned char> frame;   /* the frame being sent, kept for its capacity */
};

netsync_state *state_of(hh_link *link)
{
    if (!link->framing) link->framing = std::make_unique<netsync_state>();
    return static_cast<netsync_state *>(link->framing.get());
}

/* On a blocking socket a frame is waited for by the read itself, bounded
 * by the socket's receive timeout: one system call a frame instead of a
 * poll and a read, which is most of what a message costs on loopback. The
 * timeout is set again only when the time left differs from it by more
 * than a little, so the usual wait (a whole reply timeout) sets it once. */
bool receive_with_timeout(hh_link *link, netsync_state *st, int wait)
{
    if (st->blocking_socket < 0) {
        int type = 0;
        socklen_t len = sizeof type;
        int flags = fcntl(link->fd, F_GETFL);
        st->blocking_socket =
            getsockopt(link->fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && flags >= 0 &&
            !(flags & O_NONBLOCK);
    }
    if (!st->blocking_socket) return false;
    if (wait == 0) return false;
    bool close_enough = wait > 0 && st->receive_timeout > 0 && wait <= st->receive_timeout &&
                        st->receive_timeout - wait <= 20;
    if (wait != st->receive_timeout && !close_enough) {
        timeval tv{};
        if (wait > 0) {
            tv.tv_sec = wait / 1000;
            tv.tv_usec = (wait % 1000) * 1000;
        }
        if (setsockopt(link->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
            st->blocking_socket = 0;
            return false;
        }
        st->receive_timeout = wait;
    }
    return true;
}

/* Reads more bytes into the pending buffer before `deadline` (-1: none). */
int fill(hh_link *link, netsync_state *st, long long deadline)
{
    int wait = -1;
    if (deadline >= 0) {
        long long left = deadline - hh_now_ms();
        wait = left < 0 ? 0 : (int)left;
    }
    unsigned char chunk[16384];
    if (receive_with_timeout(link, st, wait)) {
        for (;;) {
            ssize_t n = recv(link->fd, chunk, sizeof chunk, 0);
            if (n > 0) {
                st->pending.insert(st->pending.end(), chunk, chunk + n);
                link->bytes_received += n;
                return 0;
            }
            if (n < 0 && errno == EINTR) {
                if (deadline >= 0 && hh_now_ms() >= deadline) return HH_ERR_TIMEOUT;
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return HH_ERR_TIMEOUT;
            return HH_ERR_LINK; /* closed, or failed */
        }
    }
    int rc = hh_wait_readable(link->fd, wait);
    if (rc == 0) return HH_ERR_TIMEOUT;
    if (rc < 0) return rc;
    for (;;) {
        ssize_t n = read(link->fd, chunk, sizeof chunk);
        if (n > 0) {
            st->pending.insert(st->pending.end(), chunk, chunk + n);
            link->bytes_received += n;
            return 0;
        }
        if (n < 0 && errno == EINTR) continue;
        /* A non-blocking tty may wake a poll with nothing to read. */
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        return HH_ERR_LINK; /* closed, or failed */
    }
}

/* Reads one frame: its tid and payload. Payload length, or negative. */
long read_frame(hh_link *link, int *tid, hh_buffer *buf, size_t max, int timeout_ms)
{
    netsync_state *st = state_of(link);
    long long deadline = timeout_ms < 0 ? -1 : hh_now_ms() + timeout_ms;
    while (st->pending.size() < 6) {
        int rc = fill(link, st, deadline);
        if (rc < 0) return rc;
    }
    uint32_t length = get_long(&st->pending[2]);
    if (length > HH_MAX_MESSAGE || length > max) return HH_ERR_PROTOCOL;
    while (st->pending.size() < 6 + (size_t)length) {
        int rc = fill(link, st, deadline);
        if (rc < 0) return rc;
    }
    *tid = st->pending[1];
    hh_trace_bytes("NetSync frame in", st->pending.data(), 6 + (size_t)length);
    hh_buffer_clear(buf);
    if (hh_buffer_append(buf, st->pending.data() + 6, length) < 0) return HH_ERR_MEMORY;
    st->pending.erase(st->pending.begin(), st->pending.begin() + 6 + length);
    return (long)length;
}

int write_frame(hh_link *link, int tid, const unsigned char *data, size_t size)
{
    if (size > HH_MAX_MESSAGE) return HH_ERR_ARGUMENT;
    std::vector<unsigned char> &frame = state_of(link)->frame;
    frame.resize(6 + size);
    frame[0] = 0x01;
    frame[1] = (unsigned char)tid;
    set_long(&frame[2], (uint32_t)size);
    if (size) std::memcpy(frame.data() + 6, data, size);
    hh_trace_bytes("NetSync frame out", frame.data(), frame.size());
    int rc = hh_write_all(link->fd, frame.data(), frame.size());
    if (rc < 0) return rc;
    link->bytes_sent += (long long)frame.size();
    return 0;
}

int netsync_send(hh_link *link, const unsigned char *data, size_t size)
{
    int tid;
    if (link->role == HH_ROLE_DESKTOP) {
        tid = hh_next_tid(link);
        link->last_tid = tid;
    } else {
        tid = link->last_tid;
    }
    return write_frame(link, tid, data, size);
}

long netsync_recv(hh_link *link, hh_buffer *buf, size_t max, int timeout_ms)
{
    long long deadline = timeout_ms < 0 ? -1 : hh_now_ms() + timeout_ms;
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            long long left = deadline - hh_now_ms();
            wait = left < 0 ? 0 : (int)left;
        }
        int tid = 0;
        long n = read_frame(link, &tid, buf, max, wait);
        if (n < 0) return n;
        if (link->role != HH_ROLE_DESKTOP) {
            link->last_tid = tid;
            return n;
        }
        /* A response must carry the tid of the request it answers. Any
         * other frame is a copy of an earlier response (a duplicate, or
         * one that came after its request gave up): matching it to this
         * request would put every later answer one request behind, so it
         * is dropped and the wait goes on. */
        if (tid == link->last_tid) return n;
    }
}

void netsync_close(hh_link *link)
{
    link->framing.reset();
}

/* The desktop's handshake frames, as every recorded desktop sends them
 * (the address inside is a fixed value every handheld accepts). */
const unsigned char desktop_frame2[50] = {
    0x12, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00,
    0x24, 0xff, 0xff, 0xff, 0xff, 0x3c, 0x00, 0x3c, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0xc0, 0xa8, 0x01, 0x21, 0x04, 0x27, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
const unsigned char desktop_frame4[46] = {
    0x13, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x20, 0xff, 0xff,
    0xff, 0xff, 0x00, 0x3c, 0x00, 0x3c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
/* The handheld's frames, as the emulated Palm OS 4.1 sends them. */
const unsigned char handheld_frame1[22] = {
    0x90, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00,
    0x00, 0x00, 0x08, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};
const unsigned char handheld_frame3_head[14] = {
    0x92, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x00, 0x24,
};
const unsigned char handheld_frame3_fixed[16] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x3c, 0x00, 0x3c, 0x40, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
};
const unsigned char handheld_frame5[8] = {0x93, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

/* Reads one handshake frame and checks its tid. */
int expect_frame(hh_link *link, int tid, hh_buffer *buf)
{
    int got = -1;
    long n = read_frame(link, &got, buf, 4096, hh_settings().reply_timeout_ms);
    if (n < 0) return (int)n;
    return got == tid ? 0 : HH_ERR_PROTOCOL;
}

struct buffer_holder {
    hh_buffer *buf = hh_buffer_new(64);
    ~buffer_holder() { hh_buffer_free(buf); }
};

} // namespace

const hh_link_ops hh_netsync_ops = {netsync_send, netsync_recv, netsync_close};

void hh_netsync_preload(hh_link *link, const unsigned char *data, size_t size)
{
    netsync_state *st = state_of(link);
    st->pending.insert(st->pending.end(), data, data + size);
    link->bytes_received += (long long)size;
}

std::unique_ptr<hh_link> hh_netsync_desktop_link(hh_link *listener, int fd,
                                                 const unsigned char *head, size_t size, int *rc)
{
    auto link = std::make_unique<hh_link>();
    link->fd = fd;
    link->protocol = listener->protocol;
    link->role = HH_ROLE_DESKTOP;
    link->state = HH_LINK_CONNECTED;
    link->transport = HH_TRANSPORT_NET;
    link->ops = &hh_netsync_ops;
    link->port_name = listener->port_name;
    if (size) hh_netsync_preload(link.get(), head, size);
    *rc = hh_netsync_desktop_handshake(link.get());
    if (*rc < 0) return nullptr;
    return link;
}

int hh_netsync_desktop_handshake(hh_link *link)
{
    buffer_holder h;
    if (!h.buf) return HH_ERR_MEMORY;
    /* Only the tids are checked: the handheld's payloads differ between
     * devices and mean nothing to the desktop. */
    int rc = expect_frame(link, 0xFF, h.buf);
    if (rc < 0) return rc;
    int tid = hh_next_tid(link);
    if ((rc = write_frame(link, tid, desktop_frame2, sizeof desktop_frame2)) < 0) return rc;
    if ((rc = expect_frame(link, tid, h.buf)) < 0) return rc;
    tid = hh_next_tid(link);
    if ((rc = write_frame(link, tid, desktop_frame4, sizeof desktop_frame4)) < 0) return rc;
    if ((rc = expect_frame(link, tid, h.buf)) < 0) return rc;
    link->last_tid = tid;
    return 0;
}

int hh_netsync_handheld_handshake(hh_link *link)
{
    buffer_holder h;
    if (!h.buf) return HH_ERR_MEMORY;
    int rc = write_frame(link, 0xFF, handheld_frame1, sizeof handheld_frame1);
    if (rc < 0) return rc;
    int tid = -1;
    long n = read_frame(link, &tid, h.buf, 4096, hh_settings().reply_timeout_ms);
    if (n < 0) return (int)n;

    /* Frame 3 carries the handheld's own address and two bytes that change
     * every session; the rest is fixed. */
    unsigned char frame3[50] = {};
    std::memcpy(frame3, handheld_frame3_head, sizeof handheld_frame3_head);
    std::memcpy(frame3 + 14, handheld_frame3_fixed, sizeof handheld_frame3_fixed);
    sockaddr_in self{};
    socklen_t len = sizeof self;
    uint32_t address = 0x7F000001;
    if (getsockname(link->fd, reinterpret_cast<sockaddr *>(&self), &len) == 0 &&
        self.sin_family == AF_INET)
        address = ntohl(self.sin_addr.s_addr);
    set_long(frame3 + 30, address);
    set_short(frame3 + 34, (unsigned)(hh_now_ms() & 0xFFFF));
    if ((rc = write_frame(link, tid, frame3, sizeof frame3)) < 0) return rc;
    n = read_frame(link, &tid, h.buf, 4096, hh_settings().reply_timeout_ms);
    if (n < 0) return (int)n;
    if ((rc = write_frame(link, tid, handheld_frame5, sizeof handheld_frame5)) < 0) return rc;
    link->last_tid = tid;
    return 0;
}
