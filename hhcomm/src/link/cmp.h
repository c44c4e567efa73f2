/*
 * CMP, the Connection Management Protocol: the first blocks of a serial
 * HotSync, exchanged at 9600 baud. The handheld offers its fastest rate in
 * a WAKEUP; the desktop answers with an INIT naming the rate both switch
 * to (or an ABORT).
 */
#ifndef HHCOMM_CMP_H
#define HHCOMM_CMP_H

#include <cstddef>
#include <cstdint>

#include "padp.h"

enum {
    CMP_WAKEUP = 1,
    CMP_INIT = 2,
    CMP_ABORT = 3,
    CMP_EXTENDED = 4,

    CMP_INIT_CHANGE_RATE = 0x80,
    CMP_INIT_TIMEOUT_1MIN = 0x40,
    CMP_INIT_TIMEOUT_2MIN = 0x20,
    CMP_LONG_HEADERS = 0x10, /* INIT: use them; WAKEUP: supported */
    CMP_ABORT_VERSION = 0x80,

    CMP_SIZE = 10,
    CMP_TID = 0xFF,
    CMP_DESKTOP_MAJOR = 1,
    CMP_DESKTOP_MINOR = 1,
    CMP_HANDHELD_MAJOR = 1,
    CMP_HANDHELD_MINOR = 3,
};

struct cmp_body {
    unsigned type = 0, flags = 0, major = 0, minor = 0;
    uint32_t rate = 0;
};
/* 0, or -1 when shorter than 10 bytes. */
int cmp_parse(const unsigned char *data, size_t size, cmp_body *out);
void cmp_encode(const cmp_body &body, unsigned char out[CMP_SIZE]);
/* The rate a desktop asks for: the lowest of the handheld's offer, the cap
 * (0: none) and 115,200, as a standard terminal rate; 9600 at least, and
 * 9600 when the offer is 0. */
long cmp_choose_rate(long offer, long cap);
/* The desktop's INIT for `rate`: flags 0x80|0x10, version 1.1. */
cmp_body cmp_desktop_init(long rate);

/* Desktop: waits for the WAKEUP (at most `wait_ms`, -1: no limit), ACKs
 * it, sends the INIT, waits for its ACK and moves the line to the new rate.
 * `*woken` tells whether a WAKEUP was seen (a line that closes or stays
 * silent before one is not a failed session). 0 or negative. */
int cmp_desktop_accept(padp_link *link, long cap, long *rate, bool *woken, int wait_ms = -1);
/* Handheld: sends the WAKEUP offering `offer` until it is ACKed (at most
 * `wakeup_ms`), waits `reply_ms` for the INIT, ACKs it and switches. 0,
 * HH_ERR_LINK on an ABORT, or another negative value. */
int cmp_handheld_connect(padp_link *link, long offer, int wakeup_ms, int reply_ms, long *rate);

#endif
