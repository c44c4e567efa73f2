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

/* Plays the handheld side of a recorded session against a desktop
 * listening on `port`: sends each "read" entry as recorded and reads one
 * frame for each "write" entry, noting every frame that differs from the
 * recording. Closes the connection after the last entry, as a handheld
 * does after EndOfSync. */
struct replay_handheld {
    std::thread thread;
    std::vector<std::string> mismatches; /* read after join() */
    void join()
    {
        if (thread.joinable()) thread.join();
    }
    ~replay_handheld() { join(); }
};
void start_replay(replay_handheld *r, const std::vector<recorded_io> &session, int port);

/* A plain TCP connection to 127.0.0.1:port, and frame-level helpers for
 * tests that play a misbehaving peer by hand. */
int raw_connect(int port);
bool raw_send(int fd, const std::vector<unsigned char> &bytes);
/* Reads one NetSync frame (header and payload); empty on timeout or EOF. */
std::vector<unsigned char> raw_read_frame(int fd, int timeout_ms = 3000);
/* Plays the handheld's side of the opening handshake on `fd`. */
bool raw_handheld_handshake(int fd);

#endif
