/*
 * The link behind a descriptor. A framing (NetSync, or SLP+PADP+CMP) sits
 * behind one small table of functions; DLP and the socket calls see only
 * that table, so network and serial differ in one place.
 *
 * socket.cpp keeps the table of descriptors and the network listener;
 * netsync.cpp is the NetSync framing; serial.cpp (with slp.cpp, padp.cpp,
 * cmp.cpp, tty.cpp) is the serial stack.
 */
#ifndef HHCOMM_LINK_H
#define HHCOMM_LINK_H

#include <netinet/in.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "hhcomm/buffer.h"
#include "hhcomm/socket.h"

struct hh_link;

struct hh_link_ops {
    /* Sends one whole message (a DLP request or response). 0 or negative. */
    int (*send)(hh_link *link, const unsigned char *data, size_t size);
    /* Receives one whole message into `buf` (cleared first), waiting at most
     * `timeout_ms` (-1: no limit). Byte count or negative. */
    long (*recv)(hh_link *link, hh_buffer *buf, size_t max, int timeout_ms);
    /* Releases the framing's state; the descriptor itself is closed by the
     * caller. */
    void (*close)(hh_link *link);
};

enum hh_role { HH_ROLE_NONE = 0, HH_ROLE_DESKTOP = 1, HH_ROLE_HANDHELD = 2 };
enum hh_link_state { HH_LINK_NEW = 0, HH_LINK_BOUND, HH_LINK_LISTENING, HH_LINK_CONNECTED };

/* Framing state is opaque to socket.cpp; each framing defines its own. */
struct hh_framing_state {
    virtual ~hh_framing_state() = default;
};

struct hh_link {
    int fd = -1;
    int protocol = HH_PROTO_DLP;
    hh_role role = HH_ROLE_NONE;
    hh_link_state state = HH_LINK_NEW;
    hh_transport transport = HH_TRANSPORT_NONE;
    const hh_link_ops *ops = nullptr;
    std::string port_name;
    long rate_cap = 0;  /* serial: @RATE from the port name, 0 = none */
    long rate = 0;      /* serial: negotiated rate */
    int wakeup_fd = -1; /* network listener: UDP wakeup socket, -1 if none */
    int next_tid = 1;   /* desktop: next transaction id to send */
    int last_tid = 0;   /* handheld: tid of the request being answered */
    long long bytes_sent = 0, bytes_received = 0;
    /* Set by the first timeout or link failure: the peer's state is then
     * unknown, so every later read and write fails at once. */
    bool dead = false;
    sockaddr_in net_addr{}; /* network listener: the address bound */
    bool net_any = false;   /* network listener: bound to all addresses */
    /* Network listener: the peers it answers (hh_listen_allow); empty:
     * every address. */
    std::vector<hh_net_range> allow;
    std::unique_ptr<hh_framing_state> framing;
    /* What carries the framing's bytes, when it must be put back or shut
     * down before the fd closes (a tty's settings, a USB device and its
     * pumps); null for a plain socket. */
    std::unique_ptr<hh_framing_state> carrier;
};

/* The link of a descriptor, or null. */
hh_link *hh_link_get(int sd);
/* Registers a new descriptor around `fd`; returns it (== fd). */
int hh_link_register(int fd, std::unique_ptr<hh_link> link);
hh_link_settings &hh_settings();

/* Next transaction id, skipping 0x00 and 0xFF (0xFE -> 0x01). */
int hh_next_tid(hh_link *link);

/* NetSync framing (netsync.cpp). */
extern const hh_link_ops hh_netsync_ops;
int hh_netsync_desktop_handshake(hh_link *link);
int hh_netsync_handheld_handshake(hh_link *link);
/* Bytes already read from the line that begin the handheld's first frame
 * (a serial line whose framing was told from its first bytes). */
void hh_netsync_preload(hh_link *link, const unsigned char *data, size_t size);
/* A desktop NetSync link accepted by `listener` on `fd` (whose first `size`
 * bytes, already read, were `head`), after the handshake; null with `*rc`
 * set when the handshake failed. The caller keeps `fd` either way. */
std::unique_ptr<hh_link> hh_netsync_desktop_link(hh_link *listener, int fd,
                                                 const unsigned char *head, size_t size, int *rc);

/* Serial stack (serial.cpp). hh_bind on a serial name calls
 * hh_serial_bind; hh_accept on a bound serial link calls hh_serial_accept,
 * which waits for the wakeup, negotiates and returns the accepted link's fd
 * (the same tty, duplicated, or an accepted TCP connection for
 * serial:net:). hh_serial_handheld_attach runs the handheld's side. */
extern const hh_link_ops hh_serial_ops;
int hh_serial_bind(hh_link *link, const char *port_name);
int hh_serial_accept(hh_link *listener, std::unique_ptr<hh_link> *accepted);
/* The device path a bound serial listener waits for, or null. */
const char *hh_serial_pending(hh_link *link);
int hh_serial_handheld_attach(hh_link *link);
/* Desktop: the handshake on one TCP connection `fd` taken off a
 * serial:net: listener named `port_name`; either framing, told by the
 * first bytes. 0 with the link in `*accepted` (the caller keeps `fd`),
 * HH_ERR_NO_HANDHELD for a probe, or another negative value. */
int hh_serial_attach_connection(const char *port_name, int fd, std::unique_ptr<hh_link> *accepted);
/* Desktop: runs CMP on an already connected stream `fd` (a USB device's
 * socket) and makes the accepted serial link around it. 0 or negative. */
int hh_serial_accept_stream(hh_link *listener, int fd, std::unique_ptr<hh_link> *accepted);

/* The largest message (DLP request or response) a link accepts; a NetSync
 * frame announcing more is refused as malformed. */
enum { HH_MAX_MESSAGE = 1 << 20 };

/* Parses "any", "HOST" or "HOST:PORT" (HOST a dotted quad or a name that
 * resolves to IPv4) into `addr`; `*any` says whether it named all addresses.
 * 0, or HH_ERR_ARGUMENT. */
int hh_net_parse(const char *text, int default_port, sockaddr_in *addr, bool *any);
/* TCP_NODELAY: every frame leaves at once (Nagle would hold the small
 * ones back for the peer's acknowledgement). */
void hh_set_nodelay(int fd);
/* Opens a TCP connection to `addr`, TCP_NODELAY set; retries refused
 * connections until `wait_ms` has passed. The fd, or negative. */
int hh_net_connect(const sockaddr_in &addr, int wait_ms);
/* UDP wakeup (wakeup.cpp). The desktop's socket on the wakeup port for a
 * listener bound to `addr` (all addresses when `any`), or -1 when the port
 * cannot be had. */
int hh_wakeup_open(const sockaddr_in &addr, bool any, int port);
/* Reads one datagram from the wakeup socket and answers it if it is a
 * handheld's wakeup request from an address within `allow` (null or
 * empty: any). 1 answered, 0 read and not answered, -1 nothing to read. */
int hh_wakeup_answer(int udp_fd, const sockaddr_in &addr, bool any,
                     const std::vector<hh_net_range> *allow = nullptr);
/* Whether `peer` (network byte order) lies within one of `allow`; an empty
 * list allows every address. */
bool hh_net_allowed(const std::vector<hh_net_range> &allow, in_addr peer);
/* Handheld: sends the wakeup datagrams to `desktop` (its wakeup port) and
 * waits at most `wait_ms` for an answer. 1 answered, 0 not. */
int hh_wakeup_send(const sockaddr_in &desktop, int port, const char *name, int wait_ms);

/* Records why opening the port `port` failed, for hh_port_error: one
 * sentence (printf-style), also traced at level 1 as "PORT: TEXT". errno is
 * left as it was. */
void hh_port_fail(const char *port, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Forgets the last reason (each hh_bind and hh_accept starts afresh). */
void hh_port_fail_clear();

/* Milliseconds on a monotonic clock, for deadlines. */
long long hh_now_ms();

/* Waits until `fd` is readable, at most `timeout_ms` (-1: no limit).
 * 1 readable, 0 timeout, negative on error. Retries on EINTR. */
int hh_wait_readable(int fd, int timeout_ms);
/* Writes all bytes, retrying short writes and EINTR. 0 or HH_ERR_LINK. */
int hh_write_all(int fd, const unsigned char *data, size_t size);

#endif
