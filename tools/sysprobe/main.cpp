/*
 * sysprobe: an interactive console for a handheld in its debugging mode.
 *
 *   sysprobe PORT
 *
 * PORT is a serial line (a tty or pseudo-terminal path, optionally @RATE)
 * or serial:net:HOST:PORT. The console waits at once for a line on standard
 * input and for packets from the handheld. Typed commands press on-screen
 * buttons with pen events (apps, menu), reset the handheld (reboot,
 * coldboot) or call system traps and print their results (numdb, dbinfo);
 * quit, the end of input or an interrupt end it. Every packet from the
 * handheld is dumped; console messages are printed as text as well.
 *
 * It speaks system packets, not DLP: no option parser, no HotSync wait;
 * of the conduits' shared code only the escaping of the handheld's texts.
 */
#include <arpa/inet.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hhcomm/hhcomm.h"
#include "support/conduit.h"

static volatile sig_atomic_t quit_requested = 0;

static void on_interrupt(int signal_number)
{
    (void)signal_number;
    quit_requested = 1;
}

static void prompt(void)
{
    fputs("sysprobe>", stdout);
    fflush(stdout);
}

/* A call that found the link gone: the console cannot go on. Like a failed
 * packet read, this ends the program at once. A command that acts on the
 * handheld (a tap, a reset) may have been done before its answer was
 * lost; a question was not answered. */
[[noreturn]] static void lost_link(const char *command, bool acts)
{
    fflush(stdout);
    fprintf(stderr, "   ERROR: The link to the handheld was lost; '%s' %s done.\n", command,
            acts ? "may not have been" : "was not");
    exit(1);
}

static void check_link(long result, const char *command, bool acts = false)
{
    if (result < 0 && hh_link_failure((int)result)) lost_link(command, acts);
}

static void pen_tap(int sd, int x, int y, const char *command)
{
    check_link(sys_RemoteEvent(sd, 1, x, y, 0, 0, 0, 0), command, true);
    check_link(sys_RemoteEvent(sd, 0, x, y, 0, 0, 0, 0), command, true);
}

static void dbinfo(int sd)
{
    long id = RPC(sd, 1, 0xA044, 0, -2, (unsigned)htons(0), -2, (unsigned)htons(0), 0);
    check_link(id, "dbinfo");
    uint32_t local_id = (uint32_t)id;
    /* One byte more than the handheld may fill, so the name always ends. */
    char name[33] = {0};
    uint16_t attributes = 0, version = 0;
    uint32_t created = 0, modified = 0, backed_up = 0, modnum = 0, app_info = 0, sort_info = 0,
             type = 0, creator = 0;
    long rc = RPC(sd, 1, 0xA046, 0, -2, (unsigned)htons(0), -4, (unsigned)htonl(local_id), 32,
                  name, 0, 2, &attributes, 1, 2, &version, 1, 4, &created, 1, 4, &modified, 1,
                  4, &backed_up, 1, 4, &modnum, 1, 4, &app_info, 1, 4, &sort_info, 1, 4, &type,
                  1, 4, &creator, 1, 0);
    check_link(rc, "dbinfo");
    printf("The name of db 0 (LocalID %x) is %s\n", (unsigned)local_id,
           printable_name(name, sizeof name).c_str());
}

/* One command: `line` without its newline, `length` its length with it. */
static void run_command(int sd, char *line, size_t length)
{
    if (strcmp(line, "apps") == 0) {
        pen_tap(sd, 5, 170, line);
    } else if (strcmp(line, "menu") == 0) {
        pen_tap(sd, 5, 200, line);
    } else if (strcmp(line, "reboot") == 0) {
        check_link(RPC(sd, 1, 0xA08C, 2, 0), line, true);
    } else if (strcmp(line, "coldboot") == 0) {
        check_link(RPC(sd, 1, 0xA08B, 2, -4, 0u, -4, 0u, -4, 0u, -4, 0u, 0), line, true);
    } else if (strcmp(line, "numdb") == 0) {
        long count = RPC(sd, 1, 0xA043, 0, -2, (unsigned)htons(0), 0);
        check_link(count, line);
        printf("Number of databases on card 0: %d\n", (int)count);
    } else if (strcmp(line, "dbinfo") == 0) {
        dbinfo(sd);
    } else if (strcmp(line, "quit") == 0) {
        quit_requested = 1;
    } else if (length > 1) {
        printf("unknown command '%s' (try 'apps', 'menu', 'coldboot', 'reboot', 'dbinfo', "
               "or 'quit')\n",
               line);
    }
}

/* One read of standard input, at most 256 bytes. Each line in it is a
 * command of its own, followed by a prompt; the last byte of each line is
 * taken to be its newline, so a line cut by the read's size, or the last
 * line of the input without one, loses its last character. quit ends the
 * console at once, with the rest of the read unread. */
static void handle_command(int sd)
{
    char input[256];
    ssize_t n = read(STDIN_FILENO, input, sizeof input);
    for (ssize_t at = 0; at < n && !quit_requested;) {
        const char *start = input + at;
        const char *newline = static_cast<const char *>(memchr(start, '\n', (size_t)(n - at)));
        size_t length = newline ? (size_t)(newline - start) + 1 : (size_t)(n - at);
        at += (ssize_t)length;
        char line[256];
        memcpy(line, start, length);
        line[length - 1] = 0;
        run_command(sd, line, length);
        if (!quit_requested) prompt();
    }
    /* The end of input, and equally a read that failed: the console ends
     * after the prompt once more. */
    if (n <= 0) {
        if (!quit_requested) prompt();
        quit_requested = 1;
    }
}

static void handle_packet(int sd)
{
    hh_buffer *buf = hh_buffer_new(4096);
    if (!buf) {
        fprintf(stderr, "   ERROR: Out of memory\n");
        exit(1);
    }
    long n = hh_read(sd, buf, 4096);
    if (n == 0) {
        /* The bytes that came held no whole packet (a damaged one is
         * dropped by the link): nothing to show. */
        hh_buffer_free(buf);
        return;
    }
    if (n == HH_ERR_TOO_LONG) {
        fprintf(stderr, "   WARNING: A packet longer than 4096 bytes was dropped.\n");
    } else {
        printf("From Palm %d:", (int)n);
        if (n < 0) exit(1);
        dumpdata(buf->data, (size_t)n, stdout);
        unsigned char *p = buf->data;
        if (n > 4 && p[0] == 1 && p[2] == 0 && p[4] == 0x7F) {
            for (long i = 6; i < n; i++)
                if (p[i] == 13) p[i] = 10;
            /* The text as the handheld sent it, its control bytes escaped
             * (its line ends kept). */
            if (n > 6)
                fputs(printable_lines(reinterpret_cast<char *>(p + 6), (size_t)(n - 6)).c_str(),
                      stdout);
        }
    }
    hh_buffer_free(buf);
    if (!quit_requested) prompt();
}

int main(int argc, char **argv)
{
    if (argc <= 1) {
        fprintf(stderr, "   Usage: %s %s\n\n", argv[0], "/dev/tty<0..n>");
        return 2;
    }
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_SYSTEM);
    if (sd < 0) {
        fprintf(stderr, "Unable to create socket\n");
        return -1;
    }
    if (hh_connect(sd, argv[1]) < 0) {
        fprintf(stderr, "Unable to connect\n");
        hh_close(sd);
        return -1;
    }

    /* The handler goes in before the first prompt, so that an interrupt
     * once the prompt shows always ends the console the orderly way. The
     * signal stays blocked except inside the wait, so one that comes just
     * before the wait still ends it. */
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigset_t block, unblocked;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &unblocked);
    sigdelset(&unblocked, SIGINT);

    prompt();
    int nfds = (sd > STDIN_FILENO ? sd : STDIN_FILENO) + 1;
    while (!quit_requested) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(STDIN_FILENO, &readable);
        FD_SET(sd, &readable);
        /* Packets kept by an RPC, or read along with an earlier one, do
         * not make the descriptor readable: look without waiting. */
        bool pending = sys_pending(sd) > 0;
        struct timespec now = {0, 0};
        int rc = pselect(nfds, &readable, nullptr, nullptr, pending ? &now : nullptr, &unblocked);
        if (rc < 0) break;
        if (FD_ISSET(STDIN_FILENO, &readable))
            handle_command(sd);
        else if (pending || FD_ISSET(sd, &readable))
            handle_packet(sd);
    }

    printf("\n   Exiting...\n");
    hh_close(sd);
    return conduit_exit(0);
}
