/*
 * The handheld's Desktop Link server: one DLP request in, one response out,
 * answered the way Palm OS 4.1 answers (see server.cpp for the details a
 * desktop can see).
 */
#ifndef QUILLSIM_SERVER_H
#define QUILLSIM_SERVER_H

#include <cstdio>
#include <ctime>
#include <string>
#include <memory>
#include <vector>

#include "hhcomm/dlp.h"
#include "rpc.h"
#include "store.h"

/* One open database: the handle the desktop holds. */
struct qs_open_db {
    int handle;
    int db;      /* position in qs_store::dbs */
    int mode;    /* DLP_MODE_* as requested */
    size_t next; /* ReadNextModifiedRec: next record index to look at */
};

/* A failure to inject (--fail): the `nth` call (1-based; 0 = every call) of
 * `function` is answered with DLP error `error` (`function` QS_FAULT_ANY:
 * the `nth` request of the session, whatever its function); or, with error
 * QS_FAULT_DROP, the link is dropped instead of answering; QS_FAULT_STALL,
 * the handheld goes silent (it answers nothing more and waits for the
 * desktop to leave); QS_FAULT_DUP, the call is served and its response
 * sent twice. */
struct qs_fault {
    int function;
    int nth;
    int error;
};
enum { QS_FAULT_DROP = -1, QS_FAULT_STALL = -2, QS_FAULT_DUP = -3 };
enum { QS_FAULT_ANY = -1 };

/* Parses "NAME=CODE" or "NAME#N=CODE": NAME a DLP function name such as
 * OpenConduit (any case) or its id (0x2e), or "*" (any request; it needs
 * #N), CODE a DLP error code (0x12, 18), "drop", "stall" or "dup". 0, or -1
 * with a message. */
int qs_parse_fault(const char *spec, qs_fault *out, std::string *error);

struct qs_session {
    qs_store *store = nullptr;
    std::vector<qs_open_db> open;
    bool ended = false; /* EndOfSync answered */
    bool sync_date_written = false; /* WriteUserInfo set the last-sync date */
    int end_status = 0; /* its termination code */
    size_t log_bytes = 0;
    int find_next = 0;     /* FindDB by type/creator: where the search goes on */
    FILE *trace = nullptr; /* --verbose: requests and responses, decoded */
    int transport = 0;     /* hh_transport of the link, for ProcessRPC's quirks */
    int framing = 0;       /* hh_framing of the link: NetSync framing loses D0 */
    qs_machine machine;    /* memory, screen and font the system traps act on */
    std::vector<qs_fault> faults;
    int calls[128] = {};  /* requests seen, by function id */
    int requests = 0;     /* requests seen this session, of any function */
    bool dropped = false; /* a fault dropped or stalled the link */
    /* The host clock; tests replace it. */
    time_t (*host_time)(time_t *) = time;
    /* The request, the response and the encoding buffer, kept from message
     * to message so that a long sync does not allocate them each time. */
    struct buffer_free {
        void operator()(hh_buffer *b) const { hh_buffer_free(b); }
    };
    std::unique_ptr<hh_buffer, buffer_free> scratch;
    dlp_request req;
    dlp_response res;
};

/* The handheld's own log entry for a sync ended with a status other than 0. */
#define QS_INTERRUPTED_ENTRY "HotSync operation was interrupted\n"

/* The handheld keeps at most this much sync log per session (dlkMaxLogSize). */
enum { QS_MAX_LOG = 2048 };

void qs_session_start(qs_session *s, qs_store *store);

/* The handheld's clock: the host's plus the device's offset. */
time_t qs_now(const qs_session &s);

/* Answers one decoded request. Never fails: every problem is a DLP error in
 * the response. */
void qs_dispatch(qs_session *s, const dlp_request &req, dlp_response *res);

/* One message in, one message out: decodes, dispatches, encodes. A message
 * that does not decode is answered with 0x0013 (bad wrapper) for its
 * function id; an injected fault answers with its error. Returns 0; 1 when
 * a fault drops the link (nothing to send); 2 when a fault stalls it
 * (nothing to send, nor ever again); 3 when the response in `out` is to be
 * sent twice; -1 when nothing can be answered (an empty message). */
int qs_handle_message(qs_session *s, const unsigned char *data, size_t size,
                      std::vector<unsigned char> *out);

/* A new unique record ID for `img`: the next of its running sequence
 * (0x00B0C001, ... from a seed of 0) that no record has; the seed moves on. */
uint32_t qs_new_record_id(hh_db_image *img);

/* The LocalID a database has on the simulated card (FindDB, DmGetDatabase). */
uint32_t qs_local_id(const qs_database &db);

/* ProcessRPC: runs the trap of an RPC body with qs_rpc_execute on the
 * session's machine (rpc.cpp) and damages the reply as the link does. 0
 * with the reply body, or a DLP error code. */
int qs_process_rpc(qs_session *s, const std::vector<unsigned char> &body,
                   std::vector<unsigned char> *reply);

/* Prints a request or response on `out`, one line plus its arguments. */
void qs_trace_request(FILE *out, const dlp_request &req);
void qs_trace_response(FILE *out, const dlp_response &res);

#endif
