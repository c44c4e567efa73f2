/*
 * ferry serve DIR -p PORT [-p PORT]... [ferry sync's options]
 *             [--allow ADDRESS[/BITS]]... [--allow-network-restore]:
 * the resident HotSync server's command line. main.cpp includes the option
 * table and hands the command over; the server itself is serve.cpp.
 */
#ifndef FERRY_SERVE_COMMAND_H
#define FERRY_SERVE_COMMAND_H

#include <popt.h>

#include <string>
#include <vector>

/* serve's own options, as an included table of ferry's. */
extern struct poptOption ferry_serve_options[];

/* Whether any of them was given (they apply to serve only). */
bool ferry_serve_options_given();

/* The whole command once the options are parsed: `args` are the words
 * after "serve". The exit status. */
int ferry_serve_command(const std::vector<std::string> &args);

#endif
