/*
 * PADP over SLP: fragmenting, acknowledging, resending, reassembling.
 *
 * Real handhelds resend freely: a Palm OS 4.1 sends every response block 4
 * to 6 times even when each copy is ACKed at once, and its copies of a
 * ProcessRPC reply differ in their data. So a copy is recognised by tid,
 * flags and sizeOrOffset alone; every copy is ACKed (the handheld counts
 * on it) and only the first is kept.
 */
#include "padp.h"

#include <algorithm>

#include "hhcomm/dlp.h"
#include "hhcomm/util.h"

using steady = std::chrono::steady_clock;

/* Copies of a packet arrive right behind it; a short memory of accepted
 * packets is enough, and tids repeat only after 254 requests. */
static const size_t padp_key_memory = 8;
// Bounds the packets padp_send_block sets aside for padp_recv_block.
static const size_t padp_inbox_limit = 64;

// Accepts a 4-byte header, or 6 bytes with PADP_FLAG_LONG. Receivers subtract header_size from the
// body size to get the payload length, so a body shorter than its header must fail here or that
// subtraction would wrap.
int padp_parse(const unsigned char *body, size_t size, padp_header *out)
{
    if (size < 4) return -1;
    out->type = body[0];
    out->flags = body[1];
    if (out->flags & PADP_FLAG_LONG) {
        if (size < 6) return -1;
        out->size_or_offset = get_long(body + 2);
        out->header_size = 6;
    } else {
        out->size_or_offset = get_short(body + 2);
        out->header_size = 4;
    }
    return 0;
}

// Appends to out rather than replacing it. The short form has two bytes for size_or_offset, so the
// caller must set PADP_FLAG_LONG for anything above 0xFFFF.
void padp_encode_header(unsigned type, unsigned flags, uint32_t size_or_offset,
                        std::vector<unsigned char> *out)
{
    unsigned char h[6];
    h[0] = (unsigned char)type;
    h[1] = (unsigned char)flags;
    if (flags & PADP_FLAG_LONG) {
        set_long(h + 2, size_or_offset);
        out->insert(out->end(), h, h + 6);
    } else {
        set_short(h + 2, (unsigned)size_or_offset);
        out->insert(out->end(), h, h + 4);
    }
}

int padp_write_packet(padp_link *link, unsigned tid, std::span<const unsigned char> body)
{
    std::vector<unsigned char> wire;
    if (slp_encode(SLP_SOCKET_DLP, SLP_SOCKET_DLP, SLP_TYPE_PADP, tid, body, &wire) < 0)
        return HH_ERR_ARGUMENT;
    return line_write(&link->line, wire.data(), wire.size());
}

static int padp_send_ack(padp_link *link, unsigned tid, const padp_header &data)
{
    /* The desktop's ACK is always `02 c0 soo16`, which every recorded
     * handheld took; the handheld copies first/last and marks long mode. */
    unsigned flags;
    if (link->handheld)
        flags = (data.flags & (PADP_FLAG_FIRST | PADP_FLAG_LAST)) |
                (link->long_mode ? PADP_FLAG_LONG : 0);
    else
        flags = PADP_FLAG_FIRST | PADP_FLAG_LAST;
    // The sender matches an ACK by comparing sizeOrOffset with its own, so a value such as 0x10000
    // must not be cut to 16 bits, whatever the role.
    if (data.size_or_offset > 0xFFFF) flags |= PADP_FLAG_LONG;
    std::vector<unsigned char> body;
    padp_encode_header(PADP_ACK, flags, data.size_or_offset, &body);
    // cmp_handheld_connect fills these bytes before its WAKEUP and clears them once the wait for
    // the INIT ends; while the vector is empty nothing is added.
    if (tid == 0xFF)
        body.insert(body.end(), link->cmp_ack_extra.begin(), link->cmp_ack_extra.end());
    return padp_write_packet(link, tid, body);
}

static bool padp_seen(const padp_link *link, unsigned tid, const padp_header &h)
{
    for (const auto &k : link->accepted)
        if (k.tid == tid && k.flags == h.flags && k.size_or_offset == h.size_or_offset) return true;
    return false;
}

// Returns the type of the next packet of interest, 0 at the deadline, or HH_ERR_LINK. Packets
// already buffered in the reader are handled before the clock is looked at, so a deadline that has
// passed still yields them. New DATA is ACKed and remembered before it is returned, so the caller
// must keep it: a resent copy will not be returned while its key is remembered.
int padp_next(padp_link *link, steady::time_point deadline, slp_packet *pkt, padp_header *hdr)
{
    unsigned char buf[4096];
    for (;;) {
        while (slp_reader_next(&link->reader, pkt)) {
            /* Loopback tests, debugger packets, other sockets: not ours. */
            if (pkt->type != SLP_TYPE_PADP || pkt->dest != SLP_SOCKET_DLP ||
                pkt->src != SLP_SOCKET_DLP)
                continue;
            if (padp_parse(pkt->body.data(), pkt->body.size(), hdr) < 0) continue;
            switch (hdr->type) {
            case PADP_DATA:
                // The ACK goes out before the check for a copy, since a copy may mean that the
                // earlier ACK was lost.
                if (padp_send_ack(link, pkt->tid, *hdr) < 0) return HH_ERR_LINK;
                if (padp_seen(link, pkt->tid, *hdr)) continue;
                link->accepted.push_back({pkt->tid, hdr->flags, hdr->size_or_offset});
                if (link->accepted.size() > padp_key_memory) link->accepted.pop_front();
                return PADP_DATA;
            case PADP_ACK:
            case PADP_TICKLE:
                return (int)hdr->type;
            case PADP_ABORT:
                // The flag stays set, so later sends fail at once and later receives fail as soon
                // as the inbox is empty.
                link->aborted = true;
                return PADP_ABORT;
            default:
                continue; /* NAK of Palm OS 1.0, or unknown */
            }
        }
        auto now = steady::now();
        if (now >= deadline) return 0;
        // Reads wait in slices even without a deadline, so that a packet stuck halfway is noticed
        // after ack_timeout_ms.
        long long slice = link->ack_timeout_ms > 0 ? link->ack_timeout_ms : 1000;
        if (deadline != steady::time_point::max()) {
            // The cast rounds down, so one is added: with 0.4 ms left the read waits 1 ms instead
            // of spinning on waits of 0.
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            slice = std::min<long long>(slice, left);
        }
        long n = line_read(&link->line, buf, sizeof buf, (int)slice);
        if (n < 0) return HH_ERR_LINK;
        now = steady::now();
        if (n == 0) {
            /* A packet whose bytes stopped coming will never complete; its
             * sender resends it whole. */
            if (slp_reader_partial(&link->reader) &&
                now - link->last_rx >= std::chrono::milliseconds(link->ack_timeout_ms))
                slp_reader_stall(&link->reader);
            continue;
        }
        link->last_rx = now;
        slp_reader_feed(&link->reader, buf, (size_t)n);
    }
}

// Sends one fragment at a time and waits for its ACK before the next. A negative retries means the
// link's own limit, and a negative timeout_ms means no overall limit. Returns 0 once the last
// fragment is acknowledged, HH_ERR_TIMEOUT when attempts or time run out, or another negative
// value.
int padp_send_block(padp_link *link, unsigned tid, std::span<const unsigned char> data,
                    padp_implicit_ack implicit, int retries, int timeout_ms)
{
    // Cleared first so that a send that fails leaves no old deadline for the next receive.
    link->reply_by = steady::time_point::max();
    if (link->aborted) return HH_ERR_LINK;
    if (retries < 0) retries = link->max_retries;
    size_t size = data.size();
    if (size > 0xFFFFFFFFu) return HH_ERR_ARGUMENT;
    bool need_long = size > PADP_MAX_SHORT_BLOCK;
    if (need_long && !link->long_mode) return HH_ERR_ARGUMENT;
    // The handheld uses long headers for every block once long mode is agreed; the desktop uses
    // them just for blocks too big for a short one.
    bool use_long = link->handheld ? link->long_mode : need_long;

    size_t offset = 0;
    // The test comes at the end so that an empty block still sends one packet, flagged both first
    // and last with size 0.
    do {
        size_t n = std::min<size_t>(PADP_MAX_FRAGMENT, size - offset);
        bool last = offset + n == size;
        unsigned flags = (offset == 0 ? PADP_FLAG_FIRST : 0) | (last ? PADP_FLAG_LAST : 0) |
                         (use_long ? PADP_FLAG_LONG : 0);
        // The first fragment announces the total size, later ones their offset. With F for
        // PADP_MAX_FRAGMENT, a block of 2F+10 bytes sends 2F+10, F and 2F.
        uint32_t soo = (uint32_t)(offset == 0 ? size : offset);
        std::vector<unsigned char> body;
        padp_encode_header(PADP_DATA, flags, soo, &body);
        body.insert(body.end(), data.begin() + (long)offset, data.begin() + (long)(offset + n));

        bool acked = false;
        /* The ACK waits of this fragment all end by its limit. */
        auto limit = timeout_ms < 0 ? steady::time_point::max()
                                    : steady::now() + std::chrono::milliseconds(timeout_ms);
        // The first write is not counted as a retry, so retries = 3 allows four writes. It also
        // happens whatever the limit, which is checked only before resends.
        for (int attempt = 0; attempt <= retries && !acked; attempt++) {
            if (attempt > 0 && steady::now() >= limit) break;
            if (attempt > 0) link->resends++;
            if (padp_write_packet(link, tid, body) < 0) return HH_ERR_LINK;
            auto deadline = steady::now() + std::chrono::milliseconds(link->ack_timeout_ms);
            if (limit < deadline) deadline = limit;
            for (;;) {
                slp_packet pkt;
                padp_header hdr;
                int ev = padp_next(link, deadline, &pkt, &hdr);
                if (ev < 0) return HH_ERR_LINK;
                if (ev == 0) break; /* resend */
                if (ev == PADP_ABORT) return HH_ERR_LINK;
                if (ev == PADP_ACK) {
                    // Both values must match, or a repeated ACK of the previous fragment would
                    // release this one before it arrived.
                    if (pkt.tid != tid || hdr.size_or_offset != soo)
                        continue; /* a late ACK of something else */
                    if (hdr.flags & PADP_FLAG_MEMORY_ERROR) return HH_ERR_MEMORY;
                    acked = true;
                    break;
                }
                if (ev == PADP_DATA) {
                    // A peer that answers has the whole block, so its reply can replace a lost
                    // ACK. That holds only for the last fragment; during earlier ones the data is
                    // stored and the wait goes on.
                    bool stands_for_ack =
                        last && ((implicit == PADP_IMPLICIT_ANY) ||
                                 (implicit == PADP_IMPLICIT_SAME_TID && pkt.tid == tid &&
                                  (hdr.flags & PADP_FLAG_FIRST)));
                    /* Kept for the next receive; a peer that floods new
                     * blocks while we send loses the oldest. */
                    if (link->inbox.size() >= padp_inbox_limit) link->inbox.pop_front();
                    // padp_next has already ACKed this packet and will drop its copies, so it
                    // would be lost if it were not stored here.
                    link->inbox.push_back(std::move(pkt));
                    if (stands_for_ack) {
                        acked = true;
                        break;
                    }
                }
                /* TICKLE: nothing to do while sending. */
            }
        }
        if (!acked) return HH_ERR_TIMEOUT;
        offset += n;
        // The reply shares the time allowed for the last fragment: with a timeout of 5000 ms and
        // an ACK after 3000, the next receive starts with at most 2000 left.
        if (offset == size) link->reply_by = limit;
    } while (offset < size);
    return 0;
}

// Collects one block of at most max bytes, from any tid when want_tid is negative. Both the inbox
// and the line feed the same assembly, so a reply that began during a send continues with
// fragments read here. The outputs are written only on success.
long padp_recv_block(padp_link *link, std::vector<unsigned char> *out, unsigned *tid, int want_tid,
                     size_t max, int timeout_ms)
{
    auto restart = [&] {
        return timeout_ms < 0 ? steady::time_point::max()
                              : steady::now() + std::chrono::milliseconds(timeout_ms);
    };
    auto deadline = restart();
    /* What is left of the wait that began with the request. */
    if (link->reply_by < deadline) deadline = link->reply_by;
    // Used up by this receive, so that a later one does not inherit it.
    link->reply_by = steady::time_point::max();
    bool assembling = false;
    unsigned block_tid = 0;
    uint32_t total = 0;
    std::vector<unsigned char> block;
    for (;;) {
        slp_packet pkt;
        padp_header hdr;
        // Stored packets come before the aborted check, so data that arrived ahead of an ABORT is
        // still delivered.
        if (!link->inbox.empty()) {
            pkt = std::move(link->inbox.front());
            link->inbox.pop_front();
            // The inbox keeps only the SLP packet, so its PADP header is parsed again.
            if (padp_parse(pkt.body.data(), pkt.body.size(), &hdr) < 0) continue;
        } else {
            if (link->aborted) return HH_ERR_LINK;
            int ev = padp_next(link, deadline, &pkt, &hdr);
            if (ev < 0 || ev == PADP_ABORT) return HH_ERR_LINK;
            if (ev == 0) return HH_ERR_TIMEOUT;
            // A tickle shows that the peer is still working, so the full timeout starts again,
            // even where reply_by had shortened it.
            if (ev == PADP_TICKLE) deadline = restart();
            if (ev != PADP_DATA) continue;
        }
        // A packet with another tid is dropped for good, having been ACKed already.
        if (want_tid >= 0 && pkt.tid != (unsigned)want_tid) continue;
        const unsigned char *payload = pkt.body.data() + hdr.header_size;
        size_t length = pkt.body.size() - hdr.header_size;
        // A first fragment starts afresh, discarding a block that was still incomplete.
        if (hdr.flags & PADP_FLAG_FIRST) {
            total = hdr.size_or_offset;
            // Refused on the announced size, before further fragments are collected.
            if (total > max) return HH_ERR_PROTOCOL;
            block.assign(payload, payload + length);
            block_tid = pkt.tid;
            assembling = true;
        } else {
            /* A fragment that does not continue the block in hand. */
            if (!assembling || pkt.tid != block_tid || hdr.size_or_offset != block.size()) continue;
            block.insert(block.end(), payload, payload + length);
        }
        if (block.size() > total) return HH_ERR_PROTOCOL;
        deadline = restart();
        if (hdr.flags & PADP_FLAG_LAST) {
            // Catches a block whose last flag comes before all the announced bytes have.
            if (block.size() != total) return HH_ERR_PROTOCOL;
            *out = std::move(block);
            *tid = block_tid;
            return (long)out->size();
        }
    }
}

// Writes a bare header once and waits for no ACK; padp_next on the receiving side sends none for
// it.
int padp_send_tickle(padp_link *link, unsigned tid)
{
    std::vector<unsigned char> body;
    padp_encode_header(PADP_TICKLE, 0, 0, &body);
    return padp_write_packet(link, tid, body);
}

// Also written once without waiting. It leaves link->aborted alone on this side; padp_next sets
// that flag when an ABORT is received.
int padp_send_abort(padp_link *link, unsigned tid)
{
    std::vector<unsigned char> body;
    padp_encode_header(PADP_ABORT, 0, 0, &body);
    return padp_write_packet(link, tid, body);
}
