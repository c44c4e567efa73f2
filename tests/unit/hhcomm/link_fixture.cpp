/*
 * Puts both ends of a link into one test process. listen_loopback() opens a desktop listener on a
 * free port; start_pair() runs the handheld in a thread that connects to it while the caller
 * accepts. The raw_ functions go round the library and exchange NetSync frames over a plain TCP
 * socket, and start_replay() drives them with the entries load_recording() has parsed, collecting
 * differences instead of failing the test from its thread.
 */
#include "link_fixture.h"
#include "fixture_file.h"
#include "usb_fake.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

void fast_link_settings(int reply_timeout_ms)
{
    hh_link_settings s;
    // Starting from the current settings keeps every field not set below as it was.
    hh_get_link_settings(&s);
    s.reply_timeout_ms = reply_timeout_ms;
    s.wakeup_port = 0;
    s.wakeup_wait_ms = 0;
    s.connect_wait_ms = 2000;
    hh_set_link_settings(&s);
}

listening_desktop listen_loopback()
{
    listening_desktop d;
    d.sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    EXPECT_GE(d.sd, 0);
    EXPECT_EQ(hh_bind(d.sd, "net:127.0.0.1:0"), 0);
    EXPECT_EQ(hh_listen(d.sd, 1), 0);
    // The bind asked for port 0, so the real number is known only from here on.
    d.port = hh_descriptor_port(d.sd);
    d.port_name = "net:127.0.0.1:" + std::to_string(d.port);
    return d;
}

void serve_handheld(int sd, const dlp_handler &handler)
{
    fake_serve_dlp(sd, handler);
}

loopback_pair::~loopback_pair()
{
    // The desktop end goes first: the handheld thread serves until the link closes, so joining
    // before the close could wait for ever.
    if (desktop >= 0) hh_close(desktop);
    if (handheld.joinable()) handheld.join();
}

void start_pair(loopback_pair *pair, dlp_handler handler)
{
    listening_desktop d = listen_loopback();
    std::string name = d.port_name;
    // Name and handler are copied into the thread, which goes on running after this function and
    // its locals are gone.
    pair->handheld = std::thread([name, handler]() {
        int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
        if (sd < 0) return;
        if (hh_connect(sd, name.c_str()) == 0) serve_handheld(sd, handler);
        hh_close(sd);
    });
    pair->desktop = hh_accept(d.sd, nullptr, nullptr);
    hh_close(d.sd);
    ASSERT_GE(pair->desktop, 0);
}

std::vector<unsigned char> hex_bytes(const std::string &hex)
{
    std::vector<unsigned char> out;
    // Two digits make one byte, and an odd digit at the end is dropped: "abc" gives the single
    // byte 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

/* The recordings are flat arrays of {"type": ..., "data": ...}; a small
 * scanner is enough. */
std::vector<recorded_io> load_recording(const std::string &name)
{
    std::string text = fixture_contents(std::string(RECORDINGS_DIR) + "/" + name);
    std::vector<recorded_io> out;
    size_t pos = 0;
    for (;;) {
        size_t open = text.find('{', pos);
        if (open == std::string::npos) break;
        size_t close = text.find('}', open);
        if (close == std::string::npos) break;
        std::string obj = text.substr(open, close - open);
        auto value = [&](const char *key) {
            size_t k = obj.find(std::string("\"") + key + "\"");
            if (k == std::string::npos) return std::string();
            // Searching from the colon skips the key's own closing quote.
            size_t q1 = obj.find('"', obj.find(':', k) + 1);
            size_t q2 = obj.find('"', q1 + 1);
            return obj.substr(q1 + 1, q2 - q1 - 1);
        };
        out.push_back({value("type") == "read", hex_bytes(value("data"))});
        pos = close + 1;
    }
    return out;
}

int raw_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool raw_send(int fd, const std::vector<unsigned char> &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

static bool read_exact(int fd, unsigned char *p, size_t n, int timeout_ms)
{
    while (n > 0) {
        pollfd pf = {fd, POLLIN, 0};
        // The timeout covers one wait, not the whole read, so a peer that trickles bytes can take
        // longer in total.
        if (poll(&pf, 1, timeout_ms) <= 0) return false;
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

std::vector<unsigned char> raw_read_frame(int fd, int timeout_ms)
{
    std::vector<unsigned char> frame(6);
    if (!read_exact(fd, frame.data(), 6, timeout_ms)) return {};
    // The payload size stands in bytes 2 to 5. The limit of 1 MiB keeps a wrong size from causing
    // a huge allocation. A frame without payload still returns its 6 header bytes, so it differs
    // from the empty result of a failure.
    size_t len = get_long(&frame[2]);
    if (len > (1u << 20)) return {};
    frame.resize(6 + len);
    if (!read_exact(fd, frame.data() + 6, len, timeout_ms)) return {};
    return frame;
}

bool raw_handheld_handshake(int fd)
{
    std::vector<recorded_io> s = load_recording("pose-owner.net.json");
    // Entries 0, 2 and 4 are sent; for 1 and 3 the desktop's frame must arrive, but its content is
    // not compared.
    return raw_send(fd, s[0].data) && !raw_read_frame(fd).empty() && raw_send(fd, s[2].data) &&
           !raw_read_frame(fd).empty() && raw_send(fd, s[4].data);
}

static std::string hex_of(const std::vector<unsigned char> &v)
{
    std::string out;
    char b[4];
    for (unsigned char c : v) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

void start_replay(replay_handheld *r, const std::vector<recorded_io> &session, int port)
{
    r->thread = std::thread([r, session, port]() {
        int fd = raw_connect(port);
        if (fd < 0) {
            r->mismatches.push_back("connect failed");
            return;
        }
        for (size_t i = 0; i < session.size(); i++) {
            if (session[i].from_handheld) {
                if (!raw_send(fd, session[i].data)) {
                    r->mismatches.push_back("send failed at entry " + std::to_string(i));
                    break;
                }
                continue;
            }
            std::vector<unsigned char> got = raw_read_frame(fd);
            if (got != session[i].data) {
                r->mismatches.push_back("entry " + std::to_string(i) + ": expected " +
                                        hex_of(session[i].data) + " got " + hex_of(got));
                // A frame that differs is noted and the replay goes on; after a timeout or a
                // closed connection nothing more can be read.
                if (got.empty()) break;
            }
        }
        close(fd);
    });
}
