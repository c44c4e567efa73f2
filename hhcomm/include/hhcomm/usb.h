/*
 * USB ports: "usb:" waits for any handheld of the known-device table to
 * appear on the bus (the user pressed HotSync), "usb:VVVV:PPPP" (hex) for
 * that vendor and product only. The failures below are ones a user can do
 * something about, so each has its own text.
 */
#ifndef HHCOMM_USB_H
#define HHCOMM_USB_H

enum {
    HH_ERR_USB_ACCESS = -0x10101,      /* no permission on the device node */
    HH_ERR_USB_BUSY = -0x10102,        /* interface held by another program */
    HH_ERR_USB_NO_ENDPOINT = -0x10103, /* the device offers no HotSync endpoint */
    HH_ERR_USB_GONE = -0x10104,        /* the device left the bus */
    HH_ERR_USB_UNAVAILABLE = -0x10105, /* USB cannot be used on this machine */
    HH_ERR_USB_FAILED = -0x10106,      /* a USB request failed otherwise (named in its text) */
};

/* The lines to print (each begins with three blanks and ends with a line
 * end) for one of the codes above, naming the device and what to do; null
 * for any other result. */
const char *hh_usb_strerror(int result);

/* Whether a USB handheld left the bus while it was connected, in this
 * process: a lost link then has that explanation. */
bool hh_usb_device_gone(void);

/* Why the USB link of this process failed while connected, for the
 * lost-link explanation: HH_ERR_USB_GONE (the handheld left the bus),
 * HH_ERR_USB_FAILED (a transfer failed otherwise; hh_usb_strerror names
 * the error), or 0 (no USB failure). */
int hh_usb_link_failure(void);

#endif
