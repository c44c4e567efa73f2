/*
 * quillsim: a simulated Palm OS handheld.
 *
 *   quillsim --store DIR --port PORT [--wait SECONDS] [--wakeup-wait MS]
 *            [--verbose] [--pace] [--framing serial|netsync]
 *            [--fail FUNCTION[#N]|*#N=CODE|drop|stall|dup]...
 *       Acts as a handheld whose user pressed HotSync: connects to the
 *       desktop at PORT (net:HOST:PORT, or serial:LINK / serial:net:HOST:PORT),
 *       serves DLP requests until the desktop ends the sync or closes the
 *       connection, then writes the store back. A sync that did not end
 *       with EndOfSync is a lost connection: logged so, exit status 2. On a
 *       serial port, --framing netsync speaks NetSync frames instead of SLP,
 *       as a USB handheld does through the kernel's visor tty.
 *   quillsim --debug --store DIR --port serial:LINK|serial:net:HOST:PORT
 *            [--console-message TEXT]... [--console-packet HEX]...
 *            [--console-packet-file FILE]... [--hang-up-after N] [--verbose]
 *       A handheld in console mode: waits for a debug console on the line
 *       (creates the pseudo-terminal at LINK, or listens on HOST:PORT),
 *       sends the given messages and packets, and answers its RPC calls
 *       and pen events (console.cpp) until it hangs up.
 *   quillsim init DIR [--demo] [--blank]
 *   quillsim edit STORE DBNAME add|set|delete|archive|category|toggle-done ...
 *       Changes a database as the handheld's own screens do (apps.cpp).
 *   quillsim get DIR KEY
 *   quillsim image DIR rom|ram OUT
 *       Writes the ROM or RAM as the handheld serves it (rpc.h).
 *   quillsim dump ... / quillsim build ...
 *   quillsim --version
 *
 * quillsim is the handheld, so its messages about the other end of the link
 * name the desktop; the link library's own texts speak of the handheld and
 * are reworded here.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps.h"
#include "console.h"
#include "dbtools.h"
#include "hhcomm/dlp.h"
#include "hhcomm/socket.h"
#include "hhcomm/syspkt.h"
#include "hhcomm/util.h"
#include "init.h"
#include "serial_port.h"
#include "server.h"
#include "store.h"

static void usage(FILE *out)
{
    fprintf(out, "usage: quillsim --store DIR --port PORT [--wait SECONDS] [--wakeup-wait MS]\n"
                 "                [--verbose] [--pace] [--framing serial|netsync]\n"
                 "                [--fail FUNCTION[#N]|*#N=CODE|drop|stall|dup]...\n"
                 "       quillsim --debug --store DIR --port serial:LINK|serial:net:HOST:PORT\n"
                 "                [--console-message TEXT]... [--console-packet HEX]...\n"
                 "                [--console-packet-file FILE]... [--hang-up-after N] [--verbose]\n"
                 "       quillsim init DIR [--demo] [--blank]\n"
                 "       quillsim edit STORE DBNAME add|set|delete|archive|category|toggle-done ...\n"
                 "       quillsim get DIR KEY\n"
                 "       quillsim image DIR rom|ram OUT\n"
                 "       quillsim dump [--records] FILE\n"
                 "       quillsim build SPEC.json OUT\n"
                 "       quillsim --version\n"
                 "PORT is net:HOST:PORT (network HotSync to a desktop listening there),\n"
                 "serial:LINK (a pseudo-terminal linked at LINK) or serial:net:HOST:PORT;\n"
                 "--framing netsync makes a serial port carry NetSync frames, as a USB\n"
                 "handheld's visor tty does.\n");
}

/* A link result as the handheld's side sees it. */
static const char *peer_error(int rc)
{
    switch (rc) {
    case HH_ERR_LINK:
        return "the connection to the desktop failed or was closed";
    case HH_ERR_TIMEOUT:
        return "the desktop did not answer in time";
    case HH_ERR_PROTOCOL:
        return "malformed or unexpected message from the desktop";
    default:
        return hh_strerror(rc);
    }
}

static int cmd_init(int argc, char **argv)
{
    std::string dir;
    bool demo = false, blank = false;
    for (int i = 2; i < argc; i++) {
        if (strcmp(argv[i], "--demo") == 0)
            demo = true;
        else if (strcmp(argv[i], "--blank") == 0)
            blank = true;
        else if (argv[i][0] == '-' || !dir.empty()) {
            usage(stderr);
            return 1;
        } else
            dir = argv[i];
    }
    if (dir.empty()) {
        usage(stderr);
        return 1;
    }
    std::string error;
    if (quillsim_init(dir, demo, &error, blank) < 0) {
        fprintf(stderr, "quillsim: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

static int cmd_get(int argc, char **argv)
{
    if (argc != 4) {
        usage(stderr);
        return 1;
    }
    nlohmann::json desc;
    std::string error, value;
    if (qs_load_description(argv[2], &desc, &error) < 0) {
        fprintf(stderr, "quillsim: %s\n", error.c_str());
        return 1;
    }
    if (qs_description_get(desc, argv[3], &value) < 0) {
        fprintf(stderr, "quillsim: no key '%s' in the device description\n", argv[3]);
        return 1;
    }
    printf("%s\n", value.c_str());
    return 0;
}

static int cmd_image(int argc, char **argv)
{
    if (argc != 5 || (strcmp(argv[3], "rom") != 0 && strcmp(argv[3], "ram") != 0)) {
        usage(stderr);
        return 1;
    }
    qs_store store;
    std::string error;
    std::vector<std::string> warnings;
    std::vector<unsigned char> image;
    if (qs_store_load(argv[2], &store, &error, &warnings) < 0 ||
        qs_memory_image(&store, strcmp(argv[3], "rom") == 0, &image, &error) < 0) {
        fprintf(stderr, "quillsim: %s\n", error.c_str());
        return 1;
    }
    FILE *out = fopen(argv[4], "wb");
    bool written = out && fwrite(image.data(), 1, image.size(), out) == image.size();
    if (out && fclose(out) != 0) written = false;
    if (!written) {
        fprintf(stderr, "quillsim: cannot write %s: %s\n", argv[4], strerror(errno));
        return 1;
    }
    return 0;
}

/* The sync-log entry of a sync that ended without EndOfSync. */
static const char lost_connection_entry[] =
    "HotSync Problem: The connection between your handheld computer and the desktop was lost.\n";

/* A silent handheld: reads (and drops) whatever arrives, answering nothing,
 * until the desktop closes the link, for at most a minute. */
static void wait_for_desktop_to_leave(int sd)
{
    unsigned char scratch[4096];
    for (int waited = 0; waited < 60000; waited += 100) {
        pollfd p = {sd, POLLIN, 0};
        int rc = poll(&p, 1, 100);
        if (rc < 0 && errno != EINTR) return;
        if (rc <= 0) continue;
        ssize_t n = read(sd, scratch, sizeof scratch);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return;
    }
}

static bool parse_int(const char *text, long min, long max, long *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || !*text || *end || v < min || v > max) return false;
    *out = v;
    return true;
}

/* A packet given in hexadecimal (blanks allowed between bytes). */
static bool parse_hex(const char *text, std::vector<unsigned char> *out)
{
    return qs_parse_hex(text, out) && out->size() >= 4;
}

static bool read_packet_file(const char *path, std::vector<unsigned char> *out)
{
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    out->clear();
    unsigned char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        out->insert(out->end(), chunk, chunk + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok && out->size() >= 4 && out->size() <= 4 + 0xFFFF;
}

/* Console mode: the line is opened the other way round (the console
 * connects to us) and carries system packets. */
static int run_console(qs_store *store, const char *port, const qs_console_options &opt,
                       bool verbose)
{
    std::string error;
    int fd = -1;
    int rc = strncmp(port, "serial:net:", 11) == 0
                 ? quillsim_accept_serial_net(port + 7, &fd, &error)
                 : quillsim_open_serial(port + 7, &fd, &error);
    if (rc < 0) {
        fprintf(stderr, "quillsim: %s: %s\n", port, error.c_str());
        return 1;
    }
    int sd = hh_system_attach(fd);
    if (sd < 0) {
        close(fd);
        fprintf(stderr, "quillsim: %s: %s\n", port, hh_strerror(sd));
        return 1;
    }
    if (verbose) fprintf(stderr, "quillsim: a console connected on %s\n", port);
    int status = qs_console_run(store, sd, opt, &error);
    hh_close(sd);
    if (status != 0) fprintf(stderr, "quillsim: %s\n", error.c_str());
    return status;
}

static int cmd_sync(int argc, char **argv)
{
    const char *store_dir = nullptr, *port = nullptr;
    long wait_s = 10, wakeup_ms = 300;
    bool verbose = false, pace = false, debug = false, netsync_framing = false;
    std::vector<qs_fault> faults;
    qs_console_options console;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        bool has_next = i + 1 < argc;
        if (strcmp(a, "--store") == 0 && has_next)
            store_dir = argv[++i];
        else if (strcmp(a, "--port") == 0 && has_next)
            port = argv[++i];
        else if (strcmp(a, "--wait") == 0 && has_next) {
            if (!parse_int(argv[++i], 0, 86400, &wait_s)) {
                fprintf(stderr, "quillsim: --wait takes a number of seconds\n");
                return 1;
            }
        } else if (strcmp(a, "--wakeup-wait") == 0 && has_next) {
            if (!parse_int(argv[++i], 0, 600000, &wakeup_ms)) {
                fprintf(stderr, "quillsim: --wakeup-wait takes a number of milliseconds\n");
                return 1;
            }
        } else if (strcmp(a, "--fail") == 0 && has_next) {
            qs_fault f;
            std::string error;
            if (qs_parse_fault(argv[++i], &f, &error) < 0) {
                fprintf(stderr, "quillsim: %s\n", error.c_str());
                return 1;
            }
            faults.push_back(f);
        } else if (strcmp(a, "--framing") == 0 && has_next) {
            const char *f = argv[++i];
            if (strcmp(f, "netsync") == 0)
                netsync_framing = true;
            else if (strcmp(f, "serial") == 0)
                netsync_framing = false;
            else {
                fprintf(stderr, "quillsim: --framing takes serial or netsync\n");
                return 1;
            }
        } else if (strcmp(a, "--debug") == 0) {
            debug = true;
        } else if (strcmp(a, "--console-message") == 0 && has_next) {
            console.sends.push_back(qs_console_message(argv[++i]));
        } else if (strcmp(a, "--console-packet") == 0 && has_next) {
            std::vector<unsigned char> packet;
            if (!parse_hex(argv[++i], &packet)) {
                fprintf(stderr, "quillsim: --console-packet takes hexadecimal bytes: dest, src, "
                                "type, tid, body\n");
                return 1;
            }
            console.sends.push_back(packet);
        } else if (strcmp(a, "--console-packet-file") == 0 && has_next) {
            std::vector<unsigned char> packet;
            if (!read_packet_file(argv[++i], &packet)) {
                fprintf(stderr, "quillsim: %s: cannot read a packet from it\n", argv[i]);
                return 1;
            }
            console.sends.push_back(packet);
        } else if (strcmp(a, "--hang-up-after") == 0 && has_next) {
            long n;
            if (!parse_int(argv[++i], 0, 1000000, &n)) {
                fprintf(stderr, "quillsim: --hang-up-after takes a number of packets\n");
                return 1;
            }
            console.hang_up_after = (int)n;
        } else if (strcmp(a, "--verbose") == 0)
            verbose = true;
        else if (strcmp(a, "--pace") == 0)
            pace = true;
        else if (strcmp(a, "--help") == 0) {
            usage(stdout);
            return 0;
        } else if (strcmp(a, "--version") == 0) {
            printf("quillsim, part of tidewire %s\n", hh_version());
            return 0;
        } else if (i + 1 == argc && (strcmp(a, "--store") == 0 || strcmp(a, "--port") == 0 ||
                                     strcmp(a, "--wait") == 0 || strcmp(a, "--wakeup-wait") == 0 ||
                                     strcmp(a, "--fail") == 0)) {
            fprintf(stderr, "quillsim: %s needs a value\n", a);
            return 1;
        } else {
            usage(stderr);
            return 1;
        }
    }
    if (!store_dir || !port) {
        if (store_dir)
            fprintf(stderr, "quillsim: --port PORT is missing: where the desktop is "
                            "(net:HOST:PORT, serial:LINK or serial:net:HOST:PORT)\n");
        else if (port)
            fprintf(stderr, "quillsim: --store DIR is missing: the handheld's store "
                            "(quillsim init DIR makes one)\n");
        else
            usage(stderr);
        return 1;
    }
    if (netsync_framing && (strncmp(port, "serial:", 7) != 0 || debug)) {
        fprintf(stderr, "quillsim: --framing netsync applies to a HotSync on a serial port "
                        "only\n");
        return 1;
    }

    qs_store store;
    std::string error;
    std::vector<std::string> warnings;
    if (qs_store_load(store_dir, &store, &error, &warnings) < 0) {
        fprintf(stderr, "quillsim: %s\n", error.c_str());
        return 1;
    }
    for (const std::string &w : warnings)
        fprintf(stderr, "quillsim: WARNING: %s\n", w.c_str());

    signal(SIGPIPE, SIG_IGN);
    hh_link_settings settings;
    hh_get_link_settings(&settings);
    settings.connect_wait_ms = (int)(wait_s * 1000);
    settings.wakeup_wait_ms = (int)wakeup_ms;
    settings.pace = pace ? 1 : 0;
    hh_set_link_settings(&settings);

    if (debug) {
        if (strncmp(port, "serial:", 7) != 0) {
            fprintf(stderr, "quillsim: --debug wants --port serial:LINK or serial:net:HOST:PORT\n");
            return 1;
        }
        if (verbose) console.trace = stderr;
        return run_console(&store, port, console, verbose);
    }

    int sd;
    if (strncmp(port, "serial:", 7) == 0) {
        int fd = -1;
        if (quillsim_open_serial(port + 7, &fd, &error) < 0) {
            fprintf(stderr, "quillsim: %s: %s\n", port, error.c_str());
            return 1;
        }
        /* Non-blocking, so that a desktop that stops reading runs the
         * frame writes into their time limit. */
        if (netsync_framing) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        sd = hh_handheld_attach(fd, netsync_framing ? HH_TRANSPORT_NET : HH_TRANSPORT_SERIAL);
        if (sd < 0) {
            fprintf(stderr, "quillsim: %s: %s\n", port, peer_error(sd));
            return 1;
        }
    } else {
        sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
        if (sd < 0) {
            fprintf(stderr, "quillsim: cannot create a socket: %s\n", hh_strerror(sd));
            return 1;
        }
        int r = hh_connect(sd, port);
        if (r < 0) {
            if (r == HH_ERR_LINK && errno == ECONNREFUSED)
                fprintf(stderr, "quillsim: no desktop is listening on %s\n", port);
            else
                fprintf(stderr, "quillsim: cannot connect to %s: %s\n", port, peer_error(r));
            hh_close(sd);
            return 1;
        }
    }
    if (verbose) fprintf(stderr, "quillsim: connected to %s\n", port);

    qs_session session;
    qs_session_start(&session, &store);
    if (verbose) session.trace = stderr;
    session.transport = hh_descriptor_transport(sd);
    session.framing = hh_descriptor_framing(sd);
    session.faults = faults;
    hh_buffer *buf = hh_buffer_new(0xFFFF);
    if (!buf) {
        fprintf(stderr, "quillsim: out of memory\n");
        hh_close(sd);
        return 1;
    }
    int status = 0;
    std::vector<unsigned char> out;
    while (!session.ended) {
        long n = hh_read(sd, buf, 0x100000);
        if (n == HH_ERR_LINK) {
            /* The desktop closed the connection: the end of this sync (some
             * programs close without EndOfSync). */
            if (verbose) fprintf(stderr, "quillsim: the desktop closed the connection\n");
            break;
        }
        if (n < 0) {
            fprintf(stderr, "quillsim: reading a request: %s\n", peer_error((int)n));
            status = 1;
            break;
        }
        int handled = qs_handle_message(&session, buf->data, buf->used, &out);
        if (handled < 0) continue; /* an empty message: nothing to answer */
        if (handled == 1) break;   /* --fail ...=drop: the link goes, as asked */
        if (handled == 2) {        /* --fail ...=stall: silent until the desktop leaves */
            wait_for_desktop_to_leave(sd);
            break;
        }
        long w = hh_write(sd, out.data(), out.size());
        if (w >= 0 && handled == 3) w = hh_write(sd, out.data(), out.size());
        if (w < 0) {
            fprintf(stderr, "quillsim: sending a response: %s\n", peer_error((int)w));
            status = 1;
            break;
        }
    }
    hh_buffer_free(buf);
    if (netsync_framing && session.ended && strncmp(port, "serial:net:", 11) != 0) {
        /* NetSync has no acknowledgement, and closing a pseudo-terminal's
         * master throws away what the desktop has not read yet: the
         * EndOfSync response would be lost. Wait (briefly) for the desktop
         * to close its side first. */
        pollfd p = {sd, POLLIN, 0};
        poll(&p, 1, 2000);
    }
    /* The link goes before the line: see quillsim_remove_serial_link. */
    if (strncmp(port, "serial:", 7) == 0) quillsim_remove_serial_link();
    hh_close(sd);
    if (verbose && session.ended)
        fprintf(stderr, "quillsim: EndOfSync, status %d\n", session.end_status);
    if (!session.ended) {
        /* As a real handheld does: a sync the desktop never ended is a lost
         * connection, in the HotSync log and in the status. */
        store.log.push_back(lost_connection_entry);
        fprintf(stderr, "quillsim: the sync ended without EndOfSync: connection lost\n");
        status = 2;
    }

    /* What the desktop changed is on the handheld now, whatever happened to
     * the link afterwards. */
    if (qs_store_save(&store, &error) < 0) {
        fprintf(stderr, "quillsim: writing the store back: %s\n", error.c_str());
        return 1;
    }
    return status;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        usage(stderr);
        return 1;
    }
    if (strcmp(argv[1], "--version") == 0) {
        printf("quillsim, part of tidewire %s\n", hh_version());
        return 0;
    }
    if (strcmp(argv[1], "init") == 0) return cmd_init(argc, argv);
    if (strcmp(argv[1], "get") == 0) return cmd_get(argc, argv);
    if (strcmp(argv[1], "image") == 0) return cmd_image(argc, argv);
    if (strcmp(argv[1], "dump") == 0) return quillsim_dump_main(argc - 1, argv + 1);
    if (strcmp(argv[1], "edit") == 0) return quillsim_edit_main(argc - 1, argv + 1);
    if (strcmp(argv[1], "build") == 0) return quillsim_build_main(argc - 1, argv + 1);
    return cmd_sync(argc, argv);
}
