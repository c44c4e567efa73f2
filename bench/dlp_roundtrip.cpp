/*
 * DLP round trips between our desktop and handheld roles over loopback TCP
 * (ReadUserInfo-sized messages), against a raw TCP ping-pong moving the
 * same byte counts. The ratio (raw time / DLP time, i.e. the DLP rate as a
 * share of the raw rate) shows what framing, the codec and the socket layer
 * cost; Nagle or delayed-ACK stalls would drop it far below 50 %.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hhcomm/hhcomm.h"
#include "paired.h"

namespace
{

const int EXCHANGES = 2000;
const int PAIRS = 11;

hh_user_info bench_user()
{
    hh_user_info u{};
    u.user_id = 4242;
    u.last_sync_pc = 65536;
    u.last_sync_date = 1700000000;
    std::strcpy(u.username, "Palm OS Emulator");
    return u;
}

/* Bytes of one ReadUserInfo exchange as framed on the wire. */
void message_sizes(size_t *request, size_t *response)
{
    hh_buffer *b = hh_buffer_new(0);
    dlp_request req{DLP_ReadUserInfo, {}};
    *request = 6 + (size_t)dlp_encode_request(req, b);
    dlp_response res{DLP_ReadUserInfo, 0, {{0x20, {}}}};
    dlp_encode_user_info(bench_user(), &res.args[0].data);
    *response = 6 + (size_t)dlp_encode_response(res, b);
    hh_buffer_free(b);
}

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

bool exact(int fd, unsigned char *p, size_t n, bool writing)
{
    while (n > 0) {
        ssize_t r = writing ? send(fd, p, n, MSG_NOSIGNAL) : recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

/* A raw TCP connection on loopback whose far end answers every request of
 * `request` bytes with `response` bytes. */
int raw_pair(size_t request, size_t response, int cpu, std::thread *server)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(lfd, 1) < 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
        close(lfd);
        return -1;
    }
    *server = std::thread([lfd, request, response, cpu]() {
        paired::pin(0, cpu);
        int fd = accept(lfd, nullptr, nullptr);
        close(lfd);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<unsigned char> in(request), out(response, 0x5A);
        while (exact(fd, in.data(), in.size(), false) && exact(fd, out.data(), out.size(), true)) {
        }
        close(fd);
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/* Our desktop connected to our handheld role answering ReadUserInfo. */
int dlp_pair(int cpu, std::thread *handheld)
{
    int listener = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    if (hh_bind(listener, "net:127.0.0.1:0") < 0 || hh_listen(listener, 1) < 0) return -1;
    std::string name = "net:127.0.0.1:" + std::to_string(hh_descriptor_port(listener));
    *handheld = std::thread([name, cpu]() {
        paired::pin(0, cpu);
        int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
        if (hh_connect(sd, name.c_str()) == 0) {
            hh_buffer *buf = hh_buffer_new(256);
            dlp_response res{DLP_ReadUserInfo, 0, {{0x20, {}}}};
            dlp_encode_user_info(bench_user(), &res.args[0].data);
            dlp_request req;
            while (hh_read(sd, buf, 0) >= 0 &&
                   dlp_decode_request(buf->data, buf->used, &req) == 0 &&
                   dlp_encode_response(res, buf) > 0 && hh_write(sd, buf->data, buf->used) > 0) {
            }
            hh_buffer_free(buf);
        }
        hh_close(sd);
    });
    int sd = hh_accept(listener, nullptr, nullptr);
    hh_close(listener);
    return sd;
}

} // namespace

int main()
{
    hh_link_settings s;
    hh_get_link_settings(&s);
    s.wakeup_port = 0;
    hh_set_link_settings(&s);

    size_t request, response;
    message_sizes(&request, &response);
    std::printf("%d ReadUserInfo round trips (%zu + %zu bytes) against raw TCP ping-pong\n",
                EXCHANGES, request, response);
    bool failed = false;
    /* Both connections are made anew in each placement, so their handheld
     * threads start on the CPU it names. */
    auto measure = [&](const paired::cpus &cpus) -> std::vector<double> {
        std::thread handheld, server;
        int sd = dlp_pair(cpus.handheld, &handheld);
        int fd = raw_pair(request, response, cpus.handheld, &server);
        if (sd < 0 || fd < 0) {
            std::fprintf(stderr, "cannot set up the loopback connections\n");
            failed = true;
            if (handheld.joinable()) handheld.detach();
            if (server.joinable()) server.detach();
            return {};
        }
        hh_user_info u{};
        std::vector<unsigned char> out(request, 0x10), in(response);
        auto dlp_side = [&]() {
            auto t = std::chrono::steady_clock::now();
            for (int i = 0; i < EXCHANGES; i++)
                if (dlp_ReadUserInfo(sd, &u) < 0) return -1.0;
            return seconds_since(t);
        };
        auto raw_side = [&]() {
            auto t = std::chrono::steady_clock::now();
            for (int i = 0; i < EXCHANGES; i++)
                if (!exact(fd, out.data(), out.size(), true) ||
                    !exact(fd, in.data(), in.size(), false))
                    return -1.0;
            return seconds_since(t);
        };
        auto ratios = paired::interleave(PAIRS, dlp_side, raw_side,
                                         [](double dlp, double raw) { return 100.0 * raw / dlp; });
        hh_close(sd);
        close(fd);
        handheld.join();
        server.join();
        return ratios;
    };
    int status = paired::report_placements("dlp_roundtrip",
                                           "DLP round-trip rate as a share of raw TCP ping-pong",
                                           false, 50.0, measure, " %");
    return failed ? 1 : status;
}
