/*
 * The DLP message codec, shared by the desktop and the handheld role.
 *
 * Request:  function id, argc, arguments.
 * Response: function id | 0x80, argc, error (2), arguments.
 * Each argument is a wrapper and its data: tiny (id, 1-byte size), small
 * (id | 0x80, 0, 2-byte size) or long (id | 0x40, 0, 4-byte size; or the
 * older 16-bit 0xC000 | id, 4-byte size, the only form with room for an id
 * above 0x3F, and so the one sent for such ids). Every wrapper starts at an even
 * offset: a sender pads after an odd-sized argument that another follows.
 * ProcessRPC carries a raw RPC block without wrappers.
 */
#include <cstring>

#include "hhcomm/dlp.h"
#include "hhcomm/util.h"

namespace
{

void put(hh_buffer *out, const void *data, size_t size, bool *ok)
{
    if (hh_buffer_append(out, data, size) < 0) *ok = false;
}

void encode_args(const std::vector<dlp_arg> &args, hh_buffer *out, bool *ok)
{
    for (size_t i = 0; i < args.size(); i++) {
        const dlp_arg &arg = args[i];
        size_t size = arg.data.size();
        unsigned char head[6];
        size_t head_len;
        int id = arg.id;
        if (id > 0x3F) {
            /* Only the older long wrapper has room for a wider id; the
             * short forms would cut it to six bits. */
            set_short(head, 0xC000u | (unsigned)id);
            set_long(head + 2, (uint32_t)size);
            head_len = 6;
        } else if (size <= 0xFF) {
            head[0] = (unsigned char)id;
            head[1] = (unsigned char)size;
            head_len = 2;
        } else if (size <= 0xFFFF) {
            head[0] = (unsigned char)(id | 0x80);
            head[1] = 0;
            set_short(head + 2, (unsigned)size);
            head_len = 4;
        } else {
            head[0] = (unsigned char)(id | 0x40);
            head[1] = 0;
            set_long(head + 2, (uint32_t)size);
            head_len = 6;
        }
        put(out, head, head_len, ok);
        put(out, arg.data.data(), size, ok);
        if ((out->used & 1) && i + 1 < args.size()) {
            unsigned char pad = 0;
            put(out, &pad, 1, ok);
        }
    }
}

/* Whether every id fits a wrapper: 14 bits at most. */
bool ids_fit(const std::vector<dlp_arg> &args)
{
    for (const dlp_arg &arg : args)
        if (arg.id < 0 || arg.id > 0x3FFF) return false;
    return true;
}

/* Parses `argc` wrapped arguments starting at `offset`. */
int decode_args(const unsigned char *data, size_t size, size_t offset, int argc,
                std::vector<dlp_arg> *args)
{
    args->clear();
    for (int i = 0; i < argc; i++) {
        if (offset & 1) offset++; /* wrappers start at even offsets */
        if (offset + 2 > size) return HH_ERR_PROTOCOL;
        unsigned b0 = data[offset];
        int id;
        size_t len, head;
        switch (b0 & 0xC0) {
        case 0x00: /* tiny */
            id = (int)b0;
            len = data[offset + 1];
            head = 2;
            break;
        case 0x80: /* small */
            if (offset + 4 > size) return HH_ERR_PROTOCOL;
            id = (int)(b0 & 0x3F);
            len = get_short(data + offset + 2);
            head = 4;
            break;
        case 0x40: /* long, newer headers */
            if (offset + 6 > size) return HH_ERR_PROTOCOL;
            id = (int)(b0 & 0x3F);
            len = get_long(data + offset + 2);
            head = 6;
            break;
        default: /* long, older headers: 16-bit 0xC000 | id */
            if (offset + 6 > size) return HH_ERR_PROTOCOL;
            id = (int)(get_short(data + offset) & 0x3FFF);
            len = get_long(data + offset + 2);
            head = 6;
            break;
        }
        offset += head;
        if (len > size - offset) return HH_ERR_PROTOCOL;
        dlp_arg arg;
        arg.id = id;
        arg.data.assign(data + offset, data + offset + len);
        args->push_back(std::move(arg));
        offset += len;
    }
    return 0;
}

} // namespace

long dlp_encode_request(const dlp_request &req, hh_buffer *out)
{
    if (!out || req.function < 0 || req.function > 0x7F || req.args.size() > 0xFF ||
        (req.function != DLP_ProcessRPC && !ids_fit(req.args)))
        return HH_ERR_ARGUMENT;
    hh_buffer_clear(out);
    bool ok = true;
    unsigned char head[2] = {(unsigned char)req.function, (unsigned char)req.args.size()};
    if (req.function == DLP_ProcessRPC) {
        head[1] = 0;
        put(out, head, 2, &ok);
        for (const dlp_arg &arg : req.args)
            put(out, arg.data.data(), arg.data.size(), &ok);
    } else {
        put(out, head, 2, &ok);
        encode_args(req.args, out, &ok);
    }
    return ok ? (long)out->used : (long)HH_ERR_MEMORY;
}

long dlp_encode_response(const dlp_response &res, hh_buffer *out)
{
    if (!out || res.function < 0 || res.function > 0x7F || res.args.size() > 0xFF ||
        res.error < 0 || res.error > 0xFFFF ||
        (res.function != DLP_ProcessRPC && !ids_fit(res.args)))
        return HH_ERR_ARGUMENT;
    hh_buffer_clear(out);
    bool ok = true;
    unsigned char head[4] = {(unsigned char)(res.function | 0x80), (unsigned char)res.args.size(),
                             0, 0};
    set_short(head + 2, (unsigned)res.error);
    put(out, head, 4, &ok);
    if (res.function == DLP_ProcessRPC) {
        for (const dlp_arg &arg : res.args)
            put(out, arg.data.data(), arg.data.size(), &ok);
        if (ok) out->data[1] = res.args.empty() ? 0 : 1;
    } else {
        encode_args(res.args, out, &ok);
    }
    return ok ? (long)out->used : (long)HH_ERR_MEMORY;
}

int dlp_decode_request(const unsigned char *data, size_t size, dlp_request *req)
{
    if (!req || (!data && size)) return HH_ERR_ARGUMENT;
    if (size < 2 || (data[0] & 0x80)) return HH_ERR_PROTOCOL;
    req->function = data[0];
    if (req->function == DLP_ProcessRPC) {
        req->args.assign(1, dlp_arg{0, std::vector<unsigned char>(data + 2, data + size)});
        return 0;
    }
    return decode_args(data, size, 2, data[1], &req->args);
}

int dlp_decode_response(const unsigned char *data, size_t size, dlp_response *res)
{
    if (!res || (!data && size)) return HH_ERR_ARGUMENT;
    if (size < 4 || !(data[0] & 0x80)) return HH_ERR_PROTOCOL;
    res->function = data[0] & 0x7F;
    res->error = (int)get_short(data + 2);
    if (res->function == DLP_ProcessRPC) {
        res->args.clear();
        if (size > 4)
            res->args.push_back(dlp_arg{0, std::vector<unsigned char>(data + 4, data + size)});
        return 0;
    }
    return decode_args(data, size, 4, data[1], &res->args);
}

const dlp_arg *dlp_find_arg(const std::vector<dlp_arg> &args, int id)
{
    for (const dlp_arg &arg : args)
        if (arg.id == id) return &arg;
    return nullptr;
}
