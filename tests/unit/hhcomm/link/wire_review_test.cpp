/*
 * Wire behaviour the recordings do not reach: what a real device or a real
 * serial port would see at the edges of a session.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "link/link.h"
#include "link_fixture.h"
#include "link/tty.h"

/* Every tcsetattr of this test binary passes through here, so a test can
 * see how the link library changes a terminal. */
namespace
{
std::atomic<int> watched_fd{-1};
std::atomic<int> watched_action{-1};
} // namespace

extern "C" int tcsetattr(int fd, int action, const struct termios *t)
{
    using real_fn = int (*)(int, int, const struct termios *);
    static real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "tcsetattr"));
    if (fd == watched_fd.load()) watched_action = action;
    return real(fd, action, t);
}

namespace
{

struct pty_pair {
    int master = -1;
    std::string slave;
    pty_pair()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slave = ptsname(master);
    }
    ~pty_pair()
    {
        if (master >= 0) close(master);
    }
};

/* Closing a session puts the terminal's old settings back; the last ACK
 * written just before must leave at the session's rate first, or a real
 * handheld never sees the ACK of its EndOfSync response. */
TEST(WireTty, RestoreWaitsForTheLastBytesToLeave)
{
    pty_pair p;
    ASSERT_GE(p.master, 0);
    int fd = -1;
    termios saved{};
    ASSERT_EQ(tty_open(p.slave.c_str(), &fd, &saved), 0);
    ASSERT_EQ(tty_set_rate(fd, 115200), 0);
    const unsigned char ack[] = {0xbe, 0xef, 0xed, 0x03, 0x03, 0x02, 0x00, 0x04,
                                 0x05, 0xab, 0x02, 0xc0, 0x00, 0x04, 0x00, 0x00};
    ASSERT_EQ(write(fd, ack, sizeof ack), (ssize_t)sizeof ack);
    watched_fd = fd;
    watched_action = -1;
    tty_restore(fd, &saved);
    watched_fd = -1;
    EXPECT_EQ(watched_action.load(), TCSADRAIN);
    close(fd);
}

/* A handheld whose unicast wakeup went unanswered broadcasts it, and the
 * address inside may be its stale Primary PC Address. A desktop on all
 * addresses must answer with an address it has, the one the broadcast came
 * in on, since the handheld stores the answer and connects there. */
TEST(WireWakeup, BroadcastRequestAnsweredWithTheReceivingAddress)
{
    sockaddr_in any{};
    any.sin_family = AF_INET;
    int udp = -1, port = 0;
    for (int tries = 0; tries < 20 && udp < 0; tries++) {
        port = 20000 + (int)((getpid() * 7919 + tries * 104729) % 40000);
        udp = hh_wakeup_open(any, true, port);
    }
    ASSERT_GE(udp, 0);
    int hand = socket(AF_INET, SOCK_DGRAM, 0);
    int one = 1;
    setsockopt(hand, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    struct {
        const char *to, *request, *answer;
    } cases[] = {
        /* Broadcast, stale address inside: our address on that network. */
        {"127.255.255.255", "fade01000a090807ff00000064657369676e00",
         "fade02007f000001ff00000064657369676e00"},
        /* Broadcast naming the broadcast address itself. */
        {"127.255.255.255", "fade01007fffffffff00000000", "fade02007f000001ff00000000"},
        /* Unicast: the address the handheld used, as recorded. */
        {"127.0.0.1", "fade01007f000001000000006c6f63616c686f737400",
         "fade02007f000001000000006c6f63616c686f737400"},
    };
    for (const auto &c : cases) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons((uint16_t)port);
        inet_pton(AF_INET, c.to, &to.sin_addr);
        std::vector<unsigned char> req = hex_bytes(c.request);
        ASSERT_EQ(sendto(hand, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&to),
                         sizeof to),
                  (ssize_t)req.size());
        ASSERT_EQ(hh_wait_readable(udp, 1000), 1) << c.to;
        hh_wakeup_answer(udp, any, true);
        std::vector<unsigned char> reply(1500);
        ssize_t n = hh_wait_readable(hand, 1000) == 1 ? recv(hand, reply.data(), reply.size(), 0) : 0;
        reply.resize(n > 0 ? (size_t)n : 0);
        EXPECT_EQ(reply, hex_bytes(c.answer)) << c.to << " " << c.request;
    }
    close(hand);
    close(udp);
}

} // namespace
