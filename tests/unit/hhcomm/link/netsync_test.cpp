/*
 * NetSync framing: transaction ids, reassembly, the handheld's handshake,
 * and a peer that misbehaves in every way the link must survive.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "link/link.h"
#include "link_fixture.h"

namespace
{

using bytes = std::vector<unsigned char>;

bytes frame(int tid, const bytes &payload)
{
    bytes f(6 + payload.size());
    f[0] = 0x01;
    f[1] = (unsigned char)tid;
    set_long(&f[2], (uint32_t)payload.size());
    std::copy(payload.begin(), payload.end(), f.begin() + 6);
    return f;
}

TEST(NetSync, DesktopTidsSkipZeroAndFF)
{
    hh_link link;
    std::vector<int> seen;
    for (int i = 0; i < 256; i++)
        seen.push_back(hh_next_tid(&link));
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[253], 0xFE);
    EXPECT_EQ(seen[254], 1);
    for (int tid : seen) {
        EXPECT_NE(tid, 0);
        EXPECT_NE(tid, 0xFF);
    }
}

/* A desktop connected to a raw peer that has done the handshake; `peer`
 * runs on its own thread with the connected fd. */
struct raw_session {
    int desktop = -1;
    std::thread thread;
    ~raw_session()
    {
        if (thread.joinable()) thread.join();
        if (desktop >= 0) hh_close(desktop);
    }
};

void start_raw(raw_session *s, std::function<void(int fd)> peer)
{
    listening_desktop d = listen_loopback();
    int port = d.port;
    s->thread = std::thread([port, peer]() {
        int fd = raw_connect(port);
        if (fd < 0) return;
        if (raw_handheld_handshake(fd)) peer(fd);
        close(fd);
    });
    s->desktop = hh_accept(d.sd, nullptr, nullptr);
    hh_close(d.sd);
}

TEST(NetSync, TidsWrapOverALongSession)
{
    fast_link_settings();
    std::vector<int> tids;
    raw_session s;
    start_raw(&s, [&tids](int fd) {
        for (;;) {
            bytes req = raw_read_frame(fd);
            if (req.empty()) return;
            tids.push_back(req[1]);
            raw_send(fd, frame(req[1], {0xae, 0, 0, 0}));
        }
    });
    ASSERT_GE(s.desktop, 0);
    for (int i = 0; i < 300; i++)
        ASSERT_EQ(dlp_OpenConduit(s.desktop), 0) << i;
    hh_close(s.desktop);
    s.desktop = -1;
    s.thread.join();
    ASSERT_EQ(tids.size(), 300u);
    EXPECT_EQ(tids[0], 3); /* 1 and 2 went to the handshake */
    EXPECT_EQ(tids[251], 0xFE);
    EXPECT_EQ(tids[252], 1);
}

TEST(NetSync, ResponseSplitIntoSingleBytesIsReassembled)
{
    fast_link_settings();
    raw_session s;
    start_raw(&s, [](int fd) {
        bytes req = raw_read_frame(fd);
        bytes res = frame(req[1], hex_bytes("b8010000200404103000"));
        for (unsigned char b : res) {
            raw_send(fd, {b});
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        raw_read_frame(fd, 500);
    });
    ASSERT_GE(s.desktop, 0);
    uint32_t value = 0;
    EXPECT_EQ(dlp_ReadFeature(s.desktop, makelong("psys"), 1, &value), 0);
    EXPECT_EQ(value, 0x04103000u);
}

TEST(NetSync, HandheldHandshakeIsTheRecordedOne)
{
    fast_link_settings();
    std::vector<recorded_io> rec = load_recording("pose-owner.net.json");
    listening_desktop d = listen_loopback();
    bytes got1, got3, got5, answer;
    std::thread desktop([&]() {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = accept(d.sd, reinterpret_cast<sockaddr *>(&peer), &len);
        got1 = raw_read_frame(fd);
        raw_send(fd, rec[1].data);
        got3 = raw_read_frame(fd);
        raw_send(fd, rec[3].data);
        got5 = raw_read_frame(fd);
        raw_send(fd, frame(3, hex_bytes("2e00")));
        answer = raw_read_frame(fd);
        close(fd);
    });
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    ASSERT_EQ(hh_connect(sd, d.port_name.c_str()), 0);
    hh_buffer *buf = hh_buffer_new(0);
    ASSERT_EQ(hh_read(sd, buf, 0), 2);
    unsigned char reply[] = {0xae, 0, 0, 0};
    ASSERT_EQ(hh_write(sd, reply, sizeof reply), 4);
    desktop.join();
    hh_buffer_free(buf);
    hh_close(sd);
    hh_close(d.sd);

    EXPECT_EQ(got1, rec[0].data);
    ASSERT_EQ(got3.size(), rec[2].data.size());
    /* Up to the handheld's address the frame is the emulator's. */
    EXPECT_EQ(bytes(got3.begin(), got3.begin() + 36),
              bytes(rec[2].data.begin(), rec[2].data.begin() + 36));
    EXPECT_EQ(bytes(got3.begin() + 36, got3.begin() + 40), (bytes{127, 0, 0, 1}));
    EXPECT_EQ(got5, rec[4].data);
    EXPECT_EQ(answer, frame(3, {0xae, 0, 0, 0})); /* the request's tid */
}

/* What the raw handheld answers to the desktop's ReadFeature request (whose
 * frame is `req`), and whether it then closes at once. */
struct bad_peer {
    const char *what;
    std::function<bytes(const bytes &req)> answer;
    bool close_after;
    int expected;
};

TEST(NetSync, MisbehavingHandheldsFailCleanly)
{
    fast_link_settings(300);
    auto tid = [](const bytes &req) { return (int)req[1]; };
    const bad_peer cases[] = {
        {"frame shorter than its header",
         [](const bytes &) {
             return bytes{0x01, 0x03, 0x00};
         },
         true, HH_ERR_LINK},
        {"length beyond what arrived",
         [&](const bytes &r) {
             bytes f = frame(tid(r), hex_bytes("b8010000200404103000"));
             f.resize(f.size() - 3);
             return f;
         },
         true, HH_ERR_LINK},
        {"length beyond sane limits",
         [&](const bytes &r) {
             return bytes{0x01, (unsigned char)tid(r), 0x7f, 0xff, 0xff, 0xff, 0xb8};
         },
         false, HH_ERR_PROTOCOL},
        {"response to the wrong command",
         [&](const bytes &r) { return frame(tid(r), hex_bytes("b6010000200404103000")); }, false,
         HH_ERR_PROTOCOL},
        {"argument of the wrong size",
         [&](const bytes &r) { return frame(tid(r), hex_bytes("b80100002002aabb")); }, false,
         HH_ERR_PROTOCOL},
        {"argument missing", [&](const bytes &r) { return frame(tid(r), hex_bytes("b8000000")); },
         false, HH_ERR_PROTOCOL},
        {"argument beyond the message",
         [&](const bytes &r) { return frame(tid(r), hex_bytes("b801000020080410")); }, false,
         HH_ERR_PROTOCOL},
        {"payload shorter than a response",
         [&](const bytes &r) { return frame(tid(r), hex_bytes("b8")); }, false, HH_ERR_PROTOCOL},
        /* Not this request's answer: dropped, and the wait runs out. */
        {"answer with another tid",
         [&](const bytes &r) { return frame(tid(r) + 1, hex_bytes("b8010000200404103000")); },
         false, HH_ERR_TIMEOUT},
        {"peer closes without answering", [](const bytes &) { return bytes{}; }, true, HH_ERR_LINK},
        {"peer stops answering", [](const bytes &) { return bytes{}; }, false, HH_ERR_TIMEOUT},
        {"only half a header, then silence",
         [](const bytes &) {
             return bytes{0x01, 0x03};
         },
         false, HH_ERR_TIMEOUT},
    };
    for (const bad_peer &c : cases) {
        raw_session s;
        start_raw(&s, [&c](int fd) {
            bytes req = raw_read_frame(fd);
            if (req.empty()) return;
            raw_send(fd, c.answer(req));
            if (!c.close_after)
                raw_read_frame(fd, 1500); /* hold the line until the desktop gives up */
        });
        ASSERT_GE(s.desktop, 0) << c.what;
        auto start = std::chrono::steady_clock::now();
        uint32_t value = 0;
        EXPECT_EQ(dlp_ReadFeature(s.desktop, makelong("psys"), 1, &value), c.expected) << c.what;
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(2)) << c.what;
        hh_close(s.desktop);
        s.desktop = -1;
    }
}

/* A response sent twice: the copy arrives while the next request waits and
 * carries the old tid. It is dropped; each request gets its own answer. */
TEST(NetSync, DuplicatedResponseIsNotTakenForTheNextOne)
{
    fast_link_settings(1000);
    raw_session s;
    start_raw(&s, [](int fd) {
        for (int n = 0;; n++) {
            bytes req = raw_read_frame(fd);
            if (req.empty()) return;
            /* ReadFeature answers: value n + 1. */
            bytes payload = hex_bytes("b8010000200400000000");
            payload.back() = (unsigned char)(n + 1);
            bytes f = frame(req[1], payload);
            raw_send(fd, f);
            if (n == 0) raw_send(fd, f);
        }
    });
    ASSERT_GE(s.desktop, 0);
    for (uint32_t want = 1; want <= 3; want++) {
        uint32_t value = 0;
        EXPECT_EQ(dlp_ReadFeature(s.desktop, makelong("psys"), 1, &value), 0) << want;
        EXPECT_EQ(value, want);
    }
    hh_close(s.desktop);
    s.desktop = -1;
}

/* After a timeout the link is dead: a late answer is never taken for a later
 * request, and every later call fails at once. */
TEST(NetSync, TimedOutLinkIsDead)
{
    fast_link_settings(200);
    raw_session s;
    start_raw(&s, [](int fd) {
        bytes req = raw_read_frame(fd);
        if (req.empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        raw_send(fd, frame(req[1], hex_bytes("b80100002004000000aa"))); /* too late */
        raw_read_frame(fd, 1000);
    });
    ASSERT_GE(s.desktop, 0);
    uint32_t value = 0;
    EXPECT_EQ(dlp_ReadFeature(s.desktop, makelong("psys"), 1, &value), HH_ERR_TIMEOUT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); /* the late answer is in */
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dlp_ReadFeature(s.desktop, makelong("psys"), 1, &value), HH_ERR_LINK);
    EXPECT_EQ(dlp_EndOfSync(s.desktop, 0), HH_ERR_LINK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(value, 0u);
}

/* A response to another function puts the ends out of step: the link is
 * dead from there. */
TEST(NetSync, OutOfStepLinkIsDead)
{
    fast_link_settings(1000);
    raw_session s;
    start_raw(&s, [](int fd) {
        for (;;) {
            bytes req = raw_read_frame(fd);
            if (req.empty()) return;
            raw_send(fd, frame(req[1], hex_bytes("b6010000200404103000")));
        }
    });
    ASSERT_GE(s.desktop, 0);
    uint32_t value = 0;
    EXPECT_EQ(dlp_ReadFeature(s.desktop, makelong("psys"), 1, &value), HH_ERR_PROTOCOL);
    EXPECT_EQ(dlp_OpenConduit(s.desktop), HH_ERR_LINK);
    hh_close(s.desktop); /* the peer sees the end and stops */
    s.desktop = -1;
}

/* Closing shuts our sending side first and waits for the peer to finish:
 * the peer sees an orderly end, may still write, and the close returns
 * once the peer has closed, or after about a second. */
TEST(NetSync, CloseLetsThePeerFinish)
{
    fast_link_settings(3000);
    for (int peer_delay_ms : {200, 1500}) {
        raw_session s;
        std::atomic<bool> orderly{false}, wrote_after{false};
        start_raw(&s, [&](int fd) {
            unsigned char c;
            ssize_t n = recv(fd, &c, 1, 0); /* the desktop's end of sending */
            orderly = n == 0;
            wrote_after = send(fd, "x", 1, MSG_NOSIGNAL) == 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(peer_delay_ms));
        });
        ASSERT_GE(s.desktop, 0);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(hh_close(s.desktop), 0);
        auto took = std::chrono::steady_clock::now() - start;
        s.desktop = -1;
        if (peer_delay_ms < 1000) {
            EXPECT_GE(took, std::chrono::milliseconds(150));
            EXPECT_LT(took, std::chrono::milliseconds(900));
        } else {
            EXPECT_GE(took, std::chrono::milliseconds(900));
            EXPECT_LT(took, std::chrono::milliseconds(1500));
        }
        if (s.thread.joinable()) s.thread.join();
        EXPECT_TRUE(orderly) << peer_delay_ms;
        EXPECT_TRUE(wrote_after) << peer_delay_ms;
    }
}

TEST(NetSync, PeerThatStopsReadingTimesOutTheWrite)
{
    fast_link_settings(300);
    raw_session s;
    std::atomic<bool> done{false};
    start_raw(&s, [&done](int) {
        /* Reads nothing more; holds the connection until the test is over. */
        for (int i = 0; i < 100 && !done; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
    });
    ASSERT_GE(s.desktop, 0);
    int small = 4096;
    setsockopt(s.desktop, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<unsigned char> big(HH_MAX_MESSAGE);
    auto start = std::chrono::steady_clock::now();
    long rc = 0;
    for (int i = 0; i < 64 && rc >= 0; i++) /* until the socket buffers are full */
        rc = hh_write(s.desktop, big.data(), big.size());
    EXPECT_EQ(rc, HH_ERR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    done = true;
}

TEST(NetSync, HandshakeWithSilentOrWrongPeerFails)
{
    fast_link_settings(300);
    const struct {
        const char *what;
        bytes first;
    } cases[] = {
        {"first frame with tid 1", frame(1, bytes(22, 0))},
        {"silent after connecting", {0x01}},
    };
    for (const auto &c : cases) {
        listening_desktop d = listen_loopback();
        std::thread peer([&]() {
            int fd = raw_connect(d.port);
            raw_send(fd, c.first);
            raw_read_frame(fd, 1000);
            close(fd);
        });
        EXPECT_LT(hh_accept(d.sd, nullptr, nullptr), 0) << c.what;
        peer.join();
        hh_close(d.sd);
    }
}

TEST(NetSync, HandheldSeesDesktopLeave)
{
    fast_link_settings(300);
    loopback_pair pair;
    int served = 0;
    start_pair(&pair, [&served](const dlp_request &, dlp_response *) { served++; });
    ASSERT_EQ(dlp_OpenConduit(pair.desktop), 0);
    hh_close(pair.desktop); /* the handheld's next read fails and it returns */
    pair.desktop = -1;
    pair.handheld.join();
    EXPECT_EQ(served, 1);
}

} // namespace
