/*
 * PADP, the Packet Assembly/Disassembly Protocol: reliable delivery of one
 * block (a CMP body, a DLP request or response) as DATA fragments of at
 * most 1,024 bytes, each in one SLP packet and each acknowledged by the
 * receiver. The sender resends a fragment until its ACK comes or the retry
 * limit is reached; the receiver ACKs every copy it gets and keeps the
 * first.
 */
#ifndef HHCOMM_PADP_H
#define HHCOMM_PADP_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "slp.h"
#include "tty.h"

enum {
    PADP_DATA = 0x01,
    PADP_ACK = 0x02,
    PADP_TICKLE = 0x04,
    PADP_ABORT = 0x08,

    PADP_FLAG_FIRST = 0x80,
    PADP_FLAG_LAST = 0x40,
    PADP_FLAG_MEMORY_ERROR = 0x20,
    PADP_FLAG_LONG = 0x10,

    PADP_MAX_FRAGMENT = 1024,
    PADP_MAX_SHORT_BLOCK = 0xFFFF,
};

struct padp_header {
    unsigned type = 0, flags = 0;
    uint32_t size_or_offset = 0;
    size_t header_size = 0; /* 4, or 6 with PADP_FLAG_LONG */
};
/* Parses the header; the length of sizeOrOffset comes from the packet's own
 * 0x10 flag. Bytes past the header are data (DATA) or ignored (others).
 * 0, or -1 when the body is too short. */
int padp_parse(const unsigned char *body, size_t size, padp_header *out);
/* Appends a header: the long form when `flags` has PADP_FLAG_LONG. */
void padp_encode_header(unsigned type, unsigned flags, uint32_t size_or_offset,
                        std::vector<unsigned char> *out);

/* When a DATA packet that arrives while the sender waits for its last ACK
 * may stand for that ACK. */
enum padp_implicit_ack {
    PADP_IMPLICIT_NONE = 0,
    PADP_IMPLICIT_SAME_TID = 1, /* a response that reuses the request's tid */
    PADP_IMPLICIT_ANY = 2,      /* any new block (the INIT after a WAKEUP) */
};

/* One end of a PADP conversation over a line. */
struct padp_link {
    serial_line line;
    slp_reader reader;
    int ack_timeout_ms = 2000; /* padAckWaitSec */
    int max_retries = 10;      /* padMaxRetries */
    /* Negotiated by CMP: the peer reads long headers. The handheld then
     * sends long headers everywhere; the desktop sends short ones unless a
     * value does not fit, as the recorded desktops did. */
    bool long_mode = false;
    bool handheld = false; /* ACK in the handheld's form (flags copied) */
    /* Appended to every ACK of a tid-0xFF packet while set: the recorded
     * handheld's ACK of the CMP INIT carries two stray bytes. */
    std::vector<unsigned char> cmp_ack_extra;
    bool aborted = false; /* the peer sent ABORT */
    /* Keys of the DATA packets accepted last, to recognise copies. */
    struct key {
        unsigned tid, flags;
        uint32_t size_or_offset;
    };
    std::deque<key> accepted;
    /* New DATA packets (already ACKed) that arrived while sending. */
    std::deque<slp_packet> inbox;
    std::chrono::steady_clock::time_point last_rx{};
    long resends = 0; /* fragments sent again after an ACK timeout */
    /* Set by a send with a time limit: when the wait for the answer to the
     * block just sent ends (the limit from the last fragment's first
     * transmission); the next receive starts its wait with it. */
    std::chrono::steady_clock::time_point reply_by = std::chrono::steady_clock::time_point::max();
};

/* Sends a block with transaction id `tid`. `retries` < 0 uses
 * max_retries. `timeout_ms` (-1: none) bounds the wait for each fragment's
 * ACK, resends included, from the fragment's first transmission; the rest
 * of it after the last fragment is what the next padp_recv_block waits
 * first, so a request and the wait for its answer end within it together.
 * 0, HH_ERR_TIMEOUT after the last retry or at the limit, HH_ERR_LINK when
 * the line closed or the peer aborted. */
int padp_send_block(padp_link *link, unsigned tid, std::span<const unsigned char> data,
                    padp_implicit_ack implicit = PADP_IMPLICIT_NONE, int retries = -1,
                    int timeout_ms = -1);
/* Receives one block into `out`; `want_tid` >= 0 discards blocks with other
 * tids. `timeout_ms` (-1: none) runs from the start (or from the last
 * limited send, padp_link.reply_by, when that is sooner) and again from
 * every fragment or TICKLE. Returns the block's size and its tid in `*tid`,
 * or HH_ERR_TIMEOUT, HH_ERR_LINK, HH_ERR_PROTOCOL (a block longer than `max`
 * or one whose fragments do not add up). */
long padp_recv_block(padp_link *link, std::vector<unsigned char> *out, unsigned *tid, int want_tid,
                     size_t max, int timeout_ms);

/* One packet from the HotSync socket; new DATA packets are ACKed and copies
 * of accepted ones re-ACKed and swallowed here. Returns the PADP type (> 0)
 * with the packet and its header, 0 at `deadline`, HH_ERR_LINK. */
int padp_next(padp_link *link, std::chrono::steady_clock::time_point deadline, slp_packet *pkt,
              padp_header *hdr);

/* TICKLE (keep-alive, not acknowledged) and ABORT. 0 or HH_ERR_LINK. */
int padp_send_tickle(padp_link *link, unsigned tid);
int padp_send_abort(padp_link *link, unsigned tid);
/* Writes one SLP packet on the HotSync socket. */
int padp_write_packet(padp_link *link, unsigned tid, std::span<const unsigned char> body);

#endif
