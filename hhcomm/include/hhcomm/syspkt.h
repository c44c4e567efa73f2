/*
 * System packets: the handheld's debugging protocol, as the debug console
 * speaks it. A system packet is one bare SLP packet (no PADP, no CMP, no
 * acknowledgement) on a line the desktop opens itself: a handheld in
 * console mode does not press HotSync and does not negotiate a speed.
 *
 * A descriptor made with hh_socket(HH_FAMILY, HH_TYPE_STREAM,
 * HH_PROTO_SYSTEM) is opened with hh_connect(sd, PORT):
 *   PATH, serial:PATH, PATH@RATE   a tty or pseudo-terminal, raw 8N1 at
 *                                  9600 baud (RATE when given)
 *   serial:net:HOST:PORT           a TCP connection out to HOST:PORT (an
 *                                  emulator's console socket), carrying
 *                                  the same packets
 * hh_read then returns one whole packet per call as
 *   byte 0 destination socket, 1 source socket, 2 type, 3 transaction id,
 *   4... the body (byte 4 is the command, byte 5 its filler),
 * and hh_write sends one packet given the same way. hh_read returns 0 when
 * the bytes that arrived held no whole packet (a damaged packet is dropped,
 * as SLP drops it), HH_ERR_TOO_LONG when the next packet is longer than the
 * caller's limit (it is dropped, not cut), and HH_ERR_LINK once the line
 * has closed.
 */
#ifndef HHCOMM_SYSPKT_H
#define HHCOMM_SYSPKT_H

#include "rpc.h"

enum {
    SYS_SOCKET_DEBUGGER = 0,
    SYS_SOCKET_CONSOLE = 1,
    SYS_SOCKET_REMOTE_UI = 2,

    SYS_PACKET_HEADER = 4, /* dest, src, type, tid before the body */

    SYS_CMD_RPC = RPC_CMD, /* the RPC body's command byte (rpc.h) */
    SYS_CMD_RPC_REPLY = RPC_REPLY,
    SYS_CMD_REMOTE_EVENT = 0x0D,
    SYS_CMD_REMOTE_MSG = 0x7F,

    SYS_REMOTE_EVENT_SIZE = 16,
};

/* Handheld role: a system-packet descriptor on a line the caller opened (a
 * pty master, an accepted TCP connection); it takes ownership of `fd`. The
 * descriptor, or negative. */
int hh_system_attach(int fd);

/* How many whole packets hh_read can hand out without waiting: those kept
 * while an RPC waited for its reply and those already read off the line.
 * A caller that select()s on the descriptor asks this first, since such
 * packets no longer make the descriptor readable. 0 or more, negative for a
 * descriptor that is not a connected system-packet one. */
int sys_pending(int sd);

/* Sends one pen or key event (RemoteEvt, 16 bytes) to the remote UI
 * socket; no reply comes. 0 or negative. */
int sys_RemoteEvent(int sd, int pen_down, int x, int y, int key_press, int key_modifiers,
                    int key_char, int key_code);

/* Runs the call described by `p` on the handheld: sends the RPC packet to
 * `socket` with a new transaction id and waits, at most the reply timeout,
 * for the reply that carries that id. Packets that arrive meanwhile are
 * kept for hh_read. By-reference buffers get the handheld's copies back.
 * The trap's D0 (0 to 0xFFFFFFFF), or negative: HH_ERR_TIMEOUT,
 * HH_ERR_LINK, HH_ERR_PROTOCOL for a reply of the wrong shape. */
long sys_RPC(int sd, int socket, const RPC_params *p);

/* The same from an item list as PackRPC takes it (rpc.h), ended by 0:
 * RPC(sd, SYS_SOCKET_CONSOLE, 0xA043, 0, -2, htons(0), 0). HH_ERR_ARGUMENT
 * for an item list PackRPC refuses. */
long RPC(int sd, int socket, int trap, int reply, ...);

#endif
