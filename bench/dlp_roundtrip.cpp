/*
 * DLP round trips between our desktop and handheld roles over loopback TCP
 * (ReadUserInfo-sized messages), against a raw TCP ping-pong moving the
 * same byte counts. The ratio shows what framing, the codec and the socket
 * layer cost; Nagle or delayed-ACK stalls would drop it far below 50 %.
 */
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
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

namespace
{

double dlp_rate = 0, raw_rate = 0;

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

void quiet_settings()
{
    hh_link_settings s;
    hh_get_link_settings(&s);
    s.wakeup_port = 0;
    hh_set_link_settings(&s);
}

void BM_DlpReadUserInfo(benchmark::State &state)
{
    quiet_settings();
    int listener = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    if (hh_bind(listener, "net:127.0.0.1:0") < 0 || hh_listen(listener, 1) < 0) {
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    std::string name = "net:127.0.0.1:" + std::to_string(hh_descriptor_port(listener));
    std::thread handheld([name]() {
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
    hh_user_info u{};
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (dlp_ReadUserInfo(sd, &u) < 0) {
            state.SkipWithError("ReadUserInfo failed");
            break;
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (secs > 0) dlp_rate = (double)state.iterations() / secs;
    hh_close(sd);
    handheld.join();
    state.SetItemsProcessed(state.iterations());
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

void BM_RawTcpPingPong(benchmark::State &state)
{
    size_t request, response;
    message_sizes(&request, &response);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(lfd, 1) < 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
        state.SkipWithError("cannot listen on loopback");
        close(lfd);
        return;
    }
    std::thread server([lfd, request, response]() {
        int fd = accept(lfd, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<unsigned char> in(request), out(response, 0x5A);
        while (exact(fd, in.data(), in.size(), false) && exact(fd, out.data(), out.size(), true)) {
        }
        close(fd);
    });
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<unsigned char> out(request, 0x10), in(response);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!exact(fd, out.data(), out.size(), true) || !exact(fd, in.data(), in.size(), false)) {
            state.SkipWithError("ping-pong failed");
            break;
        }
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (secs > 0) raw_rate = (double)state.iterations() / secs;
    close(fd);
    server.join();
    close(lfd);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DlpReadUserInfo)->UseRealTime();
BENCHMARK(BM_RawTcpPingPong)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (dlp_rate > 0 && raw_rate > 0)
        std::printf("\nDLP round trips: %.0f/s, raw TCP ping-pong: %.0f/s, ratio %.1f %% "
                    "(target >= 50 %%)\n",
                    dlp_rate, raw_rate, 100.0 * dlp_rate / raw_rate);
    return 0;
}
