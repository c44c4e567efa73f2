/*
 * ProcessRPC: the recorded RPC sessions replayed (network quirk included),
 * and the ROM token path the recorded handheld could not show.
 *
 * Not compared in the replays: A0 (junk the device leaves there) and the
 * bytes MemMove copied out of the real ROM (the simulated ROM holds zeros
 * but for its token list).
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <sstream>

#include <fstream>

#include <algorithm>

#include "qs_fixture.h"

namespace
{

// Replays one recording through one session, so each step runs on the state the earlier ones left.
// The size is asserted before the byte loop, because that loop indexes both buffers with one
// counter. A failed assertion leaves only this helper, so the next recording is still replayed.
void replay_rpc(const char *file)
{
    auto pairs = load_dlp_pairs(file);
    ASSERT_FALSE(pairs.empty());
    qs_store st = memory_store();
    qs_session s;
    qs_session_start(&s, &st);
    s.transport = HH_TRANSPORT_NET;
    int step = 0;
    for (const recorded_pair &p : pairs) {
        SCOPED_TRACE(std::string(file) + " step " + std::to_string(++step));
        std::vector<unsigned char> ours;
        ASSERT_EQ(qs_handle_message(&s, p.request.data(), p.request.size(), &ours), 0);
        ASSERT_EQ(ours.size(), p.response.size());
        size_t end = ours.size();
        // A ProcessRPC body follows the two-byte request header directly, which puts the trap word
        // at offset 4. The limit of 32 is 4 bytes of response header, 14 of RPC head, 6 each for
        // the count and source parameters, and 2 for the head of the destination parameter.
        if (p.request[0] == DLP_ProcessRPC && get_short(p.request.data() + 4) == 0xA026)
            end = 32; /* the destination buffer starts here */
        for (size_t i = 0; i < end; i++) {
            if (p.request[0] == DLP_ProcessRPC && i >= 12 && i < 16) continue; /* A0 */
            EXPECT_EQ(ours[i], p.response[i]) << "byte " << i;
        }
    }
    // Guards against a recording that stops early: the bytes could all match and the session still
    // not have been brought to its end.
    EXPECT_TRUE(s.ended);
}

TEST(Rpc, RecordedSessions)
{
    replay_rpc("pose-rpc.net.json");
    replay_rpc("pose-rpc256.net.json");
}

// Builds a 14-byte head (0x0A, 0, the trap, four bytes each for D0 and A0, a two-byte parameter
// count) and appends the parameters in wire order. Each parameter is a by-reference flag, a size
// byte and the data. Use it only for calls that should succeed, since it expects error 0 itself.
bytes rpc(qs_session *s, unsigned trap, const std::vector<bytes> &params)
{
    bytes body = {0x0A, 0, (unsigned char)(trap >> 8),  (unsigned char)trap, 0, 0, 0, 0, 0, 0, 0,
                  0,    0, (unsigned char)params.size()};
    for (const bytes &p : params)
        body.insert(body.end(), p.begin(), p.end());
    dlp_response r = call(s, request(DLP_ProcessRPC, {arg(0, body)}));
    EXPECT_EQ(r.error, 0);
    return r.args.empty() ? bytes() : r.args[0].data;
}

TEST(Rpc, RomTokenFoundAndCopiedOverSerial)
{
    qs_store st = memory_store();
    // A second token sits in front of the wanted one, so the search has to step over an entry that
    // does not match.
    st.device.rom_tokens.push_back({makelong("irda"), "x"});
    st.device.rom_tokens.push_back({makelong("snum"), "10ABCDEF1234"});
    qs_session s;
    qs_session_start(&s, &st);
    s.transport = HH_TRANSPORT_SERIAL;
    /* sizeP (R2), dataP (R4), token (V4), cardNo (V2) */
    bytes r = rpc(&s, 0xA340,
                  {{1, 2, 0, 0}, {1, 4, 0, 0, 0, 0}, {0, 4, 's', 'n', 'u', 'm'}, {0, 2, 0, 0}});
    // The reply repeats the whole parameter list after the 14-byte head, 34 bytes here.
    // By-reference parameters come back filled in, so the size is at 14 + 2 = 16 and the address
    // at 18 + 2 = 20.
    ASSERT_EQ(r.size(), 14u + 4 + 6 + 6 + 4);
    EXPECT_EQ((bytes{r[0], r[1], r[2], r[3]}), (bytes{0xAD, 0x01, 0, 0})) << "serial quirk";
    EXPECT_EQ(get_long(r.data() + 4), 0u) << "D0: found";
    unsigned size = get_short(r.data() + 16);
    // The address belongs to the simulated memory, not to this process. It is handed back as the
    // source of the next call, so the token must still be readable there in a later request.
    uint32_t addr = get_long(r.data() + 20);
    EXPECT_EQ(size, 12u);
    /* MemMove(dst R, src V4, n V4), wire order n, src, dst. */
    bytes n = {0, 4, 0, 0, 0, (unsigned char)size};
    bytes src = {0,
                 4,
                 (unsigned char)(addr >> 24),
                 (unsigned char)(addr >> 16),
                 (unsigned char)(addr >> 8),
                 (unsigned char)addr};
    bytes dst = {1, (unsigned char)size};
    // The destination travels as a by-reference parameter with room for the result, 2 + 12 bytes
    // here. It starts as zeros, so the text compared below can only come from the copy.
    dst.resize(2 + size, 0);
    r = rpc(&s, 0xA026, {n, src, dst});
    // Skips the 14-byte head, the two 6-byte value parameters and the two-byte head of the
    // destination. The token has no terminator, hence the range up to the end of the reply.
    EXPECT_EQ(std::string(r.begin() + 14 + 6 + 6 + 2, r.end()), "10ABCDEF1234");

    /* A missing token: D0 0xFFFFFFFF, buffers untouched. */
    r = rpc(&s, 0xA340,
            {{1, 2, 0, 0}, {1, 4, 0, 0, 0, 0}, {0, 4, 'a', 'd', 'c', 'c'}, {0, 2, 0, 0}});
    EXPECT_EQ(get_long(r.data() + 4), 0xFFFFFFFFu);
    EXPECT_EQ(get_short(r.data() + 16), 0u);
}

TEST(Rpc, MemoryAreasAndBadBlocks)
{
    qs_store st = memory_store();
    qs_session s;
    qs_session_start(&s, &st);
    s.transport = HH_TRANSPORT_SERIAL;
    // Sends one 4-byte value and returns D0 from the reply. A reply too short to hold D0 gives
    // 0xDEAD, which none of the expectations below accept.
    auto d0 = [&](unsigned trap, uint32_t v) {
        bytes r = rpc(&s, trap,
                      {{0, 4, (unsigned char)(v >> 24), (unsigned char)(v >> 16),
                        (unsigned char)(v >> 8), (unsigned char)v}});
        return r.size() >= 8 ? get_long(r.data() + 4) : 0xDEADu;
    };
    // Areas are found in two calls: a special value yields the start of the area, and that start
    // yields its size. For RAM this gives 0x00040000 and 0x007C0000, so the area ends at
    // 0x00800000.
    EXPECT_EQ(d0(0xA23E, 0xFFFFFFFF), 0x10C00000u);
    EXPECT_EQ(d0(0xA23E, 0x10C00000), 0x00200000u);
    EXPECT_EQ(d0(0xA23D, 0xFFFFFFFE), 0x00040000u);
    EXPECT_EQ(d0(0xA23D, 0x00040000), 0x007C0000u);
    // A ROM address put to the RAM trap has size 0 and is not an error.
    EXPECT_EQ(d0(0xA23D, 0x10C00000), 0u);

    const bytes bad[] = {
        {},                                                              /* no body */
        {0x0B, 0, 0xA0, 0x43, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},             /* not a system RPC */
        {0x0A, 0, 0xA0, 0x43, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0},    /* params cut short */
        {0x0A, 0, 0xA0, 0x26, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0, 0}, /* MemMove, 1 param */
    };
    // Goes through call() because rpc() would report the expected error as a failure.
    for (const bytes &b : bad)
        EXPECT_NE(call(&s, request(DLP_ProcessRPC, {arg(0, b)})).error, 0);
    // The block itself is well formed here, so the unknown trap number alone must lead to this
    // particular error.
    EXPECT_EQ(call(&s, request(DLP_ProcessRPC,
                               {arg(0, {0x0A, 0, 0xA9, 0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}))
                  .error,
              DLP_ERR_NOT_SUPPORTED);
}

/* Runs one trap through qs_rpc_execute, as a console link would. */
bytes trap(qs_machine *m, unsigned number, const std::vector<bytes> &params, int *error = nullptr)
{
    // The same 14-byte head as in rpc(), but handed to the executor without a session or a DLP
    // message around it, so no transport affects the reply.
    bytes body = {0x0A, 0, (unsigned char)(number >> 8), (unsigned char)number, 0, 0, 0, 0, 0, 0,
                  0,    0, 0, (unsigned char)params.size()};
    for (const bytes &p : params)
        body.insert(body.end(), p.begin(), p.end());
    bytes reply;
    int e = qs_rpc_execute(m, body, &reply);
    // A caller that passes no pointer does not see the error and has to judge by the reply.
    if (error) *error = e;
    return reply;
}

bytes v4(uint32_t v)
{
    // By value, high byte first: v4(0x1000) is 0, 4, 0, 0, 0x10, 0.
    return {0, 4, (unsigned char)(v >> 24), (unsigned char)(v >> 16), (unsigned char)(v >> 8),
            (unsigned char)v};
}

bytes v2(unsigned v)
{
    return {0, 2, (unsigned char)(v >> 8), (unsigned char)v};
}

/* MemMove of `n` (even, at most 254) bytes from `addr`. */
bytes read_at(qs_machine *m, uint32_t addr, size_t n)
{
    // The size has to fit the single size byte, which is why callers stay at 254 and do not read a
    // whole 256-byte block.
    bytes dst = {1, (unsigned char)n};
    dst.resize(2 + n, 0);
    bytes r = trap(m, 0xA026, {v4((uint32_t)n), v4(addr), dst});
    // The destination is the last parameter, so the bytes read are the tail of the reply.
    return r.size() >= n ? bytes(r.end() - (long)n, r.end()) : bytes();
}

TEST(Traps, GeneratedImagesHaveZeroBlocksAndAreWhatTheImageCommandWrites)
{
    qs_store st = memory_store();
    // Sizes and addresses may be given as numbers or as hex strings. 40000 is deliberately no
    // multiple of 256: 156 full blocks leave a last one of 64 bytes.
    st.description["memory"] = {{"rom_size", 40000}, {"ram_base", "0x1000"}, {"ram_size", 512}};
    qs_machine m;
    m.store = &st;
    bytes r = trap(&m, 0xA23E, {v4(0xFFFFFFFF)});
    ASSERT_EQ(r.size(), 20u);
    EXPECT_EQ(r[0], 0x8A) << "a system-packet reply";
    EXPECT_EQ(get_long(r.data() + 4), 0x10C00000u);
    // An address inside an area gives what is left from there to its end, here 40000 - 256 =
    // 39744.
    EXPECT_EQ(get_long(trap(&m, 0xA23E, {v4(0x10C00100)}).data() + 4), 40000u - 0x100);
    EXPECT_EQ(get_long(trap(&m, 0xA23D, {v4(0xFFFFFFFE)}).data() + 4), 0x1000u);
    EXPECT_EQ(get_long(trap(&m, 0xA23D, {v4(0x1000)}).data() + 4), 512u);

    std::vector<unsigned char> rom, ram;
    std::string error;
    ASSERT_EQ(qs_memory_image(&st, true, &rom, &error), 0) << error;
    ASSERT_EQ(qs_memory_image(&st, false, &ram, &error), 0) << error;
    ASSERT_EQ(rom.size(), 40000u);
    ASSERT_EQ(ram.size(), 512u);
    auto zeros = [](const bytes &b) { return std::all_of(b.begin(), b.end(), [](int c) { return !c; }); };
    // Block 3, bytes 768 to 1023, and the range from 0x2000 up to 0x4000 must be zeros, while the
    // first and the last block must not be.
    EXPECT_TRUE(zeros(bytes(rom.begin() + 3 * 256, rom.begin() + 4 * 256)));
    EXPECT_TRUE(zeros(bytes(rom.begin() + 0x2000, rom.begin() + 0x4000)));
    EXPECT_FALSE(zeros(bytes(rom.begin(), rom.begin() + 256)));
    EXPECT_FALSE(zeros(bytes(rom.end() - 64, rom.end()))) << "the last block is never zeros";
    EXPECT_NE(rom, bytes(ram.begin(), ram.end()));
    // The machine and the image command must agree on the content, so bytes read through the trap
    // are compared with the same offsets of the written image.
    EXPECT_EQ(read_at(&m, 0x10C00000 + 4096, 254), bytes(rom.begin() + 4096, rom.begin() + 4350));
    EXPECT_EQ(read_at(&m, 0x1000 + 256, 254), bytes(ram.begin() + 256, ram.begin() + 510));
    /* Past the area: zeros. */
    EXPECT_TRUE(zeros(read_at(&m, 0x10C00000 + 40000, 16)));
}

TEST(Traps, ImageFilesMayBeLongerThanTheAreaAndStayInTheStore)
{
    scratch_dir dir;
    qs_store st = memory_store();
    st.dir = dir.path;
    bytes image(1024, 0x5A);
    // A different last byte shows that the read below reaches the very end of the file.
    image[1023] = 0x77;
    FILE *f = std::fopen((dir.path + "/rom.bin").c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    // rom_size sets only the size the trap reports. Reads, and the image command, use all 1024
    // bytes of the file.
    st.description["memory"] = {{"rom_size", 512}, {"rom_image", "rom.bin"}};
    qs_machine m;
    m.store = &st;
    EXPECT_EQ(get_long(trap(&m, 0xA23E, {v4(0x10C00000)}).data() + 4), 512u);
    bytes tail = read_at(&m, 0x10C00000 + 1022, 2);
    EXPECT_EQ(tail, (bytes{0x5A, 0x77})) << "past the reported size, still the image";
    std::vector<unsigned char> out;
    std::string error;
    ASSERT_EQ(qs_memory_image(&st, true, &out, &error), 0);
    EXPECT_EQ(out, image);

    // Names that leave the store directory are refused just like a file that is not there. A new
    // machine for each name keeps one load error from standing in for the next.
    for (const char *name : {"../rom.bin", "/etc/passwd", "missing.bin", ""}) {
        st.description["memory"] = {{"rom_image", name}};
        qs_machine bad;
        bad.store = &st;
        int e = 0;
        trap(&bad, 0xA23E, {v4(0xFFFFFFFF)}, &e);
        EXPECT_EQ(e, DLP_ERR_SYSTEM) << name;
        EXPECT_FALSE(bad.load_error.empty());
    }
}

TEST(Traps, ScreenLogFontAndDatabaseInfo)
{
    scratch_dir dir;
    qs_store st = memory_store();
    st.dir = dir.path;
    qs_database db;
    db.image = empty_image("npadDB", "DATA", "npad");
    db.image.info.index = 0;
    db.image.info.flags = 0x0008;
    db.image.info.modnum = 0x60;
    db.image.has_app_info = true;
    st.dbs.push_back(db);
    qs_machine m;
    m.store = &st;

    EXPECT_EQ(get_long(trap(&m, 0xA164, {{0, 2, 1, 0}}).data() + 4), 0u);
    // The call returns the font that was set before it, so the 1 sent first comes back on the
    // second call. The font is the high byte of the two-byte value.
    EXPECT_EQ(get_long(trap(&m, 0xA164, {{0, 2, 2, 0}}).data() + 4), 1u) << "the previous font";
    const char text[] = "Downloading byte 768";
    bytes chars = {1, 20};
    chars.insert(chars.end(), text, text + 20);
    // Parameters go last one first: y, x, length, characters. The log line puts x before y, giving
    // "0 28".
    trap(&m, 0xA220, {v2(28), v2(0), v2(20), chars});
    bytes odd = {1, 4, '4', '0', '9', '6'};
    trap(&m, 0xA220, {v2(28), v2(92), v2(3), odd}); /* only len characters */
    // The machine is still alive here, so the lines must have reached the file by the time each
    // trap returns.
    std::ifstream in(dir.path + "/screen.txt");
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_EQ(log.str(), "0 28 Downloading byte 768\n92 28 409\n");

    uint32_t id = get_long(trap(&m, 0xA044, {v2(0), v2(0)}).data() + 4);
    EXPECT_EQ(id, qs_local_id(st.dbs[0]));
    /* All eleven pointers by reference, then dbID and cardNo. */
    std::vector<bytes> params;
    // Eight 6-byte parameters fill offsets 14 to 61, the two short ones 62 to 69, and the name
    // starts at 70 + 2 = 72. The offsets checked below follow from this.
    for (int i = 0; i < 8; i++)
        params.push_back({1, 4, 0, 0, 0, 0});
    params.push_back({1, 2, 0, 0});
    params.push_back({1, 2, 0, 0});
    bytes name = {1, 32};
    // The filler is not zero, so the name reads correctly only if the trap writes the terminator
    // itself.
    name.resize(34, 0xEE);
    params.push_back(name);
    params.push_back(v4(id));
    params.push_back(v2(0));
    bytes r = trap(&m, 0xA046, params);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(get_long(r.data() + 4), 0u);
    EXPECT_EQ(get_long(r.data() + 16), makelong("npad"));
    EXPECT_EQ(get_long(r.data() + 22), makelong("DATA"));
    EXPECT_EQ(get_long(r.data() + 28), 0u) << "no sort info";
    EXPECT_EQ(get_long(r.data() + 34), id + 4) << "app info";
    EXPECT_EQ(get_long(r.data() + 40), 0x60u);
    EXPECT_EQ(get_short(r.data() + 68), 0x0008u) << "attributes";
    EXPECT_EQ(std::string((const char *)r.data() + 72), "npadDB");
    /* A NULL pointer (a 4-byte value) is skipped; an unknown database. */
    params[0] = v4(0);
    r = trap(&m, 0xA046, params);
    // The by-value zero is also 6 bytes long, so no offset moves, and it comes back unchanged.
    EXPECT_EQ(get_long(r.data() + 16), 0u);
    params[11] = v4(id + 1);
    EXPECT_EQ(get_long(trap(&m, 0xA046, params).data() + 4), 0x0207u) << "dmErrCantFind";
}

} // namespace
