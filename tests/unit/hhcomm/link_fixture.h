/* Test helpers for the link: a desktop and a handheld on loopback, and the
 * recorded sessions. */
#ifndef TESTS_HHCOMM_LINK_FIXTURE_H
#define TESTS_HHCOMM_LINK_FIXTURE_H

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hhcomm/hhcomm.h"

/* Settings for fast tests: no UDP wakeup, short waits. */
void fast_link_settings(int reply_timeout_ms = 3000);

/* A desktop descriptor listening on 127.0.0.1 at a free port. */
struct listening_desktop {
    int sd = -1;
    int port = 0;
    std::string port_name; /* net:127.0.0.1:PORT, for the handheld */
};
listening_desktop listen_loopback();

/* Serves DLP on a connected handheld descriptor until the desktop closes
 * the link or EndOfSync has been answered: each request goes to
 * `handler`, which fills the response (function preset, error 0). */
using dlp_handler = std::function<void(const dlp_request &, dlp_response *)>;
void serve_handheld(int sd, const dlp_handler &handler);

/* A desktop connected to a handheld thread that runs `handler`. */
struct loopback_pair {
    int desktop = -1;
    std::thread handheld;
    ~loopback_pair();
};
void start_pair(loopback_pair *pair, dlp_handler handler);

/* One entry of a recorded session. */
struct recorded_io {
    bool from_handheld; /* "read" */
    std::vector<unsigned char> data;
};
std::vector<recorded_io> load_recording(const std::string &name);
std::vector<unsigned char> hex_bytes(const std::string &hex);

#endif
