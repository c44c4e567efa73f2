/*
 * The debug console's calls on a system-packet link: RPC and RemoteEvt.
 *
 * An RPC request goes to the console socket (or the debugger's) with the
 * socket as its source too, and a fresh transaction id; the handheld answers
 * with command 0x8A and the same id. Anything else that arrives first (a
 * console message, a stale reply) is kept for hh_read, in order.
 */
#include "hhcomm/syspkt.h"

#include <cstdarg>

#include "hhcomm/dlp.h"
#include "hhcomm/util.h"
#include "link/syslink.h"

int sys_RemoteEvent(int sd, int pen_down, int x, int y, int key_press, int key_modifiers,
                    int key_char, int key_code)
{
    hh_link *link = sys_link_get(sd);
    if (!link) return HH_ERR_ARGUMENT;
    unsigned char body[SYS_REMOTE_EVENT_SIZE] = {SYS_CMD_REMOTE_EVENT, 0};
    body[2] = pen_down ? 1 : 0;
    set_short(body + 4, (unsigned)x & 0xFFFF); /* signed on the handheld */
    set_short(body + 6, (unsigned)y & 0xFFFF);
    body[8] = key_press ? 1 : 0;
    set_short(body + 10, (unsigned)key_modifiers & 0xFFFF);
    set_short(body + 12, (unsigned)key_char & 0xFFFF);
    set_short(body + 14, (unsigned)key_code & 0xFFFF);
    return sys_link_send(link, SYS_SOCKET_REMOTE_UI, SYS_SOCKET_REMOTE_UI, 0,
                         (unsigned)hh_next_tid(link), body);
}

long sys_RPC(int sd, int socket, const RPC_params *p)
{
    hh_link *link = sys_link_get(sd);
    if (!link || !p || socket < 0 || socket > 0xFF) return HH_ERR_ARGUMENT;
    std::vector<unsigned char> body;
    rpc_encode_body(*p, &body);
    unsigned tid = (unsigned)hh_next_tid(link);
    int rc = sys_link_send(link, (unsigned)socket, (unsigned)socket, 0, tid, body);
    if (rc < 0) return rc;
    int timeout = hh_settings().reply_timeout_ms;
    long long deadline = hh_now_ms() + (timeout < 0 ? 0 : timeout);
    for (;;) {
        int wait = -1;
        if (timeout >= 0) {
            long long left = deadline - hh_now_ms();
            wait = left < 0 ? 0 : (int)left;
        }
        slp_packet packet;
        rc = sys_link_fetch(link, &packet, wait, false);
        if (rc < 0) return rc;
        if (packet.type == 0 && packet.tid == tid && !packet.body.empty() &&
            packet.body[0] == SYS_CMD_RPC_REPLY) {
            uint32_t d0 = 0;
            rc = rpc_decode_reply(*p, packet.body.data(), packet.body.size(), &d0, nullptr);
            return rc < 0 ? rc : (long)d0;
        }
        sys_link_keep(link, std::move(packet));
    }
}

long RPC(int sd, int socket, int trap, int reply, ...)
{
    RPC_params p;
    va_list ap;
    va_start(ap, reply);
    int rc = vPackRPC(&p, trap, reply, ap);
    va_end(ap);
    if (rc < 0) return rc;
    return sys_RPC(sd, socket, &p);
}
