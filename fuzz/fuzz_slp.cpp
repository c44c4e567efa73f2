/*
 * The SLP reader: a stream in pieces whose sizes come from the input's first
 * bytes. Every packet it gives is within the body limit, together they are
 * no longer than the stream, stalls empty it, and each packet encoded again
 * reads back as itself.
 */
#include "fuzz_common.h"
#include "link/slp.h"

namespace
{

void check_reencodes(const slp_packet &pkt)
{
    bytes wire;
    FUZZ_CHECK(slp_encode(pkt.dest, pkt.src, pkt.type, pkt.tid, pkt.body, &wire) == 0);
    slp_reader again;
    slp_reader_feed(&again, wire.data(), wire.size());
    slp_packet back;
    FUZZ_CHECK(slp_reader_next(&again, &back));
    FUZZ_CHECK(back.dest == pkt.dest && back.src == pkt.src && back.type == pkt.type &&
               back.tid == pkt.tid && back.body == pkt.body);
    FUZZ_CHECK(!slp_reader_partial(&again));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4) return 0;
    size_t cut[3] = {1u + data[0], 1u + data[1], 1u + data[2]};
    const unsigned char *stream = data + 3;
    size_t n = size - 3;
    slp_reader r;
    slp_packet pkt;
    size_t bodies = 0;
    for (size_t at = 0, k = 0; at < n; k++) {
        size_t piece = std::min(cut[k % 3], n - at);
        /* An exact-size copy, so a read past the piece is caught. */
        bytes copy(stream + at, stream + at + piece);
        slp_reader_feed(&r, copy.data(), copy.size());
        at += piece;
        while (slp_reader_next(&r, &pkt)) {
            FUZZ_CHECK(pkt.body.size() <= (size_t)SLP_MAX_BODY);
            check_reencodes(pkt);
            bodies += pkt.body.size();
        }
        if (data[k % 3] & 0x80) slp_reader_stall(&r);
    }
    for (size_t i = 0; i <= n && slp_reader_partial(&r); i++) {
        slp_reader_stall(&r);
        while (slp_reader_next(&r, &pkt)) {
            check_reencodes(pkt);
            bodies += pkt.body.size();
        }
    }
    FUZZ_CHECK(!slp_reader_partial(&r));
    FUZZ_CHECK(bodies <= n);
    return 0;
}
