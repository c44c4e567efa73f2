/* Serial links through the descriptor calls: a desktop bound to a
 * pseudo-terminal or to serial:net:, a handheld on the other end, rate
 * caps, the terminal put back on close, and emulators' empty connections. */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "hhcomm/hhcomm.h"
#include "link_fixture.h"
#include "link/slp.h"
#include "link/tty.h"

namespace
{

using bytes = std::vector<unsigned char>;

struct settings_guard {
    hh_link_settings saved;
    settings_guard()
    {
        hh_get_link_settings(&saved);
        fast_link_settings(3000);
        hh_link_settings s;
        hh_get_link_settings(&s);
        s.ack_timeout_ms = 200;
        s.max_retries = 3;
        hh_set_link_settings(&s);
    }
    ~settings_guard() { hh_set_link_settings(&saved); }
};

/* A pseudo-terminal whose slave is left in a plain cooked state at 38400,
 * as a terminal nobody configured would be. */
struct pty {
    int master = -1;
    std::string slave;
    pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master);
        unlockpt(master);
        slave = ptsname(master);
        int s = open(slave.c_str(), O_RDWR | O_NOCTTY);
        termios t;
        tcgetattr(s, &t);
        t.c_lflag |= ECHO | ICANON;
        cfsetispeed(&t, B38400);
        cfsetospeed(&t, B38400);
        tcsetattr(s, TCSANOW, &t);
        close(s);
    }
    ~pty()
    {
        if (master >= 0) close(master);
    }
};

/* Handheld: answers every message with "R" + the message, until the link
 * closes; counts what it got. */
struct echo_handheld {
    std::thread thread;
    std::atomic<long> rate{0};
    std::atomic<long long> received{0}, sent{0};
    std::atomic<int> messages{0};
    void start(int fd)
    {
        thread = std::thread([this, fd] {
            int sd = hh_handheld_attach(fd, HH_TRANSPORT_SERIAL);
            if (sd < 0) return;
            rate = hh_descriptor_rate(sd);
            hh_buffer *buf = hh_buffer_new(0);
            for (;;) {
                long n = hh_read(sd, buf, 0);
                if (n < 0) break;
                messages++;
                bytes out = {'R'};
                out.insert(out.end(), buf->data, buf->data + buf->used);
                if (hh_write(sd, out.data(), out.size()) < 0) break;
            }
            received = hh_descriptor_bytes(sd, 0);
            sent = hh_descriptor_bytes(sd, 1);
            hh_buffer_free(buf);
            hh_close(sd);
        });
    }
    ~echo_handheld()
    {
        if (thread.joinable()) thread.join();
    }
};

/* One request/response, checked. */
void exchange(int sd, size_t size)
{
    bytes msg(size);
    for (size_t i = 0; i < size; i++)
        msg[i] = (unsigned char)(i ^ (i >> 8));
    ASSERT_EQ(hh_write(sd, msg.data(), msg.size()), (long)size);
    hh_buffer *buf = hh_buffer_new(0);
    ASSERT_EQ(hh_read(sd, buf, 0), (long)size + 1);
    EXPECT_EQ(buf->data[0], 'R');
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf->data + 1));
    hh_buffer_free(buf);
}

termios slave_settings(const std::string &path)
{
    termios t{};
    int s = open(path.c_str(), O_RDWR | O_NOCTTY);
    tcgetattr(s, &t);
    close(s);
    return t;
}

TEST(SerialPty, SessionWithRateCapAndSettingsRestored)
{
    settings_guard g;
    pty p;
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    ASSERT_GE(sd, 0);
    ASSERT_EQ(hh_bind(sd, (p.slave + "@57600").c_str()), 0);
    ASSERT_EQ(hh_listen(sd, 1), 0);
    for (int session = 0; session < 2; session++) {
        /* The handheld starts once the desktop has the line in raw mode. */
        echo_handheld h;
        h.start(dup(p.master));
        int ad = hh_accept(sd, nullptr, nullptr);
        ASSERT_GE(ad, 0);
        EXPECT_EQ(hh_descriptor_transport(ad), HH_TRANSPORT_SERIAL);
        EXPECT_EQ(hh_descriptor_rate(ad), 57600);
        for (size_t size : {8u, 1024u, 5000u})
            exchange(ad, size);
        long long sent = hh_descriptor_bytes(ad, 1), received = hh_descriptor_bytes(ad, 0);
        /* Closing the accepted descriptor hangs up the line: the handheld
         * ends, and the terminal is as it was. */
        EXPECT_EQ(hh_close(ad), 0);
        h.thread.join();
        /* Nothing was lost or invented on the way: each side counted what
         * the other sent. */
        EXPECT_EQ(sent, h.received.load());
        EXPECT_EQ(received, h.sent.load());
        EXPECT_GT(received, 5000);
        EXPECT_EQ(h.messages.load(), 3);
        EXPECT_EQ(h.rate.load(), 57600);
        termios t = slave_settings(p.slave);
        EXPECT_TRUE(t.c_lflag & ECHO);
        EXPECT_TRUE(t.c_lflag & ICANON);
        EXPECT_EQ(cfgetospeed(&t), (speed_t)B38400);
    }
    hh_close(sd);
}

/* A handheld that takes the second request and never answers: the desktop
 * times out once, and from then on the link is dead. */
TEST(SerialPty, TimedOutLinkIsDead)
{
    settings_guard g;
    hh_link_settings s;
    hh_get_link_settings(&s);
    s.reply_timeout_ms = 300;
    hh_set_link_settings(&s);
    pty p;
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    ASSERT_GE(sd, 0);
    ASSERT_EQ(hh_bind(sd, p.slave.c_str()), 0);
    ASSERT_EQ(hh_listen(sd, 1), 0);
    int master = dup(p.master);
    std::thread handheld([master] {
        int hd = hh_handheld_attach(master, HH_TRANSPORT_SERIAL);
        if (hd < 0) return;
        hh_buffer *buf = hh_buffer_new(0);
        if (hh_read(hd, buf, 0) >= 0) hh_write(hd, buf->data, buf->used);
        /* Takes (and acknowledges) the next request, answers nothing. */
        hh_read(hd, buf, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        hh_buffer_free(buf);
        hh_close(hd);
    });
    int ad = hh_accept(sd, nullptr, nullptr);
    ASSERT_GE(ad, 0);
    bytes msg = {1, 2, 3};
    hh_buffer *buf = hh_buffer_new(0);
    ASSERT_EQ(hh_write(ad, msg.data(), msg.size()), 3);
    EXPECT_EQ(hh_read(ad, buf, 0), 3);
    ASSERT_EQ(hh_write(ad, msg.data(), msg.size()), 3);
    EXPECT_EQ(hh_read(ad, buf, 0), HH_ERR_TIMEOUT);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hh_write(ad, msg.data(), msg.size()), HH_ERR_LINK);
    EXPECT_EQ(hh_read(ad, buf, 0), HH_ERR_LINK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    hh_buffer_free(buf);
    EXPECT_EQ(hh_close(ad), 0);
    handheld.join();
    hh_close(sd);
}

/* A handheld that does not acknowledge a request: the desktop resends it,
 * but the whole wait for the reply, resends included, ends within the
 * reply timeout (not after every resend of 300 ms, 3.3 s), whether the
 * acknowledgement never comes or comes late and the reply not at all. */
TEST(SerialPty, ResendsEndWithinTheReplyTimeout)
{
    settings_guard g;
    hh_link_settings s;
    hh_get_link_settings(&s);
    s.ack_timeout_ms = 300;
    s.max_retries = 10;
    s.reply_timeout_ms = 1000;
    hh_set_link_settings(&s);
    /* How long the handheld leaves the request unread: for ever (-1: until
     * the desktop has given up), and past two resends. */
    for (int unread_ms : {-1, 900}) {
        pty p;
        int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
        ASSERT_GE(sd, 0);
        ASSERT_EQ(hh_bind(sd, p.slave.c_str()), 0);
        ASSERT_EQ(hh_listen(sd, 1), 0);
        int master = dup(p.master);
        std::atomic<bool> desktop_done{false};
        std::thread handheld([master, unread_ms, &desktop_done] {
            int hd = hh_handheld_attach(master, HH_TRANSPORT_SERIAL);
            if (hd < 0) return;
            hh_buffer *buf = hh_buffer_new(0);
            if (unread_ms >= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(unread_ms));
                /* Takes (and acknowledges) the request, answers nothing. */
                hh_read(hd, buf, 0);
            }
            while (!desktop_done)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            hh_buffer_free(buf);
            hh_close(hd);
        });
        int ad = hh_accept(sd, nullptr, nullptr);
        ASSERT_GE(ad, 0);
        bytes msg = {1, 2, 3};
        hh_buffer *buf = hh_buffer_new(0);
        auto start = std::chrono::steady_clock::now();
        long written = hh_write(ad, msg.data(), msg.size());
        long read = written < 0 ? written : hh_read(ad, buf, 0);
        auto took = std::chrono::steady_clock::now() - start;
        desktop_done = true;
        EXPECT_EQ(read, HH_ERR_TIMEOUT) << unread_ms;
        EXPECT_LT(took, std::chrono::milliseconds(1600)) << "unread for " << unread_ms << " ms";
        hh_buffer_free(buf);
        hh_close(ad);
        handheld.join();
        hh_close(sd);
    }
}

/* Every refused port says why: the system's error or the rule the name
 * broke. */
TEST(SerialPty, BindFailures)
{
    settings_guard g;
    char file[] = "/tmp/serial-test-XXXXXX";
    int f = mkstemp(file);
    ASSERT_GE(f, 0);
    close(f);
    const struct {
        std::string name;
        const char *reason; /* how hh_port_error begins */
    } cases[] = {
        {"/nonexistent/tty", "Cannot open the device: No such file or directory"},
        {"./no-such-cradle", "Cannot open the device: No such file or directory"},
        /* Lexically under /dev/, but not a place there. */
        {"/dev/../nonexistent/tty", "Cannot open the device: No such file or directory"},
        {file, "Cannot use the device: Inappropriate ioctl for device (not a serial line)"},
        {"serial:net:127.0.0.1", "Not a port name: "},
        {"@115200", "Not a port name: "},
        {"serial:net:127.0.0.1:99999", "Not a port name: "},
        {"net:127.0.0.1:99999", "Not a network port: "},
        {"usb:12", "Not a USB port name: "},
    };
    for (const auto &c : cases) {
        int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
        EXPECT_LT(hh_bind(sd, c.name.c_str()), 0) << c.name;
        EXPECT_EQ(std::string(hh_port_error()).rfind(c.reason, 0), 0u)
            << c.name << ": " << hh_port_error();
        EXPECT_EQ(hh_port_pending(sd), nullptr) << c.name;
        hh_close(sd);
    }
    /* A port that binds leaves no reason behind. */
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    ASSERT_EQ(hh_bind(sd, "serial:net:127.0.0.1:0"), 0);
    EXPECT_STREQ(hh_port_error(), "");
    hh_close(sd);
    unlink(file);
}

/* What appears at a device path still to come but is no terminal ends the
 * wait with why, at once. */
TEST(SerialPty, DeviceThatAppearsAsNoTerminal)
{
    settings_guard g;
    char dir[] = "/dev/shm/serial-test-XXXXXX";
    if (!mkdtemp(dir)) GTEST_SKIP() << "/dev/shm cannot be written";
    std::string path = std::string(dir) + "/quill";
    struct cleanup {
        std::string dir, path;
        ~cleanup()
        {
            unlink(path.c_str());
            rmdir(dir.c_str());
        }
    } gone{dir, path};
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    ASSERT_EQ(hh_bind(sd, path.c_str()), 0) << hh_port_error();
    ASSERT_EQ(hh_listen(sd, 1), 0);
    std::thread appear([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int f = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        if (f >= 0) close(f);
    });
    int rc = hh_accept(sd, nullptr, nullptr);
    appear.join();
    EXPECT_LT(rc, 0);
    EXPECT_EQ(std::string(hh_port_error()).rfind("Cannot use the device: ", 0), 0u)
        << hh_port_error();
    hh_close(sd);
}

TEST(SerialPortName, DeviceToCome)
{
    const struct {
        const char *path;
        bool to_come;
    } cases[] = {
        {"/dev/ttyUSB1", true},
        {"/dev/serial/by-id/usb-Palm_Handheld-if00", true},
        {"/dev/..foo", true},
        {"/dev/", false},
        {"/dev", false},
        {"/devices/ttyUSB1", false},
        {"dev/ttyUSB1", false},
        {"./cradle", false},
        {"/dev/../tmp/x", false},
        {"/dev/shm/..", false},
        {"/tmp/dev/ttyUSB1", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(serial_device_to_come(c.path), c.to_come) << c.path;
}

/* A device under /dev/ that is not there yet binds; hh_accept waits for
 * its node and then syncs as over any terminal. */
TEST(SerialPty, DeviceThatAppearsLater)
{
    settings_guard g;
    char dir[] = "/dev/shm/serial-test-XXXXXX";
    if (!mkdtemp(dir)) GTEST_SKIP() << "/dev/shm cannot be written";
    std::string path = std::string(dir) + "/quill";
    struct cleanup {
        std::string dir, path;
        ~cleanup()
        {
            unlink(path.c_str());
            rmdir(dir.c_str());
        }
    } gone{dir, path};
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    ASSERT_EQ(hh_bind(sd, path.c_str()), 0) << hh_port_error();
    ASSERT_NE(hh_port_pending(sd), nullptr);
    EXPECT_EQ(hh_port_pending(sd), path);
    ASSERT_EQ(hh_listen(sd, 1), 0);

    /* Raw, and opened and closed once, as quillsim does: the master then
     * reports a hang-up until the desktop opens the slave. */
    pty p;
    int slave = open(p.slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    close(slave);
    echo_handheld h;
    std::thread plug_in([&] {
        /* Well after hh_accept has begun waiting. */
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (symlink(p.slave.c_str(), path.c_str()) != 0) return;
        for (int i = 0; i < 500; i++) {
            pollfd f = {p.master, POLLIN, 0};
            if (poll(&f, 1, 0) == 0 || !(f.revents & POLLHUP)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        h.start(dup(p.master));
    });
    int ad = hh_accept(sd, nullptr, nullptr);
    plug_in.join();
    ASSERT_GE(ad, 0) << hh_port_error();
    EXPECT_EQ(hh_port_pending(sd), nullptr);
    exchange(ad, 100);
    EXPECT_EQ(hh_close(ad), 0);
    h.thread.join();
    hh_close(sd);
}

TEST(SerialPortName, Parsed)
{
    struct {
        const char *name;
        int rc;
        bool net;
        const char *where; /* path, or host */
        int port;
        long cap;
    } cases[] = {
        {"/dev/ttyUSB0", 0, false, "/dev/ttyUSB0", 0, 0},
        {"/dev/ttyUSB0@57600", 0, false, "/dev/ttyUSB0", 0, 57600},
        {"serial:/dev/quill@19200", 0, false, "/dev/quill", 0, 19200},
        {"/tmp/odd@name", 0, false, "/tmp/odd@name", 0, 0}, /* not a rate */
        {"/dev/ttyS0@", 0, false, "/dev/ttyS0@", 0, 0},
        {"serial:net:127.0.0.1:6416", 0, true, "127.0.0.1", 6416, 0},
        {"serial:net:any:0", 0, true, "any", 0, 0},
        {"/dev/ttyS0@0", HH_ERR_ARGUMENT, false, "", 0, 0},
        {"@9600", HH_ERR_ARGUMENT, false, "", 0, 0},
        {"", HH_ERR_ARGUMENT, false, "", 0, 0},
        {"serial:net:host", HH_ERR_ARGUMENT, false, "", 0, 0},
        {"serial:net:host:70000", HH_ERR_ARGUMENT, false, "", 0, 0},
        {"serial:net::14238", HH_ERR_ARGUMENT, false, "", 0, 0},
    };
    for (const auto &c : cases) {
        serial_port_name n;
        ASSERT_EQ(serial_parse_port(c.name, &n), c.rc) << c.name;
        if (c.rc < 0) continue;
        EXPECT_EQ(n.net, c.net) << c.name;
        EXPECT_EQ(n.net ? n.host : n.path, c.where) << c.name;
        EXPECT_EQ(n.port, c.port) << c.name;
        EXPECT_EQ(n.rate_cap, c.cap) << c.name;
    }
}

/* Emulators connect once and close without a byte before the real
 * connection; one that sends only noise, or nothing for the reply timeout,
 * is no session either. */
TEST(SerialNet, EmptyConnectionsIgnored)
{
    settings_guard g;
    hh_link_settings quick;
    hh_get_link_settings(&quick);
    quick.reply_timeout_ms = 500;
    hh_set_link_settings(&quick);
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    ASSERT_EQ(hh_bind(sd, "serial:net:127.0.0.1:0"), 0);
    ASSERT_EQ(hh_listen(sd, 1), 0);
    int port = hh_descriptor_port(sd);
    ASSERT_GT(port, 0);
    std::string name = "serial:net:127.0.0.1:" + std::to_string(port);
    std::thread handheld([port, name] {
        close(raw_connect(port));
        int noisy = raw_connect(port);
        raw_send(noisy, {0xbe, 0xef, 0x01, 0x02});
        close(noisy);
        int silent = raw_connect(port); /* open, but never a byte */
        int hsd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
        if (hh_connect(hsd, name.c_str()) == 0) {
            hh_buffer *buf = hh_buffer_new(0);
            while (hh_read(hsd, buf, 0) >= 0) {
                bytes out = {'R'};
                out.insert(out.end(), buf->data, buf->data + buf->used);
                if (hh_write(hsd, out.data(), out.size()) < 0) break;
            }
            hh_buffer_free(buf);
        }
        hh_close(hsd);
        close(silent);
    });
    int ad = hh_accept(sd, nullptr, nullptr);
    ASSERT_GE(ad, 0);
    EXPECT_EQ(hh_descriptor_rate(ad), 115200);
    exchange(ad, 3000);
    hh_close(ad);
    handheld.join();
    hh_close(sd);
}

/* Closing a serial:net: link shuts our sending side first and waits for the
 * peer to finish: an emulator still writing its last acknowledgement must
 * not have the connection reset under it. */
TEST(SerialNet, CloseWaitsForThePeer)
{
    settings_guard g;
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    ASSERT_EQ(hh_bind(sd, "serial:net:127.0.0.1:0"), 0);
    ASSERT_EQ(hh_listen(sd, 1), 0);
    std::string name = "serial:net:127.0.0.1:" + std::to_string(hh_descriptor_port(sd));
    std::atomic<bool> saw_end{false};
    std::thread handheld([name, &saw_end] {
        int hsd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
        if (hh_connect(hsd, name.c_str()) == 0) {
            hh_buffer *buf = hh_buffer_new(0);
            while (hh_read(hsd, buf, 0) >= 0) {
                bytes out = {'R'};
                out.insert(out.end(), buf->data, buf->data + buf->used);
                if (hh_write(hsd, out.data(), out.size()) < 0) break;
            }
            saw_end = true;
            hh_buffer_free(buf);
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        hh_close(hsd);
    });
    int ad = hh_accept(sd, nullptr, nullptr);
    ASSERT_GE(ad, 0);
    exchange(ad, 100);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(hh_close(ad), 0);
    auto took = std::chrono::steady_clock::now() - start;
    handheld.join();
    EXPECT_TRUE(saw_end);
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
    hh_close(sd);
}

/*
 * Recorded sessions replayed against our desktop: the handheld's bytes go
 * out as recorded, each read only once our desktop has sent as many DATA
 * packets as the recorded desktop had by then. Every DATA packet of ours
 * (CMP INIT and DLP requests, with their tids) must equal the recorded
 * desktop's, byte for byte.
 */
bool is_data(const slp_packet &p)
{
    return p.type == SLP_TYPE_PADP && !p.body.empty() && p.body[0] == 0x01;
}

bytes wire_of(const slp_packet &p)
{
    bytes w;
    slp_encode(p.dest, p.src, p.type, p.tid, p.body, &w);
    return w;
}

std::vector<bytes> replay_against_desktop(const std::string &name,
                                          const std::function<void(int)> &calls)
{
    auto session = load_recording(name);
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    EXPECT_EQ(hh_bind(sd, "serial:net:127.0.0.1:0"), 0);
    EXPECT_EQ(hh_listen(sd, 1), 0);
    int fd = raw_connect(hh_descriptor_port(sd));
    std::vector<bytes> ours;
    std::thread handheld([&] {
        slp_reader r;
        size_t recorded_data = 0;
        auto collect = [&](int ms) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return false;
            unsigned char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) return false;
            slp_reader_feed(&r, buf, (size_t)n);
            slp_packet pkt;
            while (slp_reader_next(&r, &pkt))
                if (is_data(pkt)) ours.push_back(wire_of(pkt));
            return true;
        };
        for (const auto &io : session) {
            if (!io.from_handheld) {
                slp_reader w;
                slp_reader_feed(&w, io.data.data(), io.data.size());
                slp_packet pkt;
                while (slp_reader_next(&w, &pkt))
                    recorded_data += is_data(pkt);
                continue;
            }
            while (ours.size() < recorded_data && collect(2000)) {
            }
            if (ours.size() < recorded_data) break;
            raw_send(fd, io.data);
        }
        while (collect(100)) {
        }
        close(fd);
    });
    int ad = hh_accept(sd, nullptr, nullptr);
    EXPECT_GE(ad, 0);
    if (ad >= 0) {
        calls(ad);
        hh_close(ad);
    }
    handheld.join();
    hh_close(sd);
    return ours;
}

std::vector<bytes> recorded_desktop_data(const std::string &name)
{
    bytes stream;
    for (const auto &io : load_recording(name))
        if (!io.from_handheld) stream.insert(stream.end(), io.data.begin(), io.data.end());
    slp_reader r;
    slp_reader_feed(&r, stream.data(), stream.size());
    std::vector<bytes> out;
    slp_packet pkt;
    while (slp_reader_next(&r, &pkt))
        if (is_data(pkt)) out.push_back(wire_of(pkt));
    return out;
}

TEST(SerialRecordings, OurDesktopSendsWhatTheRecordedOneSent)
{
    settings_guard g;
    struct {
        const char *name;
        std::function<void(int)> calls;
    } cases[] = {
        {"no-op-test.serial-net.json",
         [](int sd) {
             hh_sys_info sys;
             hh_user_info user;
             EXPECT_GE(dlp_ReadSysInfo(sd, &sys), 0);
             EXPECT_GE(dlp_ReadUserInfo(sd, &user), 0);
             EXPECT_GE(dlp_EndOfSync(sd, 0), 0);
         }},
        {"read-memo-test.serial-net.json",
         [](int sd) {
             hh_sys_info sys;
             hh_user_info user;
             int handle = -1, count = 0;
             hh_buffer *buf = hh_buffer_new(0xFFFF);
             uint32_t ids[500];
             EXPECT_GE(dlp_ReadSysInfo(sd, &sys), 0);
             EXPECT_GE(dlp_ReadUserInfo(sd, &user), 0);
             EXPECT_GE(dlp_OpenConduit(sd), 0);
             EXPECT_GE(dlp_OpenDB(sd, 0, 0x80, "MemoDB", &handle), 0);
             EXPECT_GE(dlp_ReadOpenDBInfo(sd, handle, &count), 0);
             EXPECT_GE(dlp_ReadAppBlock(sd, handle, 0, 0xFFFF, buf), 0);
             EXPECT_GE(dlp_ReadRecordIDList(sd, handle, 0, 0, 500, ids, &count), 0);
             EXPECT_GE(dlp_ReadRecordById(sd, handle, ids[0], buf, nullptr, nullptr, nullptr), 0);
             EXPECT_GE(dlp_CloseDB(sd, handle), 0);
             EXPECT_GE(dlp_EndOfSync(sd, 0), 0);
             hh_buffer_free(buf);
         }},
        {"pose-serial-memo-big.serial-net.json",
         [](int sd) {
             /* The 3,000-byte memo is the recorded WriteRecord's data: its
              * three fragments follow 4-byte PADP headers, and the record
              * starts after the request's 14-byte head. */
             bytes memo;
             for (const bytes &w : recorded_desktop_data("pose-serial-memo-big.serial-net.json"))
                 if (w[8] == 2) memo.insert(memo.end(), w.begin() + 14, w.end() - 2);
             memo.erase(memo.begin(), memo.begin() + 14);
             ASSERT_EQ(memo.size(), 3000u);
             int handle = -1, count = -1;
             uint32_t id = 0;
             hh_buffer *buf = hh_buffer_new(0xFFFF);
             EXPECT_GE(dlp_OpenDB(sd, 0, 0xC0, "MemoDB", &handle), 0);
             EXPECT_GE(dlp_WriteRecord(sd, handle, 0, 0, 1, memo.data(), 3000, &id), 0);
             EXPECT_EQ(id, 0x00B0C001u);
             EXPECT_EQ(dlp_ReadRecordById(sd, handle, id, buf, nullptr, nullptr, nullptr), 3000);
             EXPECT_TRUE(std::equal(memo.begin(), memo.end(), buf->data));
             EXPECT_GE(dlp_DeleteCategory(sd, handle, 1), 0);
             EXPECT_GE(dlp_ReadOpenDBInfo(sd, handle, &count), 0);
             EXPECT_EQ(count, 0);
             EXPECT_GE(dlp_CloseDB(sd, handle), 0);
             EXPECT_GE(dlp_EndOfSync(sd, 0), 0);
             hh_buffer_free(buf);
         }},
        {"pose-serial-rpc.serial-net.json",
         [](int sd) {
             /* Over serial D0 arrives (the trap echo does not): the area
              * queries give the ROM's start and size, and MemMove reads it. */
             EXPECT_EQ(hh_descriptor_framing(sd), HH_FRAMING_SERIAL);
             RPC_params p;
             uint32_t start = 0, size = 0;
             ASSERT_EQ(PackRPC(&p, 0xA23E, 2, -4, htonl(0xFFFFFFFF), 0), 0);
             EXPECT_EQ(dlp_RPC(sd, &p, &start), 0);
             EXPECT_EQ(start, 0x10C00000u);
             ASSERT_EQ(PackRPC(&p, 0xA23E, 2, -4, htonl(start), 0), 0);
             EXPECT_EQ(dlp_RPC(sd, &p, &size), 0);
             EXPECT_EQ(size, 0x00200000u);
             unsigned char rom[256] = {};
             for (int half = 0; half < 2; half++) {
                 uint32_t err = 99;
                 ASSERT_EQ(PackRPC(&p, 0xA026, 2, 128, rom + 128 * half, 0, -4,
                                   htonl(start + 128 * half), -4, htonl(128), 0),
                           0);
                 EXPECT_EQ(dlp_RPC(sd, &p, &err), 0);
                 EXPECT_EQ(err, 0u);
             }
             EXPECT_EQ(rom[2], 0x47);
             EXPECT_EQ(rom[3], 0xda);
             EXPECT_EQ(std::memcmp(rom + 0x10, "PalmCard", 8), 0);
             EXPECT_GE(dlp_EndOfSync(sd, 0), 0);
         }},
    };
    for (const auto &c : cases) {
        std::vector<bytes> ours = replay_against_desktop(c.name, c.calls);
        std::vector<bytes> recorded = recorded_desktop_data(c.name);
        ASSERT_EQ(ours.size(), recorded.size()) << c.name;
        for (size_t i = 0; i < ours.size(); i++)
            EXPECT_EQ(ours[i], recorded[i]) << c.name << " packet " << i;
    }
}

} // namespace
