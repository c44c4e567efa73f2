/*
 * The line under SLP: a tty (serial port, USB-serial adapter,
 * pseudo-terminal) or a TCP stream carrying the serial protocol. Opening and
 * configuring terminals, port-name parsing, and byte I/O with optional
 * pacing to the line rate.
 */
#ifndef HHCOMM_TTY_H
#define HHCOMM_TTY_H

#include <termios.h>

#include <chrono>
#include <cstddef>
#include <string>

enum { SERIAL_INITIAL_RATE = 9600, SERIAL_DEFAULT_RATE = 115200 };

/* A parsed serial port name. */
struct serial_port_name {
    bool net = false; /* serial:net:HOST:PORT */
    std::string path; /* device path (net: false) */
    std::string host; /* net: true */
    int port = 0;
    long rate_cap = 0; /* @RATE, 0 = none */
};
/* Parses "serial:net:HOST:PORT", "[serial:]PATH" or "[serial:]PATH@RATE".
 * 0, or HH_ERR_ARGUMENT. */
int serial_parse_port(const char *name, serial_port_name *out);
/* Whether a device path is one that may appear later: it begins with
 * "/dev/" and has no ".." part, so it names something under /dev/ only. */
bool serial_device_to_come(const std::string &path);

/* Opens a terminal for HotSync: raw, 8N1, 9600 baud, no flow control,
 * exclusive, non-blocking. `saved` receives the settings to restore. 0 or
 * negative, with errno telling why and the reason recorded for
 * hh_port_error. */
int tty_open(const char *path, int *fd, termios *saved);
/* Raw 8N1 at `rate` (rounded down to a rate the terminal knows). */
int tty_set_raw(int fd, long rate);
/* Changes only the speed, after the output has drained. */
int tty_set_rate(int fd, long rate);
/* Puts back the saved settings and gives up exclusive use. */
void tty_restore(int fd, const termios *saved);
/* The largest standard rate not above `rate` (at least 9600 when rate is at
 * least that), 0 if none. */
long tty_standard_rate(long rate);

/* Byte I/O on the line, counting bytes both ways. With `pace`, each write
 * is held back until the bytes before it and its own would have crossed a
 * wire running at `rate` (10 bits a byte: 8N1), so that a pseudo-terminal
 * behaves like a cable. A real port's write returns at once and the UART
 * sends the bytes behind the ones still going out; a paced write instead
 * blocks for its bytes' wire time, so the work done after it would start
 * that much late. Until the next read, a write is therefore taken as issued
 * when it would have been without the blocking (the last write's call time
 * plus the time spent since it returned), never before the line is free. */
struct serial_line {
    int fd = -1;
    long rate = SERIAL_INITIAL_RATE;
    bool pace = false;
    std::chrono::steady_clock::time_point line_free{};
    /* The last paced write: when it was taken as issued and when it
     * returned; `write_credit` while no read has happened since. */
    std::chrono::steady_clock::time_point issued_at{}, returned_at{};
    bool write_credit = false;
    int write_timeout_ms = 30000; /* a peer that stops reading */
    long long bytes_sent = 0, bytes_received = 0;
};
/* The line's fd in non-blocking mode, so that a write waits with a limit. */
int line_set_nonblocking(int fd);
/* 0, HH_ERR_TIMEOUT (no room for `write_timeout_ms`) or HH_ERR_LINK. */
int line_write(serial_line *line, const unsigned char *data, size_t size);
/* Bytes read (> 0), 0 after `timeout_ms` without any (-1: no limit),
 * HH_ERR_LINK when the line closed or failed. */
long line_read(serial_line *line, unsigned char *data, size_t size, int timeout_ms);

#endif
