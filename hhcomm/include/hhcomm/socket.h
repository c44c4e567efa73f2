/*
 * Descriptors: one per connection to a handheld. Every descriptor is a real
 * OS file descriptor, so a caller can select() on it; the number stays the
 * same through hh_bind and hh_listen.
 *
 * Port names:
 *   usb:, usb:VVVV:PPPP                direct USB (see usb.h): waits for a
 *                                      known handheld, or that one, to appear
 *   net:any, net:HOST, net:HOST:PORT   network HotSync (TCP, default 14238)
 *   serial:net:HOST:PORT               the serial protocol carried over TCP,
 *                                      as Palm OS emulators offer it
 *   anything else                      a serial device path (a tty, a
 *                                      USB-serial adapter, a pseudo-terminal),
 *                                      optionally ending in @RATE to cap the
 *                                      negotiated speed. A path under /dev/
 *                                      that does not exist yet is a device
 *                                      still to come (a USB handheld's visor
 *                                      tty exists only during its HotSync):
 *                                      hh_bind takes it and hh_accept waits
 *                                      for it to appear
 * Every serial line takes either framing, told by the handheld's first
 * bytes: SLP (a cradle) or NetSync (a USB handheld through the visor tty).
 *
 * Two roles: the desktop (hh_bind, hh_listen, hh_accept) and the handheld
 * (hh_connect, or hh_handheld_attach on an already open file descriptor),
 * which quillsim uses. After the opening handshake both sides move whole
 * DLP messages with hh_read and hh_write.
 */
#ifndef HHCOMM_SOCKET_H
#define HHCOMM_SOCKET_H

#include <cstddef>

#include "buffer.h"

enum {
    HH_FAMILY = 0,
    HH_TYPE_STREAM = 16,
    HH_PROTO_DLP = 6,     /* HotSync: DLP over PADP or NetSync */
    HH_PROTO_SYSTEM = 3,  /* system packets (debugger, RPC) */
};

enum {
    HH_NET_PORT = 14238,    /* TCP: the desktop listens here */
    HH_WAKEUP_PORT = 14237, /* UDP: the desktop answers handheld wakeups */
};

/* Which protocol stack a descriptor speaks. */
enum hh_transport {
    HH_TRANSPORT_NONE = 0,
    HH_TRANSPORT_NET = 1,    /* NetSync framing (TCP, USB, or a serial line) */
    HH_TRANSPORT_SERIAL = 2, /* SLP + PADP + CMP over a tty, TCP or USB */
};

int hh_socket(int family, int type, int protocol);
int hh_bind(int sd, const char *port_name);
int hh_listen(int sd, int backlog);
/* Waits (without a time limit) for a handheld, runs the opening handshake
 * and returns a new descriptor for it. `addr` and `addrlen` may be null.
 * On a serial device still to come it first waits for the device's node to
 * appear (and, for two seconds after that, for it to become usable: udev
 * sets its owner and mode a moment later). */
int hh_accept(int sd, void *addr, size_t *addrlen);
/* The bound serial descriptor's device path when its node does not exist
 * yet (hh_accept will wait for it), else null. */
const char *hh_port_pending(int sd);
/* Why the port of the last failed hh_bind, or of hh_accept opening a serial
 * device, could not be used, in this thread: one sentence without a line
 * end, naming the system's error text or the rule the port name broke
 * ("Cannot open the device: No such file or directory (...)"). Empty when
 * the last call recorded none. */
const char *hh_port_error(void);
/* Handheld role: connects to a desktop listening on `port_name` and runs the
 * handheld side of the handshake; `sd` then speaks for the handheld. On a
 * descriptor made with HH_PROTO_SYSTEM it is instead the desktop's end of a
 * console link, opened actively with no handshake (syspkt.h). */
int hh_connect(int sd, const char *port_name);
/* Handheld role on a file descriptor the caller opened (a pty master, a
 * connected TCP socket): runs the handshake and returns a descriptor. The
 * descriptor takes ownership of `fd`. */
int hh_handheld_attach(int fd, enum hh_transport transport);
int hh_close(int sd);

/* A server that waits on several ports at once and serves many handhelds
 * side by side (ferry serve) splits hh_accept in two: it polls the network
 * listeners (net:, serial:net:) itself, takes each connection off without
 * its handshake, and runs the handshake wherever it serves that handheld
 * (another process, say), so a slow or silent peer holds up no other.
 *
 * An address range "A.B.C.D" or "A.B.C.D/BITS" (BITS 0 to 32), in host
 * byte order. */
struct hh_net_range {
    unsigned address;
    int bits;
};
/* 0, or HH_ERR_ARGUMENT for anything but a dotted quad with optional /BITS. */
int hh_parse_net_range(const char *text, hh_net_range *out);
/* Limits a network listener (net:, serial:net:) to the addresses within
 * `ranges`: a connection from elsewhere is closed unanswered (by hh_accept
 * and hh_accept_connection) and a wakeup datagram from elsewhere gets no
 * answer. No ranges (count 0): every address, as before. */
int hh_listen_allow(int sd, const hh_net_range *ranges, size_t count);
/* Whether a listening descriptor takes connections that a caller can poll
 * for (net:, serial:net:), rather than waiting for a device in hh_accept
 * (a serial line, usb:). */
int hh_listener_pollable(int sd);
/* The UDP wakeup socket of a net: listener, to poll beside the listener
 * itself; -1 when it has none. */
int hh_listener_wakeup_fd(int sd);
/* Answers the wakeup datagrams waiting on a listener's wakeup socket (only
 * those from allowed addresses). Never blocks. */
void hh_listener_answer_wakeups(int sd);
/* Takes one waiting connection off a poll-able listener, without its
 * handshake, never blocking: the connection's OS file descriptor
 * (close-on-exec), HH_ERR_TIMEOUT when none is waiting, HH_ERR_NOT_ALLOWED
 * for one from an address the listener does not answer (it is closed), or
 * another negative value. The peer's address (a sockaddr_in) goes to
 * `addr` as in hh_accept, also for a refused one. */
int hh_accept_connection(int sd, void *addr, size_t *addrlen);
/* The desktop's side of a connection hh_accept_connection took off the
 * listener of `port_name`: waits (the reply timeout) for the handheld's
 * first bytes, runs the opening handshake (NetSync for net:; either
 * framing, told by the first bytes, for serial:net:) and returns a
 * descriptor as hh_accept does. A connection that closes or stays silent
 * before a handshake starts is a probe: HH_ERR_NO_HANDHELD. The descriptor
 * takes ownership of `fd`; on failure it is closed. */
int hh_desktop_attach(int fd, const char *port_name);

/* One whole message each way; hh_read fills `buf` (cleared first) and
 * returns the byte count, negative on failure or timeout. After a timeout or
 * a link failure the link is dead: every later hh_read and hh_write fails at
 * once with HH_ERR_LINK. A desktop's hh_read drops NetSync frames whose
 * transaction id is not the one of the request last sent. hh_close shuts a
 * TCP link's sending side first and closes once the peer has finished (at
 * most a second later). */
long hh_read(int sd, hh_buffer *buf, size_t max);
long hh_write(int sd, const void *data, size_t size);

/* Link timeouts and knobs, process-wide. Every wait on an established link
 * has a limit; hh_accept's wait for a handheld has none. Defaults:
 *   reply_timeout_ms 30000  (or TIDEWIRE_REPLY_TIMEOUT_MS from the
 *                            environment; a real handheld drops the link after 30 s of
 *                            silence; the opening handshake and every
 *                            frame write use the same limit)
 *   ack_timeout_ms    2000, max_retries 10  (PADP, as Palm OS does)
 *   wakeup_wait_ms     500  (a real handheld waits 5 s; the handheld role
 *                            only needs to give a desktop time to answer)
 *   wakeup_port      14237  (or TIDEWIRE_WAKEUP_PORT from the environment;
 *                            0 or below: no wakeup, on either side)
 *   connect_wait_ms  10000
 *   pace                 0 */
struct hh_link_settings {
    int reply_timeout_ms;  /* wait for a DLP response or a next request */
    int ack_timeout_ms;    /* PADP: wait for an ACK before resending */
    int max_retries;       /* PADP: resends before giving up */
    int wakeup_wait_ms;    /* handheld: wait for the UDP wakeup answer */
    int wakeup_port;       /* UDP port for wakeups (HH_WAKEUP_PORT) */
    int connect_wait_ms;   /* handheld: keep retrying hh_connect this long */
    int pace;              /* serial: deliver no faster than the line rate */
};
void hh_get_link_settings(hh_link_settings *out);
void hh_set_link_settings(const hh_link_settings *in);

/* How a descriptor's messages are framed: what decides what a handheld
 * can return (over NetSync framing it overwrites a ProcessRPC reply's D0),
 * whatever carries the frames (TCP, USB). */
enum hh_framing {
    HH_FRAMING_NONE = 0,
    HH_FRAMING_NETSYNC = 1, /* NetSync frames */
    HH_FRAMING_SERIAL = 2,  /* SLP + PADP + CMP */
};
enum hh_framing hh_descriptor_framing(int sd);

/* The transport a connected descriptor speaks, HH_TRANSPORT_NONE if unknown. */
enum hh_transport hh_descriptor_transport(int sd);
/* The local TCP port a network descriptor is bound or connected to (useful
 * after binding net:HOST:0, which picks a free port); negative otherwise. */
int hh_descriptor_port(int sd);
/* Serial only: the negotiated rate in bit/s, 0 on other links. */
long hh_descriptor_rate(int sd);
/* Byte counts that crossed the link (both directions), for benchmarks. */
long long hh_descriptor_bytes(int sd, int sent);

#endif
