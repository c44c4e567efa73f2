/*
 * The USB device interface on libusb-1.0. One libusb context for the
 * process, made on first use. Where libusb offers hotplug notification
 * the wait for a device sleeps in libusb's event handling, so an arrival
 * ends it early; elsewhere it is a plain sleep between bus scans.
 *
 * On Linux a kernel driver (visor) bound to interface 0 is detached while
 * we hold the interface and comes back when we release it.
 */
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "usb.h"

// Implements the usb_backend function table on libusb, from bus scans through open and claim to
// transfers and close. A scan describes each device by a key built from bus number and address,
// and opening scans again for that key, so no libusb device pointer is kept between calls. The
// handle made on open is passed to the transfer functions and freed by close. Failures go through
// to_usb_error, which lu_error_name reverses for messages. Listing, waiting and opening share one
// static libusb_state.
struct usb_handle {
    libusb_device_handle *dev = nullptr;
};

namespace
{

struct libusb_state {
    libusb_context *ctx = nullptr;
    bool hotplug = false;
    // Atomic because libusb runs the callback on whichever thread is handling events, which need
    // not be the one in lu_wait.
    std::atomic<bool> arrived{false};
};

/* The errors the USB code acts on have codes of their own; every other
 * one keeps libusb's code, so that its message can give libusb's name. */
int to_usb_error(int rc)
{
    switch (rc) {
    case LIBUSB_ERROR_ACCESS:
        return USB_ERR_ACCESS;
    case LIBUSB_ERROR_BUSY:
        return USB_ERR_BUSY;
    case LIBUSB_ERROR_NO_DEVICE:
        return USB_ERR_NO_DEVICE;
    case LIBUSB_ERROR_TIMEOUT:
        return USB_ERR_TIMEOUT;
    case LIBUSB_ERROR_PIPE:
        return USB_ERR_STALL;
    default:
        // LIBUSB_ERROR_OVERFLOW (-8) becomes -0x100 - 8 = -264, clear of the fixed codes. A
        // non-negative rc is replaced by LIBUSB_ERROR_OTHER (-99), so the result is negative
        // either way.
        return USB_ERR_OTHER + (rc < 0 ? rc : LIBUSB_ERROR_OTHER);
    }
}

const char *lu_error_name(int result)
{
    switch (result) {
    case USB_ERR_ACCESS:
        return libusb_error_name(LIBUSB_ERROR_ACCESS);
    case USB_ERR_BUSY:
        return libusb_error_name(LIBUSB_ERROR_BUSY);
    case USB_ERR_NO_DEVICE:
        return libusb_error_name(LIBUSB_ERROR_NO_DEVICE);
    case USB_ERR_TIMEOUT:
        return libusb_error_name(LIBUSB_ERROR_TIMEOUT);
    case USB_ERR_STALL:
        return libusb_error_name(LIBUSB_ERROR_PIPE);
    default:
        // Undoes the offset: -264 gives -8 again. Codes between the fixed ones and USB_ERR_OTHER,
        // and USB_ERR_IO, have no libusb name here and yield null.
        return result <= USB_ERR_OTHER ? libusb_error_name(result - USB_ERR_OTHER) : nullptr;
    }
}

// Runs inside libusb's event handling, so it only raises the flag that lu_wait polls; the device
// itself is picked up by a later lu_list.
int hotplug_arrived(libusb_context *, libusb_device *, libusb_hotplug_event, void *data)
{
    static_cast<libusb_state *>(data)->arrived = true;
    return 0; /* stay registered */
}

// Bus 1, address 5 gives 0x105. The address fits in the low 8 bits, so two devices present at the
// same time cannot share a key.
uint64_t key_of(libusb_device *d)
{
    return (uint64_t)libusb_get_bus_number(d) << 8 | libusb_get_device_address(d);
}

int lu_list(void *ctx, std::vector<usb_device_info> *out)
{
    auto *st = static_cast<libusb_state *>(ctx);
    out->clear();
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(st->ctx, &list);
    if (n < 0) return to_usb_error((int)n);
    for (ssize_t i = 0; i < n; i++) {
        libusb_device_descriptor desc;
        // A device whose descriptor cannot be read is left out; the rest of the bus is still
        // listed.
        if (libusb_get_device_descriptor(list[i], &desc) != 0) continue;
        usb_device_info info;
        info.vendor = desc.idVendor;
        info.product = desc.idProduct;
        info.key = key_of(list[i]);
        char node[64];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u",
                      (unsigned)libusb_get_bus_number(list[i]),
                      (unsigned)libusb_get_device_address(list[i]));
        info.node = node;
        out->push_back(info);
    }
    // The 1 also drops the list's reference on each device, which is fine since only plain values
    // were copied out.
    libusb_free_device_list(list, 1);
    return 0;
}

void lu_wait(void *ctx, int timeout_ms)
{
    auto *st = static_cast<libusb_state *>(ctx);
    if (!st->hotplug) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return;
    }
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    st->arrived = false;
    while (!st->arrived && std::chrono::steady_clock::now() < end) {
        // Events are handled in slices of at most 50 ms, so that the deadline and a flag raised on
        // another thread are looked at again between them.
        timeval tv = {0, 50000};
        libusb_handle_events_timeout_completed(st->ctx, &tv, nullptr);
    }
}

int lu_open(void *ctx, const usb_device_info &want, usb_handle **out,
            std::vector<usb_endpoint> *endpoints)
{
    auto *st = static_cast<libusb_state *>(ctx);
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(st->ctx, &list);
    if (n < 0) return to_usb_error((int)n);
    libusb_device *found = nullptr;
    for (ssize_t i = 0; i < n && !found; i++)
        if (key_of(list[i]) == want.key) found = list[i];
    if (!found) {
        libusb_free_device_list(list, 1);
        return USB_ERR_NO_DEVICE;
    }
    libusb_device_handle *dev = nullptr;
    int rc = libusb_open(found, &dev);
    if (rc == 0) {
        endpoints->clear();
        libusb_config_descriptor *config = nullptr;
        // Without a readable active configuration the endpoint list stays empty and the open still
        // goes on.
        if (libusb_get_active_config_descriptor(found, &config) == 0 && config) {
            if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0) {
                const libusb_interface_descriptor &alt = config->interface[0].altsetting[0];
                for (int e = 0; e < alt.bNumEndpoints; e++) {
                    const libusb_endpoint_descriptor &ed = alt.endpoint[e];
                    usb_endpoint ep;
                    ep.address = ed.bEndpointAddress;
                    // The low two bits of bmAttributes hold the transfer type; the others are
                    // masked off before comparing.
                    ep.bulk = (ed.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK;
                    ep.max_packet = ed.wMaxPacketSize;
                    endpoints->push_back(ep);
                }
            }
            libusb_free_config_descriptor(config);
        }
    }
    // The list can go now: an open handle holds its own reference to the device.
    libusb_free_device_list(list, 1);
    if (rc != 0) return to_usb_error(rc);
    /* Where the platform cannot detach drivers this fails harmlessly. */
    libusb_set_auto_detach_kernel_driver(dev, 1);
    // Must follow the auto-detach setting, because libusb detaches the kernel driver as part of
    // the claim.
    rc = libusb_claim_interface(dev, 0);
    if (rc != 0) {
        // The handle is not yet owned by a usb_handle, so it is closed here; *out is left
        // untouched on failure.
        libusb_close(dev);
        return to_usb_error(rc);
    }
    *out = new usb_handle{dev};
    return 0;
}

int lu_control_in(usb_handle *h, unsigned request_type, unsigned request, unsigned value,
                  unsigned index, unsigned char *data, size_t size, int timeout_ms)
{
    // The casts match the setup packet's field widths, so size must fit in 16 bits.
    int rc =
        libusb_control_transfer(h->dev, (uint8_t)request_type, (uint8_t)request, (uint16_t)value,
                                (uint16_t)index, data, (uint16_t)size, (unsigned)timeout_ms);
    return rc < 0 ? to_usb_error(rc) : rc;
}

int lu_bulk_in(usb_handle *h, unsigned endpoint, unsigned char *data, size_t size, int timeout_ms,
               size_t *got)
{
    // libusb fills this in on a timeout too, so the caller gets partial data along with
    // USB_ERR_TIMEOUT. A short packet ends the read early with result 0 and fewer than size bytes.
    int transferred = 0;
    int rc = libusb_bulk_transfer(h->dev, (unsigned char)endpoint, data, (int)size, &transferred,
                                  (unsigned)timeout_ms);
    *got = transferred > 0 ? (size_t)transferred : 0;
    return rc < 0 ? to_usb_error(rc) : 0;
}

int lu_bulk_out(usb_handle *h, unsigned endpoint, const unsigned char *data, size_t size,
                int timeout_ms)
{
    while (size > 0) {
        int transferred = 0;
        int rc =
            libusb_bulk_transfer(h->dev, (unsigned char)endpoint, const_cast<unsigned char *>(data),
                                 (int)size, &transferred, (unsigned)timeout_ms);
        // A timeout that moved some bytes counts as progress: if 1024 of 4096 went out, the loop
        // goes on with the remaining 3072. The timeout thus applies to each attempt, not to the
        // whole write, and only an attempt that moves nothing ends in USB_ERR_TIMEOUT.
        if (rc < 0 && !(rc == LIBUSB_ERROR_TIMEOUT && transferred > 0)) return to_usb_error(rc);
        data += transferred;
        size -= (size_t)transferred;
    }
    return 0;
}

void lu_close(usb_handle *h)
{
    if (!h) return;
    // Release comes before close, since with auto-detach it is the release that reattaches the
    // kernel driver.
    libusb_release_interface(h->dev, 0);
    libusb_close(h->dev);
    delete h;
}

} // namespace

const usb_backend *hh_usb_libusb_backend()
{
    static libusb_state state;
    // Positional initialisers: their order must match the fields of usb_backend.
    static usb_backend backend = {&state,     lu_list,     lu_wait,  lu_open,      lu_control_in,
                                  lu_bulk_in, lu_bulk_out, lu_close, lu_error_name};
    // Runs once, even with concurrent first callers. A failed libusb_init is remembered, so later
    // calls return null without trying again.
    static bool ready = [] {
        if (libusb_init(&state.ctx) != 0) return false;
        if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
            libusb_hotplug_callback_handle handle;
            // If registration fails, hotplug stays false and lu_wait falls back to sleeping.
            state.hotplug =
                libusb_hotplug_register_callback(
                    state.ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_NO_FLAGS,
                    LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                    hotplug_arrived, &state, &handle) == LIBUSB_SUCCESS;
        }
        return true;
    }();
    return ready ? &backend : nullptr;
}
