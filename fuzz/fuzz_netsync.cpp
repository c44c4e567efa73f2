/*
 * NetSync framing, both roles. The first byte chooses the role (bit 0:
 * handheld) and whether the handshake runs first (bit 1); the rest is what
 * the peer sent. Frames are read until the stream ends: every frame fits
 * its length, nothing hangs (no reply waits), and the end is a clean
 * failure.
 */
#include <memory>

#include "fuzz_common.h"
#include "hhcomm/hhcomm.h"
#include "link/link.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    hh_link_settings s;
    hh_get_link_settings(&s);
    s.reply_timeout_ms = 0; /* a read waits for nothing that is not there */
    s.wakeup_port = 0;
    hh_set_link_settings(&s);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 200000) return 0;
    stream_pair pair(data + 1, size - 1);
    auto link = std::make_unique<hh_link>();
    bool handheld = data[0] & 1;
    link->role = handheld ? HH_ROLE_HANDHELD : HH_ROLE_DESKTOP;
    link->state = HH_LINK_CONNECTED;
    link->transport = HH_TRANSPORT_NET;
    link->ops = &hh_netsync_ops;
    link->last_tid = 1;
    hh_link *raw = link.get();
    int sd = hh_link_register(pair.near, std::move(link));
    pair.near = -1; /* the descriptor owns it now */
    FUZZ_CHECK(sd >= 0);
    bool go = true;
    if (data[0] & 2)
        go = (handheld ? hh_netsync_handheld_handshake(raw) : hh_netsync_desktop_handshake(raw)) >= 0;
    hh_buffer *buf = hh_buffer_new(16);
    for (int i = 0; go && i < 10000; i++) {
        long n = hh_read(sd, buf, 0);
        if (n < 0) break;
        FUZZ_CHECK((size_t)n == buf->used && buf->used <= size);
    }
    hh_buffer_free(buf);
    hh_close(sd);
    return 0;
}
