/*
 * USB HotSync: a handheld that appears on the bus when its HotSync button
 * is pressed, with two bulk endpoints carrying either the NetSync frames or
 * the serial byte stream (SLP, PADP, CMP).
 *
 * The USB code sits on a small device interface (usb_backend): list the
 * devices on the bus, open one (interface 0 claimed, its endpoints listed),
 * control transfer in, bulk in of n bytes, bulk out. usb_libusb.cpp is the
 * real one; tests install a fake with hh_usb_set_backend.
 *
 * An accepted USB link is a descriptor like the others: one end of a
 * socket pair whose other end two pump threads feed from and drain to the
 * bulk endpoints, so the framings, poll() and the timeouts work unchanged.
 */
#ifndef HHCOMM_LINK_USB_H
#define HHCOMM_LINK_USB_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hhcomm/usb.h"

struct hh_link;

/* One device on the bus. `key` lets the backend find it again. */
struct usb_device_info {
    uint16_t vendor = 0, product = 0;
    std::string node; /* e.g. /dev/bus/usb/001/005, for messages */
    uint64_t key = 0;
};

/* An endpoint of interface 0: address with 0x80 set for IN. */
struct usb_endpoint {
    unsigned address = 0;
    bool bulk = false;
    unsigned max_packet = 0;
};

struct usb_handle;

/* Backend results: 0 or a byte count, else one of these. */
enum {
    USB_ERR_IO = -1,
    USB_ERR_ACCESS = -2,    /* no permission on the device node */
    USB_ERR_BUSY = -3,      /* interface 0 held by another program or driver */
    USB_ERR_NO_DEVICE = -4, /* the device left the bus */
    USB_ERR_TIMEOUT = -5,
    USB_ERR_STALL = -6, /* the device refused a request */
    /* Any other failure the backend knows by its own code n (negative):
     * USB_ERR_OTHER + n, which its error_name names. */
    USB_ERR_OTHER = -0x100,
};

struct usb_backend {
    void *ctx;
    /* The devices on the bus now. 0 or negative. */
    int (*list)(void *ctx, std::vector<usb_device_info> *out);
    /* Sleeps until the bus may have changed, at most `timeout_ms`. */
    void (*wait)(void *ctx, int timeout_ms);
    /* Opens the device, detaches a kernel driver from interface 0, claims
     * it and lists its endpoints. 0 or negative (ACCESS, BUSY, ...). */
    int (*open)(void *ctx, const usb_device_info &dev, usb_handle **out,
                std::vector<usb_endpoint> *endpoints);
    /* A device-to-host control transfer. Bytes received, or negative. */
    int (*control_in)(usb_handle *h, unsigned request_type, unsigned request, unsigned value,
                      unsigned index, unsigned char *data, size_t size, int timeout_ms);
    /* Reads at most `size` bytes from an IN endpoint; `*got` is what came,
     * also on a timeout. 0 or negative. */
    int (*bulk_in)(usb_handle *h, unsigned endpoint, unsigned char *data, size_t size,
                   int timeout_ms, size_t *got);
    /* Writes all bytes to an OUT endpoint. 0 or negative. */
    int (*bulk_out)(usb_handle *h, unsigned endpoint, const unsigned char *data, size_t size,
                    int timeout_ms);
    /* Releases the interface (the kernel driver comes back) and closes. */
    void (*close)(usb_handle *h);
    /* The backend's own name for a result (libusb's error name), or null:
     * what a message says about a failure that has no code of its own. */
    const char *(*error_name)(int result);
};

/* The name of a failed backend result for a message: the backend's own,
 * else a plain one. */
const char *usb_error_name(const usb_backend *b, int result);

/* The libusb backend (usb_libusb.cpp); null when libusb cannot start. */
const usb_backend *hh_usb_libusb_backend();
/* The backend the USB ports use from now on; null: libusb again. */
void hh_usb_set_backend(const usb_backend *backend);

/* The set-up routines and framings of the device table. */
enum usb_setup { USB_SETUP_GENERIC, USB_SETUP_EARLY_SONY, USB_SETUP_NONE };
enum usb_framing { USB_FRAMING_NETSYNC, USB_FRAMING_SERIAL };
struct usb_known_device {
    uint16_t vendor, product;
    usb_setup setup;
    usb_framing framing;
    const char *name;
};
/* The table entry for a device, or null. */
const usb_known_device *usb_find_known(uint16_t vendor, uint16_t product);
/* Every entry, ending with one whose name is null. */
extern const usb_known_device usb_known_devices[];

/* Vendor requests (device to host, vendor, endpoint recipient). */
enum {
    USB_REQ_TYPE_VENDOR_IN_EP = 0xC2,
    USB_REQ_GET_BYTES_AVAILABLE = 0x01,
    USB_REQ_CLOSE_NOTIFICATION = 0x02,
    USB_REQ_GET_CONNECTION_INFO = 0x03,
    USB_REQ_GET_EXT_CONNECTION_INFO = 0x04,
    USB_CONNECTION_INFO_SIZE = 6,
    USB_EXT_CONNECTION_INFO_SIZE = 20,
    USB_FUNCTION_HOTSYNC = 2,
};

/* A vendor request, with wIndex 0 first (as the Linux kernel sends it),
 * then each OUT endpoint number of interface 0 until one is answered (as
 * other stacks send it). Bytes received, or the last failure. */
int usb_vendor_request(const usb_backend *b, usb_handle *h, unsigned request,
                       const std::vector<usb_endpoint> &endpoints, unsigned char *data,
                       size_t size, int timeout_ms);

/* The HotSync endpoints found by a set-up routine. */
struct usb_hotsync_endpoints {
    unsigned in = 0, out = 0;
    bool close_notification = false; /* the device answers vendor requests */
};
/* Runs the set-up routine for the device; 0, or HH_ERR_USB_NO_ENDPOINT,
 * or HH_ERR_USB_GONE. */
int usb_find_endpoints(const usb_backend *b, usb_handle *h, usb_setup setup,
                       const std::vector<usb_endpoint> &endpoints, usb_hotsync_endpoints *out);

/* A parsed "usb:" or "usb:VVVV:PPPP" port name. */
struct usb_port_name {
    bool any = true;
    uint16_t vendor = 0, product = 0;
};
/* True for a name starting "usb:". */
bool hh_usb_port(const char *port_name);
/* 0, or HH_ERR_ARGUMENT. */
int usb_parse_port(const char *port_name, usb_port_name *out);

/* hh_bind and hh_accept on a usb: name. */
int hh_usb_bind(hh_link *link, const char *port_name);
int hh_usb_accept(hh_link *listener, std::unique_ptr<hh_link> *accepted);

#endif
