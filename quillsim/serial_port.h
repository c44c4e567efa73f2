/* The serial side of quillsim: the port a desktop program opens. */
#ifndef QUILLSIM_SERIAL_PORT_H
#define QUILLSIM_SERIAL_PORT_H

#include <string>

/* Opens the handheld's end of a serial link. `spec` is what follows
 * "serial:" in --port: a LINK path (a pseudo-terminal is created and LINK
 * made a link to its name, for a program run with -p LINK), or
 * "net:HOST:PORT" (the serial protocol over a TCP connection to a desktop
 * listening there). Returns 0 with `*fd` ready for
 * hh_handheld_attach(fd, HH_TRANSPORT_SERIAL), or -1 with a message. */
int quillsim_open_serial(const char *spec, int *fd, std::string *error);

/* Removes the LINK quillsim_open_serial made (if it still names our
 * pseudo-terminal). Called before the pseudo-terminal closes: once it is
 * closed its number is free, and a link left behind until the process
 * exits would name whatever terminal gets that number next, so a desktop
 * waiting on LINK could open another program's line. */
void quillsim_remove_serial_link(void);

/* The handheld in console mode on "net:HOST:PORT": listens there and
 * accepts one connection (a console connecting out, as to an emulator's
 * console socket), waiting at most the link's connect wait. 0 with `*fd`
 * the connection, or -1 with a message. */
int quillsim_accept_serial_net(const char *spec, int *fd, std::string *error);

#endif
