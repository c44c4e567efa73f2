/*
 * The system-packet framing behind a descriptor: bare SLP packets on a tty
 * or a TCP stream, no PADP and no CMP. Packets come off the line in order;
 * those a caller did not want yet (an RPC waiting for its reply) are kept
 * and handed out by hh_read before anything newer.
 */
#ifndef HHCOMM_SYSLINK_H
#define HHCOMM_SYSLINK_H

#include <span>

#include "link.h"
#include "slp.h"

extern const hh_link_ops hh_system_ops;

/* hh_connect on a system-packet descriptor: opens `port_name` (a tty path,
 * optionally @RATE, or serial:net:HOST:PORT) onto the descriptor's number.
 * 0 or negative (the descriptor is then left as it was). */
int hh_system_connect(hh_link *link, const char *port_name);

/* The system link of a descriptor, or null when `sd` is not one or is not
 * connected. */
hh_link *sys_link_get(int sd);

/* Sends one packet. 0 or negative. */
int sys_link_send(hh_link *link, unsigned dest, unsigned src, unsigned type, unsigned tid,
                  std::span<const unsigned char> body);

/* The next packet off the line, past the kept ones, waiting at most
 * `timeout_ms` (-1: no limit). 1 with the packet in `out`; 0 when
 * `stop_when_idle` is set and the bytes that came held no whole packet
 * and no partial one; HH_ERR_TIMEOUT; HH_ERR_LINK when the line closed. */
int sys_link_fetch(hh_link *link, slp_packet *out, int timeout_ms, bool stop_when_idle);

/* Keeps a packet for a later hh_read. */
void sys_link_keep(hh_link *link, slp_packet packet);

#endif
