/*
 * The USB set-up routines over a device whose vendor replies and endpoint
 * list come from the input: a selector byte (the routine, and whether the
 * device answers only requests sent to an OUT endpoint), then three
 * messages: the GetExtConnectionInfo reply, the GetConnectionInfo reply and
 * the endpoints (three bytes each: address, bulk flag, packet size / 8). An
 * empty reply message means the request is refused. The selector's top
 * bits make the device leave the bus before its Nth request (0: it stays).
 * No read goes past a reply; what is found is a bulk IN and a bulk OUT
 * endpoint the interface has; a device that left is reported gone.
 */
#include "fuzz_common.h"
#include "hhcomm/hhcomm.h"
#include "link/usb.h"

struct usb_handle {
    bytes ext, conn;
    bool needs_index;
    int vanish_at; /* the request (from 1) the device no longer answers; 0: never */
    int requests;
    bool gone;
};

namespace
{

int control_in(usb_handle *h, unsigned type, unsigned request, unsigned, unsigned index,
               unsigned char *data, size_t size, int)
{
    if (h->vanish_at && ++h->requests >= h->vanish_at) h->gone = true;
    if (h->gone) return USB_ERR_NO_DEVICE;
    if (type != USB_REQ_TYPE_VENDOR_IN_EP) return size ? (data[0] = 1, 1) : 0;
    if (h->needs_index && index == 0) return USB_ERR_STALL;
    const bytes *reply = request == USB_REQ_GET_EXT_CONNECTION_INFO ? &h->ext
                         : request == USB_REQ_GET_CONNECTION_INFO   ? &h->conn
                                                                    : nullptr;
    if (request == USB_REQ_GET_BYTES_AVAILABLE && size >= 2) {
        data[0] = 0;
        data[1] = 1;
        return 2;
    }
    if (!reply || reply->empty()) return USB_ERR_STALL;
    size_t n = std::min(size, reply->size());
    std::copy(reply->begin(), reply->begin() + (long)n, data);
    return (int)n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    std::vector<bytes> parts = split_messages(data + 1, size - 1);
    parts.resize(3);
    usb_handle h{parts[0], parts[1], (data[0] & 0x04) != 0, data[0] >> 5, 0, false};
    std::vector<usb_endpoint> eps;
    for (size_t i = 0; i + 3 <= parts[2].size(); i += 3)
        eps.push_back({parts[2][i], parts[2][i + 1] != 0, 8u * parts[2][i + 2]});
    usb_backend b{};
    b.control_in = control_in;
    usb_hotsync_endpoints found;
    int rc = usb_find_endpoints(&b, &h, (usb_setup)(data[0] % 3), eps, &found);
    if (h.gone) {
        FUZZ_CHECK(rc == HH_ERR_USB_GONE);
    } else if (rc == 0) {
        FUZZ_CHECK(found.in & 0x80);
        FUZZ_CHECK(!(found.out & 0x80));
        bool in_ok = eps.empty(), out_ok = eps.empty();
        for (const usb_endpoint &e : eps) {
            in_ok = in_ok || (e.address == found.in && e.bulk);
            out_ok = out_ok || (e.address == found.out && e.bulk);
        }
        FUZZ_CHECK(in_ok && out_ok);
    } else {
        FUZZ_CHECK(rc == HH_ERR_USB_NO_ENDPOINT);
    }
    return 0;
}
