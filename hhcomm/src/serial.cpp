/*
 * The serial stack (SLP, PADP, CMP). Not built yet: binding a serial port
 * fails with HH_ERR_UNSUPPORTED so that nothing pretends to work.
 */
#include "link.h"

#include "hhcomm/dlp.h"

static int serial_send(hh_link *, const unsigned char *, size_t) { return HH_ERR_UNSUPPORTED; }
static long serial_recv(hh_link *, hh_buffer *, size_t, int) { return HH_ERR_UNSUPPORTED; }
static void serial_close(hh_link *) {}

const hh_link_ops hh_serial_ops = {serial_send, serial_recv, serial_close};

int hh_serial_bind(hh_link *, const char *) { return HH_ERR_UNSUPPORTED; }
int hh_serial_accept(hh_link *, std::unique_ptr<hh_link> *) { return HH_ERR_UNSUPPORTED; }
int hh_serial_handheld_attach(hh_link *) { return HH_ERR_UNSUPPORTED; }
