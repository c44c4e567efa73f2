/*
 * System traps on the simulated handheld (rpc.h), and ProcessRPC, which
 * runs them for DLP and then damages the reply as the device's link does.
 *
 * Memory is laid out as on the emulated Palm IIIc of the recordings unless
 * device.json says otherwise: ROM at 0x10C00000 reported as a 2 MB window,
 * RAM from 0x00040000 to the card's RAM size. HwrMemReadable(0xFFFFFFFF)
 * gives the ROM start and HwrMemReadable(start) the size from there;
 * HwrMemWritable(0xFFFFFFFE) the RAM start and HwrMemWritable(start) its
 * size; both give the RAM start for address 0, as the device did. Addresses
 * outside the areas and the token list read as zeros.
 *
 * ProcessRPC's reply is the trap's reply with its first two bytes 0 (where a
 * system packet has 0x8A 0x00). Then the link's quirk as the device shows
 * it: over NetSync, reply bytes 4..11 hold the reply's length and a copy of
 * its first four bytes (so D0 is lost); over serial (long PADP headers),
 * bytes 4..7 hold `ad 01 00 00` and D0 comes through.
 */
#include "rpc.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "hhcomm/socket.h"
#include "hhcomm/util.h"
#include "server.h"
#include "store.h"

const char QS_SCREEN_LOG[] = "screen.txt";

namespace
{

enum : uint32_t {
    DEFAULT_ROM_BASE = 0x10C00000,
    DEFAULT_ROM_WINDOW = 0x00200000,
    DEFAULT_RAM_BASE = 0x00040000,
    MAX_IMAGE = 64u << 20, /* largest image a store may describe */
};

enum {
    TRAP_MEM_MOVE = 0xA026,
    TRAP_DM_NUM_DATABASES = 0xA043,
    TRAP_DM_GET_DATABASE = 0xA044,
    TRAP_DM_DATABASE_INFO = 0xA046,
    TRAP_SYS_RESET = 0xA08C,
    TRAP_FNT_SET_FONT = 0xA164,
    TRAP_WIN_DRAW_CHARS = 0xA220,
    TRAP_HWR_MEM_WRITABLE = 0xA23D,
    TRAP_HWR_MEM_READABLE = 0xA23E,
    TRAP_HWR_GET_ROM_TOKEN = 0xA340,
};

enum { DM_ERR_CANT_FIND = 0x0207, DM_ERR_INVALID_PARAM = 0x0203 };

struct param {
    bool by_ref;
    size_t offset; /* of the data inside the body */
    size_t size;
};

/* The ROM token list as it sits in memory: records token (4), length (2),
 * data padded to even, ended by token 0xFFFFFFFF. */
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

/* The generated image: a byte pattern that never repeats within a block,
 * with every seventh 256-byte block all zeros, and the second quarter of
 * every 32 KB (8 KB from a 4 KB boundary, so a file system can leave it
 * unallocated) all zeros too; the last block is never zeros. */
unsigned char generated_byte(uint32_t size, uint32_t salt, uint32_t i)
{
    uint32_t block = i / 256, blocks = (size + 255) / 256;
    bool zeros = block % 7 == 3 || (block % 128 >= 32 && block % 128 < 64);
    if (zeros && block + 1 != blocks) return 0;
    uint32_t x = (i ^ salt) * 2654435761u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return (unsigned char)(1 + x % 255);
}

/* The byte at `offset` into an area, 0 past its bytes. */
unsigned char area_byte(const qs_memory_area &area, uint64_t offset)
{
    if (area.generated) return offset < area.size ? generated_byte(area.size, area.salt, (uint32_t)offset) : 0;
    return offset < area.image.size() ? area.image[offset] : 0;
}

uint64_t area_extent(const qs_memory_area &area)
{
    return area.generated ? area.size : area.image.size();
}

bool number_at(const nlohmann::json &obj, const char *key, uint32_t fallback, uint32_t *out,
               std::string *error)
{
    *out = fallback;
    if (!obj.is_object() || !obj.contains(key)) return true;
    long long n;
    if (!qs_json_number(obj[key], &n) || n < 0 || n > 0xFFFFFFFFLL) {
        *error = std::string("device.json: memory.") + key + " wants a 32-bit number";
        return false;
    }
    *out = (uint32_t)n;
    return true;
}

int load_area(const qs_store &store, const nlohmann::json &mem, bool rom, qs_memory_area *area,
              std::string *error)
{
    const char *kind = rom ? "rom" : "ram";
    std::string k_base = std::string(kind) + "_base", k_size = std::string(kind) + "_size",
                k_image = std::string(kind) + "_image";
    uint32_t ram_end = store.device.card.ram_size;
    uint32_t base_default = rom ? DEFAULT_ROM_BASE : DEFAULT_RAM_BASE;
    if (!number_at(mem, k_base.c_str(), base_default, &area->base, error)) return -1;
    uint32_t size_default =
        rom ? DEFAULT_ROM_WINDOW : (ram_end > area->base ? ram_end - area->base : 0);
    if (!number_at(mem, k_size.c_str(), size_default, &area->size, error)) return -1;
    if ((uint64_t)area->base + area->size > 0x100000000ULL) {
        *error = std::string("device.json: the ") + kind + " area runs past the address space";
        return -1;
    }
    if (mem.is_object() && mem.contains(k_image)) {
        if (!mem[k_image].is_string()) {
            *error = "device.json: memory." + k_image + " wants a file name";
            return -1;
        }
        std::string name = mem[k_image].get<std::string>();
        /* A file of the store, never a path out of it. */
        if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos) {
            *error = "device.json: memory." + k_image + " must name a file in the store";
            return -1;
        }
        std::ifstream in(store.dir + "/" + name, std::ios::binary);
        if (!in) {
            *error = "cannot read the " + std::string(kind) + " image " + name;
            return -1;
        }
        area->image.clear();
        char chunk[65536];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            area->image.insert(area->image.end(), chunk, chunk + in.gcount());
            if (area->image.size() > MAX_IMAGE) {
                *error = "the " + std::string(kind) + " image " + name + " is over 64 MB";
                return -1;
            }
        }
        if ((uint64_t)area->base + area->image.size() > 0x100000000ULL) {
            *error = "the " + std::string(kind) + " image " + name + " runs past the address space";
            return -1;
        }
    } else {
        if (area->size > MAX_IMAGE) {
            *error = std::string("device.json: a generated ") + kind + " image is at most 64 MB";
            return -1;
        }
        /* Computed byte by byte as it is read: a 64 MB area costs nothing
         * until someone reads it. */
        area->generated = true;
        area->salt = rom ? 0x524F4D00u : 0x52414D00u;
    }
    return 0;
}

/* Copies `n` bytes at handheld address `addr` into `out`. */
void read_memory(const qs_machine &m, uint32_t addr, unsigned char *out, size_t n)
{
    std::memset(out, 0, n);
    std::vector<unsigned char> tokens = token_list(m.store->device);
    uint64_t token_base = (uint64_t)m.rom.base + QS_TOKEN_OFFSET;
    for (size_t i = 0; i < n; i++) {
        uint64_t a = (uint64_t)addr + i;
        if (a >= m.rom.base && a - m.rom.base < area_extent(m.rom))
            out[i] = area_byte(m.rom, a - m.rom.base);
        else if (a >= m.ram.base && a - m.ram.base < area_extent(m.ram))
            out[i] = area_byte(m.ram, a - m.ram.base);
        else if (a >= token_base && a - token_base < tokens.size())
            out[i] = tokens[a - token_base];
    }
}

bool in_area(const qs_memory_area &area, uint32_t addr)
{
    return addr >= area.base && addr - area.base < area.size;
}

void append_screen_log(const qs_machine &m, int x, int y, const unsigned char *text, size_t n)
{
    std::string path = m.store->dir + "/" + QS_SCREEN_LOG;
    FILE *f = std::fopen(path.c_str(), "ab");
    if (!f) return;
    std::fprintf(f, "%d %d ", x, y);
    std::fwrite(text, 1, n, f);
    std::fputc('\n', f);
    std::fclose(f);
}

const qs_database *database_by_id(const qs_store &store, uint32_t id)
{
    for (const qs_database &db : store.dbs)
        if (!db.deleted && qs_local_id(db) == id) return &db;
    return nullptr;
}

} // namespace

int qs_machine_load(qs_machine *m)
{
    if (m->loaded) return m->load_error.empty() ? 0 : -1;
    m->loaded = true;
    if (!m->store) {
        m->load_error = "no store";
        return -1;
    }
    nlohmann::json mem;
    if (m->store->description.is_object() && m->store->description.contains("memory"))
        mem = m->store->description["memory"];
    if (!mem.is_null() && !mem.is_object()) {
        m->load_error = "device.json: memory wants an object";
        return -1;
    }
    if (load_area(*m->store, mem, true, &m->rom, &m->load_error) < 0 ||
        load_area(*m->store, mem, false, &m->ram, &m->load_error) < 0)
        return -1;
    return 0;
}

int qs_memory_image(qs_store *store, bool rom, std::vector<unsigned char> *out, std::string *error)
{
    qs_machine m;
    m.store = store;
    if (qs_machine_load(&m) < 0) {
        *error = m.load_error;
        return -1;
    }
    const qs_memory_area &area = rom ? m.rom : m.ram;
    size_t n = std::max<size_t>(area.size, area_extent(area));
    out->assign(n, 0);
    read_memory(m, area.base, out->data(), n);
    return 0;
}

int qs_rpc_execute(qs_machine *m, const std::vector<unsigned char> &body,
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
    if (qs_machine_load(m) < 0) return DLP_ERR_SYSTEM;
    std::vector<unsigned char> r = body;
    auto value = [&](size_t i) -> uint32_t {
        const param &p = params[i];
        if (p.size >= 4) return get_long(r.data() + p.offset);
        if (p.size >= 2) return get_short(r.data() + p.offset);
        return p.size ? r[p.offset] : 0;
    };
    const qs_store &store = *m->store;
    const qs_device &dev = store.device;
    uint32_t d0 = 0, a0 = 0;
    switch (trap) {
    case TRAP_HWR_MEM_READABLE:
    case TRAP_HWR_MEM_WRITABLE: {
        if (params.size() != 1) return DLP_ERR_PARAM;
        uint32_t addr = value(0);
        bool readable = trap == TRAP_HWR_MEM_READABLE;
        if (readable && addr == 0xFFFFFFFF)
            d0 = m->rom.base;
        else if (readable && in_area(m->rom, addr))
            d0 = m->rom.base + m->rom.size - addr;
        else if (!readable && addr == 0xFFFFFFFE)
            d0 = m->ram.base;
        else if (addr == 0)
            d0 = m->ram.base;
        else if (in_area(m->ram, addr))
            d0 = m->ram.base + m->ram.size - addr;
        break;
    }
    case TRAP_MEM_MOVE: {
        /* Wire order: numBytes, source (a value, or a buffer of the
         * request), destination buffer. */
        if (params.size() != 3 || !params[2].by_ref) return DLP_ERR_PARAM;
        uint32_t n = value(0);
        size_t fill = std::min<size_t>(n, params[2].size);
        if (params[1].by_ref) {
            size_t from = std::min(fill, params[1].size);
            std::memmove(r.data() + params[2].offset, body.data() + params[1].offset, from);
        } else {
            read_memory(*m, value(1), r.data() + params[2].offset, fill);
        }
        break;
    }
    case TRAP_HWR_GET_ROM_TOKEN: {
        /* Wire order: sizeP (R2), dataP (R4), token (V4), cardNo (V2). */
        if (params.size() != 4 || !params[0].by_ref || params[0].size < 2 || !params[1].by_ref ||
            params[1].size < 4)
            return DLP_ERR_PARAM;
        uint32_t token = value(2);
        uint32_t addr = m->rom.base + QS_TOKEN_OFFSET;
        d0 = 0xFFFFFFFF; /* not found: buffers unchanged, as the device answers */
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
    case TRAP_FNT_SET_FONT: {
        /* A one-byte value sits in the first byte of its 2-byte slot. */
        if (params.size() != 1 || params[0].size < 1) return DLP_ERR_PARAM;
        d0 = (uint32_t)m->font;
        m->font = r[params[0].offset];
        break;
    }
    case TRAP_WIN_DRAW_CHARS: {
        /* Wire order: y, x, len, chars (by reference). */
        if (params.size() != 4 || !params[3].by_ref) return DLP_ERR_PARAM;
        int y = (int16_t)value(0), x = (int16_t)value(1);
        int len = (int16_t)value(2);
        size_t n = len < 0 ? 0 : std::min<size_t>((size_t)len, params[3].size);
        append_screen_log(*m, x, y, body.data() + params[3].offset, n);
        break;
    }
    case TRAP_DM_NUM_DATABASES: {
        unsigned n = 0;
        for (const qs_database &db : store.dbs)
            n += db.deleted ? 0 : 1;
        d0 = params.size() == 1 && value(0) == 0 ? n : 0;
        break;
    }
    case TRAP_DM_GET_DATABASE: {
        /* Wire order: index, cardNo. The LocalID is the one FindDB reports. */
        if (params.size() != 2) return DLP_ERR_PARAM;
        uint32_t index = value(0);
        for (const qs_database &db : store.dbs)
            if (!db.deleted && value(1) == 0 && (uint32_t)db.image.info.index == index)
                d0 = qs_local_id(db);
        break;
    }
    case TRAP_DM_DATABASE_INFO: {
        /* Wire order: creatorP, typeP, sortInfoIDP, appInfoIDP, modNumP,
         * bckUpDateP, modDateP, crDateP, versionP, attributesP, nameP,
         * dbID, cardNo. A pointer sent as a 4-byte value (NULL) is skipped. */
        if (params.size() != 13) return DLP_ERR_PARAM;
        const qs_database *db = value(12) == 0 ? database_by_id(store, value(11)) : nullptr;
        if (!db) {
            d0 = DM_ERR_CANT_FIND;
            break;
        }
        const hh_db_info &info = db->image.info;
        uint32_t id = qs_local_id(*db);
        auto put = [&](size_t i, uint32_t v) {
            const param &p = params[i];
            if (!p.by_ref) return;
            if (p.size >= 4)
                set_long(r.data() + p.offset, v);
            else if (p.size >= 2)
                set_short(r.data() + p.offset, v & 0xFFFF);
        };
        auto date = [](time_t t) { return t ? hh_time_to_palm(t) : 0u; };
        put(0, info.creator);
        put(1, info.type);
        put(2, db->image.has_sort_info ? id + 8 : 0);
        put(3, db->image.has_app_info ? id + 4 : 0);
        put(4, info.modnum);
        put(5, date(info.backup_date));
        put(6, date(info.modify_date));
        put(7, date(info.create_date));
        put(8, (uint32_t)info.version);
        put(9, (uint32_t)info.flags);
        if (params[10].by_ref) {
            const param &p = params[10];
            size_t n = std::min(strnlen(info.name, sizeof info.name), p.size ? p.size - 1 : 0);
            std::memset(r.data() + p.offset, 0, p.size);
            std::memcpy(r.data() + p.offset, info.name, n);
        }
        break;
    }
    case TRAP_SYS_RESET:
        break;
    default:
        return DLP_ERR_NOT_SUPPORTED;
    }
    r[0] = 0x8A;
    r[1] = 0;
    set_long(r.data() + 4, d0);
    set_long(r.data() + 8, a0);
    *reply = std::move(r);
    return 0;
}

int qs_process_rpc(qs_session *s, const std::vector<unsigned char> &body,
                   std::vector<unsigned char> *reply)
{
    if (!s->machine.store) s->machine.store = s->store;
    if (!s->machine.loaded && qs_machine_load(&s->machine) < 0)
        std::fprintf(stderr, "quillsim: WARNING: %s\n", s->machine.load_error.c_str());
    int e = qs_rpc_execute(&s->machine, body, reply);
    if (e) return e;
    std::vector<unsigned char> &r = *reply;
    r[0] = 0;
    r[1] = 0;
    /* What the link does to the reply's head on the device. */
    size_t total = 4 + r.size();
    const unsigned char head[4] = {0xAD, 0x01, 0x00, 0x00};
    if (s->framing == HH_FRAMING_NETSYNC || s->transport == HH_TRANSPORT_NET) {
        set_long(r.data(), (uint32_t)total);
        std::memcpy(r.data() + 4, head, 4);
    } else if (s->framing == HH_FRAMING_SERIAL || s->transport == HH_TRANSPORT_SERIAL) {
        std::memcpy(r.data(), head, 4);
    }
    return 0;
}
