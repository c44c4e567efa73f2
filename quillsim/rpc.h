/*
 * The simulated handheld's system traps: what an RPC body (command 0x0A,
 * trap, D0, A0, parameters) does to the handheld's memory, screen and
 * databases. Independent of how the body arrived: DLP ProcessRPC during a
 * HotSync (qs_process_rpc in server.h adds the link's damage to the reply)
 * and system-packet RPC on a console link both run it through
 * qs_rpc_execute.
 *
 * Memory (device.json "memory", every key optional; numbers may be "0x..."):
 *   rom_base   0x10C00000   start of the ROM (HwrMemReadable(0xFFFFFFFF))
 *   rom_size   0x00200000   what HwrMemReadable(rom_base) reports
 *   rom_image  (generated)  a file in the store holding the ROM's bytes
 *   ram_base   0x00040000   HwrMemWritable(0xFFFFFFFE)
 *   ram_size   card.ram_size - ram_base   HwrMemWritable(ram_base)
 *   ram_image  (generated)  a file in the store holding the RAM's bytes
 * A file image may be shorter than the size (the rest reads as zeros) or
 * longer (its bytes past the size can still be read: a Palm OS 3.0 ROM
 * reports half of itself). A generated image is exactly `size` bytes of a
 * fixed pattern in which some 256-byte blocks are all zeros (every seventh,
 * and 8 KB from each 32 KB boundary plus 8 KB; never the last block), so a
 * download leaves holes. The ROM token list (device.json
 * "rom_tokens") lies at rom_base + 0x00800000, outside the images.
 */
#ifndef QUILLSIM_RPC_H
#define QUILLSIM_RPC_H

#include <cstdint>
#include <string>
#include <vector>

struct qs_store;

struct qs_memory_area {
    uint32_t base = 0;
    uint32_t size = 0;                /* what the area query reports */
    std::vector<unsigned char> image; /* an image file's bytes from `base` on */
    bool generated = false;           /* no file: `size` bytes of the pattern */
    uint32_t salt = 0;                /* of the pattern */
};

/* The state traps act on: the store (databases, device.json, the screen
 * log file), memory loaded on first use, the current font. */
struct qs_machine {
    qs_store *store = nullptr;
    bool loaded = false;
    std::string load_error; /* why the memory could not be set up */
    qs_memory_area rom, ram;
    int font = 0;
};

enum : uint32_t { QS_TOKEN_OFFSET = 0x00800000 }; /* of the token list, from rom_base */

/* The name of the file in the store that WinDrawChars appends to: one line
 * per call, "X Y TEXT". */
extern const char QS_SCREEN_LOG[];

/* Sets up the memory areas from the store's description (once). 0, or -1
 * with `m->load_error` set (a bad value, an unreadable image file). */
int qs_machine_load(qs_machine *m);

/* Runs the trap of an RPC body. 0 with `reply` holding the reply body: the
 * request's bytes with the command 0x8A, D0, A0 and the by-reference
 * parameters updated. Otherwise a DLP error code (0x0004 a malformed body,
 * 0x000D a trap not served, 0x0001 memory that could not be set up) and
 * `reply` untouched. Traps: HwrMemReadable, HwrMemWritable, MemMove,
 * HwrGetROMToken, FntSetFont, WinDrawChars, DmNumDatabases, DmGetDatabase,
 * DmDatabaseInfo, SysReset (answered, not simulated). */
int qs_rpc_execute(qs_machine *m, const std::vector<unsigned char> &body,
                   std::vector<unsigned char> *reply);

/* The ROM (`rom` true) or RAM area of a store as the handheld serves it,
 * from the base for the area's size or the image's length, whichever is
 * larger (for `quillsim image`). 0, or -1 with a message. */
int qs_memory_image(qs_store *store, bool rom, std::vector<unsigned char> *out,
                    std::string *error);

#endif
