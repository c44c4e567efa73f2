/*
 * The HotSync server (serve.h). One process per sync: the link library and
 * the conduit support keep process-wide state (the port name, the
 * handheld's system information, link and trace settings), and a sync that
 * crashes or hangs must take no other with it. So the server process itself
 * never speaks DLP. It
 *   - listens on the network ports (net:, serial:net:) and answers their
 *     UDP wakeups itself, takes every connection off at once and forks a
 *     child that runs the handshake and the sync: many handhelds at once;
 *   - keeps one child waiting on each local port (a serial line, usb:),
 *     which accepts the handheld itself (hh_accept waits for the device) and
 *     syncs it; the next one starts when it is done. A port that cannot be
 *     opened is reported once and tried again every two seconds, since a
 *     USB handheld's serial line appears only while its HotSync runs;
 *   - writes the log: each child sends its one line over a pipe, so lines
 *     never interleave; a child that dies without one gets a line saying so.
 * Children's standard error comes back through a pipe too and goes out one
 * whole line at a time, after the port and address it concerns.
 *
 * Signals: SIGTERM and SIGINT stop the listening and the waiting children
 * and let the syncs in progress end (each is bounded by the reply timeout
 * of its link); then the server exits 0. A child serving a handheld
 * ignores both (a ^C on a terminal reaches the whole group). SIGHUP reopens
 * the log, for log rotation.
 *
 * Two syncs of one user at once: the engine flock()s the user's folder for
 * the whole sync, so the second waits. While it waits its link would fall
 * silent and the handheld give up after 30 s, so the child waits for that
 * lock first itself, with a harmless request every few seconds (the
 * OpenConduit the desktop sends before each conduit), and only then calls
 * the engine, holding nothing: two locks of one file in one process would
 * deadlock.
 */
#include "serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "hhcomm/hhcomm.h"
#include "hhcomm/trace.h"
#include "support/conduit.h"
#include "sync/desktop.h"

const char serve_log_name[] = "serve.log";

namespace
{

/* How long a port that cannot be opened waits before the next try. */
const int retry_ms = 2000;
/* At most this many syncs at once; more connections wait in the backlog. */
const size_t max_children = 256;
/* The longest line taken from a child. */
const size_t max_line = 4096;
/* Between two keep-alive requests while a sync waits for its user's lock. */
const int keep_alive_ms = 5000;

/* A child's exit status. */
enum {
    CHILD_DONE = 0,
    CHILD_FAILED = 1,
    CHILD_PROBE = 3,       /* a connection that was no handheld */
    CHILD_UNAVAILABLE = 4, /* the local port could not be opened or waited on */
    CHILD_BAD_PORT = 5,    /* not a port name at all: never tried again */
    CHILD_STOPPED = 6,     /* stopped while waiting for a handheld */
};

std::string escaped(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '\\' || c == '"') {
            char b[5];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else {
            out += (char)c;
        }
    }
    return out;
}

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Writes all of `text` to `fd`, whatever the interruptions. */
bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

/* ---- the server's state ---- */

struct port_state {
    std::string name;
    bool network = false; /* net:, serial:net: (the server listens) */
    int sd = -1;          /* network: the listening descriptor, -1 while closed */
    pid_t waiter = -1;    /* local: the child waiting on it */
    bool dead = false;    /* not a port name: given up */
    bool reported = false;  /* its failure to open was reported */
    bool ever_open = false;
    long long retry_at = 0; /* when to try (again) */
    std::string trouble;    /* local: why the last wait failed, as reported */
};

struct child_state {
    pid_t pid = -1;
    size_t port = 0;
    std::string from; /* the peer's address, "-" on a local port */
    int control = -1, output = -1;
    std::string control_text, output_text;
    bool serving = false; /* a handheld is connected */
    bool logged = false;
    bool exited = false;
    int status = 0;
    bool unavailable = false;
    std::string why;                  /* the port's trouble, from the child */
    std::vector<std::string> explain; /* what the user can do about it */
};

struct server {
    const serve_config *config = nullptr;
    std::string log_path;
    int log_fd = -1;
    bool log_failed = false;
    std::vector<port_state> ports;
    std::map<pid_t, child_state> children;
    bool stopping = false;
};

volatile sig_atomic_t got_stop = 0, got_hup = 0;
int signal_pipe[2] = {-1, -1};

void on_signal(int sig)
{
    int saved = errno;
    if (sig == SIGTERM || sig == SIGINT) got_stop = 1;
    if (sig == SIGHUP) got_hup = 1;
    char c = 0;
    (void)!write(signal_pipe[1], &c, 1);
    errno = saved;
}

void catch_signal(int sig, void (*handler)(int))
{
    struct sigaction sa{};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

/* A message of the server itself, on standard error. */
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    write_all(STDERR_FILENO, std::string("ferry serve: ") + text + "\n");
}

int open_log(const std::string &path)
{
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

/* One line into the log and onto standard error, the time before it. */
void log_line(server *s, const std::string &body)
{
    std::string line = serve_log_time((long long)time(nullptr)) + " " + body + "\n";
    if (s->log_fd >= 0 && !write_all(s->log_fd, line)) {
        if (!s->log_failed) say("cannot write the log %s: %s", s->log_path.c_str(), std::strerror(errno));
        s->log_failed = true;
    } else if (s->log_fd >= 0) {
        s->log_failed = false;
    }
    write_all(STDERR_FILENO, line);
}

void reopen_log(server *s)
{
    int fd = open_log(s->log_path);
    if (fd < 0) {
        say("cannot reopen the log %s: %s; writing on into the old one", s->log_path.c_str(),
            std::strerror(errno));
        return;
    }
    if (s->log_fd >= 0) close(s->log_fd);
    s->log_fd = fd;
    s->log_failed = false;
}

bool is_network_port(const std::string &name)
{
    return name.rfind("net:", 0) == 0 || name.rfind("serial:net:", 0) == 0;
}

std::string peer_text(const sockaddr_in &peer)
{
    char text[INET_ADDRSTRLEN] = "-";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    return text;
}

/* ---- in a child ---- */

volatile sig_atomic_t child_serving = 0;

/* A waiting child stops at once; a serving one finishes its sync. */
void on_child_stop(int)
{
    if (!child_serving) _exit(CHILD_STOPPED);
}

/* From here on SIGTERM and SIGINT leave the child alone. */
void start_serving()
{
    child_serving = 1;
    catch_signal(SIGTERM, SIG_IGN);
    catch_signal(SIGINT, SIG_IGN);
}

/* Sends one control line to the server (a control byte in `text`, which
 * would break the line, as '?'). */
void tell(int control, const std::string &what, const std::string &text = "")
{
    std::string line = what;
    if (!text.empty()) line += " " + text;
    for (char &c : line)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
    write_all(control, line + "\n");
}

/* The child leaves the server's descriptors behind: its listeners (taken
 * out of the link library's table too), the log, the signal pipe and the
 * other children's pipes. Standard output goes nowhere (the engine's
 * summary is the log line's business), standard error to `output`. A child
 * `serving` a connection already ignores SIGTERM and SIGINT from here. */
void become_child(server *s, int output, bool serving)
{
    catch_signal(SIGHUP, SIG_IGN);
    catch_signal(SIGPIPE, SIG_IGN);
    catch_signal(SIGCHLD, SIG_DFL);
    if (serving) {
        start_serving();
    } else {
        catch_signal(SIGTERM, on_child_stop);
        catch_signal(SIGINT, on_child_stop);
    }
    for (port_state &p : s->ports)
        if (p.sd >= 0) {
            hh_close(p.sd);
            p.sd = -1;
        }
    for (auto &entry : s->children) {
        if (entry.second.control >= 0) close(entry.second.control);
        if (entry.second.output >= 0) close(entry.second.output);
    }
    s->children.clear();
    if (s->log_fd >= 0) close(s->log_fd);
    s->log_fd = -1;
    close(signal_pipe[0]);
    close(signal_pipe[1]);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    dup2(output, STDERR_FILENO);
    close(output);
}

/* Waits until no other sync holds this user's lock, keeping the link
 * alive meanwhile; returns holding nothing. The user is the handheld's,
 * or --user's for a blank one, as the engine decides. Any trouble here is
 * left for the engine to meet and report. */
void wait_for_user(int sd, const serve_config &config)
{
    hh_user_info user{};
    if (dlp_ReadUserInfo(sd, &user) < 0) return;
    std::string name = user.username;
    if (name.empty()) name = config.sync.user;
    if (name.empty()) return;
    std::string path = config.sync.dir + "/" + desktop_user_folder(name) + "/lock";
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    /* Well within the handheld's patience: a real one waits 30 s, and
     * this desktop's reply timeout is taken as a test handheld's. */
    hh_link_settings settings;
    hh_get_link_settings(&settings);
    int interval = keep_alive_ms;
    if (settings.reply_timeout_ms > 0 && settings.reply_timeout_ms / 3 < interval)
        interval = std::max(settings.reply_timeout_ms / 3, 50);
    long long next = now_ms() + interval;
    bool told = false;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            flock(fd, LOCK_UN);
            break;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (!told) {
            std::fprintf(stderr, "waiting for the sync of '%s' in progress\n",
                         escaped(name).c_str());
            told = true;
        }
        usleep((useconds_t)std::min(100, interval) * 1000);
        if (now_ms() >= next) {
            int rc = dlp_OpenConduit(sd);
            if (rc < 0 && hh_link_failure(rc)) break;
            next = now_ms() + interval;
        }
    }
    close(fd);
}

/* One whole sync on a connected handheld: the log line goes to the server. */
int sync_one(int handheld, const serve_config &config, const std::string &port,
             const std::string &from, bool local, int control)
{
    static std::string name;
    name = port;
    port_name = name.data();
    sync_report report;
    int sd = open_handheld(handheld);
    if (sd < 0) {
        report.error = "the handheld's system information could not be read";
        tell(control, "log", serve_log_line(port, from, report, -1));
        return CHILD_FAILED;
    }
    wait_for_user(sd, config);
    sync_options options = config.sync;
    options.allow_restore = local || config.allow_network_restore;
    options.show_progress = false;
    int rc = sync_handheld(sd, options, &report);
    tell(control, "log", serve_log_line(port, from, report, rc));
    return rc < 0 ? CHILD_FAILED : CHILD_DONE;
}

/* A child serving one network connection. */
int serve_connection(int fd, const serve_config &config, const std::string &port,
                     const std::string &from, int control)
{
    int sd = hh_desktop_attach(fd, port.c_str());
    if (sd == HH_ERR_NO_HANDHELD) return CHILD_PROBE;
    if (sd < 0) {
        sync_report report;
        report.error = std::string("the HotSync handshake failed (") + hh_strerror(sd) + ")";
        tell(control, "log", serve_log_line(port, from, report, -1));
        return CHILD_FAILED;
    }
    return sync_one(sd, config, port, from, false, control);
}

/* A child waiting on a local port for one handheld, and syncing it. */
int serve_local(const serve_config &config, const std::string &port, int control)
{
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    if (sd < 0) {
        tell(control, "unavailable", hh_strerror(sd));
        return CHILD_UNAVAILABLE;
    }
    errno = 0;
    int rc = hh_bind(sd, port.c_str());
    if (rc < 0) {
        int err = errno;
        std::string why = hh_strerror(rc);
        if (rc == HH_ERR_LINK && err != 0) why = std::strerror(err);
        if (rc == HH_ERR_ARGUMENT) {
            tell(control, "bad-port", "not a port name");
            return CHILD_BAD_PORT;
        }
        tell(control, "unavailable", why);
        return CHILD_UNAVAILABLE;
    }
    if (hh_listen(sd, 1) < 0) {
        tell(control, "unavailable", "cannot listen");
        return CHILD_UNAVAILABLE;
    }
    tell(control, "open");
    int handheld = hh_accept(sd, nullptr, nullptr);
    start_serving();
    if (handheld < 0) {
        /* A serial line that went away (a USB handheld's visor tty after
         * its sync, an adapter pulled out) is tried again quietly; a
         * handshake that failed, or a USB handheld that cannot be used, is
         * said (once) before the server waits on. */
        if (handheld == HH_ERR_LINK && port.rfind("usb:", 0) != 0) {
            tell(control, "unavailable", "the line went away");
            return CHILD_UNAVAILABLE;
        }
        if (const char *usb = hh_usb_strerror(handheld)) {
            std::string lines = usb;
            for (size_t at = 0; at < lines.size();) {
                size_t end = lines.find('\n', at);
                if (end == std::string::npos) end = lines.size();
                tell(control, "explain", lines.substr(at, end - at));
                at = end + 1;
            }
        }
        tell(control, "trouble", hh_strerror(handheld));
        return CHILD_UNAVAILABLE;
    }
    tell(control, "connected");
    return sync_one(handheld, config, port, "-", true, control);
}

/* ---- in the server ---- */

void set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

/* Forks a child for port `index`: a network connection `fd` (from `from`),
 * or, with `fd` -1, a local port's waiter. */
bool spawn(server *s, size_t index, int fd, const std::string &from)
{
    int control[2], output[2];
    if (pipe2(control, O_CLOEXEC) < 0) return false;
    if (pipe2(output, O_CLOEXEC) < 0) {
        close(control[0]);
        close(control[1]);
        return false;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        say("cannot start a process for %s: %s", s->ports[index].name.c_str(), std::strerror(errno));
        for (int p : {control[0], control[1], output[0], output[1]})
            close(p);
        return false;
    }
    if (pid == 0) {
        close(control[0]);
        close(output[0]);
        std::string port = s->ports[index].name;
        const serve_config &config = *s->config;
        become_child(s, output[1], fd >= 0);
        int code = fd >= 0 ? serve_connection(fd, config, port, from, control[1])
                           : serve_local(config, port, control[1]);
        std::fflush(nullptr);
        _exit(code);
    }
    close(control[1]);
    close(output[1]);
    set_nonblocking(control[0]);
    set_nonblocking(output[0]);
    child_state c;
    c.pid = pid;
    c.port = index;
    c.from = from;
    c.control = control[0];
    c.output = output[0];
    c.serving = fd >= 0;
    s->children[pid] = c;
    if (fd < 0) s->ports[index].waiter = pid;
    return true;
}

/* Opens a network port; a failure is reported once. */
void open_network_port(server *s, port_state *p)
{
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    if (sd < 0) return;
    errno = 0;
    int rc = hh_bind(sd, p->name.c_str());
    int err = errno;
    if (rc == 0 && !s->config->allow.empty())
        rc = hh_listen_allow(sd, s->config->allow.data(), s->config->allow.size());
    if (rc == 0) rc = hh_listen(sd, 128);
    if (rc < 0) {
        hh_close(sd);
        if (rc == HH_ERR_ARGUMENT) {
            say("%s is not a port name (net:any, net:HOST, net:HOST:PORT, serial:net:HOST:PORT); "
                "not listening on it",
                p->name.c_str());
            p->dead = true;
            return;
        }
        if (!p->reported)
            say("cannot listen on %s: %s; trying again every %d seconds", p->name.c_str(),
                err ? std::strerror(err) : hh_strerror(rc), retry_ms / 1000);
        p->reported = true;
        p->retry_at = now_ms() + retry_ms;
        return;
    }
    set_nonblocking(sd);
    p->sd = sd;
    if (p->reported)
        say("listening on %s now", p->name.c_str());
    else
        say("listening on %s", p->name.c_str());
    hh_link_settings settings;
    hh_get_link_settings(&settings);
    if (p->name.rfind("net:", 0) == 0 && settings.wakeup_port > 0 && hh_listener_wakeup_fd(sd) < 0)
        say("%s: the wakeup port (UDP %d) is held by another program: its handhelds connect "
            "only after their own wait of a few seconds",
            p->name.c_str(), settings.wakeup_port);
    p->reported = false;
    p->ever_open = true;
}

/* A control line from a child. */
void child_said(server *s, child_state *c, const std::string &line)
{
    port_state &p = s->ports[c->port];
    std::string word = line.substr(0, line.find(' '));
    std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
    if (word == "log") {
        log_line(s, rest);
        c->logged = true;
    } else if (word == "connected") {
        c->serving = true;
        p.trouble.clear();
    } else if (word == "open") {
        if (p.reported)
            say("waiting on %s now", p.name.c_str());
        else if (!p.ever_open)
            say("waiting on %s", p.name.c_str());
        p.reported = false;
        p.ever_open = true;
    } else if (word == "explain") {
        c->explain.push_back(rest);
    } else if (word == "trouble") {
        /* Said once, not at every try while it lasts. */
        c->unavailable = true;
        if (rest != p.trouble) {
            say("%s: no HotSync: %s; waiting on", p.name.c_str(), rest.c_str());
            for (const std::string &l : c->explain)
                write_all(STDERR_FILENO, l + "\n");
        }
        p.trouble = rest;
    } else if (word == "unavailable" || word == "bad-port") {
        c->unavailable = true;
        c->why = rest;
        if (word == "bad-port") {
            say("%s is not a port name; not waiting on it", p.name.c_str());
            p.dead = true;
        } else if (!p.reported && !p.ever_open) {
            /* Reported once, when it cannot be had from the start; one that
             * comes and goes later (a USB handheld's serial line) is retried
             * quietly. */
            say("cannot open %s: %s; trying again every %d seconds", p.name.c_str(), rest.c_str(),
                retry_ms / 1000);
            p.reported = true;
        }
    }
}

/* Reads what a child wrote; false at the end of the pipe. */
bool drain(int fd, std::string *into)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into->append(buf, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

void read_child(server *s, child_state *c, bool control)
{
    int *fd = control ? &c->control : &c->output;
    std::string *text = control ? &c->control_text : &c->output_text;
    bool open = drain(*fd, text);
    /* A line too long to be one is cut, not kept growing. */
    if (text->find('\n') == std::string::npos && text->size() > max_line) text->push_back('\n');
    for (;;) {
        size_t end = text->find('\n');
        if (end == std::string::npos) break;
        if (end > max_line) {
            text->insert(max_line, "\n");
            end = max_line;
        }
        std::string line = text->substr(0, end);
        text->erase(0, end + 1);
        if (control) {
            child_said(s, c, line);
        } else {
            const port_state &p = s->ports[c->port];
            std::string where = p.name + (c->from != "-" ? " " + c->from : "");
            write_all(STDERR_FILENO, where + ": " + line + "\n");
        }
    }
    if (!open) {
        if (!control && !text->empty()) {
            write_all(STDERR_FILENO, s->ports[c->port].name + ": " + *text + "\n");
            text->clear();
        }
        close(*fd);
        *fd = -1;
    }
}

std::string status_text(int status)
{
    char text[64];
    if (WIFSIGNALED(status))
        std::snprintf(text, sizeof text, "ended by signal %d", WTERMSIG(status));
    else
        std::snprintf(text, sizeof text, "ended with status %d", WEXITSTATUS(status));
    return text;
}

/* A child whose process and pipes have all ended. */
void child_done(server *s, const child_state &c)
{
    port_state &p = s->ports[c.port];
    bool probe = WIFEXITED(c.status) && WEXITSTATUS(c.status) == CHILD_PROBE;
    if (c.serving && !c.logged && !probe) {
        sync_report report;
        report.error = "the sync's process " + status_text(c.status) +
                       " before it was done; the sync may not have completed";
        log_line(s, serve_log_line(p.name, c.from, report, -1));
    }
    if (p.waiter == c.pid) {
        p.waiter = -1;
        /* After a sync, wait on at once; after trouble, in a while. */
        bool again_now = c.serving && !c.unavailable;
        p.retry_at = again_now ? 0 : now_ms() + retry_ms;
        if (!c.serving && !c.unavailable && !s->stopping && !p.dead &&
            !(WIFEXITED(c.status) && WEXITSTATUS(c.status) == CHILD_STOPPED))
            say("the process waiting on %s %s", p.name.c_str(), status_text(c.status).c_str());
    }
}

void reap(server *s)
{
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        auto it = s->children.find(pid);
        if (it == s->children.end()) continue;
        it->second.exited = true;
        it->second.status = status;
    }
}

void finish_children(server *s)
{
    for (auto it = s->children.begin(); it != s->children.end();) {
        child_state &c = it->second;
        if (c.exited && c.control < 0 && c.output < 0) {
            child_done(s, c);
            it = s->children.erase(it);
        } else {
            ++it;
        }
    }
}

/* Takes every waiting connection off a network port. */
void accept_connections(server *s, size_t index)
{
    port_state &p = s->ports[index];
    while (p.sd >= 0 && s->children.size() < max_children) {
        sockaddr_in peer{};
        size_t len = sizeof peer;
        int fd = hh_accept_connection(p.sd, &peer, &len);
        if (fd == HH_ERR_TIMEOUT) return;
        if (fd == HH_ERR_NOT_ALLOWED) {
            sync_report report;
            report.kind = "refused";
            report.error = "the address is not allowed on this port";
            log_line(s, serve_log_line(p.name, peer_text(peer), report, -1));
            continue;
        }
        if (fd < 0) return;
        spawn(s, index, fd, peer_text(peer));
        close(fd);
    }
}

void begin_stop(server *s)
{
    if (s->stopping) return;
    s->stopping = true;
    for (port_state &p : s->ports)
        if (p.sd >= 0) {
            hh_close(p.sd);
            p.sd = -1;
        }
    size_t serving = 0;
    for (auto &entry : s->children) {
        if (entry.second.serving)
            serving++;
        else
            kill(entry.first, SIGTERM);
    }
    if (serving)
        say("stopping; waiting for %zu %s in progress", serving, serving == 1 ? "sync" : "syncs");
    else
        say("stopping");
}

/* Opens the ports due for it (a network port that could not be had, a
 * local port without its waiting process). `*alive`: whether any port is
 * still worth trying. The time of the next try, or -1 for none. */
long long tend_ports(server *s, bool *alive)
{
    *alive = false;
    long long now = now_ms(), next = -1;
    for (size_t i = 0; i < s->ports.size(); i++) {
        port_state &p = s->ports[i];
        if (p.dead) continue;
        *alive = true;
        if (s->stopping) continue;
        auto idle = [&p] { return p.network ? p.sd < 0 : p.waiter < 0; };
        if (!idle()) continue;
        if (p.retry_at <= now) {
            if (p.network)
                open_network_port(s, &p);
            else if (s->children.size() < max_children)
                spawn(s, i, -1, "-");
        }
        if (idle() && !p.dead && (next < 0 || p.retry_at < next)) next = p.retry_at;
    }
    return next;
}

/* What one descriptor the server polls is. */
enum watched { SIGNALS, LISTENER, WAKEUP, CONTROL, OUTPUT };

/* Waits at most `timeout` ms (-1: no limit) for a signal, a connection, a
 * wakeup or a child's words, and handles what came. */
void watch(server *s, int timeout)
{
    std::vector<pollfd> fds;
    std::vector<std::pair<watched, size_t>> what; /* port index, or child pid */
    auto add = [&](int fd, watched kind, size_t which) {
        fds.push_back({fd, POLLIN, 0});
        what.push_back({kind, which});
    };
    add(signal_pipe[0], SIGNALS, 0);
    for (size_t i = 0; i < s->ports.size(); i++) {
        if (s->ports[i].sd < 0) continue;
        /* At the most syncs at once, connections wait in the backlog. */
        if (s->children.size() < max_children) add(s->ports[i].sd, LISTENER, i);
        int udp = hh_listener_wakeup_fd(s->ports[i].sd);
        if (udp >= 0) add(udp, WAKEUP, i);
    }
    for (auto &entry : s->children) {
        if (entry.second.control >= 0) add(entry.second.control, CONTROL, (size_t)entry.first);
        if (entry.second.output >= 0) add(entry.second.output, OUTPUT, (size_t)entry.first);
    }
    int n = poll(fds.data(), (nfds_t)fds.size(), timeout);
    if (n < 0 && errno != EINTR) {
        say("poll failed: %s", std::strerror(errno));
        usleep(100 * 1000);
        return;
    }
    for (size_t k = 0; n > 0 && k < fds.size(); k++) {
        if (!fds[k].revents) continue;
        size_t which = what[k].second;
        switch (what[k].first) {
        case SIGNALS: {
            char buf[64];
            while (read(signal_pipe[0], buf, sizeof buf) > 0) {
            }
            break;
        }
        case LISTENER:
            accept_connections(s, which);
            break;
        case WAKEUP:
            if (s->ports[which].sd >= 0) hh_listener_answer_wakeups(s->ports[which].sd);
            break;
        case CONTROL:
        case OUTPUT: {
            auto it = s->children.find((pid_t)which);
            if (it != s->children.end()) read_child(s, &it->second, what[k].first == CONTROL);
            break;
        }
        }
    }
}

} // namespace

std::string serve_log_time(long long seconds)
{
    time_t t = (time_t)seconds;
    struct tm tm;
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string serve_log_line(const std::string &port, const std::string &from,
                           const sync_report &r, int rc)
{
    bool known = !r.user.empty() || r.user_id != 0;
    std::string user = known ? "\"" + escaped(r.user) + "\"" : "-";
    std::string id = known ? std::to_string(r.user_id) : "-";
    std::string kind = r.kind.empty() ? "-" : escaped(r.kind);
    std::string result;
    if (r.kind == "refused")
        result = "refused: " + escaped(r.error.empty() ? "no reason given" : r.error);
    else if (rc < 0)
        result = "failed: " + escaped(r.error.empty() ? "the sync did not complete" : r.error);
    else
        result = "ok";
    char counts[160];
    std::snprintf(counts, sizeof counts,
                  "to-handheld=%d to-desktop=%d conflicts=%d archived=%d failed-dbs=%d",
                  r.to_handheld, r.to_desktop, r.conflicts, r.archived, r.failed_dbs);
    return "port=" + escaped(port) + " from=" + escaped(from) + " user=" + user + " id=" + id +
           " sync=" + kind + " " + counts + " result=" + result;
}

int ferry_serve(const serve_config &config)
{
    server s;
    s.config = &config;
    std::string dir = config.sync.dir;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (mkdir(dir.c_str(), 0777) < 0 && errno != EEXIST) {
        std::fprintf(stderr, "   ERROR: Could not create the directory %s (%s).\n", dir.c_str(),
                     std::strerror(errno));
        return 1;
    }
    s.log_path = dir + "/" + serve_log_name;
    s.log_fd = open_log(s.log_path);
    if (s.log_fd < 0) {
        std::fprintf(stderr, "   ERROR: Cannot open the log %s (%s).\n", s.log_path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        std::fprintf(stderr, "   ERROR: Cannot set up the signal handling (%s).\n",
                     std::strerror(errno));
        return 1;
    }
    catch_signal(SIGTERM, on_signal);
    catch_signal(SIGINT, on_signal);
    catch_signal(SIGHUP, on_signal);
    catch_signal(SIGCHLD, on_signal);
    catch_signal(SIGPIPE, SIG_IGN);

    for (const std::string &name : config.ports) {
        port_state p;
        p.name = name;
        p.network = is_network_port(name);
        s.ports.push_back(p);
    }
    for (port_state &p : s.ports)
        if (p.network) open_network_port(&s, &p);

    for (;;) {
        if (got_hup) {
            got_hup = 0;
            reopen_log(&s);
        }
        if (got_stop) begin_stop(&s);
        reap(&s);
        finish_children(&s);
        if (s.stopping && s.children.empty()) break;

        bool alive = false;
        long long next = tend_ports(&s, &alive);
        if (!alive && s.children.empty()) {
            say("no port can be used; stopping");
            return 1;
        }
        watch(&s, next < 0 ? -1 : (int)std::max(0LL, next - now_ms()));
    }
    say("stopped");
    close(s.log_fd);
    return 0;
}
