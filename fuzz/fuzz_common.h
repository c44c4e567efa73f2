/*
 * What the fuzz targets share: taking the input apart (a selector byte, a
 * length-prefixed list of messages), feeding a byte stream to a link through
 * a socket pair, and a check that stops the run with a message.
 */
#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

using bytes = std::vector<unsigned char>;

/* A property a parser promises: a failure is a finding, like a crash. */
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);         \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

/* Splits `data` into messages, each a 2-byte big-endian length and that
 * many bytes; a last message that claims more than is left takes the rest. */
inline std::vector<bytes> split_messages(const uint8_t *data, size_t size)
{
    std::vector<bytes> out;
    size_t at = 0;
    while (at + 2 <= size) {
        size_t n = (size_t)data[at] << 8 | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        out.emplace_back(data + at, data + at + n);
        at += n;
    }
    return out;
}

inline void append_message(bytes *out, const bytes &m)
{
    out->push_back((unsigned char)(m.size() >> 8));
    out->push_back((unsigned char)m.size());
    out->insert(out->end(), m.begin(), m.end());
}

/* A connected socket pair whose far end already holds `stream` and is shut
 * for writing, so a reader on `near` sees the bytes and then the end. The
 * stream must fit the socket's buffer (the targets keep inputs small). */
struct stream_pair {
    int near = -1, far = -1;
    explicit stream_pair(const unsigned char *stream, size_t size)
    {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
        near = sv[0];
        far = sv[1];
        int big = 1 << 20;
        setsockopt(far, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        setsockopt(near, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        setsockopt(near, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        size_t at = 0;
        while (at < size) {
            ssize_t n = send(far, stream + at, size - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) break;
            at += (size_t)n;
        }
        shutdown(far, SHUT_WR);
    }
    ~stream_pair()
    {
        if (near >= 0) close(near);
        if (far >= 0) close(far);
    }
};

#endif
