/*
 * quillsim's request handler: a sequence of desktop requests (each with a
 * 2-byte length) against the demo handheld. Every request gets an answer
 * that decodes as a DLP response for the same function, whatever it holds.
 */
#include <cstdlib>
#include <string>

#include "fuzz_common.h"
#include "hhcomm/hhcomm.h"
#include "init.h"
#include "server.h"
#include "store.h"

namespace
{

qs_store *pristine;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "/tmp/tidewire-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    std::string dir = std::string(tmpl) + "/store", error;
    if (quillsim_init(dir, true, &error) != 0) {
        std::fprintf(stderr, "fuzz: quillsim init: %s\n", error.c_str());
        std::abort();
    }
    pristine = new qs_store;
    std::vector<std::string> warnings;
    if (qs_store_load(dir, pristine, &error, &warnings) != 0) {
        std::fprintf(stderr, "fuzz: quillsim store: %s\n", error.c_str());
        std::abort();
    }
    std::string rm = "rm -rf " + std::string(tmpl);
    if (std::system(rm.c_str()) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536) return 0;
    qs_store store = *pristine;
    qs_session s;
    qs_session_start(&s, &store);
    s.host_time = [](time_t *t) -> time_t {
        if (t) *t = 1700000000;
        return 1700000000;
    };
    std::vector<unsigned char> out;
    for (const bytes &m : split_messages(data, size)) {
        int rc = qs_handle_message(&s, m.data(), m.size(), &out);
        if (rc != 0) continue;
        dlp_response res;
        FUZZ_CHECK(dlp_decode_response(out.data(), out.size(), &res) == 0);
        FUZZ_CHECK(res.function == (m[0] & 0x7F));
        if (s.ended) break;
    }
    return 0;
}
