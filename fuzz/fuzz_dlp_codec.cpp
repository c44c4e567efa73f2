/* DLP messages. The first byte chooses request (even) or response (odd).
 * A message that decodes encodes to one that decodes to the same function,
 * error and arguments. */
#include "fuzz_common.h"
#include "hhcomm/hhcomm.h"

namespace
{

bool same_args(const std::vector<dlp_arg> &a, const std::vector<dlp_arg> &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (a[i].id != b[i].id || a[i].data != b[i].data) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const unsigned char *p = data + 1;
    size_t n = size - 1;
    hh_buffer *buf = hh_buffer_new(64);
    if (data[0] % 2 == 0) {
        dlp_request req;
        if (dlp_decode_request(p, n, &req) == 0 && dlp_encode_request(req, buf) >= 0) {
            dlp_request again;
            FUZZ_CHECK(dlp_decode_request(buf->data, buf->used, &again) == 0);
            FUZZ_CHECK(again.function == req.function && same_args(again.args, req.args));
        }
    } else {
        dlp_response res;
        if (dlp_decode_response(p, n, &res) == 0 && dlp_encode_response(res, buf) >= 0) {
            dlp_response again;
            FUZZ_CHECK(dlp_decode_response(buf->data, buf->used, &again) == 0);
            FUZZ_CHECK(again.function == res.function && again.error == res.error &&
                       same_args(again.args, res.args));
        }
    }
    hh_buffer_free(buf);
    return 0;
}
