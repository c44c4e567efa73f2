/* System-packet links: the packet layout hh_read and hh_write use, packets
 * dropped on the line, RPC's wait for the reply with its transaction id and
 * the packets kept meanwhile, and hh_connect opening a console link. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "link/slp.h"
#include "link_fixture.h"

namespace
{

using bytes = std::vector<unsigned char>;

/* A system-packet descriptor on one end of a socket pair; the test speaks
 * raw SLP bytes on the other end. */
struct sys_pair {
    int sd = -1;
    int peer = -1;
    sys_pair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) < 0) return;
        sd = hh_system_attach(fds[0]);
        peer = fds[1];
    }
    ~sys_pair()
    {
        if (sd >= 0) hh_close(sd);
        if (peer >= 0) close(peer);
    }
};

bytes slp(unsigned dest, unsigned src, unsigned type, unsigned tid, const bytes &body)
{
    bytes out;
    slp_encode(dest, src, type, tid, body, &out);
    return out;
}

void send_raw(int fd, const bytes &data)
{
    ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
}

/* Reads SLP packets off the raw end until one is whole. */
slp_packet read_raw(int fd, slp_reader *reader)
{
    slp_packet p;
    while (!slp_reader_next(reader, &p)) {
        pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, 3000) != 1) {
            ADD_FAILURE() << "no packet from the descriptor";
            return p;
        }
        unsigned char chunk[4096];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            ADD_FAILURE() << "the descriptor's line closed";
            return p;
        }
        slp_reader_feed(reader, chunk, (size_t)n);
    }
    return p;
}

bytes read_packet(int sd, size_t max = 4096, long *result = nullptr)
{
    hh_buffer *buf = hh_buffer_new(max);
    long n = hh_read(sd, buf, max);
    if (result) *result = n;
    bytes out;
    if (n > 0) out.assign(buf->data, buf->data + n);
    hh_buffer_free(buf);
    return out;
}

const bytes console_hello = {0x7F, 0, 'H', 'e', 'l', 'l', 'o', '\r', 0};

TEST(SysPkt, ReadGivesHeaderThenBody)
{
    fast_link_settings(1000);
    sys_pair p;
    ASSERT_GE(p.sd, 0);
    send_raw(p.peer, slp(1, 1, 0, 0x21, console_hello));
    bytes got = read_packet(p.sd);
    bytes want = {1, 1, 0, 0x21};
    want.insert(want.end(), console_hello.begin(), console_hello.end());
    EXPECT_EQ(got, want);
    /* As the console reads a message: socket 1, type 0, RemoteMsg, text. */
    EXPECT_EQ(got[4], 0x7F);
    EXPECT_EQ(std::string((const char *)got.data() + 6), "Hello\r");
}

TEST(SysPkt, WriteSendsOneBareSlpPacket)
{
    fast_link_settings(1000);
    sys_pair p;
    bytes packet = {1, 2, 0, 7, 0x7F, 0, 'x'};
    ASSERT_EQ(hh_write(p.sd, packet.data(), packet.size()), (long)packet.size());
    unsigned char got[64];
    ssize_t n = read(p.peer, got, sizeof got);
    EXPECT_EQ(bytes(got, got + (n > 0 ? n : 0)), slp(1, 2, 0, 7, {0x7F, 0, 'x'}));
    /* Too short to hold the header. */
    EXPECT_EQ(hh_write(p.sd, packet.data(), 3), HH_ERR_ARGUMENT);
}

TEST(SysPkt, DamagedPacketsAreDropped)
{
    fast_link_settings(1000);
    sys_pair p;
    bytes bad_crc = slp(1, 1, 0, 1, console_hello);
    bad_crc.back() ^= 0xFF;
    bytes bad_header = slp(1, 1, 0, 2, console_hello);
    bad_header[9] ^= 0x01;
    struct {
        const char *what;
        bytes damaged;
    } cases[] = {{"bad CRC", bad_crc}, {"bad header checksum", bad_header}, {"noise", {1, 2, 3}}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        /* Alone: the read returns with nothing rather than waiting on. */
        send_raw(p.peer, c.damaged);
        long n = 1;
        read_packet(p.sd, 4096, &n);
        EXPECT_EQ(n, 0);
        /* Before a good packet: only the good one comes out. */
        bytes both = c.damaged;
        bytes good = slp(1, 1, 0, 9, console_hello);
        both.insert(both.end(), good.begin(), good.end());
        send_raw(p.peer, both);
        bytes got = read_packet(p.sd);
        ASSERT_GE(got.size(), 4u);
        EXPECT_EQ(got[3], 9);
        EXPECT_EQ(sys_pending(p.sd), 0);
    }
}

TEST(SysPkt, PacketLongerThanTheLimitIsDroppedWhole)
{
    fast_link_settings(1000);
    sys_pair p;
    bytes big(5000, 0x55);
    big[0] = 0x7F;
    bytes stream = slp(1, 1, 0, 1, big);
    bytes next = slp(1, 1, 0, 2, console_hello);
    stream.insert(stream.end(), next.begin(), next.end());
    std::thread writer([&] { send_raw(p.peer, stream); });
    long n = 0;
    read_packet(p.sd, 4096, &n);
    EXPECT_EQ(n, HH_ERR_TOO_LONG);
    bytes got = read_packet(p.sd, 4096, &n);
    writer.join();
    ASSERT_EQ(n, (long)(4 + console_hello.size()));
    EXPECT_EQ(got[3], 2);
    /* Exactly at the limit fits. */
    send_raw(p.peer, slp(1, 1, 0, 3, console_hello));
    read_packet(p.sd, 4 + console_hello.size(), &n);
    EXPECT_EQ(n, (long)(4 + console_hello.size()));
}

TEST(SysPkt, SeveralPacketsInOneReadAreAllPending)
{
    fast_link_settings(1000);
    sys_pair p;
    bytes stream;
    for (unsigned tid = 1; tid <= 3; tid++) {
        bytes one = slp(1, 1, 0, tid, console_hello);
        stream.insert(stream.end(), one.begin(), one.end());
    }
    send_raw(p.peer, stream);
    EXPECT_EQ(read_packet(p.sd)[3], 1);
    /* The rest came with the first read: the descriptor is no longer
     * readable, but sys_pending says they are there. */
    pollfd pf = {p.sd, POLLIN, 0};
    EXPECT_EQ(poll(&pf, 1, 0), 0);
    EXPECT_EQ(sys_pending(p.sd), 2);
    EXPECT_EQ(read_packet(p.sd)[3], 2);
    EXPECT_EQ(read_packet(p.sd)[3], 3);
    EXPECT_EQ(sys_pending(p.sd), 0);
}

TEST(SysPkt, RemoteEventLayout)
{
    fast_link_settings(1000);
    sys_pair p;
    ASSERT_EQ(sys_RemoteEvent(p.sd, 1, 5, 170, 0, 0, 0, 0), 0);
    ASSERT_EQ(sys_RemoteEvent(p.sd, 0, -3, 200, 1, 0x0008, 0x0105, 0x0002), 0);
    slp_reader r;
    slp_packet a = read_raw(p.peer, &r), b = read_raw(p.peer, &r);
    EXPECT_EQ(a.dest, 2u);
    EXPECT_EQ(a.src, 2u);
    EXPECT_EQ(a.type, 0u);
    EXPECT_EQ(a.body, (bytes{0x0D, 0, 1, 0, 0, 5, 0, 170, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(b.body, (bytes{0x0D, 0, 0, 0, 0xFF, 0xFD, 0, 200, 1, 0, 0, 8, 1, 5, 0, 2}));
    EXPECT_NE(a.tid, b.tid);
}

/* An RPC answered by a handheld thread that first sends other packets. */
TEST(SysPkt, RpcWaitsForItsIdAndKeepsTheRest)
{
    fast_link_settings(2000);
    sys_pair p;
    bytes request_seen;
    unsigned request_dest = 99, request_tid = 0;
    std::thread handheld([&] {
        slp_reader r;
        slp_packet req = read_raw(p.peer, &r);
        request_seen = req.body;
        request_dest = req.dest;
        request_tid = req.tid;
        /* The reply of an earlier call (another id), then a console
         * message, then the reply: D0 42 and the buffer filled in. */
        bytes reply = req.body;
        if (reply.size() < 14) return;
        reply[0] = 0x8A;
        bytes stale = reply;
        reply[7] = 42;
        /* The buffer (the last C parameter) is the first on the wire. */
        std::memcpy(reply.data() + 16, "abcd", 4);
        bytes out = slp(1, 1, 0, (req.tid + 100) & 0xFF, stale);
        bytes msg = slp(1, 1, 0, 0, console_hello);
        bytes ans = slp(1, 1, 0, req.tid, reply);
        out.insert(out.end(), msg.begin(), msg.end());
        send_raw(p.peer, out);
        send_raw(p.peer, ans);
    });
    char buffer[4] = {'w', 'x', 'y', 'z'};
    long d0 = RPC(p.sd, 1, 0xA046, 0, -2, (unsigned)htons(7), 4, buffer, 0, 0);
    handheld.join();
    EXPECT_EQ(d0, 42);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(request_dest, 1u);
    /* The request: 0x0A, trap, D0/A0 zero, two parameters in reverse
     * order (the buffer first), by-ref flag and size before each. */
    EXPECT_EQ(request_seen, (bytes{0x0A, 0, 0xA0, 0x46, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 4, 'w',
                                   'x', 'y', 'z', 0, 2, 0, 7}));
    /* What came before the reply waits for hh_read, in order. */
    EXPECT_EQ(sys_pending(p.sd), 2);
    bytes first = read_packet(p.sd), second = read_packet(p.sd);
    ASSERT_GE(first.size(), 5u);
    ASSERT_GE(second.size(), 5u);
    EXPECT_EQ(first[3], (request_tid + 100) & 0xFF);
    EXPECT_EQ(first[4], 0x8A);
    EXPECT_EQ(second[4], 0x7F);
    EXPECT_EQ(sys_pending(p.sd), 0);
}

TEST(SysPkt, RpcReplyOfTheWrongShapeWritesNothing)
{
    fast_link_settings(2000);
    sys_pair p;
    std::thread handheld([&] {
        slp_reader r;
        slp_packet req = read_raw(p.peer, &r);
        bytes reply = {0x8A, 0, 0xA0, 0x46, 0, 0, 0, 1}; /* cut short */
        send_raw(p.peer, slp(1, 1, 0, req.tid, reply));
    });
    char buffer[4] = {'w', 'x', 'y', 'z'};
    EXPECT_EQ(RPC(p.sd, 1, 0xA046, 0, 4, buffer, 0, 0), HH_ERR_PROTOCOL);
    handheld.join();
    EXPECT_EQ(std::string(buffer, 4), "wxyz");
}

TEST(SysPkt, RpcWithoutReplyTimesOutAndAClosedLineIsLost)
{
    fast_link_settings(150);
    sys_pair p;
    EXPECT_EQ(RPC(p.sd, 1, 0xA043, 0, -2, 0u, 0), HH_ERR_TIMEOUT);
    close(p.peer);
    p.peer = -1;
    EXPECT_EQ(RPC(p.sd, 1, 0xA043, 0, -2, 0u, 0), HH_ERR_LINK);
    long n = 0;
    read_packet(p.sd, 4096, &n);
    EXPECT_EQ(n, HH_ERR_LINK);
}

TEST(SysPkt, CallsRefuseOtherDescriptors)
{
    fast_link_settings(150);
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    ASSERT_GE(sd, 0);
    EXPECT_EQ(sys_RemoteEvent(sd, 1, 5, 170, 0, 0, 0, 0), HH_ERR_ARGUMENT);
    EXPECT_EQ(RPC(sd, 1, 0xA043, 0, 0), HH_ERR_ARGUMENT);
    EXPECT_LT(sys_pending(sd), 0);
    hh_close(sd);
    sys_pair p;
    EXPECT_EQ(RPC(p.sd, 1, 0xA043, 0, 7, 0), HH_ERR_ARGUMENT); /* a bad item list */
}

TEST(SysPkt, ConnectOverTcpAndRefuseNetSync)
{
    fast_link_settings(1000);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(l, (sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    getsockname(l, (sockaddr *)&a, &len);
    std::string port = "serial:net:127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_SYSTEM);
    ASSERT_EQ(hh_connect(sd, port.c_str()), 0);
    int peer = accept(l, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(sys_RemoteEvent(sd, 1, 5, 170, 0, 0, 0, 0), 0);
    slp_reader r;
    EXPECT_EQ(read_raw(peer, &r).dest, 2u);
    hh_close(sd);
    close(peer);
    close(l);

    int other = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_SYSTEM);
    EXPECT_EQ(hh_connect(other, "net:127.0.0.1:1"), HH_ERR_UNSUPPORTED);
    EXPECT_LT(hh_connect(other, "/nonexistent/tty"), 0);
    hh_close(other);
}

TEST(SysPkt, ConnectOnAPseudoTerminalAt9600)
{
    fast_link_settings(1000);
    int master, slave;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    close(slave);
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_SYSTEM);
    ASSERT_EQ(hh_connect(sd, name), 0);
    EXPECT_EQ(hh_descriptor_rate(sd), 9600);
    send_raw(master, slp(1, 1, 0, 5, console_hello));
    EXPECT_EQ(read_packet(sd)[3], 5);
    hh_close(sd);

    int capped = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_SYSTEM);
    ASSERT_EQ(hh_connect(capped, (std::string(name) + "@57600").c_str()), 0);
    EXPECT_EQ(hh_descriptor_rate(capped), 57600);
    /* The handheld's end goes away: the link is lost. */
    close(master);
    long n = 0;
    read_packet(capped, 4096, &n);
    EXPECT_EQ(n, HH_ERR_LINK);
    hh_close(capped);
}

} // namespace
