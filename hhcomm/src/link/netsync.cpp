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
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hhcomm/dlp.h"
#include "hhcomm/util.h"
#include "link.h"

namespace
{

struct netsync_state : hh_framing_state {
    std::vector<unsigned char> pending; /* bytes read beyond the last frame */
    /* Whether the descriptor is a blocking socket, so a read can wait by
     * itself (0 unknown, 1 yes, -1 no), and the receive timeout it has. */
    int waits_in_read = 0;
    long long receive_timeout_ms = -1;
};

netsync_state *state_of(hh_link *link)
{
    if (!link->framing) link->framing = std::make_unique<netsync_state>();
    return static_cast<netsync_state *>(link->framing.get());
}

bool blocking_socket(int fd)
{
    int type = 0;
    socklen_t len = sizeof type;
    int flags = fcntl(fd, F_GETFL);
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && flags >= 0 &&
           !(flags & O_NONBLOCK);
}

/* Gives a blocking socket a receive timeout of about `wait_ms` (0: none).
 * It is set again only when it is a second or more off, so the usual case,
 * one reply timeout for every message, costs no call. */
bool set_receive_timeout(hh_link *link, netsync_state *st, long long wait_ms)
{
    long long have = st->receive_timeout_ms;
    if (have >= 0 && (wait_ms == 0 ? have == 0 : have != 0 && have - wait_ms < 1000 &&
                                                    wait_ms - have < 1000))
        return true;
    timeval tv;
    tv.tv_sec = (time_t)(wait_ms / 1000);
    tv.tv_usec = (suseconds_t)(wait_ms % 1000) * 1000;
    if (setsockopt(link->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    st->receive_timeout_ms = wait_ms;
    return true;
}

/* Reads more bytes into the pending buffer before `deadline` (-1: none).
 * On a blocking socket the read itself waits, under the socket's receive
 * timeout: one system call a message rather than a poll and a read, which
 * is most of the link's own cost over loopback. Other descriptors (and a
 * deadline already reached) are polled first. */
int fill(hh_link *link, netsync_state *st, long long deadline)
{
    if (st->waits_in_read == 0) st->waits_in_read = blocking_socket(link->fd) ? 1 : -1;
    unsigned char chunk[16384];
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            long long left = deadline - hh_now_ms();
            wait = left < 0 ? 0 : (int)left;
        }
        bool in_read = st->waits_in_read > 0 && wait != 0 &&
                       set_receive_timeout(link, st, wait < 0 ? 0 : wait);
        if (!in_read) {
            int rc = hh_wait_readable(link->fd, wait);
            if (rc == 0) return HH_ERR_TIMEOUT;
            if (rc < 0) return rc;
        }
        ssize_t n = read(link->fd, chunk, sizeof chunk);
        if (n > 0) {
            st->pending.insert(st->pending.end(), chunk, chunk + n);
            link->bytes_received += n;
            return 0;
        }
        if (n < 0 && errno == EINTR) continue;
        /* The receive timeout ran out: the deadline decides (it may have
         * been set a little short of it). */
        if (n < 0 && in_read && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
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
    hh_buffer_clear(buf);
    if (hh_buffer_append(buf, st->pending.data() + 6, length) < 0) return HH_ERR_MEMORY;
    st->pending.erase(st->pending.begin(), st->pending.begin() + 6 + length);
    return (long)length;
}

int write_frame(hh_link *link, int tid, const unsigned char *data, size_t size)
{
    if (size > HH_MAX_MESSAGE) return HH_ERR_ARGUMENT;
    std::vector<unsigned char> frame(6 + size);
    frame[0] = 0x01;
    frame[1] = (unsigned char)tid;
    set_long(&frame[2], (uint32_t)size);
    if (size) std::memcpy(frame.data() + 6, data, size);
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
    int tid = 0;
    long n = read_frame(link, &tid, buf, max, timeout_ms);
    if (n < 0) return n;
    if (link->role == HH_ROLE_DESKTOP) {
        /* A response must carry the tid of the request it answers. */
        if (tid != link->last_tid) return HH_ERR_PROTOCOL;
    } else {
        link->last_tid = tid;
    }
    return n;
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
