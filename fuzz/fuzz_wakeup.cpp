/*
 * The UDP wakeup listener: any datagram from a handheld's port, to a
 * listener on the loopback address or (an odd-sized datagram) to one on
 * every address, which reads each datagram's packet information to answer
 * from the address it came to. Only a wakeup request (fa de 01, at least 13
 * bytes) is answered, with the same size, and never with more than it sent.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>

#include <cstring>

#include "fuzz_common.h"
#include "link/link.h"

namespace
{

/* [0] on 127.0.0.1, [1] on every address. */
int listener[2] = {-1, -1};
sockaddr_in local[2] = {}, to[2] = {};
int handheld = -1;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (int k = 0; k < 2; k++) {
        local[k].sin_family = AF_INET;
        local[k].sin_addr.s_addr = htonl(k == 0 ? INADDR_LOOPBACK : INADDR_ANY);
        for (int port = 30000 + (getpid() + 101 * k) % 20000, tries = 0;
             listener[k] < 0 && tries < 50; tries++)
            listener[k] = hh_wakeup_open(local[k], k == 1, port + tries * 37);
        if (listener[k] < 0) std::abort();
        socklen_t len = sizeof to[k];
        getsockname(listener[k], reinterpret_cast<sockaddr *>(&to[k]), &len);
        /* The handheld sends over loopback in both cases. */
        to[k].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    handheld = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1500) return 0;
    int k = (int)(size & 1);
    if (sendto(handheld, data, size, 0, reinterpret_cast<sockaddr *>(&to[k]), sizeof to[k]) < 0)
        return 0;
    pollfd p = {listener[k], POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return 0;
    hh_wakeup_answer(listener[k], local[k], k == 1);
    unsigned char reply[2048];
    p = {handheld, POLLIN, 0};
    /* Loopback delivers the answer before hh_wakeup_answer returns. */
    bool answered = poll(&p, 1, 0) == 1;
    ssize_t n = answered ? recv(handheld, reply, sizeof reply, 0) : -1;
    bool wakeup = size >= 13 && data[0] == 0xfa && data[1] == 0xde && data[2] == 0x01;
    if (n >= 0) {
        FUZZ_CHECK(wakeup);
        FUZZ_CHECK((size_t)n <= size);
        FUZZ_CHECK(reply[0] == 0xfa && reply[1] == 0xde && reply[2] == 0x02);
    }
    return 0;
}
