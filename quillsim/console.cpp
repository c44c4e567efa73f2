/*
 * Console mode: what a handheld does for a debug console attached to its
 * serial port.
 *
 * RPC requests arrive on the console socket; the reply goes back to the
 * sender with the same transaction id, laid out as the request with D0 and
 * the by-reference parameters filled in (command 0x8A). Every trap is run
 * by the one implementation ProcessRPC uses (rpc.cpp; without the DLP
 * link's damage to the reply), DmDatabaseInfo included, so one handheld
 * answers one way on both links. SysReset and SysColdBoot are answered and
 * logged but nothing is reset. Any other trap, and a trap whose parameters
 * the implementation refuses, is logged and answered with D0 0.
 *
 * RemoteEvt packets (remote UI socket) are pen and key events; each one is
 * a line of console.log in the store:
 *   pen down X Y | pen up X Y | key CHAR CODE MODIFIERS
 * and each trap called a line "rpc NAME" (the trap in hexadecimal when it
 * has no name here).
 */
#include "console.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "hhcomm/socket.h"
#include "hhcomm/syspkt.h"
#include "hhcomm/util.h"

namespace
{

enum {
    TRAP_DM_NUM_DATABASES = 0xA043,
    TRAP_DM_GET_DATABASE = 0xA044,
    TRAP_DM_DATABASE_INFO = 0xA046,
    TRAP_SYS_COLD_BOOT = 0xA08B,
    TRAP_SYS_RESET = 0xA08C,
};

const char *trap_name(unsigned trap)
{
    switch (trap) {
    case TRAP_DM_NUM_DATABASES:
        return "DmNumDatabases";
    case TRAP_DM_GET_DATABASE:
        return "DmGetDatabase";
    case TRAP_DM_DATABASE_INFO:
        return "DmDatabaseInfo";
    case TRAP_SYS_COLD_BOOT:
        return "SysColdBoot";
    case TRAP_SYS_RESET:
        return "SysReset";
    default:
        return nullptr;
    }
}

struct param {
    bool by_ref;
    size_t offset; /* of the data in the body */
    size_t size;
};

/* The parameters of an RPC body, in wire order; false when they do not fit
 * in the body. */
bool parse_params(const std::vector<unsigned char> &body, std::vector<param> *out)
{
    if (body.size() < 14) return false;
    unsigned count = get_short(body.data() + 12);
    size_t at = 14;
    for (unsigned i = 0; i < count; i++) {
        if (at + 2 > body.size()) return false;
        param p{body[at] != 0, at + 2, body[at + 1]};
        if (p.offset + p.size > body.size()) return false;
        out->push_back(p);
        at = p.offset + p.size + (p.size & 1);
    }
    return true;
}

void log_line(qs_console *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void log_line(qs_console *c, const char *fmt, ...)
{
    for (FILE *out : {c->log, c->trace}) {
        if (!out) continue;
        if (out == c->trace) fputs("quillsim: console: ", out);
        va_list ap;
        va_start(ap, fmt);
        vfprintf(out, fmt, ap);
        va_end(ap);
        fputc('\n', out);
        fflush(out);
    }
}

/* The reply body to an RPC body, or false when the request is malformed
 * (a handheld drops what it cannot read). */
bool answer_rpc(qs_console *c, const std::vector<unsigned char> &body,
                std::vector<unsigned char> *reply)
{
    std::vector<param> ps;
    if (!parse_params(body, &ps)) return false;
    unsigned trap = get_short(body.data() + 2);
    if (const char *name = trap_name(trap))
        log_line(c, "rpc %s", name);
    else
        log_line(c, "rpc 0x%04X", trap);
    /* The traps ProcessRPC serves, over no link: the reply comes back
     * undamaged. One it does not know (SysColdBoot among them: answered,
     * nothing is erased) is answered with D0 0. */
    uint32_t d0 = 0;
    c->session.transport = HH_TRANSPORT_NONE;
    if (qs_process_rpc(&c->session, body, reply) != 0)
        *reply = body;
    else
        d0 = get_long(reply->data() + 4);
    (*reply)[0] = SYS_CMD_RPC_REPLY;
    (*reply)[1] = 0;
    set_short(reply->data() + 2, trap);
    set_long(reply->data() + 4, d0);
    return true;
}

} // namespace

std::vector<unsigned char> qs_console_message(const std::string &text)
{
    std::vector<unsigned char> p = {SYS_SOCKET_CONSOLE, SYS_SOCKET_CONSOLE, 0, 0,
                                    SYS_CMD_REMOTE_MSG, 0};
    for (char ch : text)
        p.push_back(ch == '\n' ? '\r' : (unsigned char)ch);
    p.push_back('\r');
    p.push_back(0);
    return p;
}

int qs_console_handle(qs_console *c, const unsigned char *packet, size_t size,
                      std::vector<unsigned char> *reply)
{
    reply->clear();
    if (!packet || size < SYS_PACKET_HEADER + 2 || packet[2] != 0) return 0;
    unsigned dest = packet[0], src = packet[1], tid = packet[3];
    std::vector<unsigned char> body(packet + SYS_PACKET_HEADER, packet + size);
    if (body[0] == SYS_CMD_REMOTE_EVENT && dest == SYS_SOCKET_REMOTE_UI) {
        if (body.size() < SYS_REMOTE_EVENT_SIZE) return 0;
        int x = (int16_t)get_short(body.data() + 4), y = (int16_t)get_short(body.data() + 6);
        log_line(c, "pen %s %d %d", body[2] ? "down" : "up", x, y);
        if (body[8])
            log_line(c, "key %u %u %u", get_short(body.data() + 12), get_short(body.data() + 14),
                     get_short(body.data() + 10));
        return 0;
    }
    if (body[0] == SYS_CMD_RPC) {
        std::vector<unsigned char> answer;
        if (!answer_rpc(c, body, &answer)) return 0;
        *reply = {(unsigned char)src, (unsigned char)dest, 0, (unsigned char)tid};
        reply->insert(reply->end(), answer.begin(), answer.end());
        return 1;
    }
    if (c->trace) fprintf(c->trace, "quillsim: console: packet 0x%02X ignored\n", body[0]);
    return 0;
}

int qs_console_run(qs_store *store, int sd, const qs_console_options &opt, std::string *error)
{
    qs_console c;
    c.store = store;
    c.trace = opt.trace;
    qs_session_start(&c.session, store);
    std::string log_path = store->dir + "/console.log";
    c.log = fopen(log_path.c_str(), "a");
    if (!c.log) {
        *error = "cannot open " + log_path + ": " + strerror(errno);
        return 1;
    }
    int status = 0;
    /* A moment for the console to settle on the line before it is spoken
     * to, as a handheld's messages come some time after the cable is in. */
    if (!opt.sends.empty() || opt.hang_up_after == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const auto &p : opt.sends) {
        long w = hh_write(sd, p.data(), p.size());
        if (w < 0) {
            *error = std::string("sending to the console: ") + hh_strerror((int)w);
            status = 1;
            break;
        }
    }
    if (opt.hang_up_after == 0) {
        /* Give the console time to take what was sent before the line
         * goes: a pseudo-terminal that hangs up loses unread bytes. */
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (c.trace) fprintf(c.trace, "quillsim: console: hanging up\n");
        fclose(c.log);
        return status;
    }
    hh_buffer *buf = hh_buffer_new(0xFFFF);
    int received = 0;
    std::vector<unsigned char> reply;
    while (status == 0 && buf) {
        pollfd p = {sd, POLLIN, 0};
        if (sys_pending(sd) <= 0 && poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        long n = hh_read(sd, buf, 0x10000);
        if (n == 0 || n == HH_ERR_TOO_LONG || n == HH_ERR_TIMEOUT) continue;
        if (n < 0) break; /* the console hung up */
        if (++received == opt.hang_up_after) {
            if (c.trace) fprintf(c.trace, "quillsim: console: hanging up\n");
            break;
        }
        if (qs_console_handle(&c, buf->data, (size_t)n, &reply) > 0) {
            long w = hh_write(sd, reply.data(), reply.size());
            if (w < 0) {
                *error = std::string("answering the console: ") + hh_strerror((int)w);
                status = 1;
            }
        }
    }
    hh_buffer_free(buf);
    if (fclose(c.log) != 0 && status == 0) {
        *error = "writing " + log_path + " failed";
        status = 1;
    }
    return status;
}
