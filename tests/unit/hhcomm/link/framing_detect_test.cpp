/*
 * Every serial line tells the framing from the handheld's first bytes: a
 * NetSync-framed handheld (a USB device through the kernel's visor tty)
 * and a serial one both work on a pseudo-terminal and on serial:net:,
 * also after line noise and with the first bytes arriving in pieces. A
 * NetSync link on a tty puts the terminal's settings back when it closes.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include "link_fixture.h"

namespace
{

using bytes = std::vector<unsigned char>;

/* The handheld: `noise` first (a pause after it), then the framing's
 * opening, then it answers each message with "R" + the message. */
std::thread handheld(int fd, hh_transport framing, bytes noise)
{
    return std::thread([=] {
        if (!noise.empty()) {
            raw_send(fd, noise);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        int sd = hh_handheld_attach(fd, framing);
        if (sd < 0) return;
        hh_buffer *buf = hh_buffer_new(0);
        while (hh_read(sd, buf, 0) >= 0) {
            bytes out = {'R'};
            out.insert(out.end(), buf->data, buf->data + buf->used);
            if (hh_write(sd, out.data(), out.size()) < 0) break;
        }
        hh_buffer_free(buf);
        hh_close(sd);
    });
}

void exchange(int sd)
{
    const bytes msg = {0x12, 0x01, 0x20, 0x04, 0x00, 0x01, 0x00, 0x04};
    ASSERT_EQ(hh_write(sd, msg.data(), msg.size()), (long)msg.size());
    hh_buffer *buf = hh_buffer_new(0);
    ASSERT_EQ(hh_read(sd, buf, 0), (long)msg.size() + 1);
    EXPECT_EQ(buf->data[0], 'R');
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf->data + 1));
    hh_buffer_free(buf);
}

struct detect_case {
    const char *what;
    hh_transport framing;
    bytes noise;
};

const std::vector<detect_case> cases = {
    {"NetSync", HH_TRANSPORT_NET, {}},
    {"serial", HH_TRANSPORT_SERIAL, {}},
    /* Looks like the start of a NetSync frame, then like SLP, then is not. */
    {"NetSync after noise", HH_TRANSPORT_NET, {0x01, 0xff, 0x00, 0x00, 0xbe, 0xef, 0x00}},
    /* The first bytes end inside a signature, and the rest comes later. */
    {"NetSync after a cut-off signature", HH_TRANSPORT_NET, {0x01, 0xff, 0x00}},
    {"serial after a cut-off signature", HH_TRANSPORT_SERIAL, {0x55, 0xbe, 0xef}},
};

TEST(FramingDetect, PseudoTerminal)
{
    fast_link_settings(3000);
    for (const detect_case &c : cases) {
        SCOPED_TRACE(c.what);
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        grantpt(master);
        unlockpt(master);
        std::string slave = ptsname(master);
        int s = open(slave.c_str(), O_RDWR | O_NOCTTY);
        /* A terminal nobody configured: cooked, echoing, 38400. The
         * handheld must not see its own bytes echoed, so it starts only
         * once the desktop has the line in raw mode. */
        termios before;
        tcgetattr(s, &before);
        before.c_lflag |= ECHO | ICANON;
        cfsetispeed(&before, B38400);
        cfsetospeed(&before, B38400);
        tcsetattr(s, TCSANOW, &before);
        tcgetattr(s, &before);
        close(s);

        int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
        ASSERT_EQ(hh_bind(sd, slave.c_str()), 0);
        ASSERT_EQ(hh_listen(sd, 1), 0);
        /* The handheld gets a copy: the slave must outlive its link. */
        std::thread h = handheld(dup(master), c.framing, c.noise);
        int ad = hh_accept(sd, nullptr, nullptr);
        ASSERT_GE(ad, 0);
        EXPECT_EQ(hh_descriptor_transport(ad), c.framing);
        exchange(ad);
        hh_close(ad);
        h.join();
        hh_close(sd);
        if (c.framing == HH_TRANSPORT_NET) {
            /* A fresh open sees the settings from before the sync. */
            int again = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            termios after;
            ASSERT_EQ(tcgetattr(again, &after), 0);
            EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
            EXPECT_EQ(after.c_lflag, before.c_lflag);
            close(again);
        }
        close(master);
    }
}

TEST(FramingDetect, SerialNet)
{
    fast_link_settings(3000);
    for (const detect_case &c : cases) {
        SCOPED_TRACE(c.what);
        int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
        ASSERT_EQ(hh_bind(sd, "serial:net:127.0.0.1:0"), 0);
        ASSERT_EQ(hh_listen(sd, 1), 0);
        int port = hh_descriptor_port(sd);
        /* An emulator's empty probe first. */
        close(raw_connect(port));
        std::thread h = handheld(raw_connect(port), c.framing, c.noise);
        int ad = hh_accept(sd, nullptr, nullptr);
        ASSERT_GE(ad, 0);
        EXPECT_EQ(hh_descriptor_transport(ad), c.framing);
        exchange(ad);
        hh_close(ad);
        h.join();
        hh_close(sd);
    }
}

} // namespace
