/*
 * Linked into the test builds of the programs (bin/usb-fake/<program>):
 * when TIDEWIRE_FAKE_USB names quillsim's NetSync-framed pseudo-terminal
 * (quillsim --port serial:LINK --framing netsync), the program's USB ports
 * see one Palm m505 that answers GetExtConnectionInfo and whose bulk pipe
 * is that terminal. The device shows up once the terminal can be opened,
 * as a handheld shows up once its HotSync button is pressed. The real
 * programs never contain this file.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "usb_fake.h"

namespace
{

fake_usb_device device;
usb_backend fake;
int (*plain_list)(void *, std::vector<usb_device_info> *) = nullptr;
const char *link_path = nullptr;

int list_when_open(void *ctx, std::vector<usb_device_info> *out)
{
    if (device.peer_fd < 0) {
        int fd = open(link_path, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            termios t;
            if (tcgetattr(fd, &t) == 0) {
                cfmakeraw(&t);
                tcsetattr(fd, TCSANOW, &t);
            }
            device.peer_fd = fd;
        }
    }
    if (device.peer_fd < 0) {
        out->clear();
        return 0;
    }
    return plain_list(ctx, out);
}

struct install {
    install()
    {
        link_path = std::getenv("TIDEWIRE_FAKE_USB");
        if (!link_path || !*link_path) return;
        device.ext_info = ext_info_same(2);
        device.endpoints = {{0x82, true, 64}, {0x02, true, 64}};
        fake = fake_usb_backend(&device);
        plain_list = fake.list;
        fake.list = list_when_open;
        hh_usb_set_backend(&fake);
    }
} installed;

} // namespace
