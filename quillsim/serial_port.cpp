/* Serial ports for quillsim: not built yet. */
#include "serial_port.h"

int quillsim_open_serial(const char *, int *fd, std::string *error)
{
    if (fd)
        *fd = -1;
    if (error)
        *error = "serial ports are not supported yet";
    return -1;
}
