/*
 * The debug console's link, both ends. A selector byte, then:
 *   0  packets from a console (each with a 2-byte length) to quillsim in
 *      console mode, against the demo handheld: an answer is always an RPC
 *      reply of the request's length to the sender;
 *   1  a byte stream read by a console through hh_read: every packet
 *      handed out fits the limit and holds its 4-byte header;
 *   2  the same stream read while the console's dbinfo call waits for its
 *      reply (transaction id 1), then by hh_read.
 */
#include <arpa/inet.h>

#include <cstdlib>
#include <string>

#include "console.h"
#include "fuzz_common.h"
#include "hhcomm/hhcomm.h"
#include "init.h"
#include "store.h"

namespace
{

qs_store *pristine;

void read_all(int sd, size_t max)
{
    hh_buffer *buf = hh_buffer_new(max);
    for (;;) {
        long n = hh_read(sd, buf, max);
        if (n == 0 || n == HH_ERR_TOO_LONG) continue;
        if (n < 0) break;
        FUZZ_CHECK((size_t)n <= max && n >= 4 && (size_t)n == buf->used);
    }
    hh_buffer_free(buf);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/tidewire-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    std::string dir = std::string(tmpl) + "/store", error;
    if (quillsim_init(dir, true, &error) != 0) std::abort();
    pristine = new qs_store;
    std::vector<std::string> warnings;
    if (qs_store_load(dir, pristine, &error, &warnings) != 0) std::abort();
    std::string rm = "rm -rf " + std::string(tmpl);
    if (std::system(rm.c_str()) != 0) std::abort();
    hh_link_settings s;
    hh_get_link_settings(&s);
    s.reply_timeout_ms = 50;
    hh_set_link_settings(&s);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536) return 0;
    if (data[0] % 3 == 0) {
        qs_console c;
        c.store = pristine;
        qs_session_start(&c.session, pristine);
        std::vector<unsigned char> reply;
        for (const bytes &p : split_messages(data + 1, size - 1)) {
            if (qs_console_handle(&c, p.data(), p.size(), &reply) == 0) continue;
            FUZZ_CHECK(reply.size() == p.size());
            FUZZ_CHECK(reply[0] == p[1] && reply[1] == p[0] && reply[3] == p[3]);
            FUZZ_CHECK(reply[4] == 0x8A);
        }
        return 0;
    }
    stream_pair pair(data + 1, size - 1);
    int sd = hh_system_attach(pair.near);
    if (sd < 0) std::abort();
    pair.near = -1; /* the descriptor owns it */
    if (data[0] % 3 == 2) {
        char name[33] = {0};
        uint16_t attributes = 0, version = 0;
        uint32_t v[8] = {};
        RPC(sd, 1, 0xA046, 0, -2, (unsigned)htons(0), -4, (unsigned)htonl(0x4003B), 32, name, 0,
            2, &attributes, 1, 2, &version, 1, 4, &v[0], 1, 4, &v[1], 1, 4, &v[2], 1, 4, &v[3],
            1, 4, &v[4], 1, 4, &v[5], 1, 4, &v[6], 1, 4, &v[7], 1, 0);
        FUZZ_CHECK(name[32] == 0);
    }
    read_all(sd, 1 + data[size - 1] * 16u);
    hh_close(sd);
    return 0;
}
