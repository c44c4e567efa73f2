/*
 * The handheld in console mode: a debug console on the other end of the
 * line speaks system packets (no HotSync, no DLP). quillsim answers the RPC
 * calls a console makes, notes every pen and key event, and sends console
 * messages of its own.
 */
#ifndef QUILLSIM_CONSOLE_H
#define QUILLSIM_CONSOLE_H

#include <cstdio>
#include <string>
#include <vector>

#include "server.h"
#include "store.h"

struct qs_console_options {
    /* Packets sent shortly after the console connects, in order, each as
     * hh_write takes it on a system-packet descriptor (dest, src, type,
     * tid, body). */
    std::vector<std::vector<unsigned char>> sends;
    /* Hang up without answering when the Nth packet from the console comes
     * in; 0: right after the packets above are sent; -1: never. */
    int hang_up_after = -1;
    FILE *trace = nullptr; /* --verbose */
};

/* A RemoteMsg to the console socket carrying `text` as a handheld sends
 * it: line ends as carriage returns, the text ended by a carriage return
 * and a NUL. */
std::vector<unsigned char> qs_console_message(const std::string &text);

struct qs_console {
    qs_store *store = nullptr;
    qs_session session; /* for the traps the DLP side serves too */
    FILE *log = nullptr; /* console.log in the store: what the console did */
    FILE *trace = nullptr;
};

/* Answers one packet from the console (hh_read layout). 1 with a reply in
 * `reply` (same layout), 0 when none is due. Every pen and key event, and
 * every trap called, gets a line in the log. */
int qs_console_handle(qs_console *c, const unsigned char *packet, size_t size,
                      std::vector<unsigned char> *reply);

/* Serves the console on the system-packet descriptor `sd` until it hangs
 * up. 0, or 1 with a message when the link or the log failed. */
int qs_console_run(qs_store *store, int sd, const qs_console_options &opt, std::string *error);

#endif
