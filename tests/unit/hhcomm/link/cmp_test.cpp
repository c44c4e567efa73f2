/* CMP: the recorded WAKEUP and INIT, rate choice, and the negotiation of
 * both roles (against recorded bytes and against each other). */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "link/cmp.h"
#include "hhcomm/dlp.h"
#include "link_fixture.h"

namespace
{

using bytes = std::vector<unsigned char>;

const char *recorded_wakeup = "beefed030302000effaf01c0000a0110010300000001c2006d2e";
const char *recorded_init = "beefed030302000effaf01c0000a0290010100000001c20003b0";
const char *recorded_wakeup_ack = "beefed0303020004ffa502c0000a1a85";

struct pair_fds {
    int fd[2] = {-1, -1};
    pair_fds() { socketpair(AF_UNIX, SOCK_STREAM, 0, fd); }
    ~pair_fds()
    {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

padp_link make_link(int fd, bool handheld)
{
    padp_link l;
    l.line.fd = fd;
    l.handheld = handheld;
    l.ack_timeout_ms = 150;
    l.max_retries = 3;
    return l;
}

/* Reads packets from `fd` until `count` have come or `ms` passed. */
std::vector<slp_packet> read_packets(int fd, size_t count, int ms)
{
    slp_reader r;
    std::vector<slp_packet> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (out.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd p = {fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) <= 0) break;
        unsigned char buf[1024];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        slp_reader_feed(&r, buf, (size_t)n);
        slp_packet pkt;
        while (slp_reader_next(&r, &pkt))
            out.push_back(pkt);
    }
    return out;
}

bytes wire_of(const slp_packet &p)
{
    bytes w;
    slp_encode(p.dest, p.src, p.type, p.tid, p.body, &w);
    return w;
}

void put(int fd, const bytes &b)
{
    ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size());
}

TEST(CmpCodec, RecordedWakeupDecoded)
{
    bytes w = hex_bytes(recorded_wakeup);
    slp_reader r;
    slp_reader_feed(&r, w.data(), w.size());
    slp_packet pkt;
    ASSERT_EQ(slp_reader_next(&r, &pkt), 1);
    EXPECT_EQ(pkt.dest, 3u);
    EXPECT_EQ(pkt.src, 3u);
    EXPECT_EQ(pkt.type, (unsigned)SLP_TYPE_PADP);
    EXPECT_EQ(pkt.tid, 0xFFu);
    padp_header h;
    ASSERT_EQ(padp_parse(pkt.body.data(), pkt.body.size(), &h), 0);
    EXPECT_EQ(h.type, (unsigned)PADP_DATA);
    EXPECT_EQ(h.flags, 0xC0u);
    EXPECT_EQ(h.size_or_offset, 10u);
    cmp_body c;
    ASSERT_EQ(cmp_parse(pkt.body.data() + 4, pkt.body.size() - 4, &c), 0);
    EXPECT_EQ(c.type, (unsigned)CMP_WAKEUP);
    EXPECT_EQ(c.flags, (unsigned)CMP_LONG_HEADERS);
    EXPECT_EQ(c.major, 1u);
    EXPECT_EQ(c.minor, 3u);
    EXPECT_EQ(c.rate, 115200u);
    EXPECT_LT(cmp_parse(pkt.body.data() + 4, 9, &c), 0);
}

TEST(CmpCodec, RateChoiceAndOurInit)
{
    struct {
        long offer, cap, rate;
    } cases[] = {
        {115200, 0, 115200},      {230400, 0, 115200},
        {57600, 0, 57600},        {19200, 0, 19200},
        {115200, 57600, 57600},   {115200, 100000, 57600}, /* a cap between standard rates */
        {115200, 1200, 9600},     {0, 0, 9600},
        {230400, 230400, 115200},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cmp_choose_rate(c.offer, c.cap), c.rate) << c.offer << " cap " << c.cap;
    unsigned char body[CMP_SIZE];
    cmp_encode(cmp_desktop_init(cmp_choose_rate(115200, 0)), body);
    EXPECT_EQ(bytes(body, body + CMP_SIZE), hex_bytes("0290010100000001c200"));
}

/* The desktop against the recorded handheld: it skips the loopback
 * packets, ACKs each WAKEUP copy with the recorded ACK, sends the recorded
 * INIT, and does not take a WAKEUP copy for the INIT's ACK. */
TEST(CmpDesktop, AgainstRecordedHandheld)
{
    pair_fds p;
    padp_link desk = make_link(p.fd[0], false);
    desk.ack_timeout_ms = 2000;
    auto session = load_recording("no-op-test.serial-net.json");
    long rate = 0;
    bool woken = false;
    int rc = 1;
    std::atomic<bool> ack_sent{false}, returned_early{false};
    std::thread desktop([&] {
        rc = cmp_desktop_accept(&desk, 0, &rate, &woken);
        returned_early = !ack_sent;
    });
    put(p.fd[1], session[0].data); /* ten loopback packets */
    bytes wakeup = hex_bytes(recorded_wakeup);
    put(p.fd[1], wakeup);
    put(p.fd[1], wakeup);
    auto got = read_packets(p.fd[1], 3, 2000);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(wire_of(got[0]), hex_bytes(recorded_wakeup_ack));
    /* The INIT goes out as soon as the first WAKEUP is ACKed. */
    bool init_second = wire_of(got[1]) == hex_bytes(recorded_init);
    EXPECT_TRUE(init_second || wire_of(got[2]) == hex_bytes(recorded_init));
    /* A copy in flight, then the ACK of the INIT with its stray bytes. */
    put(p.fd[1], wakeup);
    auto more = read_packets(p.fd[1], 1, 2000);
    ASSERT_EQ(more.size(), 1u);
    EXPECT_EQ(wire_of(more[0]), hex_bytes(recorded_wakeup_ack));
    bytes ack;
    slp_encode(3, 3, 2, 0xFF, hex_bytes("02c0000ab17a"), &ack);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ack_sent = true;
    put(p.fd[1], ack);
    desktop.join();
    EXPECT_FALSE(returned_early); /* a WAKEUP copy is not the INIT's ACK */
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(woken);
    EXPECT_EQ(rate, 115200);
    EXPECT_TRUE(desk.long_mode);
    EXPECT_EQ(desk.line.rate, 115200);
    EXPECT_EQ(desk.resends, 0);
}

/* The handheld's first bytes as a real one sends them, and the stray bytes
 * on its ACK of the INIT. */
TEST(CmpHandheld, SendsWhatTheRecordedHandheldSent)
{
    pair_fds p;
    padp_link hand = make_link(p.fd[0], true);
    long rate = 0;
    int rc = 1;
    std::thread handheld([&] { rc = cmp_handheld_connect(&hand, 115200, 2000, 2000, &rate); });
    auto got = read_packets(p.fd[1], 11, 2000);
    ASSERT_EQ(got.size(), 11u);
    for (int i = 0; i < 10; i++)
        EXPECT_EQ(got[i].type, (unsigned)SLP_TYPE_LOOPBACK);
    EXPECT_EQ(wire_of(got[10]), hex_bytes(recorded_wakeup));
    put(p.fd[1], hex_bytes(recorded_wakeup_ack));
    put(p.fd[1], hex_bytes(recorded_init));
    auto ack = read_packets(p.fd[1], 1, 2000);
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].body, hex_bytes("02c0000ab17a"));
    handheld.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(rate, 115200);
    EXPECT_TRUE(hand.long_mode);
}

/* Both roles against each other, with a cap; the handheld starts before
 * the desktop listens and keeps waking it. */
TEST(CmpRoles, NegotiateEachOther)
{
    struct {
        long cap, rate;
        int desktop_delay_ms;
    } cases[] = {{0, 115200, 0}, {57600, 57600, 0}, {19200, 19200, 400}};
    for (const auto &c : cases) {
        pair_fds p;
        padp_link desk = make_link(p.fd[0], false), hand = make_link(p.fd[1], true);
        long hrate = 0, drate = 0;
        int hrc = 1;
        std::thread handheld(
            [&] { hrc = cmp_handheld_connect(&hand, 115200, 3000, 3000, &hrate); });
        std::this_thread::sleep_for(std::chrono::milliseconds(c.desktop_delay_ms));
        bool woken;
        EXPECT_EQ(cmp_desktop_accept(&desk, c.cap, &drate, &woken), 0);
        handheld.join();
        EXPECT_EQ(hrc, 0);
        EXPECT_EQ(drate, c.rate);
        EXPECT_EQ(hrate, c.rate);
        EXPECT_TRUE(hand.long_mode);
        if (c.desktop_delay_ms) {
            EXPECT_GT(hand.resends, 0);
        }
        /* DLP can follow at once: a block each way. */
        bytes req = {0x12, 0x01, 0x20, 0x04, 0x00, 0x01, 0x00, 0x04};
        std::thread serve([&] {
            bytes got;
            unsigned tid;
            if (padp_recv_block(&hand, &got, &tid, -1, 100, 2000) == 8)
                padp_send_block(&hand, tid, bytes(40, 0x92));
        });
        EXPECT_EQ(padp_send_block(&desk, 1, req, PADP_IMPLICIT_SAME_TID), 0);
        bytes resp;
        unsigned tid;
        EXPECT_EQ(padp_recv_block(&desk, &resp, &tid, 1, 100, 2000), 40);
        serve.join();
    }
}

/* Aborts end the negotiation cleanly on either side. */
TEST(CmpAbort, EitherSide)
{
    {
        /* An INIT the handheld cannot use: the desktop sends a CMP ABORT. */
        pair_fds p;
        padp_link hand = make_link(p.fd[0], true);
        long rate;
        int rc = 1;
        std::thread handheld([&] { rc = cmp_handheld_connect(&hand, 115200, 2000, 2000, &rate); });
        read_packets(p.fd[1], 11, 2000);
        put(p.fd[1], hex_bytes(recorded_wakeup_ack));
        bytes abort;
        bytes body = hex_bytes("01c0000a03800101000000000000");
        slp_encode(3, 3, 2, 0xFF, body, &abort);
        put(p.fd[1], abort);
        handheld.join();
        EXPECT_EQ(rc, HH_ERR_LINK);
    }
    {
        /* A handheld of an unknown CMP version: the desktop refuses with
         * ABORT 0x80, and the handheld ends. */
        pair_fds p;
        padp_link desk = make_link(p.fd[0], false), hand = make_link(p.fd[1], true);
        std::thread handheld([&] {
            bytes wakeup = hex_bytes("0110090000000001c200");
            padp_send_block(&hand, 0xFF, wakeup);
        });
        long rate;
        bool woken;
        EXPECT_EQ(cmp_desktop_accept(&desk, 0, &rate, &woken), HH_ERR_PROTOCOL);
        EXPECT_TRUE(woken);
        handheld.join();
        bytes got;
        unsigned tid;
        ASSERT_EQ(padp_recv_block(&hand, &got, &tid, -1, 100, 1000), 10);
        EXPECT_EQ(got[0], CMP_ABORT);
        EXPECT_EQ(got[1], CMP_ABORT_VERSION);
    }
    {
        /* A PADP ABORT while the desktop waits for the WAKEUP. */
        pair_fds p;
        padp_link desk = make_link(p.fd[0], false), hand = make_link(p.fd[1], true);
        padp_send_abort(&hand, 0xFF);
        long rate;
        bool woken;
        EXPECT_EQ(cmp_desktop_accept(&desk, 0, &rate, &woken), HH_ERR_LINK);
        EXPECT_FALSE(woken);
    }
}

} // namespace
