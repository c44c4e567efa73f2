/* `quillsim init`: a new store, optionally with the demo databases. */
#ifndef QUILLSIM_INIT_H
#define QUILLSIM_INIT_H

#include <string>

/* Creates DIR (if missing) with a device.json describing a stock handheld,
 * and with `demo` the demo user and databases (see init.cpp); `blank`
 * leaves the user record as a new or hard-reset handheld has it (user ID 0,
 * no name, never synced), with or without the demo databases. Refuses a
 * directory that already holds a device.json or database files. 0, or -1
 * with a message. */
int quillsim_init(const std::string &dir, bool demo, std::string *error, bool blank = false);

#endif
