/*
 * USB HotSync: the known-device table, the set-up routines that find a
 * device's HotSync endpoints, and the accepted link.
 *
 * A handheld is only on the bus while its HotSync runs, so hh_accept on a
 * usb: port waits (without a time limit, like a serial port) for a device
 * of the table, or the one named, to appear. It then opens the device,
 * finds the endpoints, and puts a socket pair between the framing and the
 * bulk endpoints: one thread reads the IN endpoint into the socket, asking
 * for no more than the framing expects next (one 64-byte packet at the
 * start of a NetSync frame, then exactly the rest of it; a packet at a time
 * of the serial stream), because the handheld ends no transfer with a
 * zero-length packet and a larger request could wait for ever; another
 * writes what the framing sends to the OUT endpoint, one NetSync frame per
 * transfer. The framing itself (NetSync, or SLP/PADP/CMP) runs on the
 * socket as it does on TCP.
 *
 * A device that leaves the bus ends the pumps, which shut the socket down:
 * the framing sees the link close, and the dead-link rule applies. A
 * transfer that fails otherwise ends them too, and its explanation names
 * the backend's error instead of a departure that did not happen.
 */
#include "usb.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "hhcomm/dlp.h"
#include "hhcomm/trace.h"
#include "hhcomm/util.h"
#include "link.h"

/* Framing from the set-up routine column: S = serial-framed. */
const usb_known_device usb_known_devices[] = {
    {0x054c, 0x0038, USB_SETUP_EARLY_SONY, USB_FRAMING_SERIAL, "Sony CLIE S300 (Palm OS 3.5)"},
    {0x054c, 0x0066, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Sony T, SJ (Palm OS 4.0)"},
    {0x054c, 0x0095, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Sony S360"},
    {0x054c, 0x000a, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Sony NR (Palm OS 4.1)"},
    {0x054c, 0x009a, USB_SETUP_EARLY_SONY, USB_FRAMING_NETSYNC, "Sony NR70V/U"},
    {0x054c, 0x00da, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Sony NX"},
    {0x054c, 0x00e9, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Sony NZ"},
    {0x054c, 0x0144, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Sony UX"},
    {0x054c, 0x0169, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Sony TJ"},
    {0x081e, 0xdf00, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "AlphaSmart Dana"},
    {0x082d, 0x0100, USB_SETUP_GENERIC, USB_FRAMING_SERIAL, "Handspring Visor, Treo 300"},
    {0x082d, 0x0200, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Handspring Treo"},
    {0x082d, 0x0300, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Handspring Treo 600"},
    {0x0830, 0x0001, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm m500"},
    {0x0830, 0x0002, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm m505"},
    {0x0830, 0x0003, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm m515"},
    {0x0830, 0x0010, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm"},
    {0x0830, 0x0011, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm"},
    {0x0830, 0x0020, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm i705"},
    {0x0830, 0x0030, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm Tungsten Z"},
    {0x0830, 0x0031, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm Tungsten W"},
    {0x0830, 0x0040, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm m125"},
    {0x0830, 0x0050, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm m130"},
    {0x0830, 0x0051, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm"},
    {0x0830, 0x0052, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm"},
    {0x0830, 0x0053, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm"},
    {0x0830, 0x0060, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm Tungsten, Zire 71"},
    {0x0830, 0x0061, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm Zire 31, 72, Z22"},
    {0x0830, 0x0062, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm"},
    {0x0830, 0x0063, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm"},
    {0x0830, 0x0070, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm Zire"},
    {0x0830, 0x0071, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm"},
    {0x0830, 0x0080, USB_SETUP_NONE, USB_FRAMING_NETSYNC, "Palm m100"},
    {0x0830, 0x0099, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm"},
    {0x0830, 0x0100, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Palm"},
    {0x091e, 0x0004, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Garmin iQue 3600"},
    {0x0c88, 0x0021, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Kyocera 7135"},
    {0x0c88, 0xa226, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Kyocera 6035"},
    {0x12ef, 0x0100, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Tapwave Zodiac"},
    {0x4766, 0x0001, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "MEZ1000"},
    {0x04e8, 0x8001, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Samsung i330"},
    {0x0e67, 0x0002, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Fossil Wrist PDA"},
    {0x115e, 0xf100, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "GSPDA Xplore M68"},
    {0x0502, 0x0001, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Acer S10"},
    {0x04e8, 0x6601, USB_SETUP_GENERIC, USB_FRAMING_NETSYNC, "Samsung SPH-i500"},
    {0, 0, USB_SETUP_NONE, USB_FRAMING_NETSYNC, nullptr},
};

const usb_known_device *usb_find_known(uint16_t vendor, uint16_t product)
{
    for (const usb_known_device *d = usb_known_devices; d->name; d++)
        if (d->vendor == vendor && d->product == product) return d;
    return nullptr;
}

namespace
{

std::mutex backend_mutex;
const usb_backend *chosen_backend = nullptr;
std::atomic<bool> device_gone{false};

/* The device named in the last USB error, for its message; for a failure
 * without a code of its own, what failed and the backend's name for it. */
usb_device_info last_device;
std::mutex failure_mutex;
std::string failure_what, failure_name;
std::atomic<bool> link_failed{false};

void note_failure(const usb_backend *b, const std::string &what, int rc)
{
    std::lock_guard<std::mutex> lock(failure_mutex);
    failure_what = what;
    failure_name = usb_error_name(b, rc);
}

const usb_backend *backend()
{
    std::lock_guard<std::mutex> lock(backend_mutex);
    if (!chosen_backend) chosen_backend = hh_usb_libusb_backend();
    return chosen_backend;
}

/* The listener's state: which devices it waits for. */
struct usb_listener : hh_framing_state {
    usb_port_name name;
};

int parse_hex16(const std::string &text, uint16_t *out)
{
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return -1;
    *out = (uint16_t)std::stoul(text, nullptr, 16);
    return 0;
}

bool has_bulk(const std::vector<usb_endpoint> &eps, unsigned address)
{
    for (const usb_endpoint &e : eps)
        if (e.address == address && e.bulk) return true;
    return false;
}

/* Endpoints named by a vendor reply are only taken when interface 0 has
 * them as bulk endpoints (when its list is known at all). */
bool plausible(const std::vector<usb_endpoint> &eps, unsigned in, unsigned out)
{
    if (in == 0x80 || out == 0 || in == out) return false;
    if (eps.empty()) return true;
    return has_bulk(eps, in) && has_bulk(eps, out);
}

} // namespace

int usb_vendor_request(const usb_backend *b, usb_handle *h, unsigned request,
                       const std::vector<usb_endpoint> &eps, unsigned char *data, size_t size,
                       int timeout)
{
    int rc = b->control_in(h, USB_REQ_TYPE_VENDOR_IN_EP, request, 0, 0, data, size, timeout);
    if (rc >= 0 || rc == USB_ERR_NO_DEVICE) return rc;
    for (const usb_endpoint &e : eps) {
        if (e.address & 0x80) continue;
        rc =
            b->control_in(h, USB_REQ_TYPE_VENDOR_IN_EP, request, 0, e.address, data, size, timeout);
        if (rc >= 0 || rc == USB_ERR_NO_DEVICE) return rc;
    }
    return rc;
}

const char *usb_error_name(const usb_backend *b, int result)
{
    if (b && b->error_name)
        if (const char *name = b->error_name(result)) return name;
    switch (result) {
    case USB_ERR_ACCESS:
        return "permission denied";
    case USB_ERR_BUSY:
        return "busy";
    case USB_ERR_NO_DEVICE:
        return "no device";
    case USB_ERR_TIMEOUT:
        return "timed out";
    case USB_ERR_STALL:
        return "stalled";
    default:
        return "I/O error";
    }
}

namespace
{

const int VENDOR_TIMEOUT_MS = 1000;

/* GetExtConnectionInfo: the port whose owner is HotSync ("sync", stored
 * as the characters c n y s). */
int ext_connection_info(const usb_backend *b, usb_handle *h, const std::vector<usb_endpoint> &eps,
                        usb_hotsync_endpoints *out)
{
    unsigned char r[USB_EXT_CONNECTION_INFO_SIZE] = {};
    int n = usb_vendor_request(b, h, USB_REQ_GET_EXT_CONNECTION_INFO, eps, r, sizeof r,
                               VENDOR_TIMEOUT_MS);
    if (n == USB_ERR_NO_DEVICE) return HH_ERR_USB_GONE;
    if (n < 4) return -1;
    unsigned ports = r[0] < 2 ? r[0] : 2;
    bool differ = r[1] != 0;
    for (unsigned i = 0; i < ports; i++) {
        const unsigned char *p = r + 4 + 8 * i;
        if (4 + 8 * (size_t)(i + 1) > (size_t)n) break;
        if (std::memcmp(p, "cnys", 4) != 0) continue;
        unsigned in, o;
        if (differ) {
            in = 0x80 | (p[5] >> 4);
            o = p[5] & 0x0F;
        } else {
            in = 0x80 | (p[4] & 0x0F);
            o = p[4] & 0x0F;
        }
        if (!plausible(eps, in, o)) continue;
        out->in = in;
        out->out = o;
        return 0;
    }
    return -1;
}

/* GetConnectionInfo (port count little-endian), then GetNumBytesAvailable,
 * which older devices want before they send anything. */
int connection_info(const usb_backend *b, usb_handle *h, const std::vector<usb_endpoint> &eps,
                    usb_hotsync_endpoints *out)
{
    unsigned char r[USB_CONNECTION_INFO_SIZE] = {};
    int n = usb_vendor_request(b, h, USB_REQ_GET_CONNECTION_INFO, eps, r, sizeof r,
                               VENDOR_TIMEOUT_MS);
    if (n == USB_ERR_NO_DEVICE) return HH_ERR_USB_GONE;
    if (n < 2) return -1;
    unsigned ports = r[0] < 2 ? r[0] : 2;
    bool found = false;
    for (unsigned i = 0; i < ports && 2 + 2 * (size_t)(i + 1) <= (size_t)n; i++) {
        unsigned type = r[2 + 2 * i], port = r[3 + 2 * i] & 0x0F;
        if (type != USB_FUNCTION_HOTSYNC || !plausible(eps, 0x80 | port, port)) continue;
        out->in = 0x80 | port;
        out->out = port;
        found = true;
        break;
    }
    if (!found) return -1;
    unsigned char avail[2];
    if (usb_vendor_request(b, h, USB_REQ_GET_BYTES_AVAILABLE, eps, avail, sizeof avail,
                           VENDOR_TIMEOUT_MS) == USB_ERR_NO_DEVICE)
        return HH_ERR_USB_GONE;
    return 0;
}

/* The first bulk IN and the first bulk OUT endpoint of 64 bytes. */
int fallback(const std::vector<usb_endpoint> &eps, usb_hotsync_endpoints *out)
{
    unsigned in = 0, o = 0;
    for (const usb_endpoint &e : eps) {
        if (!e.bulk || e.max_packet != 64) continue;
        if ((e.address & 0x80) && !in) in = e.address;
        if (!(e.address & 0x80) && !o) o = e.address;
    }
    if (!in || !o) return HH_ERR_USB_NO_ENDPOINT;
    out->in = in;
    out->out = o;
    return 0;
}

} // namespace

int usb_find_endpoints(const usb_backend *b, usb_handle *h, usb_setup setup,
                       const std::vector<usb_endpoint> &eps, usb_hotsync_endpoints *out)
{
    *out = usb_hotsync_endpoints{};
    if (setup == USB_SETUP_GENERIC) {
        int rc = ext_connection_info(b, h, eps, out);
        if (rc < 0 && rc != HH_ERR_USB_GONE) rc = connection_info(b, h, eps, out);
        if (rc == HH_ERR_USB_GONE) return rc;
        if (rc == 0) {
            out->close_notification = true;
            return 0;
        }
    } else if (setup == USB_SETUP_EARLY_SONY) {
        /* GET_CONFIGURATION and GET_INTERFACE; the answers do not matter,
         * the device wants the requests. */
        unsigned char one = 0;
        if (b->control_in(h, 0x80, 0x08, 0, 0, &one, 1, 1000) == USB_ERR_NO_DEVICE ||
            b->control_in(h, 0x81, 0x0A, 0, 0, &one, 1, 1000) == USB_ERR_NO_DEVICE)
            return HH_ERR_USB_GONE;
    }
    return fallback(eps, out);
}

bool hh_usb_port(const char *port_name)
{
    return port_name && std::strncmp(port_name, "usb:", 4) == 0;
}

int usb_parse_port(const char *port_name, usb_port_name *out)
{
    if (!hh_usb_port(port_name)) return HH_ERR_ARGUMENT;
    *out = usb_port_name{};
    std::string rest = port_name + 4;
    if (rest.empty()) return 0;
    size_t colon = rest.find(':');
    if (colon == std::string::npos) return HH_ERR_ARGUMENT;
    if (parse_hex16(rest.substr(0, colon), &out->vendor) < 0 ||
        parse_hex16(rest.substr(colon + 1), &out->product) < 0)
        return HH_ERR_ARGUMENT;
    out->any = false;
    return 0;
}

void hh_usb_set_backend(const usb_backend *b)
{
    std::lock_guard<std::mutex> lock(backend_mutex);
    chosen_backend = b;
}

bool hh_usb_device_gone(void)
{
    return device_gone.load();
}

int hh_usb_link_failure(void)
{
    if (device_gone) return HH_ERR_USB_GONE;
    return link_failed ? HH_ERR_USB_FAILED : 0;
}

const char *hh_usb_strerror(int result)
{
    static char text[512];
    char dev[128];
    std::snprintf(dev, sizeof dev, "%s (%04x:%04x)",
                  last_device.node.empty() ? "device" : last_device.node.c_str(),
                  last_device.vendor, last_device.product);
    switch (result) {
    case HH_ERR_USB_ACCESS:
        std::snprintf(text, sizeof text,
                      "   ERROR: Permission denied on the USB handheld %s.\n"
                      "   Install the udev rule 60-tidewire.rules (contrib/udev/ in tidewire's "
                      "source)\n"
                      "   in /etc/udev/rules.d/, add yourself to the group plugdev, log in again "
                      "and\n"
                      "   press HotSync once more.\n",
                      dev);
        return text;
    case HH_ERR_USB_BUSY:
        std::snprintf(text, sizeof text,
                      "   ERROR: The USB handheld %s is held by another program.\n"
                      "   Stop the other sync program, or unload the kernel's visor driver\n"
                      "   (modprobe -r visor), or use its tty instead (-p /dev/ttyUSB1).\n",
                      dev);
        return text;
    case HH_ERR_USB_NO_ENDPOINT:
        std::snprintf(text, sizeof text,
                      "   ERROR: The USB device %s offers no HotSync endpoint.\n", dev);
        return text;
    case HH_ERR_USB_GONE:
        return "   ERROR: The handheld left the USB bus during the sync (unplugged, or its\n"
               "   HotSync was cancelled).\n";
    case HH_ERR_USB_UNAVAILABLE:
        return "   ERROR: USB cannot be used on this machine (libusb did not start).\n";
    case HH_ERR_USB_FAILED: {
        std::lock_guard<std::mutex> lock(failure_mutex);
        std::snprintf(text, sizeof text, "   ERROR: %s failed: %s.\n",
                      failure_what.empty() ? "A USB request to the handheld"
                                           : failure_what.c_str(),
                      failure_name.empty() ? "unknown error" : failure_name.c_str());
        return text;
    }
    default:
        return nullptr;
    }
}

namespace
{

/* What sits between the accepted link's socket and the device. Torn down
 * before the link's fd is closed: the pumps stop, CloseNotification goes
 * out where the device answers vendor requests, the interface is released
 * and the device closed. */
struct usb_carrier : hh_framing_state {
    const usb_backend *b = nullptr;
    usb_handle *h = nullptr;
    usb_hotsync_endpoints ep;
    std::vector<usb_endpoint> endpoints; /* interface 0's, for CloseNotification */
    usb_framing framing = USB_FRAMING_NETSYNC;
    int fd = -1; /* the pumps' end of the socket pair */
    std::atomic<bool> stop{false}, gone{false};
    std::thread in_pump, out_pump;

    ~usb_carrier() override
    {
        stop = true;
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
        if (in_pump.joinable()) in_pump.join();
        if (out_pump.joinable()) out_pump.join();
        if (h) {
            /* With the same wIndex fallback as the set-up requests: a
             * device that answers only with wIndex set hears it too. */
            if (ep.close_notification && !gone)
                usb_vendor_request(b, h, USB_REQ_CLOSE_NOTIFICATION, endpoints, nullptr, 0, 500);
            b->close(h);
        }
        if (fd >= 0) close(fd);
    }

    /* Ends the link. A device that vanished is noted as gone; any other
     * failure by the backend's name for it, for the lost-link line. */
    void fail(int rc)
    {
        if (stop) return;
        hh_trace(1, "usb: a bulk transfer failed (%s): the link is down",
                 usb_error_name(b, rc));
        if (rc == USB_ERR_NO_DEVICE) {
            gone = true;
            device_gone = true;
        } else {
            note_failure(b, "A USB transfer with the handheld", rc);
            link_failed = true;
        }
        shutdown(fd, SHUT_RDWR);
    }

    bool deliver(const unsigned char *data, size_t size)
    {
        while (size > 0) {
            ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= (size_t)n;
        }
        return true;
    }

    /* One transfer of at most `size` bytes that brings something (one
     * that times out empty is tried again), forwarded as it comes. False
     * when the pump ends. */
    bool read_some(unsigned char *data, size_t size, size_t *got)
    {
        for (;;) {
            if (stop) return false;
            *got = 0;
            int rc = b->bulk_in(h, ep.in, data, size, 200, got);
            if (*got > 0 && !deliver(data, *got)) return false;
            if (rc < 0 && rc != USB_ERR_TIMEOUT) {
                fail(rc);
                return false;
            }
            if (*got > 0) return true;
        }
    }

    /* The serial stream a packet (64 bytes) at a time. A NetSync frame
     * starts with a read of one packet, which holds its header whether the
     * handheld sends the header as a transfer of its own or opens the
     * frame's one transfer with it (a 6-byte read would overflow on the
     * latter); then exactly what is left of the frame, never more, as the
     * handheld ends no transfer with a zero-length packet and a larger read
     * could wait past the frame for ever. */
    void run_in()
    {
        std::vector<unsigned char> buf(65536);
        unsigned char header[6];
        size_t header_have = 0, body_left = 0;
        for (;;) {
            size_t want = 64;
            if (framing == USB_FRAMING_NETSYNC && header_have == 6)
                want = body_left < buf.size() ? body_left : buf.size();
            else if (framing == USB_FRAMING_NETSYNC && header_have > 0)
                want = 6 - header_have;
            size_t got = 0;
            if (!read_some(buf.data(), want, &got)) return;
            if (framing == USB_FRAMING_SERIAL) continue;
            /* Where the bytes leave us in the frame. */
            for (size_t i = 0; i < got;) {
                if (header_have < 6) {
                    size_t n = std::min(6 - header_have, got - i);
                    std::memcpy(header + header_have, &buf[i], n);
                    header_have += n;
                    i += n;
                    if (header_have == 6) body_left = get_long(header + 2);
                } else {
                    size_t n = std::min(body_left, got - i);
                    body_left -= n;
                    i += n;
                }
                if (header_have == 6 && body_left == 0) header_have = 0;
            }
        }
    }

    void run_out()
    {
        std::vector<unsigned char> pending;
        unsigned char chunk[16384];
        int timeout = hh_settings().reply_timeout_ms;
        for (;;) {
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return; /* the link closed */
            pending.insert(pending.end(), chunk, chunk + n);
            /* NetSync: one frame per transfer, as the handheld expects a
             * whole frame; the serial stream goes as it comes. */
            size_t take = pending.size();
            if (framing == USB_FRAMING_NETSYNC) {
                take = 0;
                while (pending.size() - take >= 6) {
                    size_t whole = 6 + (size_t)get_long(&pending[take + 2]);
                    if (pending.size() - take < whole) break;
                    int rc = b->bulk_out(h, ep.out, &pending[take], whole, timeout);
                    if (rc < 0) {
                        fail(rc);
                        return;
                    }
                    take += whole;
                }
            } else if (take > 0) {
                int rc = b->bulk_out(h, ep.out, pending.data(), take, timeout);
                if (rc < 0) {
                    fail(rc);
                    return;
                }
            }
            pending.erase(pending.begin(), pending.begin() + (long)take);
        }
    }
};

/* try_device: the device vanished before its sync began; wait on. */
enum { KEEP_WAITING = -1 };

int map_open_error(const usb_backend *b, const usb_device_info &dev, int rc)
{
    if (rc == USB_ERR_ACCESS) return HH_ERR_USB_ACCESS;
    if (rc == USB_ERR_BUSY) return HH_ERR_USB_BUSY;
    if (rc == USB_ERR_NO_DEVICE) return KEEP_WAITING; /* gone again */
    char what[160];
    std::snprintf(what, sizeof what, "Opening the USB handheld %s (%04x:%04x)", dev.node.c_str(),
                  dev.vendor, dev.product);
    note_failure(b, what, rc);
    return HH_ERR_USB_FAILED;
}

/* Opens one device and runs the framing's opening. The accepted fd,
 * KEEP_WAITING, or another negative value. */
int try_device(hh_link *listener, const usb_backend *b, const usb_device_info &dev,
               std::unique_ptr<hh_link> *accepted)
{
    const usb_known_device *known = usb_find_known(dev.vendor, dev.product);
    usb_setup setup = known ? known->setup : USB_SETUP_NONE;
    usb_framing framing = known ? known->framing : USB_FRAMING_NETSYNC;
    last_device = dev;

    hh_trace(1, "usb: %04x:%04x at %s (%s): opening", dev.vendor, dev.product, dev.node.c_str(),
             known ? known->name : "not in the device table");
    usb_handle *h = nullptr;
    std::vector<usb_endpoint> eps;
    int rc = b->open(b->ctx, dev, &h, &eps);
    if (rc < 0) {
        hh_trace(1, "usb: cannot open %s: %s", dev.node.c_str(),
                 rc == USB_ERR_ACCESS      ? "permission denied"
                 : rc == USB_ERR_BUSY      ? "interface 0 is held by another program"
                 : rc == USB_ERR_NO_DEVICE ? "the device went away; waiting on"
                                           : usb_error_name(b, rc));
        return map_open_error(b, dev, rc);
    }

    auto carrier = std::make_unique<usb_carrier>();
    carrier->b = b;
    carrier->h = h;
    carrier->framing = framing;
    carrier->endpoints = eps;
    rc = usb_find_endpoints(b, h, setup, eps, &carrier->ep);
    if (rc == 0)
        hh_trace(1, "usb: HotSync endpoints IN %02x, OUT %02x; %s framing", carrier->ep.in,
                 carrier->ep.out, framing == USB_FRAMING_SERIAL ? "serial" : "NetSync");
    else
        hh_trace(1, "usb: %s",
                 rc == HH_ERR_USB_GONE ? "the device went away; waiting on"
                                       : "no HotSync endpoint");
    if (rc < 0) {
        carrier->gone = rc == HH_ERR_USB_GONE;
        return rc == HH_ERR_USB_GONE ? KEEP_WAITING : rc;
    }

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) return HH_ERR_LINK;
    carrier->fd = sv[1];
    usb_carrier *c = carrier.get();
    carrier->in_pump = std::thread([c] { c->run_in(); });
    carrier->out_pump = std::thread([c] { c->run_out(); });

    int fd = sv[0];
    if (framing == USB_FRAMING_SERIAL)
        rc = hh_serial_accept_stream(listener, fd, accepted);
    else
        *accepted = hh_netsync_desktop_link(listener, fd, nullptr, 0, &rc);
    if (rc < 0) {
        /* Gone before its sync began: wait on. A USB failure of another
         * kind says what it was. */
        bool gone = c->gone;
        carrier.reset();
        close(fd);
        if (gone) return KEEP_WAITING;
        return link_failed ? HH_ERR_USB_FAILED : rc;
    }
    (*accepted)->carrier = std::move(carrier);
    return fd;
}

} // namespace

int hh_usb_bind(hh_link *link, const char *port_name)
{
    auto st = std::make_unique<usb_listener>();
    int rc = usb_parse_port(port_name, &st->name);
    if (rc < 0) return rc;
    if (!backend()) return HH_ERR_USB_UNAVAILABLE;
    link->framing = std::move(st);
    return 0;
}

int hh_usb_accept(hh_link *listener, std::unique_ptr<hh_link> *accepted)
{
    usb_listener *st = dynamic_cast<usb_listener *>(listener->framing.get());
    const usb_backend *b = backend();
    if (!st || !accepted) return HH_ERR_ARGUMENT;
    if (!b) return HH_ERR_USB_UNAVAILABLE;
    device_gone = false;
    link_failed = false;
    if (st->name.any)
        hh_trace(1, "usb: waiting for a handheld of the device table");
    else
        hh_trace(1, "usb: waiting for %04x:%04x", st->name.vendor, st->name.product);
    for (;;) {
        std::vector<usb_device_info> devices;
        b->list(b->ctx, &devices);
        for (const usb_device_info &dev : devices) {
            bool wanted = st->name.any
                              ? usb_find_known(dev.vendor, dev.product) != nullptr
                              : dev.vendor == st->name.vendor && dev.product == st->name.product;
            if (!wanted) continue;
            int rc = try_device(listener, b, dev, accepted);
            if (rc == KEEP_WAITING) continue;
            device_gone = false;
            return rc;
        }
        b->wait(b->ctx, 200);
    }
}
