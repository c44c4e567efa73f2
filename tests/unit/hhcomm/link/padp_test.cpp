/* PADP: headers, reassembly of recorded fragmented blocks, copies, and the
 * two ends against each other through a relay that loses and damages
 * chosen packets. */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "link/cmp.h"
#include "hhcomm/dlp.h"
#include "hhcomm/hhcomm.h"
#include "link_fixture.h"
#include "link/padp.h"

namespace
{

using bytes = std::vector<unsigned char>;

bytes pattern(size_t n)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = (unsigned char)(i * 7 + i / 251);
    return b;
}

TEST(PadpHeader, FormChosenByEachPacketsFlag)
{
    struct {
        const char *hex;
        int rc;
        unsigned type, flags;
        uint32_t soo;
        size_t header;
    } cases[] = {
        {"02c0000a", 0, 2, 0xc0, 10, 4},
        {"02c0000ab17a", 0, 2, 0xc0, 10, 4}, /* the INIT's ACK with its stray bytes */
        {"02d000000008", 0, 2, 0xd0, 8, 6},
        {"0190000004 5e", 0, 1, 0x90, 0x45e, 6},
        {"01d000000022", 0, 1, 0xd0, 0x22, 6},
        {"04000000", 0, 4, 0, 0, 4},
        {"02c000", -1, 0, 0, 0, 0},
        {"01d00000", -1, 0, 0, 0, 0}, /* long flag, short body */
    };
    for (const auto &c : cases) {
        std::string hex = c.hex;
        hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
        bytes b = hex_bytes(hex);
        padp_header h;
        ASSERT_EQ(padp_parse(b.data(), b.size(), &h), c.rc) << c.hex;
        if (c.rc < 0) continue;
        EXPECT_EQ(h.type, c.type) << c.hex;
        EXPECT_EQ(h.flags, c.flags) << c.hex;
        EXPECT_EQ(h.size_or_offset, c.soo) << c.hex;
        EXPECT_EQ(h.header_size, c.header) << c.hex;
        bytes again;
        padp_encode_header(h.type, h.flags, h.size_or_offset, &again);
        EXPECT_TRUE(std::equal(again.begin(), again.end(), b.begin())) << c.hex;
    }
}

/* A socketpair: [0] for the side under test, [1] for the test. */
struct pair_fds {
    int fd[2] = {-1, -1};
    pair_fds() { socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
    ~pair_fds()
    {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

/* Reads and keeps everything written to `fd` until told to stop. */
struct drain {
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex lock;
    bytes got;
    explicit drain(int fd)
    {
        thread = std::thread([this, fd] {
            unsigned char buf[4096];
            for (;;) {
                /* Once told to stop, take what is still there, then end. */
                bool last = stop;
                pollfd p = {fd, POLLIN, 0};
                if (poll(&p, 1, last ? 0 : 20) <= 0) {
                    if (last) break;
                    continue;
                }
                ssize_t n = read(fd, buf, sizeof buf);
                if (n <= 0) break;
                std::lock_guard<std::mutex> g(lock);
                got.insert(got.end(), buf, buf + n);
            }
        });
    }
    bytes finish()
    {
        stop = true;
        thread.join();
        return got;
    }
};

padp_link make_link(int fd, bool handheld = false)
{
    padp_link l;
    l.line.fd = fd;
    l.handheld = handheld;
    l.ack_timeout_ms = 100;
    l.max_retries = 3;
    return l;
}

std::vector<slp_packet> packets_of(const bytes &stream)
{
    slp_reader r;
    slp_reader_feed(&r, stream.data(), stream.size());
    std::vector<slp_packet> out;
    slp_packet p;
    while (slp_reader_next(&r, &p))
        out.push_back(p);
    return out;
}

/* What the desktop makes of the handheld's side of a recording: the
 * distinct blocks, and one ACK for every DATA packet, copies included. */
struct replayed {
    std::vector<bytes> blocks;
    std::vector<unsigned> tids;
    size_t data_packets = 0, acks = 0;
};

replayed replay(const std::string &name)
{
    replayed out;
    pair_fds p;
    auto session = load_recording(name);
    bytes stream;
    for (const auto &io : session)
        if (io.from_handheld) stream.insert(stream.end(), io.data.begin(), io.data.end());
    for (const auto &pkt : packets_of(stream))
        if (pkt.type == SLP_TYPE_PADP && !pkt.body.empty() && pkt.body[0] == PADP_DATA)
            out.data_packets++;
    drain d(p.fd[1]);
    std::thread writer([&] {
        size_t at = 0;
        while (at < stream.size()) {
            ssize_t n =
                write(p.fd[1], stream.data() + at, std::min<size_t>(777, stream.size() - at));
            if (n <= 0) break;
            at += (size_t)n;
        }
        shutdown(p.fd[1], SHUT_WR);
    });
    padp_link l = make_link(p.fd[0]);
    for (;;) {
        bytes block;
        unsigned tid;
        long n = padp_recv_block(&l, &block, &tid, -1, 0x100000, 2000);
        if (n < 0) break;
        out.blocks.push_back(block);
        out.tids.push_back(tid);
    }
    writer.join();
    for (const auto &pkt : packets_of(d.finish()))
        if (!pkt.body.empty() && pkt.body[0] == PADP_ACK) out.acks++;
    return out;
}

/* memo-big: a 3,018-byte ReadRecord response in three long-header
 * fragments of 1,024, 1,024 and 970 bytes, each sent three times. */
TEST(PadpRecordings, FragmentedResponseReassembledOnce)
{
    replayed r = replay("pose-serial-memo-big.serial-net.json");
    EXPECT_EQ(r.acks, r.data_packets); /* every copy ACKed */
    /* The WAKEUP, then one block per request (7) and nothing twice. */
    ASSERT_EQ(r.blocks.size(), 8u);
    EXPECT_EQ(r.tids[0], 0xFFu);
    for (unsigned i = 1; i < 8; i++)
        EXPECT_EQ(r.tids[i], i);
    const bytes &read = r.blocks[3];
    ASSERT_EQ(read.size(), 3018u);
    EXPECT_EQ(read[0], 0xA0); /* ReadRecord response */
    /* The memo written by the request (3,000 bytes after its 14-byte
     * header) comes back as the record's data. */
    auto session = load_recording("pose-serial-memo-big.serial-net.json");
    bytes desk;
    for (const auto &io : session)
        if (!io.from_handheld) desk.insert(desk.end(), io.data.begin(), io.data.end());
    bytes written;
    for (const auto &pkt : packets_of(desk)) {
        padp_header h;
        if (pkt.tid != 2 || padp_parse(pkt.body.data(), pkt.body.size(), &h) < 0 ||
            h.type != PADP_DATA)
            continue;
        written.insert(written.end(), pkt.body.begin() + (long)h.header_size, pkt.body.end());
    }
    ASSERT_EQ(written.size(), 3014u);
    EXPECT_TRUE(std::equal(written.begin() + 14, written.end(), read.end() - 3000));
}

/* rpc: copies of a ProcessRPC reply carry shifted data; the first copy is
 * the right one (D0 = 0x10C00000). */
TEST(PadpRecordings, FirstCopyKeptWhenCopiesDiffer)
{
    replayed r = replay("pose-serial-rpc.serial-net.json");
    EXPECT_EQ(r.acks, r.data_packets);
    ASSERT_GE(r.blocks.size(), 2u);
    const bytes &reply = r.blocks[1];
    ASSERT_GE(reply.size(), 12u);
    EXPECT_EQ(reply[0], 0xAD);
    EXPECT_EQ(get_long(reply.data() + 8), 0x10C00000u);
}

TEST(PadpRecordings, EverySessionGivesOneBlockPerRequest)
{
    for (const char *name : {"no-op-test.serial-net.json", "device-info-test.serial-net.json",
                             "read-memo-test.serial-net.json", "pose-serial-owner.serial-net.json",
                             "pose-serial-rpc-shortinit.serial-net.json"}) {
        replayed r = replay(name);
        EXPECT_EQ(r.acks, r.data_packets) << name;
        ASSERT_FALSE(r.blocks.empty()) << name;
        EXPECT_EQ(r.tids[0], 0xFFu) << name;
        for (size_t i = 1; i < r.tids.size(); i++)
            EXPECT_EQ(r.tids[i], i) << name << " block " << i;
        /* The last response is EndOfSync's. */
        EXPECT_EQ(r.blocks.back()[0], 0xAF) << name;
    }
}

/*
 * A relay between two socketpairs that forwards whole SLP packets and lets
 * a test drop or damage chosen ones. Direction 0: a -> b, 1: b -> a.
 */
enum relay_action { RELAY_PASS, RELAY_DROP, RELAY_CORRUPT, RELAY_LOSE_BYTE };
using relay_rule = std::function<relay_action(int direction, const slp_packet &pkt)>;

struct relay {
    pair_fds a, b;  /* a.fd[0], b.fd[0]: the two ends; fd[1]: the relay's */
    int a_end = -1; /* instead of a.fd[1]: a connection the relay owns */
    std::thread thread;
    std::atomic<bool> stop{false};
    relay_rule rule;
    explicit relay(relay_rule r, int a_fd = -1) : a_end(a_fd), rule(std::move(r))
    {
        thread = std::thread([this] { run(); });
    }
    ~relay()
    {
        stop = true;
        thread.join();
        if (a_end >= 0) close(a_end);
    }
    void run()
    {
        slp_reader readers[2];
        int a_fd = a_end >= 0 ? a_end : a.fd[1];
        int from[2] = {a_fd, b.fd[1]}, to[2] = {b.fd[1], a_fd};
        unsigned char buf[4096];
        while (!stop) {
            pollfd p[2] = {{from[0], POLLIN, 0}, {from[1], POLLIN, 0}};
            if (poll(p, 2, 20) <= 0) continue;
            for (int d = 0; d < 2; d++) {
                if (!(p[d].revents & POLLIN)) continue;
                ssize_t n = read(from[d], buf, sizeof buf);
                if (n <= 0) return;
                slp_reader_feed(&readers[d], buf, (size_t)n);
                slp_packet pkt;
                while (slp_reader_next(&readers[d], &pkt)) {
                    bytes wire;
                    slp_encode(pkt.dest, pkt.src, pkt.type, pkt.tid, pkt.body, &wire);
                    switch (rule(d, pkt)) {
                    case RELAY_DROP:
                        continue;
                    case RELAY_CORRUPT:
                        wire[wire.size() / 2] ^= 0x5A;
                        break;
                    case RELAY_LOSE_BYTE:
                        wire.erase(wire.begin() + (long)wire.size() / 2);
                        break;
                    case RELAY_PASS:
                        break;
                    }
                    if (write(to[d], wire.data(), wire.size()) < 0) return;
                }
            }
        }
    }
};

bool is_data(const slp_packet &p)
{
    return p.type == SLP_TYPE_PADP && !p.body.empty() && p.body[0] == PADP_DATA;
}

/* Sends `block` from one end and receives it at the other through the
 * relay. */
struct transfer_result {
    int sent;
    long received, again;
    bytes got;
    long resends;
};
transfer_result transfer(relay *r, const bytes &block, int retries = 3)
{
    padp_link tx = make_link(r->a.fd[0]);
    padp_link rx = make_link(r->b.fd[0], true);
    tx.max_retries = retries;
    transfer_result out{};
    std::thread receiver([&] {
        unsigned tid;
        out.received = padp_recv_block(&rx, &out.got, &tid, -1, 0x100000, 1500);
        /* Stay on the line as a peer does, ACKing any copy; none of them
         * may come out as a second block. */
        bytes again;
        out.again = padp_recv_block(&rx, &again, &tid, -1, 0x100000, 400);
    });
    out.sent = padp_send_block(&tx, 7, block);
    receiver.join();
    out.resends = tx.resends;
    return out;
}

TEST(PadpLoss, RetransmissionRecoversLostAndDamagedPackets)
{
    bytes block = pattern(3000); /* fragments at 0, 1024, 2048 */
    struct {
        const char *name;
        relay_action action;
        int direction; /* 0: the DATA, 1: the ACK */
        int which;     /* the nth packet of that kind in that direction */
    } cases[] = {
        {"first fragment lost", RELAY_DROP, 0, 0},
        {"middle fragment damaged", RELAY_CORRUPT, 0, 1},
        {"last fragment loses a byte", RELAY_LOSE_BYTE, 0, 2},
        {"ACK of the middle fragment lost", RELAY_DROP, 1, 1},
        {"ACK of the last fragment damaged", RELAY_CORRUPT, 1, 2},
    };
    for (const auto &c : cases) {
        int seen[2] = {0, 0};
        bool done = false;
        relay r([&](int d, const slp_packet &p) {
            if (d != c.direction || done) return RELAY_PASS;
            if (seen[d]++ == c.which) {
                done = true;
                return c.action;
            }
            return RELAY_PASS;
        });
        transfer_result t = transfer(&r, block);
        EXPECT_EQ(t.sent, 0) << c.name;
        EXPECT_EQ(t.received, 3000) << c.name;
        EXPECT_EQ(t.got, block) << c.name;
        EXPECT_GE(t.resends, 1) << c.name; /* more only if the machine stalls */
        EXPECT_EQ(t.again, HH_ERR_TIMEOUT) << c.name;
    }
}

/* A fragment that never gets through: the sender gives up after its
 * retries, in bounded time, and the receiver never hands out the partial
 * block. */
TEST(PadpLoss, CleanFailureAfterTheRetryLimit)
{
    bytes block = pattern(3000);
    int copies = 0;
    relay r([&](int d, const slp_packet &p) {
        if (d == 0 && is_data(p) && p.body.size() > 4 && p.body[1] == PADP_FLAG_LAST) {
            copies++;
            return RELAY_DROP;
        }
        return RELAY_PASS;
    });
    auto start = std::chrono::steady_clock::now();
    transfer_result t = transfer(&r, block, 3);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(t.sent, HH_ERR_TIMEOUT);
    EXPECT_EQ(copies, 4); /* 1 + 3 retries */
    EXPECT_EQ(t.received, HH_ERR_TIMEOUT);
    EXPECT_TRUE(t.got.empty());
    EXPECT_LT(took, std::chrono::seconds(5));
}

/*
 * A whole DLP call over a lossy link: desktop (serial:net: listener) ->
 * relay -> handheld. A sync-log entry of 3,000 bytes travels as three
 * fragments; the handheld keeps an entry only when a whole request
 * arrived.
 */
struct lossy_session {
    hh_link_settings saved;
    int listener = -1, desktop = -1;
    std::unique_ptr<relay> wire;
    std::thread handheld;
    std::mutex lock;
    std::vector<std::string> entries;
    explicit lossy_session(relay_rule rule)
    {
        hh_get_link_settings(&saved);
        fast_link_settings(1500);
        hh_link_settings s;
        hh_get_link_settings(&s);
        s.ack_timeout_ms = 100;
        s.max_retries = 3;
        hh_set_link_settings(&s);
        listener = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
        EXPECT_EQ(hh_bind(listener, "serial:net:127.0.0.1:0"), 0);
        EXPECT_EQ(hh_listen(listener, 1), 0);
        wire = std::make_unique<relay>(std::move(rule), raw_connect(hh_descriptor_port(listener)));
        int hand_fd = wire->b.fd[0];
        wire->b.fd[0] = -1;
        handheld = std::thread([this, hand_fd] {
            int sd = hh_handheld_attach(hand_fd, HH_TRANSPORT_SERIAL);
            if (sd < 0) return;
            serve_handheld(sd, [this](const dlp_request &req, dlp_response *) {
                std::lock_guard<std::mutex> g(lock);
                if (req.function == DLP_AddSyncLogEntry && !req.args.empty())
                    entries.emplace_back(req.args[0].data.begin(), req.args[0].data.end());
            });
            hh_close(sd);
        });
        desktop = hh_accept(listener, nullptr, nullptr);
        EXPECT_GE(desktop, 0);
    }
    ~lossy_session()
    {
        if (desktop >= 0) hh_close(desktop);
        if (handheld.joinable()) handheld.join();
        hh_close(listener);
        hh_set_link_settings(&saved);
    }
};

std::string long_entry()
{
    std::string text(3000, 'x');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)('a' + i % 26);
    return text;
}

/* The first copy of the request's middle fragment is lost and the first
 * ACK of the response damaged: the call succeeds, the entry is there once. */
TEST(PadpLoss, DlpCallSurvivesLossAndDamage)
{
    int fragments = 0, acks = 0;
    lossy_session s([&](int d, const slp_packet &p) {
        if (p.type != SLP_TYPE_PADP || p.body.size() < 4) return RELAY_PASS;
        if (d == 0 && p.body[0] == PADP_DATA && p.body[1] == 0x00 && fragments++ == 0)
            return RELAY_DROP;
        if (d == 0 && p.body[0] == PADP_ACK && p.tid != 0xFF && acks++ == 0) return RELAY_CORRUPT;
        return RELAY_PASS;
    });
    ASSERT_GE(s.desktop, 0);
    std::string text = long_entry();
    EXPECT_EQ(dlp_AddSyncLogEntry(s.desktop, text.c_str()), 0);
    EXPECT_EQ(dlp_EndOfSync(s.desktop, 0), 0);
    s.handheld.join();
    ASSERT_EQ(s.entries.size(), 1u);
    EXPECT_EQ(s.entries[0].substr(0, 3000), text);
    EXPECT_GT(fragments, 1);
}

/* The last fragment never gets through: the call fails within the retry
 * limit and the handheld holds no entry, not even part of one. */
TEST(PadpLoss, DlpCallFailsCleanly)
{
    lossy_session s([&](int d, const slp_packet &p) {
        bool last_fragment = d == 0 && p.type == SLP_TYPE_PADP && p.body.size() > 4 &&
                             p.body[0] == PADP_DATA && p.body[1] == PADP_FLAG_LAST;
        return last_fragment ? RELAY_DROP : RELAY_PASS;
    });
    ASSERT_GE(s.desktop, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_LT(dlp_AddSyncLogEntry(s.desktop, long_entry().c_str()), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    hh_close(s.desktop);
    s.desktop = -1;
    s.handheld.join();
    EXPECT_TRUE(s.entries.empty());
}

/* Copies of a DATA packet are ACKed again but delivered once; a copy of
 * the last block arriving during the next exchange does not disturb it. */
TEST(PadpCopies, AckedAgainDeliveredOnce)
{
    pair_fds p;
    padp_link desk = make_link(p.fd[0]);
    /* Play the handheld by hand: one block three times, the third copy with
     * other data (as ProcessRPC copies have). */
    bytes body = {0x01, 0xd0, 0, 0, 0, 3, 0xaa, 0xbb, 0xcc};
    bytes third = body;
    third.back() = 0x33;
    bytes wire;
    slp_encode(3, 3, 2, 5, body, &wire);
    slp_encode(3, 3, 2, 5, body, &wire);
    slp_encode(3, 3, 2, 5, third, &wire);
    ASSERT_EQ(write(p.fd[1], wire.data(), wire.size()), (ssize_t)wire.size());
    bytes got;
    unsigned tid;
    ASSERT_EQ(padp_recv_block(&desk, &got, &tid, -1, 100, 500), 3);
    EXPECT_EQ(got, (bytes{0xaa, 0xbb, 0xcc}));
    EXPECT_EQ(tid, 5u);
    EXPECT_EQ(padp_recv_block(&desk, &got, &tid, -1, 100, 300), HH_ERR_TIMEOUT);
    /* Three ACKs came back, in the desktop's form. */
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unsigned char buf[256];
    ssize_t n = read(p.fd[1], buf, sizeof buf);
    ASSERT_GT(n, 0);
    auto acks = packets_of(bytes(buf, buf + n));
    ASSERT_EQ(acks.size(), 3u);
    for (const auto &a : acks)
        EXPECT_EQ(a.body, (bytes{0x02, 0xc0, 0x00, 0x03}));
}

/* Blocks of every size class both ways, short and long headers. */
TEST(PadpBlocks, SizesBothWays)
{
    for (bool long_mode : {false, true}) {
        for (size_t size : {0u, 1u, 1023u, 1024u, 1025u, 3000u, 70000u}) {
            if (size > PADP_MAX_SHORT_BLOCK && !long_mode) continue;
            pair_fds p;
            padp_link desk = make_link(p.fd[0]), hand = make_link(p.fd[1], true);
            desk.long_mode = hand.long_mode = long_mode;
            bytes req = pattern(size), resp = pattern(size + 5);
            std::thread handheld([&] {
                bytes got;
                unsigned tid;
                if (padp_recv_block(&hand, &got, &tid, -1, 0x100000, 2000) >= 0 && got == req)
                    padp_send_block(&hand, tid, resp);
            });
            ASSERT_EQ(padp_send_block(&desk, 9, req, PADP_IMPLICIT_SAME_TID), 0) << size;
            bytes got;
            unsigned tid;
            EXPECT_EQ(padp_recv_block(&desk, &got, &tid, 9, 0x100000, 2000), (long)resp.size());
            EXPECT_EQ(got, resp) << size << " long " << long_mode;
            handheld.join();
        }
    }
    /* Over 65,535 bytes needs long headers. */
    pair_fds p;
    padp_link desk = make_link(p.fd[0]);
    EXPECT_EQ(padp_send_block(&desk, 1, pattern(70000)), HH_ERR_ARGUMENT);
}

/* A block longer than the receiver takes, and fragments that do not add
 * up, are refused rather than handed out. */
TEST(PadpBlocks, RefusesBadBlocks)
{
    auto data = [](unsigned flags, uint32_t soo, size_t n) {
        bytes b;
        padp_encode_header(PADP_DATA, flags, soo, &b);
        bytes d = pattern(n);
        b.insert(b.end(), d.begin(), d.end());
        bytes w;
        slp_encode(3, 3, 2, 4, b, &w);
        return w;
    };
    struct {
        const char *name;
        bytes stream;
        size_t max;
    } cases[] = {
        {"too long for the caller", data(0xc0, 200, 200), 100},
        {"last fragment short of the total", data(0xc0, 300, 200), 1000},
        {"more data than the total", data(0x80, 100, 200), 1000},
    };
    for (const auto &c : cases) {
        pair_fds p;
        padp_link desk = make_link(p.fd[0]);
        ASSERT_EQ(write(p.fd[1], c.stream.data(), c.stream.size()), (ssize_t)c.stream.size());
        bytes got;
        unsigned tid;
        EXPECT_EQ(padp_recv_block(&desk, &got, &tid, -1, c.max, 300), HH_ERR_PROTOCOL) << c.name;
    }
}

/* ABORT ends a wait at once; TICKLEs keep a wait alive past its limit. */
TEST(PadpControl, AbortAndTickle)
{
    {
        pair_fds p;
        padp_link desk = make_link(p.fd[0]), hand = make_link(p.fd[1], true);
        std::thread t([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            padp_send_abort(&hand, 1);
        });
        bytes got;
        unsigned tid;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(padp_recv_block(&desk, &got, &tid, -1, 100, 5000), HH_ERR_LINK);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        t.join();
        EXPECT_EQ(padp_send_block(&desk, 1, pattern(3)), HH_ERR_LINK);
    }
    {
        pair_fds p;
        padp_link desk = make_link(p.fd[0]), hand = make_link(p.fd[1], true);
        std::thread t([&] {
            for (int i = 0; i < 12; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                padp_send_tickle(&hand, 1);
            }
            padp_send_block(&hand, 1, pattern(10));
        });
        bytes got;
        unsigned tid;
        /* 300 ms limit, answer after 600 ms: the tickles carry it. */
        EXPECT_EQ(padp_recv_block(&desk, &got, &tid, 1, 100, 300), 10);
        t.join();
    }
}

} // namespace
