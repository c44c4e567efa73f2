/* Descriptors, port names, accepting, and the UDP wakeup. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "link_fixture.h"

namespace
{

using bytes = std::vector<unsigned char>;

// fcntl with F_GETFD changes nothing and fails with -1 when the number is not an open descriptor.
// It tells only that something holds the number, so the check after hh_close comes before the test
// opens anything else that could reuse it.
bool fd_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Both ends of the link run in this one process: the desktop on the test's thread, the handheld on
// its own, because connecting and accepting have to be in progress at the same time.
TEST(Socket, DescriptorIsARealFdThatKeepsItsNumber)
{
    fast_link_settings();
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    ASSERT_GE(sd, 0);
    EXPECT_TRUE(fd_open(sd));
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // real number is read back with hh_descriptor_port once the socket listens, and the handheld's
    // name is built from it.
    ASSERT_EQ(hh_bind(sd, "net:127.0.0.1:0"), 0);
    ASSERT_EQ(hh_listen(sd, 1), 0);
    EXPECT_GT(hh_descriptor_port(sd), 0);

    /* A caller can select() on the listening descriptor. */
    std::string name = "net:127.0.0.1:" + std::to_string(hh_descriptor_port(sd));
    std::thread handheld([name]() {
        int h = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
        if (hh_connect(h, name.c_str()) == 0) {
            EXPECT_EQ(hh_descriptor_transport(h), HH_TRANSPORT_NET);
            serve_handheld(h, [](const dlp_request &, dlp_response *) {});
        }
        hh_close(h);
    });
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sd, &set);
    timeval tv = {5, 0};
    // select takes the highest descriptor plus one and returns the number that are ready. Here 1
    // means the handheld's connection is waiting; after five seconds without one it returns 0 and
    // the expectation fails.
    EXPECT_EQ(select(sd + 1, &set, nullptr, nullptr, &tv), 1);
    sockaddr_in peer{};
    // The length works both ways: it goes in as the room available and must come back as the size
    // of the address stored.
    size_t len = sizeof peer;
    int conn = hh_accept(sd, &peer, &len);
    ASSERT_GE(conn, 0);
    EXPECT_NE(conn, sd);
    EXPECT_EQ(len, sizeof peer);
    // s_addr is in network byte order and INADDR_LOOPBACK in host order, hence the ntohl.
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(hh_descriptor_transport(conn), HH_TRANSPORT_NET);
    EXPECT_EQ(hh_descriptor_rate(conn), 0);
    EXPECT_EQ(dlp_EndOfSync(conn, 0), 0);
    // Ending the sync sends a request and reads its answer, so both directions must have counted
    // bytes by now. The counters are read while conn is still open.
    EXPECT_GT(hh_descriptor_bytes(conn, 1), 0);
    EXPECT_GT(hh_descriptor_bytes(conn, 0), 0);
    handheld.join();
    EXPECT_EQ(hh_close(conn), 0);
    EXPECT_FALSE(fd_open(conn));
    EXPECT_LT(hh_close(conn), 0); /* twice */
    EXPECT_EQ(hh_close(sd), 0);
}

TEST(Socket, BadArgumentsAndPortNames)
{
    // Each call spoils one argument of an otherwise good triple, so a refusal can be put down to
    // that argument alone.
    EXPECT_LT(hh_socket(1, HH_TYPE_STREAM, HH_PROTO_DLP), 0);
    EXPECT_LT(hh_socket(HH_FAMILY, 1, HH_PROTO_DLP), 0);
    EXPECT_LT(hh_socket(HH_FAMILY, HH_TYPE_STREAM, 7), 0);
    const struct {
        const char *name;
        int expected; /* 0: any negative value */
    } cases[] = {
        {"net:127.0.0.1:99999", HH_ERR_ARGUMENT},
        {"net:127.0.0.1:", HH_ERR_ARGUMENT},
        {"net:127.0.0.1:12ab", HH_ERR_ARGUMENT},
        {"net:no-such-host.invalid", HH_ERR_ARGUMENT},
        {"", HH_ERR_ARGUMENT},
        /* Serial device paths go to the serial stack (one under /dev/ would
         * be a device still to come, and bind). */
        {"./tidewire-no-such-device", 0},
    };
    for (const auto &c : cases) {
        int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
        // The names fail for different reasons: 99999 is above the highest port, 65535; one port
        // is missing; "12ab" has letters after its digits; and names under .invalid are reserved
        // so that they never resolve.
        int rc = hh_bind(sd, c.name);
        if (c.expected)
            EXPECT_EQ(rc, c.expected) << c.name;
        else
            EXPECT_LT(rc, 0) << c.name;
        // A failed bind leaves the descriptor in existence but unbound: listening on it must fail,
        // yet closing it must still succeed.
        EXPECT_LT(hh_listen(sd, 1), 0) << c.name; /* nothing bound */
        EXPECT_EQ(hh_close(sd), 0);
    }
    EXPECT_LT(hh_bind(-5, "net:any"), 0);
    EXPECT_LT(hh_accept(12345, nullptr, nullptr), 0);
    EXPECT_STRNE(hh_strerror(HH_ERR_UNSUPPORTED), "unknown error");
}

// Three peers reach one hh_accept call in turn: one that closes at once, one that stays silent,
// and a real handheld. The call must return the third, which the successful end of sync confirms.
TEST(Socket, ConnectionClosedBeforeAnyByteIsNotAHandheld)
{
    fast_link_settings(300);
    listening_desktop d = listen_loopback();
    std::string name = d.port_name;
    int port = d.port;
    std::thread peers([name, port]() {
        close(raw_connect(port));       /* a probe: connects and leaves */
        int silent = raw_connect(port); /* another says nothing at all */
        // The handheld arrives half a second later while the silent connection is still open. It
        // is closed only at the end, so hh_accept has to give up on it without being helped by a
        // hangup.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        int h = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
        if (hh_connect(h, name.c_str()) == 0)
            serve_handheld(h, [](const dlp_request &, dlp_response *) {});
        hh_close(h);
        close(silent);
    });
    int conn = hh_accept(d.sd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(dlp_EndOfSync(conn, 0), 0);
    peers.join();
    hh_close(conn);
    hh_close(d.sd);
}

TEST(Socket, HandheldGivesUpWhenNoDesktopListens)
{
    fast_link_settings();
    hh_link_settings s;
    // Settings are read, changed in one field and written back, so the values set by
    // fast_link_settings stay in force for the rest. That call must therefore come first.
    hh_get_link_settings(&s);
    s.connect_wait_ms = 200;
    hh_set_link_settings(&s);
    listening_desktop d = listen_loopback();
    std::string name = d.port_name;
    // Listening and then closing yields a well-formed name whose port was valid a moment ago, so
    // the connect fails for want of a listener and not because of the name.
    hh_close(d.sd); /* nobody there any more */
    int h = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    auto start = std::chrono::steady_clock::now();
    EXPECT_LT(hh_connect(h, name.c_str()), 0);
    // The limit is ten times the 200 ms connect wait: loose enough for a slow machine, tight
    // enough to show that the wait is bounded. steady_clock is not disturbed by changes to the
    // system time.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(hh_close(h), 0);
}

/* A UDP port that is free right now. */
int free_udp_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero from the initialiser, so the kernel picks the port and getsockname
    // reveals it. Closing the socket releases the port for the listener under test to bind.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

/* Sends `request` to the wakeup port and returns the answer (empty if none
 * came within `wait_ms`). */
bytes ask(int port, const bytes &request, int wait_ms = 1000)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The first send gives the unbound socket a port of its own, and the desktop's answer comes
    // back to that port.
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    bytes reply(1500);
    pollfd p = {fd, POLLIN, 0};
    // A timeout gives 0 and a failed recv gives -1; both end as an empty result. A 13-byte answer
    // gives n = 13, and the buffer shrinks from 1500 to those 13 bytes.
    ssize_t n = poll(&p, 1, wait_ms) == 1 ? recv(fd, reply.data(), reply.size(), 0) : 0;
    close(fd);
    reply.resize(n > 0 ? (size_t)n : 0);
    return reply;
}

// Runs `peer` on a second thread while hh_accept blocks on this one, so wakeup requests sent by
// `peer` reach a desktop that is waiting. The handheld connects only after `peer` returns, which
// then lets hh_accept finish.
void run_wakeup_desktop(const char *bind_name, const std::function<void(const std::string &)> &peer)
{
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    ASSERT_EQ(hh_bind(sd, bind_name), 0);
    ASSERT_EQ(hh_listen(sd, 1), 0);
    std::string name = "net:127.0.0.1:" + std::to_string(hh_descriptor_port(sd));
    // Capturing by reference is sound because the thread is joined before `name` and `peer` go out
    // of scope.
    std::thread t([&]() {
        peer(name);
        int h = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
        if (hh_connect(h, name.c_str()) == 0)
            serve_handheld(h, [](const dlp_request &, dlp_response *) {});
        hh_close(h);
    });
    int conn = hh_accept(sd, nullptr, nullptr);
    // This is EXPECT and not ASSERT because an early return would destroy a thread not yet joined,
    // which terminates the program.
    EXPECT_GE(conn, 0);
    if (conn >= 0) {
        EXPECT_EQ(dlp_EndOfSync(conn, 0), 0);
    }
    t.join();
    hh_close(conn);
    hh_close(sd);
}

TEST(Wakeup, DesktopAnswersOnlyHandheldRequests)
{
    fast_link_settings();
    hh_link_settings s;
    hh_get_link_settings(&s);
    s.wakeup_port = free_udp_port();
    hh_set_link_settings(&s);
    int port = s.wakeup_port;
    const bytes recorded = hex_bytes("fade01007f000001000000006c6f63616c686f737400");
    run_wakeup_desktop("net:127.0.0.1:0", [&](const std::string &) {
        EXPECT_EQ(ask(port, recorded), hex_bytes("fade02007f000001000000006c6f63616c686f737400"));
        /* The mask is copied; bound to one address, that address is sent. */
        EXPECT_EQ(ask(port, hex_bytes("fade01000a000002ffffff0000")),
                  hex_bytes("fade02007f000001ffffff0000"));
        // Each entry breaks one thing: the first stops after 10 bytes where the shortest answered
        // request has 13, the second carries the 02 of an answer, and the last two alter the first
        // or second byte.
        const char *ignored[] = {"fade017f000001000000", /* 12 bytes */
                                 "fade02007f0000010000000000", "00de01007f000001000000006c00",
                                 "fadf01007f000001000000006c00"};
        // Silence means something here because the same port has just answered two good requests.
        // The shorter wait keeps the four timeouts to about 400 ms in all.
        for (const char *hex : ignored)
            EXPECT_TRUE(ask(port, hex_bytes(hex), 100).empty()) << hex;
    });
}

TEST(Wakeup, DesktopOnAllAddressesSendsTheAddressUsed)
{
    fast_link_settings();
    hh_link_settings s;
    hh_get_link_settings(&s);
    s.wakeup_port = free_udp_port();
    hh_set_link_settings(&s);
    int port = s.wakeup_port;
    run_wakeup_desktop("net:any:0", [&](const std::string &) {
        EXPECT_EQ(ask(port, hex_bytes("fade01007f0000010000000000")),
                  hex_bytes("fade02007f0000010000000000"));
        /* Never 0.0.0.0: the address the datagram came in on instead. */
        EXPECT_EQ(ask(port, hex_bytes("fade0100000000000000000000")),
                  hex_bytes("fade02007f0000010000000000"));
    });
}

TEST(Wakeup, AnsweredHandheldConnectsWithoutWaiting)
{
    fast_link_settings();
    hh_link_settings s;
    hh_get_link_settings(&s);
    s.wakeup_port = free_udp_port();
    s.wakeup_wait_ms = 5000;
    hh_set_link_settings(&s);
    auto start = std::chrono::steady_clock::now();
    // The peer does nothing, so the wakeup is left to hh_connect. Sitting out the full 5000 ms
    // wait would break the three-second limit below, so passing shows that the wait was cut short.
    run_wakeup_desktop("net:127.0.0.1:0", [](const std::string &) {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Wakeup, PortHeldElsewhereIsNoFailure)
{
    fast_link_settings();
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The holder keeps the wakeup port bound for the whole run and never reads from it. The helper
    // still requires bind, listen, accept and the sync to succeed, so only the wakeup may be lost.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(holder, reinterpret_cast<sockaddr *>(&a), &len);
    hh_link_settings s;
    hh_get_link_settings(&s);
    s.wakeup_port = ntohs(a.sin_port);
    s.wakeup_wait_ms = 50;
    hh_set_link_settings(&s);
    run_wakeup_desktop("net:127.0.0.1:0", [](const std::string &) {});
    close(holder);
}

} // namespace

namespace
{

TEST(Socket, HandheldAttachOnACallersConnection)
{
    fast_link_settings();
    listening_desktop d = listen_loopback();
    int port = d.port;
    std::thread handheld([port]() {
        // The TCP connection is made outside the library and then handed over; from there the
        // returned descriptor is served and closed like one from hh_connect.
        int sd = hh_handheld_attach(raw_connect(port), HH_TRANSPORT_NET);
        EXPECT_GE(sd, 0);
        if (sd >= 0) {
            serve_handheld(sd, [](const dlp_request &, dlp_response *) {});
            hh_close(sd);
        }
    });
    int conn = hh_accept(d.sd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    EXPECT_EQ(dlp_EndOfSync(conn, 0), 0);
    handheld.join();
    hh_close(conn);
    hh_close(d.sd);

    EXPECT_LT(hh_handheld_attach(-1, HH_TRANSPORT_NET), 0);
    int h = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    // The two errors differ: a serial path is well formed but not supported for connecting, while
    // port 70000 is out of range. One descriptor serves for both, so the first failure must not
    // affect the second.
    EXPECT_EQ(hh_connect(h, "/dev/ttyS0"), HH_ERR_UNSUPPORTED);
    EXPECT_EQ(hh_connect(h, "net:127.0.0.1:70000"), HH_ERR_ARGUMENT);
    hh_close(h);
}

} // namespace

namespace
{

TEST(Listener, NetRangesParse)
{
    const struct {
        const char *text;
        int rc;
        unsigned address;
        int bits;
    } cases[] = {
        {"192.168.1.0/24", 0, 0xC0A80100, 24}, {"10.0.0.7", 0, 0x0A000007, 32},
        {"0.0.0.0/0", 0, 0, 0},                {"127.0.0.1/32", 0, 0x7F000001, 32},
        {"10.0.0.0/33", HH_ERR_ARGUMENT},      {"10.0.0.0/", HH_ERR_ARGUMENT},
        {"10.0.0.0/2x", HH_ERR_ARGUMENT},      {"10.0.0.0/-1", HH_ERR_ARGUMENT},
        {"10.0.0", HH_ERR_ARGUMENT},           {"host.example", HH_ERR_ARGUMENT},
        {"", HH_ERR_ARGUMENT},                 {"10.0.0.0/008", HH_ERR_ARGUMENT},
    };
    for (const auto &c : cases) {
        hh_net_range r{};
        EXPECT_EQ(hh_parse_net_range(c.text, &r), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_EQ(r.address, c.address) << c.text;
            EXPECT_EQ(r.bits, c.bits) << c.text;
        }
    }
}

/* The server's split of hh_accept: the caller polls, takes each connection
 * off at once, and runs the handshake on it later (elsewhere); addresses
 * outside the allowed ranges are closed unanswered, their wakeups too. */
TEST(Listener, ConnectionsTakenOffAndAttachedLater)
{
    fast_link_settings(500);
    hh_link_settings s;
    hh_get_link_settings(&s);
    s.wakeup_port = free_udp_port();
    hh_set_link_settings(&s);
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    ASSERT_EQ(hh_bind(sd, "net:127.0.0.1:0"), 0);
    ASSERT_EQ(hh_listen(sd, 8), 0);
    EXPECT_EQ(hh_listener_pollable(sd), 1);
    int udp = hh_listener_wakeup_fd(sd);
    ASSERT_GE(udp, 0);
    int port = hh_descriptor_port(sd);
    std::string name = "net:127.0.0.1:" + std::to_string(port);
    const bytes request = hex_bytes("fade01007f0000010000000000");

    /* Nothing waiting: no blocking. */
    EXPECT_EQ(hh_accept_connection(sd, nullptr, nullptr), HH_ERR_TIMEOUT);

    /* Two handhelds connect before either is attached. */
    std::vector<std::thread> handhelds;
    for (int i = 0; i < 2; i++)
        handhelds.emplace_back([name]() {
            int h = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
            if (hh_connect(h, name.c_str()) == 0)
                serve_handheld(h, [](const dlp_request &, dlp_response *) {});
            hh_close(h);
        });
    std::vector<int> fds;
    // Both connections are collected before either handshake starts. A poll that times out, or an
    // accept that yields nothing, just uses up a try; 200 tries of 50 ms bound the wait at about
    // ten seconds.
    for (int tries = 0; tries < 200 && fds.size() < 2; tries++) {
        pollfd p = {sd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        sockaddr_in peer{};
        size_t len = sizeof peer;
        int fd = hh_accept_connection(sd, &peer, &len);
        if (fd >= 0) {
            EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
            fds.push_back(fd);
        }
    }
    ASSERT_EQ(fds.size(), 2u);
    for (int fd : fds) {
        int conn = hh_desktop_attach(fd, name.c_str());
        ASSERT_GE(conn, 0);
        EXPECT_EQ(dlp_EndOfSync(conn, 0), 0);
        hh_close(conn);
    }
    for (auto &t : handhelds)
        t.join();

    /* A probe is told apart. */
    int probe = raw_connect(port);
    int fd = -1;
    // hh_accept_connection does not block, so it is retried every 10 ms until the probe's
    // connection shows up, for about a second at most.
    for (int tries = 0; tries < 100 && fd < 0; tries++) {
        fd = hh_accept_connection(sd, nullptr, nullptr);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Closing before the attach means the handshake meets the end of the stream without having
    // received a byte, which must be reported as no handheld.
    close(probe);
    EXPECT_EQ(hh_desktop_attach(fd, name.c_str()), HH_ERR_NO_HANDHELD);

    /* Allowed: 10.0.0.0/8 only. Loopback is refused, wakeups unanswered. */
    hh_net_range ten{0x0A000000, 8};
    ASSERT_EQ(hh_listen_allow(sd, &ten, 1), 0);
    std::thread asker([&]() { EXPECT_TRUE(ask(s.wakeup_port, request, 300).empty()); });
    // Twenty rounds of 20 ms outlast the asker's 300 ms wait, so the missing answer is a refusal
    // and not a listener that nobody was serving.
    for (int i = 0; i < 20; i++) {
        hh_listener_answer_wakeups(sd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    asker.join();
    int refused = raw_connect(port);
    // Starting from the timeout code enters the loop, and any other result ends it. The peer
    // address must be filled in for a refused connection too, so the caller can tell who was
    // turned away.
    int rc = HH_ERR_TIMEOUT;
    sockaddr_in peer{};
    size_t len = sizeof peer;
    for (int tries = 0; tries < 100 && rc == HH_ERR_TIMEOUT; tries++) {
        rc = hh_accept_connection(sd, &peer, &len);
        if (rc == HH_ERR_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(rc, HH_ERR_NOT_ALLOWED);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    char byte;
    EXPECT_EQ(recv(refused, &byte, 1, 0), 0); /* closed unanswered */
    close(refused);

    /* Loopback allowed again (127.0.0.0/8): the wakeup is answered. */
    hh_net_range loop{0x7F000000, 8};
    ASSERT_EQ(hh_listen_allow(sd, &loop, 1), 0);
    std::thread asker2([&]() {
        EXPECT_EQ(ask(s.wakeup_port, request, 2000), hex_bytes("fade02007f0000010000000000"));
    });
    // Wakeups are answered only when the caller asks for it, so the test keeps calling for about a
    // second while the asker waits up to two.
    for (int i = 0; i < 50; i++) {
        hh_listener_answer_wakeups(sd);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    asker2.join();
    EXPECT_EQ(hh_desktop_attach(-1, name.c_str()), HH_ERR_ARGUMENT);
    hh_close(sd);
}

} // namespace

namespace
{

/* hh_accept itself keeps to the allowed addresses on both kinds of network
 * listener: a connection from 127.0.0.2 is closed unanswered, the handheld
 * from 127.0.0.1 that follows is accepted. */
TEST(Listener, BlockingAcceptKeepsToTheAllowedAddresses)
{
    fast_link_settings(1000);
    for (const char *kind : {"net:", "serial:net:"}) {
        int port = 0;
        {
            // The port is chosen beforehand with a throwaway TCP socket, because the bound name,
            // the raw peer and the handheld all need the same number.
            int probe = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a);
            socklen_t len = sizeof a;
            getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
            port = ntohs(a.sin_port);
            close(probe);
        }
        std::string name = std::string(kind) + "127.0.0.1:" + std::to_string(port);
        int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
        ASSERT_EQ(hh_bind(sd, name.c_str()), 0) << name;
        hh_net_range only{0x7F000001, 32};
        ASSERT_EQ(hh_listen_allow(sd, &only, 1), 0);
        ASSERT_EQ(hh_listen(sd, 4), 0);
        std::thread peers([name, port]() {
            int other = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in from{}, to{};
            from.sin_family = to.sin_family = AF_INET;
            inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
            to.sin_port = htons((uint16_t)port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Binding before connecting sets the source address the desktop sees. The port stays
            // zero, so the system picks one.
            bind(other, reinterpret_cast<sockaddr *>(&from), sizeof from);
            EXPECT_EQ(connect(other, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
            // Sending bytes keeps this peer from passing for a silent probe: it must be turned
            // away for its address.
            raw_send(other, hex_bytes("01ff00000016"));
            char byte;
            // Zero is an orderly close; -1 is accepted as well, since closing a socket with unread
            // data can reset the connection. Waiting here also ensures that the handheld connects
            // after the refusal.
            EXPECT_LE(recv(other, &byte, 1, 0), 0) << name; /* closed unanswered */
            close(other);
            int h = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
            if (hh_connect(h, name.c_str()) == 0)
                serve_handheld(h, [](const dlp_request &, dlp_response *) {});
            hh_close(h);
        });
        sockaddr_in peer{};
        size_t len = sizeof peer;
        int conn = hh_accept(sd, &peer, &len);
        EXPECT_GE(conn, 0) << name;
        if (conn >= 0) {
            EXPECT_EQ(dlp_EndOfSync(conn, 0), 0) << name;
        }
        peers.join();
        hh_close(conn);
        hh_close(sd);
    }
}

} // namespace
