/*
 * The RPC parameter block and the RPC body, shared by ProcessRPC over DLP
 * and by system-packet RPC on a console link.
 *
 * A parameter's size byte counts bytes. Sizes are meant to be even; an odd
 * one is sent with one 0 byte after its data so that the next parameter
 * starts on an even offset, and the reply is read the same way.
 */
#include "hhcomm/rpc.h"

#include <cstdarg>
#include <cstring>

#include "hhcomm/dlp.h"
#include "hhcomm/util.h"

int PackRPC(RPC_params *p, int trap, int reply, ...)
{
    va_list ap;
    va_start(ap, reply);
    int result = vPackRPC(p, trap, reply, ap);
    va_end(ap);
    return result;
}

int vPackRPC(RPC_params *p, int trap, int reply, va_list ap)
{
    if (!p) return HH_ERR_ARGUMENT;
    p->trap = trap;
    p->reply = reply;
    p->params.clear();
    int result = 0;
    for (;;) {
        int item = va_arg(ap, int);
        if (item == 0) break;
        rpc_param param;
        if (item == -4 || item == -2) {
            unsigned int value = va_arg(ap, unsigned int);
            unsigned char bytes[sizeof value];
            std::memcpy(bytes, &value, sizeof value);
            param.data.assign(bytes, bytes + (item == -4 ? 4 : 2));
        } else if (item > 0 && item <= 254) {
            void *buffer = va_arg(ap, void *);
            (void)va_arg(ap, int); /* the 0 that closes a by-reference triple */
            if (!buffer) {
                result = HH_ERR_ARGUMENT;
                break;
            }
            param.by_ref = true;
            param.ref = buffer;
            const unsigned char *b = static_cast<const unsigned char *>(buffer);
            param.data.assign(b, b + item);
        } else {
            result = HH_ERR_ARGUMENT;
            break;
        }
        if (p->params.size() == 255) {
            result = HH_ERR_ARGUMENT;
            break;
        }
        p->params.push_back(std::move(param));
    }
    if (result < 0) p->params.clear();
    return result;
}

void rpc_encode_body(const RPC_params &p, std::vector<unsigned char> *out)
{
    out->clear();
    out->push_back(RPC_CMD);
    out->push_back(0);
    out->push_back((unsigned char)(p.trap >> 8));
    out->push_back((unsigned char)p.trap);
    out->insert(out->end(), 8, 0); /* D0, A0 */
    out->push_back((unsigned char)(p.params.size() >> 8));
    out->push_back((unsigned char)p.params.size());
    for (size_t i = p.params.size(); i-- > 0;) {
        const rpc_param &q = p.params[i];
        out->push_back(q.by_ref ? 1 : 0);
        out->push_back((unsigned char)q.data.size());
        out->insert(out->end(), q.data.begin(), q.data.end());
        if (q.data.size() % 2) out->push_back(0);
    }
}

int rpc_decode_reply(const RPC_params &p, const unsigned char *body, size_t size, uint32_t *d0,
                     uint32_t *a0)
{
    if (!body || size < 14) return HH_ERR_PROTOCOL;
    if (get_short(body + 12) != p.params.size()) return HH_ERR_PROTOCOL;
    /* Check the whole shape first, so a damaged reply writes nothing. */
    size_t at = 14;
    for (size_t i = p.params.size(); i-- > 0;) {
        const rpc_param &q = p.params[i];
        if (at + 2 > size || body[at + 1] != q.data.size()) return HH_ERR_PROTOCOL;
        at += 2 + q.data.size() + q.data.size() % 2;
        if (at > size + (q.data.size() % 2)) return HH_ERR_PROTOCOL;
    }
    at = 14;
    for (size_t i = p.params.size(); i-- > 0;) {
        const rpc_param &q = p.params[i];
        if (q.by_ref && q.ref) std::memcpy(q.ref, body + at + 2, q.data.size());
        at += 2 + q.data.size() + q.data.size() % 2;
    }
    if (d0) *d0 = get_long(body + 4);
    if (a0) *a0 = get_long(body + 8);
    return 0;
}
