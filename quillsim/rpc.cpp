/*
 * ProcessRPC: the system traps a desktop calls through DLP, on a small
 * simulated address space.
 *
 * Memory, as on the emulated Palm IIIc:
 *   ROM  0x10C00000, a 2 MB window (HwrMemReadable(0xFFFFFFFF) gives the
 *        start, HwrMemReadable(start) the size). It holds zeros except the
 *        ROM token list at ROM_TOKENS: records token (4), length (2), data
 *        padded to even, ended by token 0xFFFFFFFF.
 *   RAM  0x00040000 up to the card's RAM size (HwrMemWritable(0xFFFFFFFE)
 *        gives the start, HwrMemWritable(start) the size); it reads as zeros.
 * Traps served: HwrMemReadable, HwrMemWritable, MemMove (copies out of that
 * space), HwrGetROMToken (from device.json's rom_tokens), DmNumDatabases, DmGetDatabase,
 * FntSetFont, WinDrawChars (nothing to draw on), SysReset (answered; the
 * reset is not simulated). Any other trap: DLP error 0x000D.
 *
 * The reply is the request body with D0, A0 and the by-reference parameters
 * updated. Then the link's quirk is applied as the device shows it: over
 * NetSync, reply bytes 4..11 hold the reply length and a copy of its first
 * four bytes (so D0 is lost); over serial (long PADP headers), bytes 4..7
 * hold `ad 01 00 00` and D0 comes through.
 */
#include <algorithm>
#include <cstring>

#include "hhcomm/socket.h"
#include "hhcomm/util.h"
#include "server.h"

namespace
{

enum : uint32_t {
    ROM_BASE = 0x10C00000,
    ROM_WINDOW = 0x00200000,
    ROM_TOKENS = 0x00001000, /* offset of the token list in ROM */
    RAM_BASE = 0x00040000,
};

enum {
    TRAP_MEM_MOVE = 0xA026,
    TRAP_DM_NUM_DATABASES = 0xA043,
    TRAP_DM_GET_DATABASE = 0xA044,
    TRAP_SYS_RESET = 0xA08C,
    TRAP_FNT_SET_FONT = 0xA164,
    TRAP_WIN_DRAW_CHARS = 0xA220,
    TRAP_HWR_MEM_WRITABLE = 0xA23D,
    TRAP_HWR_MEM_READABLE = 0xA23E,
    TRAP_HWR_GET_ROM_TOKEN = 0xA340,
};

struct param {
    bool by_ref;
    size_t offset; /* of the data inside the body */
    size_t size;
};

/* The ROM token list as it sits in ROM. */
std::vector<unsigned char> token_list(const qs_device &dev)
{
    std::vector<unsigned char> out;
    for (const qs_rom_token &t : dev.rom_tokens) {
        size_t n = std::min<size_t>(t.value.size(), 0xFFFF);
        unsigned char head[6];
        set_long(head, t.name);
        set_short(head + 4, (unsigned)n);
        out.insert(out.end(), head, head + 6);
        out.insert(out.end(), t.value.begin(), t.value.begin() + (long)n);
        if (n & 1) out.push_back(0);
    }
    unsigned char end[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    out.insert(out.end(), end, end + 4);
    return out;
}

/* Copies `n` bytes at handheld address `addr` into `out`. */
void read_memory(const qs_device &dev, uint32_t addr, unsigned char *out, size_t n)
{
    memset(out, 0, n);
    if (addr < ROM_BASE || addr >= ROM_BASE + ROM_WINDOW)
        return; /* RAM and unmapped space read as zeros */
    std::vector<unsigned char> tokens = token_list(dev);
    uint32_t start = ROM_BASE + ROM_TOKENS;
    for (size_t i = 0; i < n; i++) {
        uint64_t a = (uint64_t)addr + i;
        if (a >= start && a < start + tokens.size()) out[i] = tokens[a - start];
    }
}

uint32_t ram_size(const qs_device &dev)
{
    return dev.card.ram_size > RAM_BASE ? dev.card.ram_size - RAM_BASE : 0;
}

} // namespace

int qs_process_rpc(qs_session *s, const std::vector<unsigned char> &body,
                   std::vector<unsigned char> *reply)
{
    /* 0x0A, filler, trap (2), D0 (4), A0 (4), count (2), parameters. */
    if (body.size() < 14 || body[0] != 0x0A) return DLP_ERR_PARAM;
    unsigned trap = get_short(body.data() + 2);
    unsigned count = get_short(body.data() + 12);
    std::vector<param> params;
    size_t at = 14;
    for (unsigned i = 0; i < count; i++) {
        if (at + 2 > body.size()) return DLP_ERR_PARAM;
        param p{body[at] != 0, at + 2, body[at + 1]};
        /* A size byte of 0 on the last parameter: the rest of the body (the
         * device accepts 256 bytes sent that way). */
        if (p.size == 0 && i + 1 == count) p.size = body.size() - p.offset;
        if (p.offset + p.size > body.size()) return DLP_ERR_PARAM;
        params.push_back(p);
        at = p.offset + p.size + (p.size & 1);
    }
    *reply = body;
    std::vector<unsigned char> &r = *reply;
    auto value = [&](size_t i) -> uint32_t {
        const param &p = params[i];
        if (p.size >= 4) return get_long(r.data() + p.offset);
        if (p.size >= 2) return get_short(r.data() + p.offset);
        return p.size ? r[p.offset] : 0;
    };
    const qs_device &dev = s->store->device;
    uint32_t d0 = 0, a0 = 0;
    switch (trap) {
    case TRAP_HWR_MEM_READABLE:
    case TRAP_HWR_MEM_WRITABLE: {
        if (params.size() != 1) return DLP_ERR_PARAM;
        uint32_t addr = value(0);
        bool readable = trap == TRAP_HWR_MEM_READABLE;
        if (readable && addr == 0xFFFFFFFF)
            d0 = ROM_BASE;
        else if (readable && addr >= ROM_BASE && addr < ROM_BASE + ROM_WINDOW)
            d0 = ROM_BASE + ROM_WINDOW - addr;
        else if (!readable && addr == 0xFFFFFFFE)
            d0 = RAM_BASE;
        else if (addr == 0)
            d0 = RAM_BASE;
        else if (addr >= RAM_BASE && addr < RAM_BASE + ram_size(dev))
            d0 = RAM_BASE + ram_size(dev) - addr;
        break;
    }
    case TRAP_MEM_MOVE: {
        /* Wire order: numBytes, source, destination buffer. */
        if (params.size() != 3 || !params[2].by_ref) return DLP_ERR_PARAM;
        uint32_t n = value(0), src = value(1);
        size_t fill = std::min<size_t>(n, params[2].size);
        read_memory(dev, src, r.data() + params[2].offset, fill);
        break;
    }
    case TRAP_HWR_GET_ROM_TOKEN: {
        /* Wire order: sizeP (R2), dataP (R4), token (V4), cardNo (V2). */
        if (params.size() != 4 || !params[0].by_ref || params[0].size < 2 || !params[1].by_ref ||
            params[1].size < 4)
            return DLP_ERR_PARAM;
        uint32_t token = value(2);
        uint32_t addr = ROM_BASE + ROM_TOKENS;
        d0 = 0xFFFFFFFF; /* not found, as the emulated handheld answers */
        for (const qs_rom_token &t : dev.rom_tokens) {
            size_t n = std::min<size_t>(t.value.size(), 0xFFFF);
            if (t.name == token && value(3) == 0) {
                set_short(r.data() + params[0].offset, (unsigned)n);
                set_long(r.data() + params[1].offset, addr + 6);
                d0 = 0;
                break;
            }
            addr += (uint32_t)(6 + n + (n & 1));
        }
        break;
    }
    case TRAP_DM_NUM_DATABASES: {
        unsigned n = 0;
        for (const qs_database &db : s->store->dbs)
            n += db.deleted ? 0 : 1;
        d0 = params.size() == 1 && value(0) == 0 ? n : 0;
        break;
    }
    case TRAP_DM_GET_DATABASE: {
        /* Wire order: index, cardNo. The LocalID is the one FindDB reports. */
        if (params.size() != 2) return DLP_ERR_PARAM;
        uint32_t index = value(0);
        for (const qs_database &db : s->store->dbs)
            if (!db.deleted && value(1) == 0 && (uint32_t)db.image.info.index == index)
                d0 = qs_local_id(db);
        break;
    }
    case TRAP_FNT_SET_FONT:
    case TRAP_WIN_DRAW_CHARS:
    case TRAP_SYS_RESET:
        break;
    default:
        return DLP_ERR_NOT_SUPPORTED;
    }
    r[0] = 0;
    r[1] = 0;
    set_long(r.data() + 4, d0);
    set_long(r.data() + 8, a0);
    /* What the link does to the reply's head on the device. */
    size_t total = 4 + r.size();
    const unsigned char head[4] = {0xAD, 0x01, 0x00, 0x00};
    if (s->transport == HH_TRANSPORT_NET) {
        set_long(r.data(), (uint32_t)total);
        memcpy(r.data() + 4, head, 4);
    } else if (s->transport == HH_TRANSPORT_SERIAL) {
        memcpy(r.data(), head, 4);
    }
    return 0;
}
