/*
 * ferry serve: the resident HotSync server. It listens on every port it is
 * given at once and runs one whole sync (the sync engine's sync_handheld)
 * for each handheld that connects, into one DIR, for as long as it runs.
 * serve.cpp is the server; serve_command.cpp its command line.
 */
#ifndef FERRY_SERVE_H
#define FERRY_SERVE_H

#include <string>
#include <vector>

#include "hhcomm/socket.h"
#include "sync/session.h"

struct serve_config {
    std::vector<std::string> ports;  /* -p PORT, in order */
    std::vector<hh_net_range> allow; /* --allow: the peers network ports answer */
    bool allow_network_restore = false;
    sync_options sync; /* DIR and ferry sync's options, for every sync */
};

/* Runs the server until SIGTERM or SIGINT (then lets the syncs in progress
 * finish and returns 0). 1 when it cannot start: DIR or its log cannot be
 * used, or no port can ever be opened. */
int ferry_serve(const serve_config &config);

/* The log's file name inside DIR. */
extern const char serve_log_name[];

/* One line of the log (without the time before it and the line end):
 *   port=PORT from=ADDRESS user="NAME" id=ID sync=KIND to-handheld=N
 *   to-desktop=N conflicts=N archived=N failed-dbs=N result=RESULT
 * `from` is "-" on a local port, NAME and ID "-" when the user was never
 * read; RESULT is "ok", "refused: WHY" or "failed: WHY". Every text from
 * the handheld or the engine has its control bytes, backslash and double
 * quote written as \xNN. `rc` is sync_handheld's result. */
std::string serve_log_line(const std::string &port, const std::string &from,
                           const sync_report &report, int rc);

/* The time before each log line: local time, "YYYY-MM-DD HH:MM:SS". */
std::string serve_log_time(long long seconds_since_epoch);

#endif
