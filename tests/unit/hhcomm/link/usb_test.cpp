/*
 * USB HotSync against the fake device: the set-up routines find the right
 * endpoints for every kind of device, the errors a user can act on come
 * back as their own codes, the recorded USB session replays through the
 * whole stack with our writes equal to the recorded ones, and a device that
 * leaves the bus mid-sync kills the link.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <unistd.h>

#include "fixture_file.h"
#include "link/link.h"
#include "link_fixture.h"
#include "usb_fake.h"

namespace
{

/* Installs the fake for one test and puts libusb back afterwards. */
struct fake_bus {
    fake_usb_device dev;
    usb_backend backend;
    fake_bus() : backend(fake_usb_backend(&dev)) { hh_usb_set_backend(&backend); }
    ~fake_bus() { hh_usb_set_backend(nullptr); }
};

/* hh_socket, hh_bind(port), hh_listen, hh_accept. */
int accept_usb(const char *port)
{
    int sd = hh_socket(HH_FAMILY, HH_TYPE_STREAM, HH_PROTO_DLP);
    if (sd < 0) return sd;
    int rc = hh_bind(sd, port);
    if (rc == 0) rc = hh_listen(sd, 1);
    if (rc == 0) rc = hh_accept(sd, nullptr, nullptr);
    hh_close(sd);
    return rc;
}

struct setup_case {
    const char *what;
    usb_setup setup;
    std::vector<usb_endpoint> endpoints;
    std::optional<std::vector<unsigned char>> ext, conn;
    bool needs_index;
    int result;
    unsigned in, out;
    std::vector<std::string> controls; /* the requests, in order */
};

TEST(UsbSetup, EachRoutineFindsTheHotSyncEndpoints)
{
    const std::vector<usb_endpoint> two = {{0x82, true, 64}, {0x02, true, 64}};
    const std::vector<usb_endpoint> four = {
        {0x81, true, 64}, {0x01, true, 64}, {0x83, true, 64}, {0x04, true, 64}};
    const std::vector<usb_endpoint> mixed = {
        {0x81, false, 64}, {0x82, true, 32}, {0x83, true, 64}, {0x01, true, 32}, {0x04, true, 64}};
    const std::vector<usb_endpoint> none64 = {{0x81, true, 32}, {0x01, true, 32}};
    /* A console port and nothing else. */
    std::vector<unsigned char> console_only = ext_info_same(1);
    std::copy_n("lnoc", 4, console_only.begin() + 4);
    // clang-format off
    const std::vector<setup_case> cases = {
        {"ext info, same endpoints", USB_SETUP_GENERIC, two, ext_info_same(2), {}, false, 0, 0x82,
         0x02, {"c2 04 v0 i0 n20"}},
        {"ext info, different endpoints, debugger port first", USB_SETUP_GENERIC, four,
         ext_info_differ(3, 4), {}, false, 0, 0x83, 0x04, {"c2 04 v0 i0 n20"}},
        {"ext info refused: connection info, then bytes available", USB_SETUP_GENERIC, two, {},
         conn_info_port(USB_FUNCTION_HOTSYNC, 2), false, 0, 0x82, 0x02,
         {"c2 04 v0 i0 n20", "c2 04 v0 i2 n20", "c2 03 v0 i0 n6", "c2 01 v0 i0 n2"}},
        {"answers only with wIndex = OUT endpoint", USB_SETUP_GENERIC, two, ext_info_same(2), {},
         true, 0, 0x82, 0x02, {"c2 04 v0 i0 n20", "c2 04 v0 i2 n20"}},
        {"both refused: endpoint search", USB_SETUP_GENERIC, mixed, {}, {}, false, 0, 0x83, 0x04,
         {"c2 04 v0 i0 n20", "c2 04 v0 i1 n20", "c2 04 v0 i4 n20", "c2 03 v0 i0 n6",
          "c2 03 v0 i1 n6", "c2 03 v0 i4 n6"}},
        {"early Sony", USB_SETUP_EARLY_SONY, mixed, ext_info_same(2), {}, false, 0, 0x83, 0x04,
         {"80 08 v0 i0 n1", "81 0a v0 i0 n1"}},
        {"none", USB_SETUP_NONE, mixed, ext_info_same(2), {}, false, 0, 0x83, 0x04, {}},
        {"no HotSync port and no 64-byte pair", USB_SETUP_GENERIC, none64, console_only,
         conn_info_port(1, 1), false, HH_ERR_USB_NO_ENDPOINT, 0, 0, {}},
        {"reply names endpoints the interface lacks", USB_SETUP_GENERIC, two, ext_info_same(5),
         {}, false, 0, 0x82, 0x02, {}},
    };
    // clang-format on
    for (const setup_case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_usb_device dev;
        dev.endpoints = c.endpoints;
        dev.ext_info = c.ext;
        dev.conn_info = c.conn;
        dev.needs_endpoint_index = c.needs_index;
        usb_backend b = fake_usb_backend(&dev);
        usb_handle *h = nullptr;
        std::vector<usb_endpoint> eps;
        ASSERT_EQ(b.open(b.ctx, {dev.vendor, dev.product, dev.node, 42}, &h, &eps), 0);
        usb_hotsync_endpoints found;
        EXPECT_EQ(usb_find_endpoints(&b, h, c.setup, eps, &found), c.result);
        if (c.result == 0) {
            EXPECT_EQ(found.in, c.in);
            EXPECT_EQ(found.out, c.out);
        }
        if (!c.controls.empty()) {
            EXPECT_EQ(dev.controls, c.controls);
        }
        b.close(h);
    }
}

/* Vendor replies of any length and content, and any endpoint list: no
 * read past a reply, and what is found is a bulk IN and a bulk OUT
 * endpoint of the interface. */
TEST(UsbSetup, RandomRepliesAndEndpoints)
{
    std::mt19937 rng(14);
    auto byte = [&] { return (unsigned char)(rng() & 0xFF); };
    for (int round = 0; round < 3000; round++) {
        fake_usb_device dev;
        dev.endpoints.clear();
        for (unsigned i = rng() % 5; i > 0; i--)
            dev.endpoints.push_back({(unsigned)((rng() & 0x80) | (rng() % 16)), (rng() % 4) != 0,
                                     (rng() % 2) ? 64u : 8u << (rng() % 4)});
        auto reply = [&](size_t most) {
            std::optional<std::vector<unsigned char>> r;
            if (rng() % 4 == 0) return r;
            std::vector<unsigned char> v(rng() % (most + 4));
            for (auto &b : v)
                b = byte();
            if (v.size() >= 8 && rng() % 2) std::copy_n("cnys", 4, v.begin() + 4);
            if (v.size() >= 16 && rng() % 2) std::copy_n("cnys", 4, v.begin() + 12);
            r = v;
            return r;
        };
        dev.ext_info = reply(20);
        dev.conn_info = reply(6);
        usb_backend b = fake_usb_backend(&dev);
        usb_handle *h = nullptr;
        std::vector<usb_endpoint> eps;
        ASSERT_EQ(b.open(b.ctx, {dev.vendor, dev.product, dev.node, 42}, &h, &eps), 0);
        usb_hotsync_endpoints found;
        int rc = usb_find_endpoints(&b, h, (usb_setup)(rng() % 3), eps, &found);
        if (rc == 0) {
            EXPECT_TRUE(found.in & 0x80);
            EXPECT_FALSE(found.out & 0x80);
            bool in_ok = false, out_ok = false;
            for (const usb_endpoint &e : eps) {
                in_ok = in_ok || (e.address == found.in && e.bulk);
                out_ok = out_ok || (e.address == found.out && e.bulk);
            }
            EXPECT_TRUE(eps.empty() || (in_ok && out_ok));
        } else {
            EXPECT_EQ(rc, HH_ERR_USB_NO_ENDPOINT);
        }
        b.close(h);
    }
}

TEST(UsbPort, Names)
{
    usb_port_name n;
    EXPECT_EQ(usb_parse_port("usb:", &n), 0);
    EXPECT_TRUE(n.any);
    EXPECT_EQ(usb_parse_port("usb:0830:0060", &n), 0);
    EXPECT_FALSE(n.any);
    EXPECT_EQ(n.vendor, 0x0830);
    EXPECT_EQ(n.product, 0x0060);
    EXPECT_EQ(usb_parse_port("usb:54c:9A", &n), 0);
    EXPECT_EQ(n.vendor, 0x054c);
    EXPECT_EQ(n.product, 0x009a);
    for (const char *bad :
         {"usb:0830", "usb:0830:", "usb::0060", "usb:08300:0060", "usb:zz:0060", "usb:0830:0060:1"})
        EXPECT_EQ(usb_parse_port(bad, &n), HH_ERR_ARGUMENT) << bad;
    EXPECT_TRUE(hh_usb_port("usb:"));
    EXPECT_FALSE(hh_usb_port("/dev/ttyUSB1"));
}

TEST(UsbTable, FramingAndSetupFromTheTable)
{
    const usb_known_device *d = usb_find_known(0x054c, 0x0038);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->setup, USB_SETUP_EARLY_SONY);
    EXPECT_EQ(d->framing, USB_FRAMING_SERIAL);
    ASSERT_NE(d = usb_find_known(0x082d, 0x0100), nullptr);
    EXPECT_EQ(d->framing, USB_FRAMING_SERIAL);
    ASSERT_NE(d = usb_find_known(0x0830, 0x0080), nullptr);
    EXPECT_EQ(d->setup, USB_SETUP_NONE);
    ASSERT_NE(d = usb_find_known(0x054c, 0x009a), nullptr);
    EXPECT_EQ(d->setup, USB_SETUP_EARLY_SONY);
    EXPECT_EQ(d->framing, USB_FRAMING_NETSYNC);
    EXPECT_EQ(usb_find_known(0x046d, 0xc31c), nullptr);
}

/* The udev rule shipped in contrib/ gives the group every device of the
 * table: a device left out could only be synced as root. */
TEST(UsbTable, UdevRuleCoversEveryKnownDevice)
{
    std::string rules =
        fixture_contents(std::string(FIXTURES_DIR) + "/../../contrib/udev/60-tidewire.rules");
    std::vector<std::pair<std::string, std::string>> granted; /* vendor, product or "" */
    std::istringstream in(rules);
    std::string line;
    auto value = [](const std::string &l, const std::string &key) {
        size_t at = l.find(key + "==\"");
        return at == std::string::npos ? std::string() : l.substr(at + key.size() + 3, 4);
    };
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::string v = value(line, "ATTR{idVendor}");
        if (v.empty()) continue;
        EXPECT_NE(line.find("GROUP=\"plugdev\""), std::string::npos) << line;
        granted.push_back({v, value(line, "ATTR{idProduct}")});
    }
    for (const usb_known_device *d = usb_known_devices; d->name; d++) {
        char v[5], p[5];
        std::snprintf(v, sizeof v, "%04x", d->vendor);
        std::snprintf(p, sizeof p, "%04x", d->product);
        bool ok = false;
        for (const auto &[gv, gp] : granted)
            ok = ok || (gv == v && (gp.empty() || gp == p));
        EXPECT_TRUE(ok) << v << ":" << p << " " << d->name;
    }
}

/* The recorded Sony session, its handheld side played by the fake: every
 * request our desktop sends, handshake included, must be the recorded
 * one, and the bulk reads must ask for one packet at the start of a
 * NetSync frame (its header came alone) and then exactly its body. */
TEST(UsbReplay, RecordedSessionByteForByte)
{
    fast_link_settings();
    fake_bus bus;
    bus.dev.vendor = 0x054c;
    bus.dev.product = 0x0066; /* Sony T: generic set-up, NetSync framing */
    bus.dev.endpoints = {{0x82, true, 64}, {0x02, true, 64}};
    bus.dev.ext_info = ext_info_same(2);
    bus.dev.appears_after = 3; /* the HotSync button is pressed a little later */
    std::vector<fake_usb_step> script =
        fake_usb_recording(std::string(RECORDINGS_DIR) + "/read-db-test.usb.json");
    bus.dev.script = script;

    int sd = accept_usb("usb:");
    ASSERT_GE(sd, 0);
    EXPECT_EQ(hh_descriptor_transport(sd), HH_TRANSPORT_NET);
    /* The requests after the handshake (the first two desktop writes). */
    int writes = 0, handle = -1;
    for (const fake_usb_step &s : script) {
        if (s.from_handheld || ++writes <= 2) continue;
        ASSERT_GE(s.data.size(), 6u);
        dlp_request req;
        ASSERT_EQ(dlp_decode_request(s.data.data() + 6, s.data.size() - 6, &req), 0);
        int rc;
        switch (req.function) {
        case DLP_ReadSysInfo: {
            hh_sys_info si{};
            rc = dlp_ReadSysInfo(sd, &si);
            EXPECT_EQ(si.rom_version, 0x04000000u);
            break;
        }
        case DLP_ReadUserInfo: {
            hh_user_info u{};
            rc = dlp_ReadUserInfo(sd, &u);
            break;
        }
        case DLP_OpenConduit:
            rc = dlp_OpenConduit(sd);
            break;
        case DLP_OpenDB:
            rc = dlp_OpenDB(sd, 0, req.args[0].data[1],
                            reinterpret_cast<const char *>(req.args[0].data.data() + 2), &handle);
            break;
        case DLP_CloseDB:
            rc = dlp_CloseDB(sd, handle);
            break;
        case DLP_EndOfSync:
            rc = dlp_EndOfSync(sd, 0);
            break;
        default: {
            dlp_response res;
            rc = dlp_exec(sd, req, &res);
        }
        }
        EXPECT_TRUE(rc >= 0 || !hh_link_failure(rc)) << "function " << req.function;
    }
    EXPECT_TRUE(bus.dev.script_done());
    hh_close(sd);
    std::lock_guard<std::mutex> lock(bus.dev.mutex);
    for (const std::string &m : bus.dev.mismatches)
        ADD_FAILURE() << m;
    EXPECT_TRUE(bus.dev.closed);
    EXPECT_TRUE(bus.dev.close_notified);
    EXPECT_FALSE(hh_usb_device_gone());
    /* A packet for the header, then the body, from the first frame on:
     * never more than the frame holds. */
    ASSERT_GE(bus.dev.in_requests.size(), 4u);
    EXPECT_EQ(bus.dev.in_requests[0], 64u);
    EXPECT_EQ(bus.dev.in_requests[1], 22u);
    EXPECT_EQ(bus.dev.in_requests[2], 64u);
    EXPECT_EQ(bus.dev.in_requests[3], 50u);
    for (unsigned ep : bus.dev.in_endpoints)
        EXPECT_EQ(ep, 0x82u);
    for (unsigned ep : bus.dev.out_endpoints)
        EXPECT_EQ(ep, 0x02u);
    /* One NetSync frame per OUT transfer. */
    ASSERT_FALSE(bus.dev.out_transfers.empty());
    EXPECT_EQ(bus.dev.out_transfers[0].size(), 6u + 50u);
}

struct refusal_case {
    const char *what;
    int open_error;
    std::vector<usb_endpoint> endpoints;
    int result;
    const char *text; /* in hh_usb_strerror's lines */
};

TEST(UsbErrors, EachFailureAUserCanMendHasItsOwnCode)
{
    fast_link_settings();
    const std::vector<refusal_case> cases = {
        {"permission denied",
         USB_ERR_ACCESS,
         {{0x81, true, 64}, {0x02, true, 64}},
         HH_ERR_USB_ACCESS,
         "60-tidewire.rules"},
        {"interface busy",
         USB_ERR_BUSY,
         {{0x81, true, 64}, {0x02, true, 64}},
         HH_ERR_USB_BUSY,
         "visor"},
        {"no HotSync endpoint",
         0,
         {{0x81, false, 64}},
         HH_ERR_USB_NO_ENDPOINT,
         "no HotSync endpoint"},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_bus bus;
        bus.dev.open_error = c.open_error;
        bus.dev.endpoints = c.endpoints;
        EXPECT_EQ(accept_usb("usb:"), c.result);
        const char *text = hh_usb_strerror(c.result);
        ASSERT_NE(text, nullptr);
        EXPECT_NE(std::string(text).find(c.text), std::string::npos) << text;
        EXPECT_NE(std::string(text).find("/dev/bus/usb/001/042 (0830:0002)"), std::string::npos)
            << text;
        if (c.open_error == 0) {
            EXPECT_TRUE(bus.dev.closed);
        }
    }
    EXPECT_EQ(hh_usb_strerror(HH_ERR_LINK), nullptr);
    for (int code : {HH_ERR_USB_ACCESS, HH_ERR_USB_BUSY, HH_ERR_USB_NO_ENDPOINT, HH_ERR_USB_GONE,
                     HH_ERR_USB_UNAVAILABLE})
        EXPECT_STRNE(hh_strerror(code), "unknown error") << code;
}

/* A unknown device is only taken when named, then as NetSync-framed with
 * the endpoint search. */
TEST(UsbAccept, UnknownDeviceOnlyWhenNamed)
{
    fast_link_settings(1000);
    fake_bus bus;
    bus.dev.vendor = 0x1234;
    bus.dev.product = 0x5678;
    bus.dev.ext_info = ext_info_same(2);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    bus.dev.peer_fd = sv[0];
    std::thread handheld = fake_usb_handheld(sv[1], HH_TRANSPORT_NET, nullptr);
    int sd = accept_usb("usb:1234:5678");
    ASSERT_GE(sd, 0);
    EXPECT_EQ(dlp_OpenConduit(sd), 0);
    EXPECT_EQ(dlp_EndOfSync(sd, 0), 0);
    hh_close(sd);
    handheld.join();
    close(sv[0]);
    std::lock_guard<std::mutex> lock(bus.dev.mutex);
    EXPECT_TRUE(bus.dev.controls.empty()); /* no vendor requests: the search */
    EXPECT_EQ(bus.dev.in_endpoints.at(0), 0x81u);
    EXPECT_FALSE(bus.dev.close_notified);
}

/* A Visor: serial-framed, SLP/PADP/CMP over the bulk pipe, read a packet
 * (at most 64 bytes) at a time. */
TEST(UsbAccept, SerialFramedDevice)
{
    fast_link_settings(2000);
    fake_bus bus;
    bus.dev.vendor = 0x082d;
    bus.dev.product = 0x0100;
    bus.dev.ext_info = ext_info_same(1);
    bus.dev.endpoints = {{0x81, true, 64}, {0x01, true, 64}};
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    bus.dev.peer_fd = sv[0];
    std::thread handheld = fake_usb_handheld(sv[1], HH_TRANSPORT_SERIAL, [](auto &req, auto *res) {
        if (req.function == DLP_ReadSysInfo) {
            hh_sys_info si{};
            si.rom_version = 0x03503000;
            dlp_encode_sys_info(si, res);
        }
    });
    int sd = accept_usb("usb:");
    ASSERT_GE(sd, 0);
    EXPECT_EQ(hh_descriptor_transport(sd), HH_TRANSPORT_SERIAL);
    hh_sys_info si{};
    EXPECT_EQ(dlp_ReadSysInfo(sd, &si), 0);
    EXPECT_EQ(si.rom_version, 0x03503000u);
    EXPECT_EQ(dlp_EndOfSync(sd, 0), 0);
    hh_close(sd);
    handheld.join();
    close(sv[0]);
    std::lock_guard<std::mutex> lock(bus.dev.mutex);
    for (size_t n : bus.dev.in_requests)
        EXPECT_LE(n, 64u);
    EXPECT_TRUE(bus.dev.closed);
}

/* Unplugged in the middle: the next call fails as a dead link, promptly,
 * and the link library knows the device left the bus. */
TEST(UsbAccept, DeviceRemovedMidSession)
{
    fast_link_settings(3000);
    fake_bus bus;
    bus.dev.ext_info = ext_info_same(1);
    bus.dev.endpoints = {{0x81, true, 64}, {0x01, true, 64}};
    bus.dev.script = fake_usb_recording(std::string(RECORDINGS_DIR) + "/read-db-test.usb.json");
    /* The handshake and the ReadSysInfo response (6 + 34), then gone. */
    bus.dev.gone_after_in = 6 + 22 + 6 + 50 + 6 + 8 + 6 + 34;
    int sd = accept_usb("usb:");
    ASSERT_GE(sd, 0);
    hh_sys_info si{};
    EXPECT_EQ(dlp_ReadSysInfo(sd, &si), 0);
    long long began = hh_now_ms();
    hh_user_info u{};
    int rc = dlp_ReadUserInfo(sd, &u);
    EXPECT_TRUE(hh_link_failure(rc)) << rc;
    EXPECT_LT(hh_now_ms() - began, 2000);
    EXPECT_TRUE(hh_usb_device_gone());
    EXPECT_TRUE(hh_link_failure(dlp_EndOfSync(sd, 0)));
    hh_close(sd);
    std::lock_guard<std::mutex> lock(bus.dev.mutex);
    EXPECT_TRUE(bus.dev.closed);
    EXPECT_FALSE(bus.dev.close_notified); /* nobody to notify */
}

/* A transfer that fails while the device stays: a dead link, named by the
 * backend's error, not a device that left; CloseNotification still goes
 * out, with wIndex set for a device that wants it so. */
TEST(UsbAccept, TransferFailureIsNamedAndTheDeviceHearsTheEnd)
{
    fast_link_settings(3000);
    fake_bus bus;
    bus.dev.ext_info = ext_info_same(1);
    bus.dev.endpoints = {{0x81, true, 64}, {0x01, true, 64}};
    bus.dev.needs_endpoint_index = true;
    bus.dev.script = fake_usb_recording(std::string(RECORDINGS_DIR) + "/read-db-test.usb.json");
    bus.dev.gone_after_in = 6 + 22 + 6 + 50 + 6 + 8 + 6 + 34;
    bus.dev.in_error = USB_ERR_IO;
    int sd = accept_usb("usb:");
    ASSERT_GE(sd, 0);
    hh_sys_info si{};
    EXPECT_EQ(dlp_ReadSysInfo(sd, &si), 0);
    hh_user_info u{};
    EXPECT_TRUE(hh_link_failure(dlp_ReadUserInfo(sd, &u)));
    EXPECT_FALSE(hh_usb_device_gone());
    EXPECT_EQ(hh_usb_link_failure(), HH_ERR_USB_FAILED);
    EXPECT_STREQ(hh_usb_strerror(HH_ERR_USB_FAILED),
                 "   ERROR: A USB transfer with the handheld failed: I/O error.\n");
    hh_close(sd);
    std::lock_guard<std::mutex> lock(bus.dev.mutex);
    EXPECT_TRUE(bus.dev.close_notified);
    ASSERT_GE(bus.dev.controls.size(), 2u);
    EXPECT_EQ(bus.dev.controls[bus.dev.controls.size() - 2], "c2 02 v0 i0 n0");
    EXPECT_EQ(bus.dev.controls.back(), "c2 02 v0 i1 n0");
}

/* The descriptor is a real fd that poll() sees data on. */
TEST(UsbAccept, DescriptorIsPollable)
{
    fast_link_settings(2000);
    fake_bus bus;
    bus.dev.ext_info = ext_info_same(1);
    bus.dev.endpoints = {{0x81, true, 64}, {0x01, true, 64}};
    bus.dev.script = fake_usb_recording(std::string(RECORDINGS_DIR) + "/read-db-test.usb.json");
    int sd = accept_usb("usb:0830:0002");
    ASSERT_GE(sd, 0);
    EXPECT_EQ(hh_wait_readable(sd, 0), 0); /* nothing until we ask */
    const unsigned char sysinfo[] = {0x12, 0x01, 0x20, 0x04, 0x00, 0x01, 0x00, 0x04};
    ASSERT_EQ(hh_write(sd, sysinfo, sizeof sysinfo), (long)sizeof sysinfo);
    EXPECT_EQ(hh_wait_readable(sd, 2000), 1);
    hh_close(sd);
}

} // namespace

namespace
{

/* The libusb backend starts and scans the bus; with no handheld on it (a
 * test machine) the scan finds none of the table, and a wait returns. */
TEST(UsbLibusb, ScansTheBus)
{
    const usb_backend *b = hh_usb_libusb_backend();
    if (!b) GTEST_SKIP() << "libusb does not start here";
    std::vector<usb_device_info> devices;
    EXPECT_EQ(b->list(b->ctx, &devices), 0);
    for (const usb_device_info &d : devices)
        EXPECT_EQ(d.node.rfind("/dev/bus/usb/", 0), 0u) << d.node;
    long long began = hh_now_ms();
    b->wait(b->ctx, 50);
    EXPECT_LT(hh_now_ms() - began, 1000);
}

} // namespace
