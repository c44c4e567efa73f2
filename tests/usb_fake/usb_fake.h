/*
 * A fake USB handheld behind hhcomm's USB device interface, for tests: it
 * shows up on the "bus", answers the vendor requests (GetExtConnectionInfo,
 * GetConnectionInfo, GetNumBytesAvailable, CloseNotification) as a real
 * device does or refuses them, and plays the handheld's side either from a
 * recorded session (checking every desktop write against the recording)
 * or by passing the bulk pipe to a peer file descriptor (a socket with a
 * simulated handheld behind it, or quillsim's pseudo-terminal).
 */
#ifndef TESTS_USB_FAKE_H
#define TESTS_USB_FAKE_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hhcomm/hhcomm.h"
#include "link/usb.h"

struct fake_usb_step {
    bool from_handheld = false;
    std::vector<unsigned char> data;
};

struct fake_usb_device {
    /* What the bus shows. */
    uint16_t vendor = 0x0830, product = 0x0002; /* a Palm m505 */
    std::string node = "/dev/bus/usb/001/042";
    std::vector<usb_endpoint> endpoints = {{0x81, true, 64}, {0x02, true, 64}};
    unsigned appears_after = 0; /* bus scans that do not see it yet */
    int open_error = 0;         /* USB_ERR_ACCESS, USB_ERR_BUSY, ... */

    /* Vendor replies; none: the request is refused (stalled). */
    std::optional<std::vector<unsigned char>> ext_info, conn_info;
    /* Refuse vendor requests sent with wIndex 0 (answer only those sent
     * to an OUT endpoint number). */
    bool needs_endpoint_index = false;

    /* The handheld side: a script, or a peer fd (owned by the caller). */
    std::vector<fake_usb_step> script;
    int peer_fd = -1;
    /* The device leaves the bus once this many bytes went IN; with
     * `in_error` set, the IN transfer fails with it there instead. */
    size_t gone_after_in = SIZE_MAX;
    int in_error = 0;

    /* What happened, for the test to look at (under `mutex`). */
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> controls; /* "c2 04 v0 i0 n20" per request */
    std::vector<size_t> in_requests;   /* sizes the desktop asked for */
    std::vector<std::vector<unsigned char>> out_transfers;
    std::vector<std::string> mismatches;
    std::vector<unsigned> in_endpoints, out_endpoints; /* used */
    bool opened = false, closed = false, close_notified = false, gone = false;
    size_t in_bytes = 0;
    size_t step = 0, step_offset = 0; /* position in the script */
    unsigned scans = 0;

    /* True once every step of the script has been played. */
    bool script_done();
};

/* The device interface over `dev` (which must outlive its use). */
usb_backend fake_usb_backend(fake_usb_device *dev);

/* A recorded session as steps (tests/fixtures/recordings/NAME). */
std::vector<fake_usb_step> fake_usb_recording(const std::string &path);

/* GetExtConnectionInfo replies: one HotSync port, endpoints the same
 * (`port`) or different (`in`, `out`). */
std::vector<unsigned char> ext_info_same(unsigned port);
std::vector<unsigned char> ext_info_differ(unsigned in, unsigned out);
/* GetConnectionInfo reply with one port of function `type` at `port`. */
std::vector<unsigned char> conn_info_port(unsigned type, unsigned port);

/* A handheld on the other end of `fd` (hh_handheld_attach with
 * `transport`), answering DLP requests with `handler` until EndOfSync or
 * the link closes. */
using fake_dlp_handler = std::function<void(const dlp_request &, dlp_response *)>;
/* Serves DLP on a connected handheld descriptor until the desktop closes
 * the link or EndOfSync has been answered: each request goes to `handler`
 * (if any), which fills the response (function preset, error 0). */
void fake_serve_dlp(int sd, const fake_dlp_handler &handler);
std::thread fake_usb_handheld(int fd, hh_transport transport, fake_dlp_handler handler);

#endif
