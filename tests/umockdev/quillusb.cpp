/*
 * quillusb: a Palm handheld on an emulated USB bus, for the end-to-end
 * cases over `umockdev`. It makes a umockdev test bed (a private /sys and
 * /dev/bus/usb that a program started with umockdev's preload library and
 * UMOCKDEV_DIR sees instead of the real ones), waits until a program is
 * listening for hotplug events in it, and plugs in one handheld: a USB
 * device with the sysfs attributes and descriptors of a real one
 * (interface 0 with a bulk IN and a bulk OUT endpoint of 64-byte packets)
 * whose usbfs ioctls are answered here as the kernel answers them, so the
 * program's libusb runs its ordinary Linux backend against it.
 *
 * The handheld answers the vendor requests a real device of its kind
 * answers (the extended connection information, the older connection
 * information and bytes available, or none at all), and its bulk pipe is
 * quillsim's pseudo-terminal (quillsim --framing netsync, or the plain
 * serial stream for a serial-framed device). What comes from quillsim is
 * sent in packets of at most 64 bytes as the handheld sends them: a
 * NetSync frame's header as one transfer, its body as another, with no
 * zero-length packet after a body that fills its last packet. A bulk IN
 * URB ends when it is full or at a short packet; a packet larger than the
 * room left in the URB is babble (-EOVERFLOW), as on a real bus.
 *
 * usbfs is emulated as a kernel without scatter-gather reports it (bulk
 * continuation, no packet size limit, reaping after a disconnect), so
 * libusb splits transfers above 16 KiB into several URBs. A usbfs file
 * descriptor is one the program polls for POLLOUT before reaping; the
 * device node is therefore a FIFO that is kept full (not writable) while
 * nothing waits to be reaped and gets room as soon as something does, so
 * the program's libusb sleeps in poll() instead of spinning.
 *
 * Everything the program does to the device that a test may check (the
 * claim, the kernel driver detached and attached again, each control
 * request and its answer, the device leaving the bus) goes to the log, one
 * line each. The umockdev handler runs on umockdev's own thread; the
 * pseudo-terminal has a reader and a writer thread; one mutex guards it all.
 *
 *   quillusb --link PTY --ready FILE --log FILE [--preload LIB] [--id VVVV:PPPP]
 *            [--endpoints IN,OUT] [--requests ext|conn|none]
 *            [--vendor-index any|endpoint] [--framing netsync|serial] [--whole-frames]
 *            [--press-after MS] [--vanish-during-setup MS]
 *            [--unplug-after-out N] [--linger MS]
 *            [--bus-error FRAME=EPROTO|EOVERFLOW|EPIPE]
 *            [--node-mode OCTAL] [--busy] [--no-driver]
 */
#include <umockdev.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using steady = std::chrono::steady_clock;

/* ---- What the device is ---- */

enum requests_kind { REQ_EXT, REQ_CONN, REQ_NONE };

struct options {
    std::string link, ready, log;
    std::string preload = "libumockdev-preload.so.0";
    unsigned vendor = 0x0830, product = 0x0002; /* a Palm m505 */
    unsigned in_ep = 0x82, out_ep = 0x02;
    requests_kind requests = REQ_EXT;
    bool index_endpoint_only = false; /* vendor requests only with wIndex = OUT endpoint */
    bool serial = false;              /* serial-framed: SLP/PADP/CMP on the bulk pipe */
    bool whole_frames = false;        /* a NetSync frame in one transfer, header and body */
    int press_after_ms = 0;
    int vanish_ms = -1;      /* leave the bus at the first control request, back after this */
    int unplug_after_out = 0; /* leave the bus at the desktop's Nth bulk OUT transfer */
    int linger_ms = 2000;     /* on the bus after quillsim ended, while the program holds it */
    int bus_error_frame = 0;  /* the handheld's Nth frame fails on the bus */
    int bus_error = 0;        /* with this URB status (a positive errno) */
    unsigned node_mode = 0664;
    bool busy = false;    /* interface 0 held by another program */
    bool driver = true;   /* the kernel's visor driver is bound to interface 0 */
};

options opt;

const unsigned PACKET = 64;

std::vector<unsigned char> device_descriptor()
{
    return {18,   1,    0x10, 0x01, 0, 0, 0, 16, (unsigned char)(opt.vendor & 0xFF),
            (unsigned char)(opt.vendor >> 8), (unsigned char)(opt.product & 0xFF),
            (unsigned char)(opt.product >> 8), 0x00, 0x01, 1, 2, 0, 1};
}

/* Configuration 1: interface 0 (vendor class) with the two bulk endpoints. */
std::vector<unsigned char> config_descriptor()
{
    return {9, 2, 32, 0, 1, 1, 0, 0x80, 50,                          /* configuration */
            9, 4, 0, 0, 2, 0xFF, 0, 0, 0,                            /* interface 0 */
            7, 5, (unsigned char)opt.in_ep, 2, PACKET, 0, 0,         /* bulk IN */
            7, 5, (unsigned char)opt.out_ep, 2, PACKET, 0, 0};       /* bulk OUT */
}

/* ---- The log ---- */

std::mutex log_mutex;
FILE *log_file = nullptr;

void note(const char *format, ...)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    if (!log_file) return;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(log_file, format, ap);
    va_end(ap);
    std::fputc('\n', log_file);
    std::fflush(log_file);
}

void complain(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    std::fputs("quillusb: ", stderr);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

/* ---- State (all under `m`) ---- */

struct urb_rec {
    UMockdevIoctlClient *client = nullptr;
    UMockdevIoctlData *urb = nullptr;    /* our reference */
    UMockdevIoctlData *buffer = nullptr; /* our reference; null for an empty buffer */
    unsigned long addr = 0;              /* the URB's address in the program */
    unsigned char type = 0, endpoint = 0;
    unsigned flags = 0;
    int length = 0, actual = 0, status = 0;

    ~urb_rec()
    {
        if (buffer) g_object_unref(buffer);
        if (urb) g_object_unref(urb);
    }
};
using urb_ptr = std::shared_ptr<urb_rec>;

/* One appearance on the bus: its node, a FIFO kept full while nothing of
 * it waits to be reaped. */
struct plug {
    int generation = 0;
    unsigned devnum = 0;
    std::string node;    /* /dev/bus/usb/001/NNN */
    std::string syspath; /* as umockdev returned it */
    int fifo = -1;
    bool room = false;   /* the FIFO is writable: the program will reap */
};

struct client_rec {
    std::shared_ptr<plug> on;
    /* Its first request came while the device was there. umockdev connects
     * a client for an open that failed too; such a client asks nothing. */
    bool logged = false;
    bool claimed = false;
    size_t read_offset = 0;
};

struct packet {
    std::vector<unsigned char> data;
    int frame = 0; /* the handheld's NetSync frame it belongs to (1, 2, ...) */
    bool header = false;
};

std::mutex m;
UMockdevTestbed *testbed = nullptr;
UMockdevIoctlBase *handler = nullptr;
std::string root_dir;

std::shared_ptr<plug> current; /* null while the device is off the bus */
int generation = 0;
std::map<UMockdevIoctlClient *, client_rec> clients;
std::deque<urb_ptr> pending_in, completed;
bool driver_bound = true;
bool vanished_once = false;
bool disabled_in = false, disabled_out = false; /* bulk continuation after an error */
bool told_multi_in = false, told_multi_out = false;
int out_transfers = 0;
steady::time_point unplugged_at;
bool unplugged = false;

/* The handheld's side of the bulk pipe. */
int pty = -1;
bool pty_opened = false, pty_done = false;
std::deque<packet> to_desktop;
std::deque<std::vector<unsigned char>> to_handheld;
std::condition_variable to_handheld_cv;
std::vector<unsigned char> framing_buf; /* NetSync: bytes of the frame being cut */
size_t body_left = 0;
bool in_body = false, header_packet = false; /* --whole-frames */
int frames = 0;
bool bus_error_done = false;
int stop_pipe[2] = {-1, -1};
std::thread reader, writer;

/* Work for the main thread, which owns the test bed's sysfs. */
struct action {
    steady::time_point when;
    enum { REMOVE, PLUG, CLOSE_PTY, SYNC_ENDED } what;
    std::string syspath, node;
};
std::vector<action> actions;
std::condition_variable actions_cv;

/* ---- The FIFO that wakes the program ---- */

void fill_fifo(plug &p)
{
    static const std::vector<unsigned char> page(4096, 0);
    for (;;) {
        ssize_t n = write(p.fifo, page.data(), page.size());
        if (n < 0) break;
    }
    p.room = false;
}

void give_room(plug &p)
{
    unsigned char page[4096];
    if (read(p.fifo, page, sizeof page) > 0) p.room = true;
}

/* Each plug's FIFO has room exactly while an URB of one of its clients
 * waits to be reaped. */
void update_wake()
{
    std::map<plug *, bool> want;
    for (auto &[client, c] : clients)
        if (c.on) want[c.on.get()] = false;
    if (current) want[current.get()] = false;
    for (const urb_ptr &u : completed) {
        auto it = clients.find(u->client);
        if (it != clients.end() && it->second.on) want[it->second.on.get()] = true;
    }
    for (auto &[p, wanted] : want) {
        if (p->fifo < 0) continue;
        if (wanted && !p->room) give_room(*p);
        if (!wanted && p->room) fill_fifo(*p);
    }
}

/* ---- URBs ---- */

void finish(const urb_ptr &u, int status)
{
    u->status = status;
    completed.push_back(u);
}

bool gone_for(UMockdevIoctlClient *client)
{
    auto it = clients.find(client);
    return !current || it == clients.end() || it->second.on != current;
}

/* After an error or a short packet ends a transfer early, the URBs that
 * continue it are given back and later ones refused until a new transfer
 * starts: the kernel's bulk continuation. */
void cancel_continuations(unsigned char endpoint)
{
    (endpoint & 0x80 ? disabled_in : disabled_out) = true;
    for (auto it = pending_in.begin(); it != pending_in.end();) {
        if ((*it)->endpoint == endpoint && ((*it)->flags & USBDEVFS_URB_BULK_CONTINUATION)) {
            finish(*it, -ECONNRESET);
            it = pending_in.erase(it);
        } else {
            ++it;
        }
    }
}

/* Moves the handheld's packets into the waiting IN URBs. */
void feed_in()
{
    while (!pending_in.empty() && !to_desktop.empty()) {
        urb_ptr u = pending_in.front();
        packet &p = to_desktop.front();
        if (p.header && p.frame == opt.bus_error_frame && !bus_error_done) {
            bus_error_done = true;
            note("bus error on the handheld's frame %d", p.frame);
            pending_in.pop_front();
            finish(u, -opt.bus_error);
            cancel_continuations(u->endpoint);
            continue;
        }
        size_t room = (size_t)(u->length - u->actual);
        if (p.data.size() > room) {
            /* Babble: the packet does not fit what the desktop asked for. */
            std::memcpy(u->buffer->data + u->actual, p.data.data(), room);
            u->actual += (int)room;
            to_desktop.pop_front();
            pending_in.pop_front();
            finish(u, -EOVERFLOW);
            cancel_continuations(u->endpoint);
            continue;
        }
        std::memcpy(u->buffer->data + u->actual, p.data.data(), p.data.size());
        u->actual += (int)p.data.size();
        bool short_packet = p.data.size() < PACKET;
        to_desktop.pop_front();
        if (u->actual == u->length || short_packet) {
            pending_in.pop_front();
            bool early = u->actual < u->length && (u->flags & USBDEVFS_URB_SHORT_NOT_OK);
            finish(u, early ? -EREMOTEIO : 0);
            if (early) cancel_continuations(u->endpoint);
        }
    }
}

/* Cuts what quillsim sent into the packets the handheld puts on the bus. */
void cut_packets(const unsigned char *data, size_t size)
{
    if (opt.serial) {
        for (size_t at = 0; at < size; at += PACKET) {
            size_t n = std::min<size_t>(PACKET, size - at);
            to_desktop.push_back({std::vector<unsigned char>(data + at, data + at + n), 0, false});
        }
        return;
    }
    for (size_t i = 0; i < size; i++) {
        framing_buf.push_back(data[i]);
        if (body_left == 0 && !in_body) {
            if (framing_buf.size() < 6) continue;
            frames++;
            body_left = (size_t)framing_buf[2] << 24 | (size_t)framing_buf[3] << 16 |
                        (size_t)framing_buf[4] << 8 | framing_buf[5];
            if (opt.whole_frames && body_left > 0) {
                /* The header opens the frame's one transfer. */
                in_body = true;
                header_packet = true;
                continue;
            }
            to_desktop.push_back({framing_buf, frames, true});
            framing_buf.clear();
            continue;
        }
        if (opt.whole_frames) {
            body_left--;
            if (framing_buf.size() == PACKET || body_left == 0) {
                to_desktop.push_back({framing_buf, frames, header_packet});
                header_packet = false;
                framing_buf.clear();
            }
            if (body_left == 0) in_body = false;
            continue;
        }
        if (framing_buf.size() == PACKET || framing_buf.size() == body_left) {
            body_left -= framing_buf.size();
            to_desktop.push_back({framing_buf, frames, false});
            framing_buf.clear();
        }
    }
}

void post(action a)
{
    actions.push_back(std::move(a));
    actions_cv.notify_all();
}

/* The handheld leaves the bus: every URB in flight ends with -ESHUTDOWN,
 * every further request but a reap gets ENODEV, and its sysfs entry and
 * node go (on the main thread). */
void unplug(const char *why)
{
    if (!current) return;
    note("the handheld left the bus (%s)", why);
    for (auto it = pending_in.begin(); it != pending_in.end();) {
        auto c = clients.find((*it)->client);
        if (c != clients.end() && c->second.on == current) {
            finish(*it, -ESHUTDOWN);
            it = pending_in.erase(it);
        } else {
            ++it;
        }
    }
    post({steady::now(), action::REMOVE, current->syspath, current->node});
    unplugged = true;
    unplugged_at = steady::now();
    current.reset();
    disabled_in = disabled_out = false;
    update_wake();
}

/* ---- The pseudo-terminal to quillsim ---- */

void reader_main(int fd)
{
    std::vector<unsigned char> buf(65536);
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) break;
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> lock(m);
        if (n <= 0) {
            /* quillsim has ended: the handheld's HotSync is over, and it
             * leaves the bus a moment later. */
            pty_done = true;
            to_handheld_cv.notify_all();
            post({steady::now() + std::chrono::milliseconds(opt.linger_ms), action::SYNC_ENDED,
                  "", ""});
            break;
        }
        cut_packets(buf.data(), (size_t)n);
        feed_in();
        update_wake();
    }
}

void writer_main(int fd)
{
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
        to_handheld_cv.wait(lock, [] { return !to_handheld.empty() || pty_done; });
        if (to_handheld.empty()) return;
        std::vector<unsigned char> data = std::move(to_handheld.front());
        to_handheld.pop_front();
        lock.unlock();
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = write(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += (size_t)n;
        }
        lock.lock();
    }
}

/* The handheld starts its side of the sync with the first bulk transfer. */
void open_pty()
{
    if (pty_opened) return;
    pty_opened = true;
    pty = open(opt.link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty < 0) {
        complain("cannot open %s: %s", opt.link.c_str(), std::strerror(errno));
        pty_done = true;
        return;
    }
    termios t;
    if (tcgetattr(pty, &t) == 0) {
        cfmakeraw(&t);
        tcsetattr(pty, TCSANOW, &t);
    }
    reader = std::thread(reader_main, pty);
    writer = std::thread(writer_main, pty);
}

/* ---- usbfs ---- */

const char *vendor_name(unsigned request)
{
    switch (request) {
    case 0x01:
        return "GetNumBytesAvailable";
    case 0x02:
        return "CloseNotification";
    case 0x03:
        return "GetConnectionInfo";
    case 0x04:
        return "GetExtConnectionInfo";
    default:
        return nullptr;
    }
}

/* A control transfer: the reply (or a stall, as false). */
bool control(const unsigned char *setup, std::vector<unsigned char> *reply)
{
    unsigned type = setup[0], request = setup[1];
    unsigned value = setup[2] | setup[3] << 8, index = setup[4] | setup[5] << 8;
    unsigned in = opt.in_ep & 0x0F, out = opt.out_ep & 0x0F;
    if (type == 0xC2) {
        bool index_ok = (index == 0 && !opt.index_endpoint_only) || index == out;
        bool known = false;
        switch (request) {
        case 0x01:
            known = opt.requests != REQ_NONE;
            *reply = {0, 1};
            break;
        case 0x02:
            known = opt.requests != REQ_NONE;
            reply->clear();
            break;
        case 0x03:
            known = opt.requests != REQ_NONE;
            *reply = {1, 0, 2, (unsigned char)out, 0, 0};
            break;
        case 0x04: {
            known = opt.requests == REQ_EXT;
            std::vector<unsigned char> r(20, 0);
            r[0] = 1;
            r[1] = in != out;
            std::memcpy(&r[4], "cnys", 4);
            if (in == out)
                r[8] = (unsigned char)out;
            else
                r[9] = (unsigned char)(in << 4 | out);
            *reply = r;
            break;
        }
        }
        bool answered = known && index_ok && value == 0;
        const char *name = vendor_name(request);
        if (name)
            note("%s, wIndex %u: %s", name, index, answered ? "answered" : "refused");
        else
            note("vendor request %02x, wIndex %u: refused", request, index);
        return answered;
    }
    if (type == 0x80 && request == 0x06) { /* GET_DESCRIPTOR */
        note("GET_DESCRIPTOR %04x: answered", value);
        if (value >> 8 == 1)
            *reply = device_descriptor();
        else if (value >> 8 == 2)
            *reply = config_descriptor();
        else
            return false;
        return true;
    }
    if (type == 0x80 && request == 0x08) {
        note("GET_CONFIGURATION: answered");
        *reply = {1};
        return true;
    }
    if (type == 0x81 && request == 0x0A && index == 0) {
        note("GET_INTERFACE %u: answered", index);
        *reply = {0};
        return true;
    }
    if (type == 0x80 && request == 0x00) {
        note("GET_STATUS: answered");
        *reply = {0, 0};
        return true;
    }
    note("control request %02x %02x wValue %u wIndex %u: refused", type, request, value, index);
    return false;
}

UMockdevIoctlData *resolve(UMockdevIoctlData *data, size_t offset, size_t len)
{
    return umockdev_ioctl_data_resolve(data, offset, len, nullptr);
}

void done(UMockdevIoctlClient *client, long result, int error)
{
    umockdev_ioctl_client_complete(client, result, error);
}

/* Claiming interface 0 for `c`: 0 or an errno. */
int claim(client_rec &c)
{
    if (c.claimed) return 0;
    if (opt.busy) {
        note("interface 0 is held by another program: claim refused");
        return EBUSY;
    }
    for (auto &[other, o] : clients)
        if (&o != &c && o.claimed) return EBUSY;
    if (driver_bound) return EBUSY;
    c.claimed = true;
    note("interface 0 claimed");
    return 0;
}

void submit(UMockdevIoctlClient *client, client_rec &c, UMockdevIoctlData *arg)
{
    UMockdevIoctlData *urb_data = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urb_data) return done(client, -1, EFAULT);
    auto u = std::make_shared<urb_rec>();
    u->client = client;
    u->urb = urb_data;
    u->addr = urb_data->client_addr;
    auto *urb = reinterpret_cast<usbdevfs_urb *>(urb_data->data);
    u->type = urb->type;
    u->endpoint = urb->endpoint;
    u->flags = urb->flags;
    u->length = urb->buffer_length;
    if (u->length < 0) return done(client, -1, EINVAL);
    if (u->length > 0) {
        u->buffer = resolve(urb_data, offsetof(usbdevfs_urb, buffer), (size_t)u->length);
        if (!u->buffer) return done(client, -1, EFAULT);
    }

    if (u->type == USBDEVFS_URB_TYPE_CONTROL) {
        if (u->endpoint != 0 || u->length < 8) return done(client, -1, EINVAL);
        unsigned wlength = u->buffer->data[6] | u->buffer->data[7] << 8;
        if (8 + (int)wlength > u->length) return done(client, -1, EINVAL);
        std::vector<unsigned char> reply;
        bool ok = control(u->buffer->data, &reply);
        if (opt.vanish_ms >= 0 && !vanished_once) {
            /* Pulled out in the middle of the set-up; back a moment later. */
            vanished_once = true;
            pending_in.push_back(u);
            done(client, 0, 0);
            unplug("during the set-up");
            post({steady::now() + std::chrono::milliseconds(opt.vanish_ms), action::PLUG, "", ""});
            return;
        }
        if (ok) {
            size_t n = std::min<size_t>(reply.size(), wlength);
            std::memcpy(u->buffer->data + 8, reply.data(), n);
            u->actual = (int)n;
        }
        finish(u, ok ? 0 : -EPIPE);
        done(client, 0, 0);
        update_wake();
        return;
    }
    if (u->type != USBDEVFS_URB_TYPE_BULK) return done(client, -1, EINVAL);
    bool in = u->endpoint == opt.in_ep, out = u->endpoint == opt.out_ep;
    if (!in && !out) return done(client, -1, ENOENT);
    if (int e = claim(c)) return done(client, -1, e);
    bool &disabled = in ? disabled_in : disabled_out;
    if (u->flags & USBDEVFS_URB_BULK_CONTINUATION) {
        if (disabled) return done(client, -1, EREMOTEIO);
        bool &told = in ? told_multi_in : told_multi_out;
        if (!told) note("an %s transfer spanning several URBs", in ? "IN" : "OUT");
        told = true;
    } else {
        disabled = false;
    }
    open_pty();
    if (out) {
        if (!(u->flags & USBDEVFS_URB_BULK_CONTINUATION) && ++out_transfers == opt.unplug_after_out) {
            pending_in.push_back(u); /* in flight when the cable goes */
            done(client, 0, 0);
            unplug("unplugged in the middle of the sync");
            post({steady::now(), action::CLOSE_PTY, "", ""});
            return;
        }
        if (u->length > 0)
            to_handheld.emplace_back(u->buffer->data, u->buffer->data + u->length);
        to_handheld_cv.notify_all();
        u->actual = u->length;
        finish(u, 0);
    } else if (u->length == 0) {
        finish(u, 0); /* nothing asked, nothing waited for */
    } else {
        pending_in.push_back(u);
        feed_in();
    }
    done(client, 0, 0);
    update_wake();
}

void reap(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    for (auto it = completed.begin(); it != completed.end(); ++it) {
        urb_ptr u = *it;
        if (u->client != client) continue;
        completed.erase(it);
        auto *urb = reinterpret_cast<usbdevfs_urb *>(u->urb->data);
        urb->status = u->status;
        urb->actual_length = u->actual;
        UMockdevIoctlData *where = resolve(arg, 0, sizeof(void *));
        if (!where) return done(client, -1, EFAULT);
        umockdev_ioctl_data_set_ptr(where, 0, u->urb);
        g_object_unref(where);
        done(client, 0, 0);
        update_wake();
        return;
    }
    done(client, -1, gone_for(client) ? ENODEV : EAGAIN);
}

void discard(UMockdevIoctlClient *client, UMockdevIoctlData *arg)
{
    unsigned long addr = 0;
    std::memcpy(&addr, arg->data, std::min<size_t>(sizeof addr, (size_t)arg->data_len));
    for (auto it = pending_in.begin(); it != pending_in.end(); ++it) {
        if ((*it)->client != client || (*it)->addr != addr) continue;
        /* What it had received stays with it. */
        finish(*it, -ENOENT);
        pending_in.erase(it);
        done(client, 0, 0);
        update_wake();
        return;
    }
    done(client, -1, EINVAL);
}

gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer)
{
    std::lock_guard<std::mutex> lock(m);
    unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    auto found = clients.find(client);
    if (found == clients.end()) {
        done(client, -1, ENODEV);
        return TRUE;
    }
    client_rec &c = found->second;
    if (!c.logged && !gone_for(client)) {
        c.logged = true;
        note("opened by the program");
    }
    if (request == USBDEVFS_REAPURBNDELAY) {
        reap(client, arg);
        return TRUE;
    }
    if (gone_for(client)) {
        done(client, -1, ENODEV);
        return TRUE;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(uint32_t));
        if (!d) return done(client, -1, EFAULT), TRUE;
        uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        std::memcpy(d->data, &caps, sizeof caps);
        g_object_unref(d);
        done(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_GETDRIVER: {
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(usbdevfs_getdriver));
        if (!d) return done(client, -1, EFAULT), TRUE;
        auto *g = reinterpret_cast<usbdevfs_getdriver *>(d->data);
        bool held = opt.busy;
        for (auto &[other, o] : clients)
            held = held || o.claimed;
        const char *name = g->interface != 0 ? nullptr
                           : held            ? "usbfs"
                           : driver_bound    ? "visor"
                                             : nullptr;
        if (name) std::snprintf(g->driver, sizeof g->driver, "%s", name);
        g_object_unref(d);
        done(client, name ? 0 : -1, name ? 0 : ENODATA);
        return TRUE;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(usbdevfs_disconnect_claim));
        if (!d) return done(client, -1, EFAULT), TRUE;
        auto *dc = reinterpret_cast<usbdevfs_disconnect_claim *>(d->data);
        unsigned interface = dc->interface;
        g_object_unref(d);
        if (interface != 0) return done(client, -1, ENOENT), TRUE;
        if (driver_bound && !opt.busy) {
            driver_bound = false;
            note("driver visor detached from interface 0");
        }
        int e = claim(c);
        done(client, e ? -1 : 0, e);
        return TRUE;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(unsigned));
        if (!d) return done(client, -1, EFAULT), TRUE;
        unsigned interface;
        std::memcpy(&interface, d->data, sizeof interface);
        g_object_unref(d);
        if (interface != 0) return done(client, -1, ENOENT), TRUE;
        if (request == USBDEVFS_CLAIMINTERFACE) {
            int e = claim(c);
            return done(client, e ? -1 : 0, e), TRUE;
        }
        if (!c.claimed) return done(client, -1, EINVAL), TRUE;
        c.claimed = false;
        note("interface 0 released");
        done(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_IOCTL: {
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(usbdevfs_ioctl));
        if (!d) return done(client, -1, EFAULT), TRUE;
        auto *io = reinterpret_cast<usbdevfs_ioctl *>(d->data);
        int ifno = io->ifno;
        unsigned long code = (unsigned long)(unsigned)io->ioctl_code;
        g_object_unref(d);
        if (ifno != 0) return done(client, -1, EINVAL), TRUE;
        if (code == USBDEVFS_DISCONNECT) {
            if (!driver_bound) return done(client, -1, ENODATA), TRUE;
            driver_bound = false;
            note("driver visor detached from interface 0");
            return done(client, 0, 0), TRUE;
        }
        if (code == USBDEVFS_CONNECT) {
            bool held = opt.busy;
            for (auto &[other, o] : clients)
                held = held || o.claimed;
            if (held || driver_bound || !opt.driver) return done(client, 0, 0), TRUE;
            driver_bound = true;
            note("driver visor attached to interface 0 again");
            return done(client, 1, 0), TRUE;
        }
        return done(client, -1, ENOTTY), TRUE;
    }
    case USBDEVFS_SUBMITURB:
        submit(client, c, arg);
        return TRUE;
    case USBDEVFS_DISCARDURB:
        discard(client, arg);
        return TRUE;
    case USBDEVFS_CONNECTINFO: {
        UMockdevIoctlData *d = resolve(arg, 0, sizeof(usbdevfs_connectinfo));
        if (!d) return done(client, -1, EFAULT), TRUE;
        auto *ci = reinterpret_cast<usbdevfs_connectinfo *>(d->data);
        ci->devnum = current->devnum;
        ci->slow = 0;
        g_object_unref(d);
        done(client, 0, 0);
        return TRUE;
    }
    case USBDEVFS_GET_SPEED:
        done(client, 2 /* USB_SPEED_FULL */, 0);
        return TRUE;
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
        done(client, 0, 0);
        return TRUE;
    default:
        complain("unexpected ioctl %#lx", request);
        done(client, -1, ENOTTY);
        return TRUE;
    }
}

/* Reading the node gives the descriptors, as usbfs does. */
gboolean on_read(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer)
{
    std::lock_guard<std::mutex> lock(m);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    std::vector<unsigned char> all = device_descriptor();
    std::vector<unsigned char> config = config_descriptor();
    all.insert(all.end(), config.begin(), config.end());
    auto it = clients.find(client);
    size_t at = it == clients.end() ? all.size() : std::min(it->second.read_offset, all.size());
    size_t n = std::min(all.size() - at, (size_t)arg->data_len);
    std::memcpy(arg->data, all.data() + at, n);
    if (it != clients.end()) it->second.read_offset = at + n;
    done(client, (long)n, 0);
    return TRUE;
}

/* A client whose node the program closed: its URBs go, and the USB
 * session with it. */
void client_closed(std::map<UMockdevIoctlClient *, client_rec>::iterator it)
{
    UMockdevIoctlClient *client = it->first;
    client_rec &c = it->second;
    for (auto *list : {&pending_in, &completed})
        list->erase(std::remove_if(list->begin(), list->end(),
                                   [client](const urb_ptr &u) { return u->client == client; }),
                    list->end());
    if (c.logged) {
        if (c.claimed && c.on == current) note("interface 0 given up as the program closed it");
        if (unplugged && c.on != current) {
            long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() -
                                                                                  unplugged_at)
                               .count();
            if (ms > 1000)
                note("closed by the program %lld ms after the handheld left the bus", ms);
            else
                note("closed by the program");
        } else {
            note("closed by the program");
        }
    }
    bool was_current = c.on && c.on == current;
    clients.erase(it);
    g_object_unref(client);
    /* The USB session is over: so is the handheld's side of the sync. */
    if (was_current && pty_opened) post({steady::now(), action::CLOSE_PTY, "", ""});
    update_wake();
}

/* umockdev tells of a closed node only through the client's `connected`
 * property, which it does not announce: the main thread looks. */
void check_clients()
{
    std::lock_guard<std::mutex> lock(m);
    for (auto it = clients.begin(); it != clients.end();) {
        auto next = std::next(it);
        if (!umockdev_ioctl_client_get_connected(it->first)) client_closed(it);
        it = next;
    }
}

void on_client(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer)
{
    std::lock_guard<std::mutex> lock(m);
    client_rec c;
    const char *node = umockdev_ioctl_client_get_devnode(client);
    if (current && node && current->node == node) c.on = current;
    g_object_ref(client);
    clients[client] = c;
}

/* ---- The bus (main thread) ---- */

std::string hex4(unsigned v)
{
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}

void add_root_hub()
{
    const unsigned char hub[] = {18, 1, 0x00, 0x02, 9, 0, 0, 64, 0x6b, 0x1d, 0x02, 0x00,
                                 0x00, 0x06, 3, 2, 1, 1, 9, 2, 25, 0, 1, 1, 0, 0xE0, 0,
                                 9, 4, 0, 0, 1, 9, 0, 0, 0, 7, 5, 0x81, 3, 4, 0, 12};
    const char *attrs[] = {"busnum", "1", "devnum", "1", "speed", "480", "bConfigurationValue",
                           "1", "idVendor", "1d6b", "idProduct", "0002", "dev", "189:0", nullptr};
    const char *props[] = {"BUSNUM", "001", "DEVNUM", "001", "DEVNAME", "/dev/bus/usb/001/001",
                           "DEVTYPE", "usb_device", "DRIVER", "usb", "MAJOR", "189", "MINOR",
                           "0", nullptr};
    gchar *path = umockdev_testbed_add_devicev(testbed, "usb", "usb1", nullptr,
                                               const_cast<gchar **>(attrs),
                                               const_cast<gchar **>(props));
    umockdev_testbed_set_attribute_binary(testbed, path, "descriptors",
                                          const_cast<guint8 *>(hub), sizeof hub);
    g_free(path);
}

void plug_in()
{
    auto p = std::make_shared<plug>();
    {
        std::lock_guard<std::mutex> lock(m);
        p->generation = ++generation;
        p->devnum = 1 + (unsigned)p->generation;
    }
    char devnum[8], node[64], minor[16], dev[32];
    std::snprintf(devnum, sizeof devnum, "%03u", p->devnum);
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03u", p->devnum);
    std::snprintf(minor, sizeof minor, "%u", p->devnum - 1);
    std::snprintf(dev, sizeof dev, "189:%u", p->devnum - 1);
    p->node = node;
    std::string vendor = hex4(opt.vendor), product = hex4(opt.product);
    std::string devnum_attr = std::to_string(p->devnum);
    const char *attrs[] = {"busnum", "1", "devnum", devnum_attr.c_str(), "speed", "12",
                           "bConfigurationValue", "1", "bNumInterfaces", " 1", "idVendor",
                           vendor.c_str(), "idProduct", product.c_str(), "manufacturer",
                           "Palm, Inc.", "product", "Palm Handheld", "dev", dev, nullptr};
    const char *props[] = {"BUSNUM", "001", "DEVNUM", devnum, "DEVNAME", node, "DEVTYPE",
                           "usb_device", "DRIVER", "usb", "MAJOR", "189", "MINOR", minor,
                           nullptr};
    gchar *path = umockdev_testbed_add_devicev(testbed, "usb", "1-1", nullptr,
                                               const_cast<gchar **>(attrs),
                                               const_cast<gchar **>(props));
    if (!path) {
        complain("cannot add the device to the test bed");
        return;
    }
    p->syspath = path;
    g_free(path);
    std::vector<unsigned char> desc = device_descriptor();
    std::vector<unsigned char> config = config_descriptor();
    desc.insert(desc.end(), config.begin(), config.end());
    umockdev_testbed_set_attribute_binary(testbed, p->syspath.c_str(), "descriptors", desc.data(),
                                          (gint)desc.size());

    /* umockdev makes no node for a USB device: a FIFO is ours. */
    std::string dir = root_dir + "/dev/bus/usb/001";
    std::string cmd_dir = root_dir + "/dev";
    for (const std::string &d : {root_dir + "/dev", root_dir + "/dev/bus",
                                 root_dir + "/dev/bus/usb", dir})
        mkdir(d.c_str(), 0755);
    std::string real = root_dir + p->node;
    unlink(real.c_str());
    if (mkfifo(real.c_str(), 0600) < 0 ||
        (p->fifo = open(real.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
        complain("cannot make the device node %s: %s", real.c_str(), std::strerror(errno));
        return;
    }
    fill_fifo(*p);
    chmod(real.c_str(), opt.node_mode);
    GError *error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, p->node.c_str(), handler, &error)) {
        complain("cannot attach the ioctl handler: %s", error ? error->message : "?");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m);
        current = p;
        driver_bound = opt.driver;
        note("plugged in: %04x:%04x at %s", opt.vendor, opt.product, p->node.c_str());
    }
    umockdev_testbed_uevent(testbed, p->syspath.c_str(), "add");
}

void remove_from_bus(const std::string &syspath, const std::string &node)
{
    umockdev_testbed_uevent(testbed, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, syspath.c_str());
    unlink((root_dir + node).c_str());
    umockdev_testbed_detach_ioctl(testbed, node.c_str(), nullptr);
}

void close_pty()
{
    {
        std::lock_guard<std::mutex> lock(m);
        if (pty < 0) return;
        pty_done = true;
        to_handheld.clear();
        to_handheld_cv.notify_all();
    }
    if (write(stop_pipe[1], "x", 1) < 0) { /* the reader sees the pipe anyway */
    }
    if (reader.joinable()) reader.join();
    if (writer.joinable()) writer.join();
    std::lock_guard<std::mutex> lock(m);
    close(pty);
    pty = -1;
}

/* The handheld's side of the sync ended (a drop, or after EndOfSync): it
 * leaves the bus. Noted only while the program still holds the device; a
 * program that has closed it sees nothing of it. */
void sync_ended()
{
    std::lock_guard<std::mutex> lock(m);
    if (!current) return;
    for (auto &[client, c] : clients)
        if (c.on == current && c.logged) {
            unplug("its sync ended");
            return;
        }
}

bool listening()
{
    glob_t g;
    std::string pattern = root_dir + "/event[0-9]*";
    bool found = glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0;
    globfree(&g);
    return found;
}

/* Waits at most `ms` for SIGTERM or SIGINT (blocked in every thread). */
bool terminated_within(int ms)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    int r = sigtimedwait(&set, nullptr, &ts);
    return r == SIGTERM || r == SIGINT;
}

/* ---- Options ---- */

int usage()
{
    std::fprintf(stderr, "usage: quillusb --link PTY --ready FILE --log FILE [--preload LIB]\n"
                         "       [--id VVVV:PPPP]\n"
                         "       [--endpoints IN,OUT] [--requests ext|conn|none]\n"
                         "       [--vendor-index any|endpoint] [--framing netsync|serial]\n"
                         "       [--whole-frames]\n"
                         "       [--press-after MS] [--vanish-during-setup MS]\n"
                         "       [--unplug-after-out N] [--linger MS]\n"
                         "       [--bus-error FRAME=EPROTO|EOVERFLOW|EPIPE]\n"
                         "       [--node-mode OCTAL] [--busy] [--no-driver]\n");
    return 2;
}

bool number(const char *text, int base, unsigned long most, unsigned long *out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text, &end, base);
    if (!*text || *end || errno || v > most) return false;
    *out = v;
    return true;
}

bool parse(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        unsigned long n = 0;
        if (a == "--busy") {
            opt.busy = true;
            continue;
        }
        if (a == "--no-driver") {
            opt.driver = false;
            continue;
        }
        if (a == "--whole-frames") {
            opt.whole_frames = true;
            continue;
        }
        const char *v = value();
        if (!v) return false;
        std::string s = v;
        if (a == "--link") {
            opt.link = s;
        } else if (a == "--ready") {
            opt.ready = s;
        } else if (a == "--log") {
            opt.log = s;
        } else if (a == "--preload") {
            opt.preload = s;
        } else if (a == "--id") {
            size_t colon = s.find(':');
            unsigned long vendor, product;
            if (colon == std::string::npos ||
                !number(s.substr(0, colon).c_str(), 16, 0xFFFF, &vendor) ||
                !number(s.substr(colon + 1).c_str(), 16, 0xFFFF, &product))
                return false;
            opt.vendor = (unsigned)vendor;
            opt.product = (unsigned)product;
        } else if (a == "--endpoints") {
            size_t comma = s.find(',');
            unsigned long in, out;
            if (comma == std::string::npos ||
                !number(s.substr(0, comma).c_str(), 16, 0xFF, &in) ||
                !number(s.substr(comma + 1).c_str(), 16, 0xFF, &out) || !(in & 0x80) ||
                (out & 0x80) || !(in & 0x0F) || !(out & 0x0F))
                return false;
            opt.in_ep = (unsigned)in;
            opt.out_ep = (unsigned)out;
        } else if (a == "--requests") {
            if (s == "ext")
                opt.requests = REQ_EXT;
            else if (s == "conn")
                opt.requests = REQ_CONN;
            else if (s == "none")
                opt.requests = REQ_NONE;
            else
                return false;
        } else if (a == "--vendor-index") {
            if (s != "any" && s != "endpoint") return false;
            opt.index_endpoint_only = s == "endpoint";
        } else if (a == "--framing") {
            if (s != "netsync" && s != "serial") return false;
            opt.serial = s == "serial";
        } else if (a == "--press-after" && number(v, 10, 60000, &n)) {
            opt.press_after_ms = (int)n;
        } else if (a == "--vanish-during-setup" && number(v, 10, 60000, &n)) {
            opt.vanish_ms = (int)n;
        } else if (a == "--linger" && number(v, 10, 60000, &n)) {
            opt.linger_ms = (int)n;
        } else if (a == "--unplug-after-out" && number(v, 10, 1000000, &n) && n > 0) {
            opt.unplug_after_out = (int)n;
        } else if (a == "--bus-error") {
            size_t eq = s.find('=');
            if (eq == std::string::npos || !number(s.substr(0, eq).c_str(), 10, 1000000, &n) ||
                n == 0)
                return false;
            std::string e = s.substr(eq + 1);
            opt.bus_error_frame = (int)n;
            opt.bus_error = e == "EPROTO" ? EPROTO : e == "EOVERFLOW" ? EOVERFLOW
                            : e == "EPIPE"  ? EPIPE
                                            : 0;
            if (!opt.bus_error) return false;
        } else if (a == "--node-mode" && number(v, 8, 07777, &n)) {
            opt.node_mode = (unsigned)n;
        } else {
            return false;
        }
    }
    return !opt.link.empty() && !opt.ready.empty() && !opt.log.empty();
}

} // namespace

int main(int argc, char **argv)
{
    if (!parse(argc, argv)) return usage();
    /* umockdev's uevents are built with libudev over the test bed's /sys,
     * so this process runs under the preload library too. */
    if (!std::getenv("QUILLUSB_PRELOADED")) {
        std::string preload = opt.preload;
        if (const char *old = std::getenv("LD_PRELOAD"))
            if (*old) preload += std::string(":") + old;
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv("QUILLUSB_PRELOADED", "1", 1);
        execv("/proc/self/exe", argv);
        complain("cannot run myself under %s: %s", opt.preload.c_str(), std::strerror(errno));
        return 1;
    }
    /* umockdev adds a device's uevent to add_devicev in a mock environment,
     * which it decides once: asked before there is a test bed, it decides
     * no, and the event goes out when plug_in sends it, once the node and
     * its handler are in place. */
    (void)umockdev_in_mock_environment();
    log_file = std::fopen(opt.log.c_str(), "w");
    if (!log_file) {
        complain("cannot write %s: %s", opt.log.c_str(), std::strerror(errno));
        return 1;
    }
    if (pipe2(stop_pipe, O_CLOEXEC) < 0) return 1;
    signal(SIGPIPE, SIG_IGN);
    /* Signals are taken by the main thread alone, umockdev's included. */
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    testbed = umockdev_testbed_new();
    gchar *root = umockdev_testbed_get_root_dir(testbed);
    root_dir = root;
    g_free(root);
    add_root_hub();
    handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(on_ioctl), nullptr);
    g_signal_connect(handler, "handle-read", G_CALLBACK(on_read), nullptr);
    g_signal_connect(handler, "client-connected", G_CALLBACK(on_client), nullptr);

    /* Tell the runner where the bus is. */
    std::string tmp = opt.ready + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f || std::fprintf(f, "%s\n", root_dir.c_str()) < 0 || std::fclose(f) != 0 ||
        rename(tmp.c_str(), opt.ready.c_str()) < 0) {
        complain("cannot write %s", opt.ready.c_str());
        g_object_unref(testbed);
        return 1;
    }

    /* The HotSync button is pressed once the program listens for hotplug
     * events (its libusb started), and `--press-after` later. */
    bool stop = false;
    while (!listening() && !stop)
        stop = terminated_within(10);
    if (!stop && opt.press_after_ms > 0) stop = terminated_within(opt.press_after_ms);
    if (!stop) plug_in();

    while (!stop) {
        std::vector<action> due;
        {
            std::lock_guard<std::mutex> lock(m);
            auto now = steady::now();
            for (auto it = actions.begin(); it != actions.end();) {
                if (it->when <= now) {
                    due.push_back(*it);
                    it = actions.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const action &a : due) {
            if (a.what == action::REMOVE)
                remove_from_bus(a.syspath, a.node);
            else if (a.what == action::PLUG)
                plug_in();
            else if (a.what == action::CLOSE_PTY)
                close_pty();
            else
                sync_ended();
        }
        check_clients();
        if (due.empty()) stop = terminated_within(5);
    }
    check_clients();
    close_pty();
    std::fclose(log_file);
    log_file = nullptr;
    /* The test bed's directory goes with it. */
    g_object_unref(handler);
    g_object_unref(testbed);
    return 0;
}
