/* Test helpers for quillsim: recorded sessions split into DLP messages,
 * in-memory stores, scratch directories. */
#ifndef TESTS_QUILLSIM_QS_FIXTURE_H
#define TESTS_QUILLSIM_QS_FIXTURE_H

#include <string>
#include <vector>

#include "hhcomm/hhcomm.h"
#include "server.h"
#include "store.h"

using bytes = std::vector<unsigned char>;

bytes hex(const std::string &text);

/* One DLP request of a recorded network session and the response the
 * handheld gave (NetSync payloads, the handshake left out). */
struct recorded_pair {
    bytes request, response;
};
std::vector<recorded_pair> load_dlp_pairs(const std::string &file);

/* A store held in memory: stock device, no databases, no directory. */
qs_store memory_store();

/* A database image with the given name and codes, empty. */
hh_db_image empty_image(const char *name, const char *type, const char *creator);

/* Sends one request through the server, returns the decoded response. */
dlp_response call(qs_session *s, const dlp_request &req);
dlp_request request(int function, std::vector<dlp_arg> args = {});
dlp_arg arg(int id, const bytes &data);

/* A fresh scratch directory, removed by the destructor. */
struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
};

/* Whole-file helpers. */
bytes read_file(const std::string &path);
bool write_file(const std::string &path, const bytes &data);

#endif
