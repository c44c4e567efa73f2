/*
 * CMP negotiation, both roles.
 *
 * The desktop answers the WAKEUP at once: an emulated handheld's clock runs
 * far ahead of real time and it gives up on an unanswered WAKEUP within
 * about a second. WAKEUP copies that were in flight keep arriving after
 * the INIT went out; PADP ACKs them again and drops them, and none of them
 * may pass for the INIT's ACK (they share tid 0xFF).
 */
#include "cmp.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "hhcomm/dlp.h"
#include "hhcomm/util.h"

/* The handheld's ACK of the INIT, as recorded, carries two more bytes. */
static const unsigned char cmp_init_ack_extra[2] = {0xB1, 0x7A};

int cmp_parse(const unsigned char *data, size_t size, cmp_body *out)
{
    if (size < CMP_SIZE) return -1;
    out->type = data[0];
    out->flags = data[1];
    out->major = data[2];
    out->minor = data[3];
    out->rate = get_long(data + 6);
    return 0;
}

void cmp_encode(const cmp_body &body, unsigned char out[CMP_SIZE])
{
    out[0] = (unsigned char)body.type;
    out[1] = (unsigned char)body.flags;
    out[2] = (unsigned char)body.major;
    out[3] = (unsigned char)body.minor;
    set_short(out + 4, 0);
    set_long(out + 6, body.rate);
}

long cmp_choose_rate(long offer, long cap)
{
    /* A WAKEUP without a rate offers nothing beyond the starting rate. */
    long rate = offer > 0 ? std::min<long>(SERIAL_DEFAULT_RATE, offer) : (long)SERIAL_INITIAL_RATE;
    if (cap > 0) rate = std::min(rate, cap);
    rate = tty_standard_rate(rate);
    return rate < (long)SERIAL_INITIAL_RATE ? (long)SERIAL_INITIAL_RATE : rate;
}

cmp_body cmp_desktop_init(long rate)
{
    cmp_body init;
    init.type = CMP_INIT;
    /* The recorded desktop set 0x80 even when the rate did not change, and
     * asked for long PADP headers. */
    init.flags = CMP_INIT_CHANGE_RATE | CMP_LONG_HEADERS;
    init.major = CMP_DESKTOP_MAJOR;
    init.minor = CMP_DESKTOP_MINOR;
    init.rate = (uint32_t)rate;
    return init;
}

static void cmp_switch_line(padp_link *link, long rate)
{
    link->line.rate = rate;
    /* A pseudo-terminal's master has no line speed (the slave's is what
     * the desktop set), and waiting there for output to drain could wait
     * on the desktop doing the same. */
    char name[64];
    bool pty_master = ptsname_r(link->line.fd, name, sizeof name) == 0;
    if (isatty(link->line.fd) && !pty_master) tty_set_rate(link->line.fd, rate);
}

int cmp_desktop_accept(padp_link *link, long cap, long *rate, bool *woken, int wait_ms)
{
    *woken = false;
    cmp_body wakeup;
    auto deadline = wait_ms < 0
                        ? std::chrono::steady_clock::time_point::max()
                        : std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        slp_packet pkt;
        padp_header hdr;
        int ev = padp_next(link, deadline, &pkt, &hdr);
        if (ev == 0) return HH_ERR_TIMEOUT;
        if (ev < 0 || ev == PADP_ABORT) return HH_ERR_LINK;
        if (ev != PADP_DATA) continue;
        /* padp_next has ACKed it already. Only a one-packet WAKEUP counts. */
        const unsigned char *data = pkt.body.data() + hdr.header_size;
        size_t size = pkt.body.size() - hdr.header_size;
        if ((hdr.flags & (PADP_FLAG_FIRST | PADP_FLAG_LAST)) !=
                (PADP_FLAG_FIRST | PADP_FLAG_LAST) ||
            cmp_parse(data, size, &wakeup) < 0)
            continue;
        if (wakeup.type == CMP_ABORT) return HH_ERR_LINK;
        if (wakeup.type == CMP_WAKEUP) break;
    }
    *woken = true;

    unsigned char body[CMP_SIZE];
    if (wakeup.major < 1 || wakeup.major > 2) {
        cmp_body abort;
        abort.type = CMP_ABORT;
        abort.flags = CMP_ABORT_VERSION;
        abort.major = CMP_DESKTOP_MAJOR;
        abort.minor = CMP_DESKTOP_MINOR;
        cmp_encode(abort, body);
        padp_send_block(link, CMP_TID, body);
        return HH_ERR_PROTOCOL;
    }
    long chosen = cmp_choose_rate((long)wakeup.rate, cap);
    cmp_encode(cmp_desktop_init(chosen), body);
    int r = padp_send_block(link, CMP_TID, body);
    if (r < 0) return r;
    link->long_mode = true;
    cmp_switch_line(link, chosen);
    *rate = chosen;
    return 0;
}

int cmp_handheld_connect(padp_link *link, long offer, int wakeup_ms, int reply_ms, long *rate)
{
    /* A real handheld tests the line with ten loopback packets first; the
     * desktop must skip them. */
    for (unsigned tid = 1; tid <= 10; tid++) {
        std::vector<unsigned char> wire;
        slp_encode(SLP_SOCKET_DLP, SLP_SOCKET_DLP, SLP_TYPE_LOOPBACK, tid, {}, &wire);
        if (line_write(&link->line, wire.data(), wire.size()) < 0) return HH_ERR_LINK;
    }

    cmp_body wakeup;
    wakeup.type = CMP_WAKEUP;
    wakeup.flags = CMP_LONG_HEADERS;
    wakeup.major = CMP_HANDHELD_MAJOR;
    wakeup.minor = CMP_HANDHELD_MINOR;
    wakeup.rate = (uint32_t)offer;
    unsigned char body[CMP_SIZE];
    cmp_encode(wakeup, body);
    int step = link->ack_timeout_ms > 0 ? link->ack_timeout_ms : 1;
    int retries = std::max(link->max_retries, wakeup_ms / step);
    link->cmp_ack_extra.assign(cmp_init_ack_extra, cmp_init_ack_extra + 2);
    int r = padp_send_block(link, CMP_TID, body, PADP_IMPLICIT_ANY, retries);
    if (r < 0) {
        link->cmp_ack_extra.clear();
        return r;
    }

    std::vector<unsigned char> block;
    cmp_body init;
    for (;;) {
        unsigned tid;
        long n = padp_recv_block(link, &block, &tid, -1, 0xFFFF, reply_ms);
        if (n < 0) {
            link->cmp_ack_extra.clear();
            return (int)n;
        }
        if (cmp_parse(block.data(), block.size(), &init) == 0 &&
            (init.type == CMP_INIT || init.type == CMP_ABORT))
            break;
    }
    link->cmp_ack_extra.clear();
    if (init.type == CMP_ABORT) return HH_ERR_LINK;
    long chosen = SERIAL_INITIAL_RATE;
    if ((init.flags & CMP_INIT_CHANGE_RATE) && init.rate > 0) chosen = (long)init.rate;
    link->long_mode = (init.flags & CMP_LONG_HEADERS) != 0;
    cmp_switch_line(link, chosen);
    *rate = chosen;
    return 0;
}
