/*
 * The UDP wakeup listener: any datagram from a handheld's port. Only a
 * wakeup request (fa de 01, at least 13 bytes) is answered, with the same
 * size, and never with more than it sent.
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

int listener = -1, handheld = -1;
sockaddr_in local{}, to{};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int port = 30000 + getpid() % 20000, tries = 0; listener < 0 && tries < 50; tries++)
        listener = hh_wakeup_open(local, false, port + tries * 37);
    if (listener < 0) std::abort();
    socklen_t len = sizeof to;
    getsockname(listener, reinterpret_cast<sockaddr *>(&to), &len);
    handheld = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1500) return 0;
    if (sendto(handheld, data, size, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0) return 0;
    pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return 0;
    hh_wakeup_answer(listener, local, false);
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
