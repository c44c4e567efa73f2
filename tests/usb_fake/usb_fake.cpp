/*
 * The fake USB handheld. Every call of the device interface takes the
 * device's mutex: the USB link calls bulk in and bulk out from two pump
 * threads at once.
 */
#include "usb_fake.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

// Plays a handheld from a shared fake_usb_device: the backend functions get it as context or
// through the handle made by f_open, and log what the desktop did in it. Bulk traffic either
// passes to the peer descriptor or walks the script, where step and step_offset form one cursor
// that reads and writes both advance. A read waits on `changed` until earlier desktop steps have
// been written. The rest builds canned replies, loads recordings and serves DLP on a thread at the
// far end.
struct usb_handle {
    fake_usb_device *dev;
};

namespace
{

std::string hex(const unsigned char *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// The count of scans goes up on every call, seen or not. With appears_after 2, the first two scans
// show only the keyboard and the third adds the handheld. Its key 42 is what f_open checks.
int f_list(void *ctx, std::vector<usb_device_info> *out)
{
    auto *d = static_cast<fake_usb_device *>(ctx);
    std::lock_guard<std::mutex> lock(d->mutex);
    out->clear();
    /* A keyboard that is no handheld is always there. */
    out->push_back({0x046d, 0xc31c, "/dev/bus/usb/001/002", 2});
    if (d->scans++ >= d->appears_after && !d->gone)
        out->push_back({d->vendor, d->product, d->node, 42});
    return 0;
}

void f_wait(void *, int timeout_ms)
{
    // Capped at 20 ms so that a test does not sit through the desktop's full polling interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms < 20 ? timeout_ms : 20));
}

int f_open(void *ctx, const usb_device_info &info, usb_handle **out,
           std::vector<usb_endpoint> *endpoints)
{
    auto *d = static_cast<fake_usb_device *>(ctx);
    std::lock_guard<std::mutex> lock(d->mutex);
    if (info.key != 42) return USB_ERR_ACCESS; /* only the handheld is ours to open */
    if (d->open_error) return d->open_error;
    d->opened = true;
    *endpoints = d->endpoints;
    *out = new usb_handle{d};
    return 0;
}

int f_control_in(usb_handle *h, unsigned type, unsigned request, unsigned value, unsigned index,
                 unsigned char *data, size_t size, int)
{
    fake_usb_device *d = h->dev;
    std::lock_guard<std::mutex> lock(d->mutex);
    char line[64];
    std::snprintf(line, sizeof line, "%02x %02x v%u i%u n%zu", type, request, value, index, size);
    // Logged before any refusal, so a test also sees requests that were stalled or sent after the
    // device left.
    d->controls.push_back(line);
    if (d->gone) return USB_ERR_NO_DEVICE;
    if (type != USB_REQ_TYPE_VENDOR_IN_EP) return size >= 1 ? (data[0] = 1, 1) : 0;
    // Stands before the switch, so it refuses every vendor request with index 0, CloseNotification
    // included.
    if (d->needs_endpoint_index && index == 0) return USB_ERR_STALL;
    const std::optional<std::vector<unsigned char>> *reply = nullptr;
    switch (request) {
    case USB_REQ_GET_EXT_CONNECTION_INFO:
        reply = &d->ext_info;
        break;
    case USB_REQ_GET_CONNECTION_INFO:
        reply = &d->conn_info;
        break;
    case USB_REQ_GET_BYTES_AVAILABLE:
        if (size < 2) return USB_ERR_STALL;
        data[0] = 0;
        data[1] = 1;
        return 2;
    case USB_REQ_CLOSE_NOTIFICATION:
        d->close_notified = true;
        return 0;
    default:
        return USB_ERR_STALL;
    }
    if (!reply->has_value()) return USB_ERR_STALL;
    // A reply longer than the caller's buffer is cut: 20 bytes asked for with size 6 give 6.
    size_t n = (*reply)->size() < size ? (*reply)->size() : size;
    std::copy((*reply)->begin(), (*reply)->begin() + (long)n, data);
    return (int)n;
}

bool playing_handheld(fake_usb_device *d)
{
    return d->step < d->script.size() && d->script[d->step].from_handheld;
}

int f_bulk_in(usb_handle *h, unsigned endpoint, unsigned char *data, size_t size, int timeout_ms,
              size_t *got)
{
    fake_usb_device *d = h->dev;
    *got = 0;
    std::unique_lock<std::mutex> lock(d->mutex);
    d->in_endpoints.push_back(endpoint);
    d->in_requests.push_back(size);
    if (d->gone) return USB_ERR_NO_DEVICE;
    size_t cap = size;
    // With gone_after_in 10 and 7 bytes already delivered, a 64-byte read is capped at 3, and the
    // next read fails. An in_error leaves `gone` unset, so later reads return that same error.
    if (d->gone_after_in != SIZE_MAX) {
        if (d->in_bytes >= d->gone_after_in) {
            if (d->in_error) return d->in_error;
            d->gone = true;
            d->changed.notify_all();
            return USB_ERR_NO_DEVICE;
        }
        cap = std::min(cap, d->gone_after_in - d->in_bytes);
    }
    if (d->peer_fd >= 0) {
        int fd = d->peer_fd;
        // The mutex is released while waiting on the peer, since f_bulk_out needs it to send the
        // data the peer may be waiting for.
        lock.unlock();
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r == 0) return USB_ERR_TIMEOUT;
        ssize_t n = r > 0 ? read(fd, data, cap) : -1;
        lock.lock();
        if (n <= 0) {
            d->gone = true; /* the handheld's side closed: it left the bus */
            d->changed.notify_all();
            return USB_ERR_NO_DEVICE;
        }
        d->in_bytes += (size_t)n;
        *got = (size_t)n;
        return 0;
    }
    // The wait gives up the mutex, which lets f_bulk_out finish the desktop's step and wake this
    // read. Once the script has run out, no step is the handheld's, so reads time out.
    if (!d->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [d] { return playing_handheld(d) || d->gone; }))
        return USB_ERR_TIMEOUT;
    if (d->gone) return USB_ERR_NO_DEVICE;
    const std::vector<unsigned char> &entry = d->script[d->step].data;
    // A read never crosses into the next step: a 100-byte entry read 64 bytes at a time comes as
    // 64, then 36.
    size_t n = std::min(cap, entry.size() - d->step_offset);
    std::copy(entry.begin() + (long)d->step_offset, entry.begin() + (long)(d->step_offset + n),
              data);
    d->step_offset += n;
    if (d->step_offset == entry.size()) {
        d->step++;
        d->step_offset = 0;
    }
    d->in_bytes += n;
    *got = n;
    d->changed.notify_all();
    return 0;
}

int f_bulk_out(usb_handle *h, unsigned endpoint, const unsigned char *data, size_t size, int)
{
    fake_usb_device *d = h->dev;
    std::unique_lock<std::mutex> lock(d->mutex);
    d->out_endpoints.push_back(endpoint);
    if (d->gone) return USB_ERR_NO_DEVICE;
    d->out_transfers.emplace_back(data, data + size);
    if (d->peer_fd >= 0) {
        int fd = d->peer_fd;
        lock.unlock();
        // A write to the descriptor may take only part of the data, so the rest is sent in further
        // rounds.
        while (size > 0) {
            ssize_t n = write(fd, data, size);
            if (n <= 0) return USB_ERR_NO_DEVICE;
            data += n;
            size -= (size_t)n;
        }
        return 0;
    }
    /* Each write must continue the recorded desktop bytes. */
    while (size > 0) {
        // Writing past the end, or while it is the handheld's turn, is noted and the rest dropped;
        // the cursor stays. The call still returns 0, so the test learns of it from `mismatches`.
        if (d->step >= d->script.size() || d->script[d->step].from_handheld) {
            d->mismatches.push_back("unexpected write " + hex(data, size));
            break;
        }
        const std::vector<unsigned char> &entry = d->script[d->step].data;
        // Writes need not match step borders: one may cover several desktop steps, and one step
        // may arrive in several writes.
        size_t n = std::min(size, entry.size() - d->step_offset);
        if (!std::equal(data, data + n, entry.begin() + (long)d->step_offset)) {
            d->mismatches.push_back("step " + std::to_string(d->step) + ": expected " +
                                    hex(entry.data(), entry.size()) + ", got " + hex(data, size));
            // The differing step is skipped whole so that the script can go on.
            d->step++;
            d->step_offset = 0;
            break;
        }
        d->step_offset += n;
        data += n;
        size -= n;
        if (d->step_offset == entry.size()) {
            d->step++;
            d->step_offset = 0;
        }
    }
    d->changed.notify_all();
    return 0;
}

void f_close(usb_handle *h)
{
    {
        std::lock_guard<std::mutex> lock(h->dev->mutex);
        h->dev->closed = true;
        h->dev->changed.notify_all();
    }
    // Frees the handle from f_open, which must not be used afterwards; the device and its logs
    // stay for the test.
    delete h;
}

} // namespace

bool fake_usb_device::script_done()
{
    // Takes the mutex itself, so the caller must not hold it. An empty script counts as done.
    std::lock_guard<std::mutex> lock(mutex);
    return step >= script.size();
}

usb_backend fake_usb_backend(fake_usb_device *dev)
{
    return {dev, f_list, f_wait, f_open, f_control_in, f_bulk_in, f_bulk_out, f_close};
}

std::vector<fake_usb_step> fake_usb_recording(const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "missing test fixture: %s\n", path.c_str());
        // _Exit does not flush stdio, so the message is flushed first.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    nlohmann::json j = nlohmann::json::parse(in);
    std::vector<fake_usb_step> steps;
    for (const auto &e : j) {
        fake_usb_step s;
        s.from_handheld = e.at("type").get<std::string>() == "read";
        std::string h = e.at("data").get<std::string>();
        // Two hex digits make a byte, "01ff" giving 0x01 and 0xff; a lone last digit is ignored.
        for (size_t i = 0; i + 1 < h.size(); i += 2)
            s.data.push_back((unsigned char)std::stoul(h.substr(i, 2), nullptr, 16));
        steps.push_back(std::move(s));
    }
    return steps;
}

std::vector<unsigned char> ext_info_same(unsigned port)
{
    std::vector<unsigned char> r(20, 0);
    r[0] = 1; /* one port */
    r[1] = 0; /* IN and OUT the same number */
    std::copy_n("cnys", 4, r.begin() + 4);
    r[8] = (unsigned char)port;
    return r;
}

std::vector<unsigned char> ext_info_differ(unsigned in, unsigned out)
{
    // Four bytes of header and two entries of eight: the debugger port at offset 4, the HotSync
    // port at 12.
    std::vector<unsigned char> r(20, 0);
    r[0] = 2;
    r[1] = 1;
    /* A debugger port first, which must be passed over. */
    std::copy_n("gbed", 4, r.begin() + 4);
    r[8] = 1;
    r[9] = 0x11;
    std::copy_n("cnys", 4, r.begin() + 12);
    r[16] = 0;
    // IN goes in the high half and OUT in the low: 3 and 4 give 0x34.
    r[17] = (unsigned char)((in & 0x0F) << 4 | (out & 0x0F));
    return r;
}

std::vector<unsigned char> conn_info_port(unsigned type, unsigned port)
{
    return {1, 0, (unsigned char)type, (unsigned char)port, 0, 0};
}

void fake_serve_dlp(int sd, const fake_dlp_handler &handler)
{
    // One buffer carries each request and then its response, so the request is decoded before the
    // response is encoded over it.
    hh_buffer *buf = hh_buffer_new(1024);
    for (;;) {
        long n = hh_read(sd, buf, 0);
        if (n < 0) break;
        dlp_request req;
        dlp_response res;
        if (dlp_decode_request(buf->data, buf->used, &req) < 0) break;
        res.function = req.function;
        res.error = 0;
        if (handler) handler(req, &res);
        if (dlp_encode_response(res, buf) < 0 || hh_write(sd, buf->data, buf->used) < 0) break;
        // Tested after the write, so the desktop still gets its answer to EndOfSync.
        if (req.function == DLP_EndOfSync) break;
    }
    hh_buffer_free(buf);
}

std::thread fake_usb_handheld(int fd, hh_transport transport, fake_dlp_handler handler)
{
    // The handler is captured by value because the thread outlives this call. The caller must join
    // or detach the returned thread before destroying it.
    return std::thread([fd, transport, handler] {
        int sd = hh_handheld_attach(fd, transport);
        if (sd < 0) return;
        fake_serve_dlp(sd, handler);
        hh_close(sd);
    });
}
