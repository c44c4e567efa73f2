/*
 * The RPC parameter block and the RPC body, shared by ProcessRPC over DLP
 * and by system-packet RPC on a console link.
 *
 * A parameter's size byte counts bytes. Sizes are meant to be even; an odd
 * one is sent with one 0 byte after its data so that the next parameter
 * starts on an even offset, and the reply is read the same way.
 */
#include "hhcomm/rpc.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "hhcomm/dlp.h"
#include "hhcomm/socket.h"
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
        } else if ((item > 0 && item <= 254) || (item == 256 && p->params.empty())) {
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
        if (at + 2 > size || body[at + 1] != (q.data.size() & 0xFF)) return HH_ERR_PROTOCOL;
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

int dlp_RPC(int sd, RPC_params *p, uint32_t *result)
{
    if (!p) return HH_ERR_ARGUMENT;
    if (result && hh_descriptor_framing(sd) == HH_FRAMING_NETSYNC) return HH_ERR_NO_RESULT;
    dlp_request req;
    req.function = DLP_ProcessRPC;
    req.args.push_back(dlp_arg{0, {}});
    rpc_encode_body(*p, &req.args[0].data);
    dlp_response res;
    int rc = dlp_exec(sd, req, &res);
    if (rc < 0) return rc;
    const dlp_arg *reply = dlp_find_arg(res.args, 0);
    if (!reply) return HH_ERR_PROTOCOL;
    uint32_t d0 = 0;
    rc = rpc_decode_reply(*p, reply->data.data(), reply->data.size(), &d0, nullptr);
    if (rc < 0) return rc;
    if (result) *result = d0;
    return 0;
}

int dlp_GetROMToken(int sd, uint32_t token, char *buffer, size_t *size)
{
    if (!buffer || !size || *size == 0) return HH_ERR_ARGUMENT;
    size_t capacity = *size;
    buffer[0] = '\0';
    *size = 0;
    /* HwrGetROMToken(cardNo 0, token, &dataP, &sizeP). Found is told by the
     * pointer and length it leaves, which every link brings back: a
     * handheld without the token leaves both as they were sent, 0. */
    unsigned char data_p[4] = {0, 0, 0, 0}, size_p[2] = {0, 0};
    RPC_params p;
    int rc = PackRPC(&p, 0xA340, 2, -2, (unsigned)htons(0), -4, (unsigned)htonl(token), 4, data_p,
                     0, 2, size_p, 0, 0);
    if (rc < 0) return rc;
    rc = dlp_RPC(sd, &p, nullptr);
    if (rc < 0) return rc;
    uint32_t address = get_long(data_p);
    size_t length = get_short(size_p);
    if (address == 0 || length == 0) return -DLP_ERR_NOT_FOUND;

    /* MemMove(dst, address, n): at most what the buffer holds with its NUL,
     * and what one by-reference buffer carries. */
    size_t n = std::min({length, capacity - 1, (size_t)254});
    if (n == 0) return 0;
    unsigned char copy[254] = {};
    rc = PackRPC(&p, 0xA026, 2, (int)(n + (n & 1)), copy, 0, -4, (unsigned)htonl(address), -4,
                 (unsigned)htonl((uint32_t)n), 0);
    if (rc < 0) return rc;
    rc = dlp_RPC(sd, &p, nullptr);
    if (rc < 0) return rc;
    std::memcpy(buffer, copy, n);
    buffer[n] = '\0';
    *size = n;
    return 0;
}
