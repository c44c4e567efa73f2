/*
 * TIDEWIRE_TRACE: the link library telling, on standard error, what it does.
 *
 *   1  why a port could not be opened, and each step of a connection
 *   2  also every DLP request and response, decoded
 *   3  also the raw bytes of every frame
 *
 * Unset, empty or 0, nothing is printed, and the programs' own texts are the
 * same whatever the level. Trace lines begin with "trace: ".
 */
#ifndef HHCOMM_TRACE_H
#define HHCOMM_TRACE_H

#include <cstddef>
#include <cstdio>
#include <string>

#include "hhcomm/dlp.h"

/* The level asked for in the environment, 0 to 3 (a larger number is 3),
 * read at the first call and kept. */
int hh_trace_level(void);
/* Reads TIDEWIRE_TRACE again (after a change of the environment) and
 * returns the new level. */
int hh_trace_reload(void);

/* One trace line ("trace: " and the text, a line end added) when `level`
 * is at most the level asked for. */
void hh_trace(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* The bytes of one frame, "trace: WHAT, N bytes:" and 16 bytes a line, at
 * level 3. */
void hh_trace_bytes(const char *what, const unsigned char *data, size_t size);

/* Why an open, bind or connect failed, for a trace line: the system's text
 * for `err` and what usually causes it ("...: Permission denied (the user
 * needs access to the device: ...)"). */
std::string hh_trace_why(int err);

/* The decoders behind level 2 and quillsim --verbose. */
const char *dlp_error_name(int code);
std::string dlp_describe_request(const dlp_request &req);
std::string dlp_describe_response(const dlp_response &res);
/* "PREFIX> Name (0xNN): fields" or "PREFIX< Name: ok, fields", then one line
 * per argument with its first bytes. */
void dlp_print_request(FILE *out, const char *prefix, const dlp_request &req);
void dlp_print_response(FILE *out, const char *prefix, const dlp_response &res);

#endif
