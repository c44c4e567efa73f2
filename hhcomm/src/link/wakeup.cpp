/*
 * The UDP wakeup of network HotSync. Before it opens TCP, a handheld sends
 * three datagrams to the desktop's wakeup port:
 *   fa de 01 00 | address sent to (4) | subnet mask (4) | PC name, NUL
 * A desktop that answers (the same bytes with byte 2 = 02 and bytes 4-7 the
 * address it listens on) lets the handheld connect at once instead of after
 * a 5 s wait. The handheld stores bytes 4-7 and 8-11 as its Primary PC
 * Address and subnet mask, so both must be right.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hhcomm/trace.h"
#include "link.h"

int hh_wakeup_open(const sockaddr_in &addr, bool any, int port)
{
    if (port <= 0 || port > 65535) return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    /* No SO_REUSEADDR: when another desktop holds the port, it answers. */
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons((uint16_t)port);
    local.sin_addr.s_addr = any ? htonl(INADDR_ANY) : addr.sin_addr.s_addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) < 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    return fd;
}

bool hh_net_allowed(const std::vector<hh_net_range> &allow, in_addr peer)
{
    if (allow.empty()) return true;
    uint32_t host = ntohl(peer.s_addr);
    for (const hh_net_range &r : allow) {
        uint32_t mask = r.bits <= 0 ? 0 : r.bits >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> r.bits);
        if ((host & mask) == (r.address & mask)) return true;
    }
    return false;
}

int hh_wakeup_answer(int udp_fd, const sockaddr_in &addr, bool any,
                     const std::vector<hh_net_range> *allow)
{
    unsigned char data[1500];
    sockaddr_in peer{};
    iovec iov = {data, sizeof data};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = &peer;
    msg.msg_namelen = sizeof peer;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(udp_fd, &msg, MSG_DONTWAIT);
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (n < 13 || (msg.msg_flags & MSG_TRUNC)) return 0;
    if (data[0] != 0xfa || data[1] != 0xde || data[2] != 0x01) return 0;
    if (allow && !hh_net_allowed(*allow, peer.sin_addr)) {
        hh_trace(1, "a wakeup from %s:%u: not an allowed address, not answered",
                 inet_ntoa(peer.sin_addr), ntohs(peer.sin_port));
        return 0;
    }

    /* The reply is the request itself, changed in place: never larger. */
    data[2] = 0x02;
    if (!any) {
        std::memcpy(data + 4, &addr.sin_addr.s_addr, 4);
    } else {
        /* Listening on all addresses: the address the handheld used to
         * reach us. A broadcast request names no address of ours: the
         * handheld broadcasts after its stored Primary PC Address went
         * unanswered, so bytes 4-7 may hold that stale address or the
         * broadcast address. Answer it with the local address the datagram
         * came in on instead. */
        in_addr local{}, dest{};
        bool have_info = false;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                local = info.ipi_spec_dst;
                dest = info.ipi_addr;
                have_info = true;
            }
        }
        uint32_t asked;
        std::memcpy(&asked, data + 4, 4);
        bool broadcast = have_info && dest.s_addr != local.s_addr;
        bool unusable =
            asked == htonl(INADDR_ANY) || asked == htonl(INADDR_BROADCAST) || broadcast;
        if (unusable) {
            if (!have_info || local.s_addr == htonl(INADDR_ANY))
                return 0; /* never point the handheld at 0.0.0.0 */
            std::memcpy(data + 4, &local.s_addr, 4);
        }
    }
    hh_trace(1, "a wakeup from %s:%u: answered", inet_ntoa(peer.sin_addr), ntohs(peer.sin_port));
    sendto(udp_fd, data, (size_t)n, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&peer), sizeof peer);
    return 1;
}

int hh_wakeup_send(const sockaddr_in &desktop, int port, const char *name, int wait_ms)
{
    if (port <= 0 || port > 65535) return 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in to = desktop;
    to.sin_port = htons((uint16_t)port);
    std::vector<unsigned char> req = {0xfa, 0xde, 0x01, 0x00};
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&desktop.sin_addr.s_addr);
    req.insert(req.end(), a, a + 4);
    req.insert(req.end(), 4, 0x00); /* no subnet mask */
    std::string pc = name ? name : "";
    if (pc.size() > 255) pc.resize(255);
    req.insert(req.end(), pc.begin(), pc.end());
    req.push_back(0);
    for (int i = 0; i < 3; i++)
        sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);

    /* Any datagram ends the wait, as on the handheld; the TCP connection
     * then goes to the configured desktop address. */
    int answered = 0;
    if (wait_ms > 0 && hh_wait_readable(fd, wait_ms) == 1) {
        unsigned char reply[1500];
        ssize_t n = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        answered = n >= 13 && reply[0] == 0xfa && reply[1] == 0xde && reply[2] == 0x02;
    }
    close(fd);
    return answered;
}
