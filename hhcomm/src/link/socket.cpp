/*
 * Descriptors and the network listener. Every descriptor is a real OS file
 * descriptor: hh_socket hands out a placeholder, and hh_bind moves the bound
 * socket onto the same number with dup2, so a caller's select() keeps
 * working. The table maps each number to its link.
 */
#include "link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "hhcomm/dlp.h"
#include "syslink.h"
#include "hhcomm/trace.h"
#include "usb.h"

namespace
{

std::mutex table_mutex;
std::map<int, std::unique_ptr<hh_link>> &table()
{
    static std::map<int, std::unique_ptr<hh_link>> t;
    return t;
}

void set_cloexec(int fd)
{
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}


/* Ends a connected TCP stream gently: our side is shut first, then the
 * peer's remaining bytes are read (and dropped) until it closes too, for at
 * most a second (or the reply timeout, if shorter: a peer silent that long
 * counts as gone). Closing at once while the peer still writes resets the
 * connection, and some emulators die of the SIGPIPE that follows. */
void linger_close(int fd)
{
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0 || type != SOCK_STREAM) return;
    if (shutdown(fd, SHUT_WR) < 0) return;
    int wait = 1000;
    int reply = hh_settings().reply_timeout_ms;
    if (reply >= 0 && reply < wait) wait = reply;
    long long deadline = hh_now_ms() + wait;
    unsigned char scratch[4096];
    for (;;) {
        long long left = deadline - hh_now_ms();
        if (left <= 0) return;
        pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, (int)left);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return;
        ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return; /* the peer finished, or the connection failed */
    }
}

/* Removes a descriptor from the table and closes everything it holds. */
void destroy(std::unique_ptr<hh_link> link)
{
    if (!link) return;
    if (link->ops && link->ops->close) link->ops->close(link.get());
    link->carrier.reset();
    if (link->wakeup_fd >= 0) close(link->wakeup_fd);
    if (link->fd >= 0 && link->state == HH_LINK_CONNECTED) linger_close(link->fd);
    if (link->fd >= 0) close(link->fd);
}

/* TIDEWIRE_REPLY_TIMEOUT_MS, when it holds a whole number of milliseconds
 * from 1 to one hour; else `fallback`. Tests use it to make a silent
 * handheld fail in a moment instead of half a minute. */
int reply_timeout_from_environment(int fallback)
{
    const char *text = std::getenv("TIDEWIRE_REPLY_TIMEOUT_MS");
    if (!text || !*text) return fallback;
    long value = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9') return fallback;
        value = value * 10 + (*p - '0');
        if (value > 3600000) return fallback;
    }
    return value > 0 ? (int)value : fallback;
}

/* TIDEWIRE_WAKEUP_PORT, when it holds a UDP port from 1 to 65535, or 0
 * for no wakeup at all; else `fallback`. Tests give each desktop and its
 * handhelds a port of their own instead of the machine's one 14237. */
int wakeup_port_from_environment(int fallback)
{
    const char *text = std::getenv("TIDEWIRE_WAKEUP_PORT");
    if (!text || !*text || std::strlen(text) > 5) return fallback;
    long value = 0;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9') return fallback;
        value = value * 10 + (*p - '0');
    }
    return value <= 65535 ? (int)value : fallback;
}

std::unique_ptr<hh_link> unregister(int sd)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    auto it = table().find(sd);
    if (it == table().end()) return nullptr;
    std::unique_ptr<hh_link> link = std::move(it->second);
    table().erase(it);
    return link;
}

/* "net:..." but not "serial:net:...". */
const char *net_rest(const char *port_name)
{
    if (port_name && std::strncmp(port_name, "net:", 4) == 0) return port_name + 4;
    return nullptr;
}

/* Registers a connected network link around `fd` and runs `handshake`. */
int register_net(int fd, hh_role role, const std::string &port_name, int (*handshake)(hh_link *))
{
    auto link = std::make_unique<hh_link>();
    link->fd = fd;
    link->role = role;
    link->state = HH_LINK_CONNECTED;
    link->transport = HH_TRANSPORT_NET;
    link->ops = &hh_netsync_ops;
    link->port_name = port_name;
    hh_link *raw = link.get();
    int sd = hh_link_register(fd, std::move(link));
    if (sd < 0) return sd;
    int rc = handshake(raw);
    if (rc < 0) {
        destroy(unregister(sd));
        return rc;
    }
    return sd;
}

/* Accepts one waiting TCP connection on a network listener's socket
 * (made non-blocking here, so a connection gone before accept4 cannot
 * block us): the fd with TCP_NODELAY, HH_ERR_TIMEOUT when none is waiting,
 * HH_ERR_NOT_ALLOWED (closed) when its address is not allowed. */
int take_connection(hh_link *listener, sockaddr_in *peer)
{
    int flags = fcntl(listener->fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(listener->fd, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
        socklen_t len = sizeof *peer;
        int fd = accept4(listener->fd, reinterpret_cast<sockaddr *>(peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return HH_ERR_TIMEOUT;
            return HH_ERR_LINK;
        }
        if (!hh_net_allowed(listener->allow, peer->sin_addr)) {
            hh_trace(1, "%s: a connection from %s:%u: not an allowed address, closed",
                     listener->port_name.c_str(), inet_ntoa(peer->sin_addr),
                     ntohs(peer->sin_port));
            close(fd);
            return HH_ERR_NOT_ALLOWED;
        }
        hh_set_nodelay(fd);
        return fd;
    }
}

/* Whether a first byte arrives on `fd` within the reply timeout (it is
 * left unread). */
bool first_byte_arrives(int fd)
{
    char probe;
    ssize_t first = -1;
    if (hh_wait_readable(fd, hh_settings().reply_timeout_ms) == 1) {
        do
            first = recv(fd, &probe, 1, MSG_PEEK);
        while (first < 0 && errno == EINTR);
    }
    return first > 0;
}

/* Whether a listening link takes TCP connections itself. */
bool takes_connections(const hh_link *link)
{
    if (!link || link->state != HH_LINK_LISTENING) return false;
    if (link->transport == HH_TRANSPORT_NET) return true;
    return link->transport == HH_TRANSPORT_SERIAL &&
           std::strncmp(link->port_name.c_str(), "serial:net:", 11) == 0;
}

} // namespace

namespace
{
/* The reason the last port of this thread could not be opened. Per thread:
 * quillsim and the tests open ports from several threads at once. */
thread_local std::string port_error;
} // namespace

void hh_port_fail(const char *port, const char *format, ...)
{
    int saved = errno;
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    port_error = text;
    hh_trace(1, "%s: %s", port ? port : "", text);
    errno = saved;
}

void hh_port_fail_clear()
{
    port_error.clear();
}

const char *hh_port_error(void)
{
    return port_error.c_str();
}

long long hh_now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

hh_link_settings &hh_settings()
{
    /* Defaults: a real handheld gives up after 30 s without a packet, so a
     * desktop waits as long for an answer; the handheld role waits briefly
     * for the wakeup answer because a simulator need not mimic the 5 s.
     * TIDEWIRE_REPLY_TIMEOUT_MS replaces the reply timeout,
     * TIDEWIRE_WAKEUP_PORT the wakeup port. */
    static hh_link_settings s = {
        reply_timeout_from_environment(30000), /* reply_timeout_ms */
        2000,           /* ack_timeout_ms */
        10,             /* max_retries */
        500,            /* wakeup_wait_ms */
        wakeup_port_from_environment(HH_WAKEUP_PORT), /* wakeup_port */
        10000,          /* connect_wait_ms */
        0,              /* pace */
    };
    return s;
}

void hh_get_link_settings(hh_link_settings *out)
{
    if (out) *out = hh_settings();
}

void hh_set_link_settings(const hh_link_settings *in)
{
    if (in) hh_settings() = *in;
}

hh_link *hh_link_get(int sd)
{
    std::lock_guard<std::mutex> lock(table_mutex);
    auto it = table().find(sd);
    return it == table().end() ? nullptr : it->second.get();
}

int hh_link_register(int fd, std::unique_ptr<hh_link> link)
{
    if (fd < 0 || !link) return HH_ERR_ARGUMENT;
    link->fd = fd;
    std::lock_guard<std::mutex> lock(table_mutex);
    auto &slot = table()[fd];
    if (slot) {
        /* A stale entry: its fd was closed behind our back and reused. */
        slot->fd = -1;
        slot->wakeup_fd = -1;
    }
    slot = std::move(link);
    return fd;
}

int hh_next_tid(hh_link *link)
{
    int tid = link->next_tid;
    if (tid <= 0 || tid >= 0xFF) tid = 1;
    link->next_tid = tid + 1 >= 0xFF ? 1 : tid + 1;
    return tid;
}

int hh_wait_readable(int fd, int timeout_ms)
{
    long long deadline = timeout_ms < 0 ? 0 : hh_now_ms() + timeout_ms;
    for (;;) {
        int wait = -1;
        if (timeout_ms >= 0) {
            long long left = deadline - hh_now_ms();
            wait = left < 0 ? 0 : (int)left;
        }
        pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, wait);
        if (rc > 0) return 1; /* readable, or hung up: the read tells which */
        if (rc == 0) return 0;
        if (errno != EINTR) return HH_ERR_LINK;
    }
}

int hh_write_all(int fd, const unsigned char *data, size_t size)
{
    int timeout = hh_settings().reply_timeout_ms;
    while (size > 0) {
        /* Non-blocking sends, so that a peer that stops reading runs into
         * the timeout below instead of blocking us for ever. */
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == ENOTSOCK) n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= (size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p = {fd, POLLOUT, 0};
            int rc = poll(&p, 1, timeout < 0 ? -1 : timeout);
            if (rc == 0) return HH_ERR_TIMEOUT;
            if (rc < 0 && errno != EINTR) return HH_ERR_LINK;
            continue;
        }
        return HH_ERR_LINK;
    }
    return 0;
}

int hh_net_parse(const char *text, int default_port, sockaddr_in *addr, bool *any)
{
    if (!text || !addr) return HH_ERR_ARGUMENT;
    std::string host = text;
    int port = default_port;
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        std::string digits = host.substr(colon + 1);
        host.erase(colon);
        if (digits.empty() || digits.size() > 5) return HH_ERR_ARGUMENT;
        long value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return HH_ERR_ARGUMENT;
            value = value * 10 + (c - '0');
        }
        if (value > 65535) return HH_ERR_ARGUMENT;
        port = (int)value;
    }
    std::memset(addr, 0, sizeof *addr);
    addr->sin_family = AF_INET;
    addr->sin_port = htons((uint16_t)port);
    bool all = host.empty() || host == "any";
    if (any) *any = all;
    if (all) {
        addr->sin_addr.s_addr = htonl(INADDR_ANY);
        return 0;
    }
    if (inet_pton(AF_INET, host.c_str(), &addr->sin_addr) == 1) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return HH_ERR_ARGUMENT;
    addr->sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

void hh_set_nodelay(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int hh_net_connect(const sockaddr_in &addr, int wait_ms)
{
    long long deadline = hh_now_ms() + (wait_ms < 0 ? 0 : wait_ms);
    for (;;) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return HH_ERR_LINK;
        if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
            hh_set_nodelay(fd);
            return fd;
        }
        int err = errno;
        close(fd);
        bool retry = err == ECONNREFUSED || err == EINTR || err == ETIMEDOUT ||
                     err == ENETUNREACH || err == EHOSTUNREACH || err == EAGAIN;
        if (!retry || hh_now_ms() >= deadline) {
            hh_trace(1, "cannot connect to TCP %s:%u: %s", inet_ntoa(addr.sin_addr),
                     ntohs(addr.sin_port), hh_trace_why(err).c_str());
            errno = err; /* callers tell "nobody listening" from the rest */
            return HH_ERR_LINK;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int hh_socket(int family, int type, int protocol)
{
    if (family != HH_FAMILY || type != HH_TYPE_STREAM ||
        (protocol != HH_PROTO_DLP && protocol != HH_PROTO_SYSTEM))
        return HH_ERR_ARGUMENT;
    /* A placeholder that holds the number until hh_bind or hh_connect puts
     * the real socket or device on it. */
    int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd < 0) return HH_ERR_LINK;
    auto link = std::make_unique<hh_link>();
    link->protocol = protocol;
    return hh_link_register(fd, std::move(link));
}

int hh_bind(int sd, const char *port_name)
{
    hh_port_fail_clear();
    hh_link *link = hh_link_get(sd);
    if (!port_name || !*port_name) {
        hh_port_fail("", "No port name was given");
        return HH_ERR_ARGUMENT;
    }
    if (!link || link->state != HH_LINK_NEW) {
        hh_port_fail(port_name, "Not a fresh descriptor from hh_socket");
        return HH_ERR_ARGUMENT;
    }
    link->port_name = port_name;
    if (hh_usb_port(port_name)) {
        int rc = hh_usb_bind(link, port_name);
        if (rc == HH_ERR_ARGUMENT)
            hh_port_fail(port_name, "Not a USB port name: usb: or usb:VVVV:PPPP, the vendor "
                                    "and product in hexadecimal");
        if (rc < 0) return rc;
        link->state = HH_LINK_BOUND;
        return 0;
    }
    const char *rest = net_rest(port_name);
    if (!rest) {
        int rc = hh_serial_bind(link, port_name);
        if (rc < 0) return rc;
        link->transport = HH_TRANSPORT_SERIAL;
        link->state = HH_LINK_BOUND;
        return 0;
    }
    sockaddr_in addr{};
    bool any = false;
    if (hh_net_parse(rest, HH_NET_PORT, &addr, &any) < 0) {
        hh_port_fail(port_name, "Not a network port: net:any, net:HOST or net:HOST:PORT, with a "
                                "known host and a port from 1 to 65535");
        return HH_ERR_ARGUMENT;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        hh_port_fail(port_name, "Cannot make a TCP socket: %s", hh_trace_why(errno).c_str());
        return HH_ERR_LINK;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        int err = errno;
        hh_port_fail(port_name, "Cannot listen on TCP %s:%u: %s", inet_ntoa(addr.sin_addr),
                     ntohs(addr.sin_port),
                     err == EACCES ? "Permission denied (ports below 1024 need root)"
                                   : hh_trace_why(err).c_str());
        close(fd);
        return HH_ERR_LINK;
    }
    if (dup2(fd, sd) < 0) {
        hh_port_fail(port_name, "Cannot set the port up: %s", hh_trace_why(errno).c_str());
        close(fd);
        return HH_ERR_LINK;
    }
    close(fd);
    set_cloexec(sd);
    socklen_t len = sizeof addr;
    getsockname(sd, reinterpret_cast<sockaddr *>(&addr), &len);
    link->net_addr = addr;
    link->net_any = any;
    link->transport = HH_TRANSPORT_NET;
    link->state = HH_LINK_BOUND;
    return 0;
}

int hh_listen(int sd, int backlog)
{
    hh_link *link = hh_link_get(sd);
    if (!link || link->state != HH_LINK_BOUND) return HH_ERR_ARGUMENT;
    if (link->transport == HH_TRANSPORT_NET) {
        if (listen(sd, backlog > 0 ? backlog : 1) < 0) return HH_ERR_LINK;
        int port = hh_settings().wakeup_port;
        link->wakeup_fd = port > 0 ? hh_wakeup_open(link->net_addr, link->net_any, port) : -1;
        hh_trace(1, "%s: listening on TCP %s:%u%s%s", link->port_name.c_str(),
                 inet_ntoa(link->net_addr.sin_addr), ntohs(link->net_addr.sin_port),
                 link->wakeup_fd >= 0 ? "; answering wakeups on UDP " : "; no wakeup answers",
                 link->wakeup_fd >= 0 ? std::to_string(port).c_str() : "");
    }
    link->role = HH_ROLE_DESKTOP;
    link->state = HH_LINK_LISTENING;
    return 0;
}

const char *hh_port_pending(int sd)
{
    hh_link *link = hh_link_get(sd);
    if (!link || link->state == HH_LINK_NEW || link->transport != HH_TRANSPORT_SERIAL)
        return nullptr;
    return hh_serial_pending(link);
}

int hh_descriptor_port(int sd)
{
    hh_link *link = hh_link_get(sd);
    if (!link) return HH_ERR_ARGUMENT;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(sd, reinterpret_cast<sockaddr *>(&addr), &len) < 0 ||
        addr.sin_family != AF_INET)
        return HH_ERR_ARGUMENT;
    return ntohs(addr.sin_port);
}

int hh_accept(int sd, void *addr, size_t *addrlen)
{
    hh_port_fail_clear();
    hh_link *link = hh_link_get(sd);
    if (!link || link->state != HH_LINK_LISTENING) return HH_ERR_ARGUMENT;
    bool usb = hh_usb_port(link->port_name.c_str());
    if (link->transport == HH_TRANSPORT_SERIAL || usb) {
        std::unique_ptr<hh_link> accepted;
        int fd = usb ? hh_usb_accept(link, &accepted) : hh_serial_accept(link, &accepted);
        if (fd < 0) return fd;
        if (!accepted) {
            close(fd);
            return HH_ERR_LINK;
        }
        if (addrlen) *addrlen = 0;
        return hh_link_register(fd, std::move(accepted));
    }
    for (;;) {
        pollfd p[2] = {{sd, POLLIN, 0}, {link->wakeup_fd, POLLIN, 0}};
        int n = link->wakeup_fd >= 0 ? 2 : 1;
        int rc = poll(p, (nfds_t)n, -1);
        if (rc < 0) {
            if (errno == EINTR) continue;
            return HH_ERR_LINK;
        }
        if (n == 2 && (p[1].revents & POLLIN))
            hh_wakeup_answer(link->wakeup_fd, link->net_addr, link->net_any, &link->allow);
        if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        sockaddr_in peer{};
        int fd = take_connection(link, &peer);
        if (fd == HH_ERR_TIMEOUT || fd == HH_ERR_NOT_ALLOWED) continue;
        if (fd < 0) return fd;
        /* A connection that closes, resets or stays silent before its
         * first byte is a probe, not a handheld: keep waiting for the real
         * one. */
        if (!first_byte_arrives(fd)) {
            hh_trace(1, "a connection from %s:%u sent nothing: a probe, not a handheld; waiting on",
                     inet_ntoa(peer.sin_addr), ntohs(peer.sin_port));
            close(fd);
            continue;
        }
        hh_trace(1, "connection from %s:%u; NetSync handshake", inet_ntoa(peer.sin_addr),
                 ntohs(peer.sin_port));
        int result =
            register_net(fd, HH_ROLE_DESKTOP, link->port_name, hh_netsync_desktop_handshake);
        if (result < 0)
            hh_trace(1, "NetSync handshake failed: %s", hh_strerror(result));
        else
            hh_trace(1, "handheld connected over NetSync");
        if (result >= 0 && addr && addrlen) {
            size_t copy = *addrlen < sizeof peer ? *addrlen : sizeof peer;
            std::memcpy(addr, &peer, copy);
            *addrlen = sizeof peer;
        }
        return result;
    }
}

int hh_parse_net_range(const char *text, hh_net_range *out)
{
    if (!text || !out) return HH_ERR_ARGUMENT;
    std::string address = text;
    int bits = 32;
    size_t slash = address.find('/');
    if (slash != std::string::npos) {
        std::string digits = address.substr(slash + 1);
        address.erase(slash);
        if (digits.empty() || digits.size() > 2) return HH_ERR_ARGUMENT;
        bits = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return HH_ERR_ARGUMENT;
            bits = bits * 10 + (c - '0');
        }
        if (bits > 32) return HH_ERR_ARGUMENT;
    }
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1) return HH_ERR_ARGUMENT;
    out->address = ntohl(a.s_addr);
    out->bits = bits;
    return 0;
}

int hh_listen_allow(int sd, const hh_net_range *ranges, size_t count)
{
    hh_link *link = hh_link_get(sd);
    if (!link || (count && !ranges)) return HH_ERR_ARGUMENT;
    for (size_t i = 0; i < count; i++)
        if (ranges[i].bits < 0 || ranges[i].bits > 32) return HH_ERR_ARGUMENT;
    link->allow.assign(ranges, ranges + count);
    return 0;
}

int hh_listener_pollable(int sd)
{
    return takes_connections(hh_link_get(sd)) ? 1 : 0;
}

int hh_listener_wakeup_fd(int sd)
{
    hh_link *link = hh_link_get(sd);
    return link && link->state == HH_LINK_LISTENING ? link->wakeup_fd : -1;
}

void hh_listener_answer_wakeups(int sd)
{
    hh_link *link = hh_link_get(sd);
    if (!link || link->state != HH_LINK_LISTENING || link->wakeup_fd < 0) return;
    /* A bounded number per call, so a flood cannot hold the caller. */
    for (int i = 0; i < 64; i++)
        if (hh_wakeup_answer(link->wakeup_fd, link->net_addr, link->net_any, &link->allow) < 0)
            return;
}

int hh_accept_connection(int sd, void *addr, size_t *addrlen)
{
    hh_link *link = hh_link_get(sd);
    if (!takes_connections(link)) return HH_ERR_ARGUMENT;
    sockaddr_in peer{};
    int fd = take_connection(link, &peer);
    if ((fd >= 0 || fd == HH_ERR_NOT_ALLOWED) && addr && addrlen) {
        size_t copy = *addrlen < sizeof peer ? *addrlen : sizeof peer;
        std::memcpy(addr, &peer, copy);
        *addrlen = sizeof peer;
    }
    return fd;
}

int hh_desktop_attach(int fd, const char *port_name)
{
    if (fd < 0) return HH_ERR_ARGUMENT;
    if (!port_name || (!net_rest(port_name) && std::strncmp(port_name, "serial:net:", 11) != 0)) {
        close(fd);
        return HH_ERR_ARGUMENT;
    }
    if (net_rest(port_name)) {
        if (!first_byte_arrives(fd)) {
            close(fd);
            return HH_ERR_NO_HANDHELD;
        }
        /* On failure register_net has closed `fd` already. */
        int sd = register_net(fd, HH_ROLE_DESKTOP, port_name, hh_netsync_desktop_handshake);
        if (sd < 0) hh_trace(1, "NetSync handshake failed: %s", hh_strerror(sd));
        return sd;
    }
    std::unique_ptr<hh_link> accepted;
    int rc = hh_serial_attach_connection(port_name, fd, &accepted);
    if (rc < 0) {
        close(fd);
        return rc;
    }
    return hh_link_register(fd, std::move(accepted));
}

int hh_connect(int sd, const char *port_name)
{
    hh_link *link = hh_link_get(sd);
    if (!link || !port_name || link->state != HH_LINK_NEW) return HH_ERR_ARGUMENT;
    /* A system-packet descriptor is the desktop's end of a console link,
     * opened actively (syslink.cpp). */
    if (link->protocol == HH_PROTO_SYSTEM) return hh_system_connect(link, port_name);
    const hh_link_settings &settings = hh_settings();
    const char *rest = net_rest(port_name);
    bool serial_net = std::strncmp(port_name, "serial:net:", 11) == 0;
    if (!rest && !serial_net) return HH_ERR_UNSUPPORTED;
    sockaddr_in addr{};
    bool any = false;
    if (hh_net_parse(serial_net ? port_name + 11 : rest, HH_NET_PORT, &addr, &any) < 0)
        return HH_ERR_ARGUMENT;
    if (any) addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!serial_net && settings.wakeup_port > 0) {
        /* The name sent is the host part of the port name, as a handheld
         * sends its stored Primary PC Name. */
        std::string host = rest;
        size_t colon = host.rfind(':');
        if (colon != std::string::npos) host.erase(colon);
        hh_wakeup_send(addr, settings.wakeup_port, host.c_str(), settings.wakeup_wait_ms);
    }
    int fd = hh_net_connect(addr, settings.connect_wait_ms);
    if (fd < 0) return fd;
    if (dup2(fd, sd) < 0) {
        close(fd);
        return HH_ERR_LINK;
    }
    close(fd);
    set_cloexec(sd);
    link->port_name = port_name;
    link->role = HH_ROLE_HANDHELD;
    link->state = HH_LINK_CONNECTED;
    int rc;
    if (serial_net) {
        link->transport = HH_TRANSPORT_SERIAL;
        link->ops = &hh_serial_ops;
        rc = hh_serial_handheld_attach(link);
    } else {
        link->transport = HH_TRANSPORT_NET;
        link->ops = &hh_netsync_ops;
        rc = hh_netsync_handheld_handshake(link);
    }
    if (rc < 0) {
        /* Back to a fresh placeholder, so the descriptor can be closed or
         * used again as the caller likes. */
        if (link->ops && link->ops->close) link->ops->close(link);
        link->framing.reset();
        link->ops = nullptr;
        link->state = HH_LINK_NEW;
        link->transport = HH_TRANSPORT_NONE;
        int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd >= 0) {
            dup2(null_fd, sd);
            close(null_fd);
        }
        return rc;
    }
    return 0;
}

int hh_handheld_attach(int fd, enum hh_transport transport)
{
    if (fd < 0) return HH_ERR_ARGUMENT;
    if (transport == HH_TRANSPORT_NET) {
        hh_set_nodelay(fd);
        return register_net(fd, HH_ROLE_HANDHELD, "", hh_netsync_handheld_handshake);
    }
    if (transport != HH_TRANSPORT_SERIAL) return HH_ERR_ARGUMENT;
    auto link = std::make_unique<hh_link>();
    link->fd = fd;
    link->role = HH_ROLE_HANDHELD;
    link->state = HH_LINK_CONNECTED;
    link->transport = HH_TRANSPORT_SERIAL;
    link->ops = &hh_serial_ops;
    hh_link *raw = link.get();
    int sd = hh_link_register(fd, std::move(link));
    if (sd < 0) return sd;
    int rc = hh_serial_handheld_attach(raw);
    if (rc < 0) {
        destroy(unregister(sd));
        return rc;
    }
    return sd;
}

int hh_close(int sd)
{
    std::unique_ptr<hh_link> link = unregister(sd);
    if (!link) return HH_ERR_ARGUMENT;
    destroy(std::move(link));
    return 0;
}

long hh_read(int sd, hh_buffer *buf, size_t max)
{
    hh_link *link = hh_link_get(sd);
    if (!link || !buf) return HH_ERR_ARGUMENT;
    if (link->state != HH_LINK_CONNECTED || !link->ops || link->dead) return HH_ERR_LINK;
    if (max == 0 || max > HH_MAX_MESSAGE) max = HH_MAX_MESSAGE;
    long rc = link->ops->recv(link, buf, max, hh_settings().reply_timeout_ms);
    if (rc < 0 && hh_link_failure((int)rc)) link->dead = true;
    return rc;
}

long hh_write(int sd, const void *data, size_t size)
{
    hh_link *link = hh_link_get(sd);
    if (!link || (!data && size)) return HH_ERR_ARGUMENT;
    if (link->state != HH_LINK_CONNECTED || !link->ops || link->dead) return HH_ERR_LINK;
    if (size > HH_MAX_MESSAGE) return HH_ERR_ARGUMENT;
    int rc = link->ops->send(link, static_cast<const unsigned char *>(data), size);
    if (rc < 0 && hh_link_failure(rc)) link->dead = true;
    return rc < 0 ? rc : (long)size;
}

enum hh_transport hh_descriptor_transport(int sd)
{
    hh_link *link = hh_link_get(sd);
    return link ? link->transport : HH_TRANSPORT_NONE;
}

enum hh_framing hh_descriptor_framing(int sd)
{
    hh_link *link = hh_link_get(sd);
    if (!link) return HH_FRAMING_NONE;
    /* A link's transport names its framing: NetSync over a tty or USB is an
     * HH_TRANSPORT_NET link too. */
    if (link->transport == HH_TRANSPORT_NET) return HH_FRAMING_NETSYNC;
    if (link->transport == HH_TRANSPORT_SERIAL) return HH_FRAMING_SERIAL;
    return HH_FRAMING_NONE;
}

long hh_descriptor_rate(int sd)
{
    hh_link *link = hh_link_get(sd);
    return link && link->transport == HH_TRANSPORT_SERIAL ? link->rate : 0;
}

long long hh_descriptor_bytes(int sd, int sent)
{
    hh_link *link = hh_link_get(sd);
    if (!link) return HH_ERR_ARGUMENT;
    return sent ? link->bytes_sent : link->bytes_received;
}
