/*
 * Waiting for the handheld: bind the port named by --port or QUILLPORT,
 * listen, wait (without a time limit) until the user presses the HotSync
 * button, accept, read the system information and open the conduit. The
 * progress texts only go to a terminal, so redirected output stays clean.
 * A port that cannot be used is always reported with why.
 */
#include "support/conduit.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "hhcomm/trace.h"

hh_sys_info handheld_sys_info;

bool record_fits(size_t size)
{
    size_t limit = handheld_sys_info.max_rec_size ? handheld_sys_info.max_rec_size : 0xFFFF;
    return size <= limit;
}

/* Why the port could not be used, on the lines after the program's own:
 * a USB failure the user can mend (permissions, a busy interface, no
 * HotSync endpoint, a device gone) has its own lines; anything else is the
 * link library's reason (the system's error text, or the rule the name
 * broke). `always`: a reason is printed even when the library gave none. */
static void explain_port_failure(int result, bool always)
{
    if (const char *text = hh_usb_strerror(result)) {
        std::fputs(text, stderr);
        return;
    }
    const char *why = hh_port_error();
    if (*why)
        std::fprintf(stderr, "   %s\n", why);
    else if (always)
        std::fprintf(stderr, "   %s\n", hh_strerror(result));
}

int connect_handheld(void)
{
    if (!port_name || !*port_name) {
        port_name = std::getenv("QUILLPORT");
        if (port_name && *port_name) hh_trace(1, "the port from QUILLPORT: %s", port_name);
    }
    if (!port_name || !*port_name) {
        std::fprintf(stderr, "\n   Unable to determine port to bind\n"
                             "   Please use --help for more information\n\n");
        return -1;
    }

    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    if (sd < 0) {
        std::fprintf(stderr, "\n   Unable to create socket '%s'\n", port_name);
        return -1;
    }

    int result = hh_bind(sd, port_name);
    if (result < 0) {
        std::fprintf(stderr, "   Unable to bind to port: %s\n", port_name);
        explain_port_failure(result, true);
        std::fprintf(stderr, "   Please use --help for more information\n\n");
        hh_close(sd);
        return result;
    }

    int show_progress = !quiet && isatty(fileno(stdout));
    /* A device under /dev/ that is not there yet (a USB handheld's tty
     * appears when its HotSync starts): hh_accept waits for it. */
    const char *pending = hh_port_pending(sd);
    if (pending && show_progress) {
        std::printf("\n   Waiting for %s to appear...\n", pending);
        std::fflush(stdout);
    }
    if (show_progress) {
        std::printf("\n   Listening for incoming connection on %s... ", port_name);
        std::fflush(stdout);
    }

    if (hh_listen(sd, 1) < 0) {
        std::fprintf(stderr, "\n   Error listening on %s\n", port_name);
        hh_close(sd);
        return -1;
    }

    int handheld = hh_accept(sd, nullptr, nullptr);
    if (handheld < 0) {
        hh_trace(1, "no handheld connection: %s", hh_strerror(handheld));
        std::fprintf(stderr, "\n   Error accepting data on %s\n", port_name);
        explain_port_failure(handheld, false);
        hh_close(sd);
        return -1;
    }
    /* The listening descriptor stays open until the process ends: on a
     * serial port the handheld's descriptor may share its line. */

    if (show_progress) {
        std::printf("connected!\n\n");
        std::fflush(stdout);
    }
    return open_handheld(handheld);
}

int open_handheld(int handheld)
{
    hh_trace(1, "connected; reading the handheld's system information");
    hh_sys_info info;
    int rc = dlp_ReadSysInfo(handheld, &info);
    if (rc < 0) {
        hh_trace(1, "no system information: %s", hh_strerror(rc));
        std::fprintf(stderr, "\n   Error read system info on %s\n", port_name ? port_name : "");
        if (hh_link_failure(rc)) report_lost_link("nothing was done");
        end_sync(handheld, END_SYNC_FAILED);
        return -1;
    }
    handheld_sys_info = info;

    hh_trace(1, "opening the conduit");
    (void)dlp_OpenConduit(handheld);
    return handheld;
}
