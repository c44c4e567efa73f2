/*
 * PADP and CMP over a serial line, both roles. The first byte chooses what
 * runs on the stream that follows: a block received as the desktop or as the
 * handheld (0, 1), the desktop's CMP opening (2) or the handheld's (3). The
 * line's far end holds the stream and then closes, and every wait is short,
 * so each run ends; a block never exceeds what was asked for, and a header
 * that parses is encoded again as the same bytes.
 */
#include <algorithm>

#include "fuzz_common.h"
#include "link/cmp.h"
#include "link/padp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 100000) return 0;
    /* Headers alone, as the readers see them. */
    padp_header h;
    if (padp_parse(data + 1, size - 1, &h) == 0) {
        FUZZ_CHECK(h.header_size <= size - 1);
        bytes again;
        padp_encode_header(h.type, h.flags, h.size_or_offset, &again);
        FUZZ_CHECK(again.size() == h.header_size);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), data + 1));
    }
    cmp_body c;
    if (cmp_parse(data + 1, size - 1, &c) == 0) FUZZ_CHECK(size - 1 >= (size_t)CMP_SIZE);

    stream_pair pair(data + 1, size - 1);
    padp_link l;
    l.line.fd = pair.near;
    l.line.write_timeout_ms = 50;
    l.ack_timeout_ms = 1;
    l.max_retries = 1;
    int mode = data[0] % 4;
    l.handheld = mode == 1 || mode == 3;
    std::vector<unsigned char> block;
    unsigned tid = 0;
    switch (mode) {
    case 0:
    case 1:
        for (int i = 0; i < 64; i++) {
            long n = padp_recv_block(&l, &block, &tid, -1, 4096, 0);
            if (n < 0) break;
            FUZZ_CHECK((size_t)n == block.size() && block.size() <= 4096);
        }
        break;
    case 2: {
        long rate = 0;
        bool woken = false;
        cmp_desktop_accept(&l, 0, &rate, &woken, 5);
        break;
    }
    case 3: {
        long rate = 0;
        cmp_handheld_connect(&l, 57600, 5, 5, &rate);
        break;
    }
    }
    return 0;
}
