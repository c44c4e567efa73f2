/*
 * Wire behaviour the recordings do not reach: what a real device or a real
 * serial port would see at the edges of a session.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "tty.h"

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

} // namespace
