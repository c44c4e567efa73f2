/*
 * connect_handheld on a usb: port against the fake USB handheld: a
 * connection that works, and the failures a user can mend, each reported
 * with its own lines after the usual one. A handheld unplugged mid-sync
 * makes the lost-link line say so.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "support/conduit.h"
#include "usb_fake.h"

namespace
{

// The tests run connect_handheld over a fake USB device, with a thread playing the handheld at the
// far end of a socket pair where a sync is needed. This type puts the fake backend in place for as
// long as it lives and takes it out afterwards, so it must exist before the connection is tried.
// Each test then fills in the device and points port_name at a local array before connecting. The
// thread gets its answers from sys_info_handler.
struct fake_bus {
    fake_usb_device dev;
    usb_backend backend;
    fake_bus() : backend(fake_usb_backend(&dev)) { hh_usb_set_backend(&backend); }
    ~fake_bus() { hh_usb_set_backend(nullptr); }
};

// Reads the current settings first, so that only the reply timeout changes. With two seconds, an
// exchange that gets no answer fails soon.
void quick_link()
{
    hh_link_settings s;
    hh_get_link_settings(&s);
    s.reply_timeout_ms = 2000;
    hh_set_link_settings(&s);
}

// Answers the system information request and leaves the response to any other request as it came.
// The version value is 4.0.0 in the layout the ROM version test checks.
void sys_info_handler(const dlp_request &req, dlp_response *res)
{
    if (req.function == DLP_ReadSysInfo) {
        hh_sys_info si{};
        si.rom_version = 0x04003000;
        dlp_encode_sys_info(si, res);
    }
}

TEST(UsbConnect, ConnectsToTheHandheldThatAppears)
{
    quick_link();
    fake_bus bus;
    bus.dev.ext_info = ext_info_same(2);
    // Both addresses are endpoint number 2: the top bit of 0x82 marks the direction towards the
    // host, and 0x02 goes the other way.
    bus.dev.endpoints = {{0x82, true, 64}, {0x02, true, 64}};
    bus.dev.appears_after = 5;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    bus.dev.peer_fd = sv[0];
    std::thread handheld = fake_usb_handheld(sv[1], HH_TRANSPORT_NET, sys_info_handler);
    char port[] = "usb:";
    port_name = port;
    testing::internal::CaptureStderr();
    int sd = connect_handheld();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_GE(sd, 0);
    end_sync(sd, END_SYNC_OK);
    // The sync has been ended properly, so the thread can finish while its socket is still open.
    handheld.join();
    close(sv[0]);
    // port_name points into this function's array, so it is cleared before the array goes.
    port_name = nullptr;
}

struct refusal {
    const char *what;
    int open_error;
    std::vector<usb_endpoint> endpoints;
    const char *lines; /* after "Error accepting data on usb:" */
};

TEST(UsbConnect, FailuresAUserCanMendAreExplained)
{
    quick_link();
    // The first two rows fail at the open, so their endpoint lists stay empty. The last one opens,
    // but has a single endpoint, towards the host.
    const std::vector<refusal> cases = {
        {"permission denied",
         USB_ERR_ACCESS,
         {},
         "   ERROR: Permission denied on the USB handheld /dev/bus/usb/001/042 (0830:0002).\n"
         "   Install the udev rule 60-tidewire.rules (contrib/udev/ in tidewire's source)\n"
         "   in /etc/udev/rules.d/, add yourself to the group plugdev, log in again and\n"
         "   press HotSync once more.\n"},
        {"interface busy",
         USB_ERR_BUSY,
         {},
         "   ERROR: The USB handheld /dev/bus/usb/001/042 (0830:0002) is held by another "
         "program.\n"
         "   Stop the other sync program, or unload the kernel's visor driver\n"
         "   (modprobe -r visor), or use its tty instead (-p /dev/ttyUSB1).\n"},
        {"no HotSync endpoint",
         0,
         {{0x81, true, 16}},
         "   ERROR: The USB device /dev/bus/usb/001/042 (0830:0002) offers no HotSync "
         "endpoint.\n"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        // A new device for each row, so that an error set for one cannot carry over into the next.
        fake_bus bus;
        bus.dev.open_error = c.open_error;
        bus.dev.endpoints = c.endpoints;
        char port[] = "usb:0830:0002";
        port_name = port;
        testing::internal::CaptureStderr();
        EXPECT_LT(connect_handheld(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("\n   Error accepting data on usb:0830:0002\n") + c.lines);
        port_name = nullptr;
    }
}

TEST(UsbConnect, UnpluggedMidSyncIsNamedInTheLostLinkLine)
{
    quick_link();
    fake_bus bus;
    bus.dev.ext_info = ext_info_same(2);
    bus.dev.endpoints = {{0x82, true, 64}, {0x02, true, 64}};
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    bus.dev.peer_fd = sv[0];
    std::thread handheld = fake_usb_handheld(sv[1], HH_TRANSPORT_NET, sys_info_handler);
    char port[] = "usb:";
    port_name = port;
    int sd = connect_handheld();
    ASSERT_GE(sd, 0);
    {
        // The device is shared with other code that may use it at the same time. The inner block
        // releases the lock before the next request, which has to reach the device.
        std::lock_guard<std::mutex> lock(bus.dev.mutex);
        bus.dev.gone = true; /* pulled out of the cradle */
    }
    hh_user_info user{};
    int rc = dlp_ReadUserInfo(sd, &user);
    // The result must count as a failure of the link, not as an error the handheld answered with.
    EXPECT_TRUE(hh_link_failure(rc));
    testing::internal::CaptureStderr();
    // The caller passes only what was left undone; the lines about the USB bus have to come from
    // what the link code noted when the read failed.
    report_lost_link("the user name was not read");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "   ERROR: The link to the handheld was lost; the user name was not read.\n"
              "   ERROR: The handheld left the USB bus during the sync (unplugged, or its\n"
              "   HotSync was cancelled).\n");
    end_sync(sd, END_SYNC_FAILED);
    // Closed before the join, unlike in the working case: with the device gone, the closed socket
    // is what tells the thread to stop, and joining first could wait for ever.
    close(sv[0]);
    handheld.join();
    port_name = nullptr;
}

} // namespace
