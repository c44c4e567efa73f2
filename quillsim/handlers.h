/*
 * What the files of the Desktop Link server share (server.cpp and the
 * dlp_*.cpp files, one per family of requests): the argument readers and
 * the response builder, the handle lookups and the bookkeeping of a change,
 * and the handlers the dispatch table calls. Internal to the server: the
 * rest of quillsim goes through server.h.
 */
#ifndef QUILLSIM_HANDLERS_H
#define QUILLSIM_HANDLERS_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "hhcomm/dlp.h"
#include "server.h"

struct out_bytes {
    std::vector<unsigned char> v;
    void b(unsigned x) { v.push_back((unsigned char)x); }
    void s(unsigned x)
    {
        b(x >> 8);
        b(x);
    }
    void l(uint32_t x)
    {
        s(x >> 16);
        s(x & 0xFFFF);
    }
    void bytes(const void *p, size_t n)
    {
        const unsigned char *c = (const unsigned char *)p;
        v.insert(v.end(), c, c + n);
    }
    void date(time_t t)
    {
        unsigned char d[8];
        dlp_date_encode(t, d);
        bytes(d, 8);
    }
};

/* A request argument, checked for presence and a minimum size. */
struct arg_view {
    const unsigned char *p = nullptr;
    size_t n = 0;
};

/* The argument readers and the handle lookups (server.cpp): get_arg gives
 * 0 or the DLP error for a missing or short argument; find_handle and
 * handle_arg the open database or the error to answer; touch records a
 * change to a database. */
int get_arg(const dlp_request &req, int id, size_t min, arg_view *out);
bool has_arg(const dlp_request &req, int id);
std::string text_at(const arg_view &a, size_t offset);
void add_arg(dlp_response *res, int id, out_bytes &&o);
qs_open_db *find_handle(qs_session *s, int handle, int *error);
qs_database &db_of(qs_session *s, const qs_open_db &o);
bool is_resource(const qs_database &db);
void touch(qs_session *s, qs_database &db, uint32_t step = 1);
int handle_arg(qs_session *s, const dlp_request &req, int id, size_t min, bool write, arg_view *a,
               qs_open_db **o);

/* A record as ReadRecord and the ReadNext... requests answer it, `count`
 * bytes of its data from `offset` (dlp_records.cpp). */
void record_response(const hh_db_entry &e, size_t index, size_t offset, size_t count,
                     dlp_response *res);

/* The handlers: 0, or the DLP error to answer. */

/* dlp_system.cpp */
int do_read_sys_info(qs_session *s, const dlp_request &, dlp_response *res);
int do_read_user_info(qs_session *s, const dlp_request &, dlp_response *res);
int do_write_user_info(qs_session *s, const dlp_request &req, dlp_response *);
int do_get_time(qs_session *s, const dlp_request &, dlp_response *res);
int do_set_time(qs_session *s, const dlp_request &req, dlp_response *);
int do_read_storage_info(qs_session *s, const dlp_request &req, dlp_response *res);
int do_read_feature(qs_session *s, const dlp_request &req, dlp_response *res);
int do_read_netsync(qs_session *s, const dlp_request &, dlp_response *res);
int do_write_netsync(qs_session *s, const dlp_request &req, dlp_response *);
int do_add_log(qs_session *s, const dlp_request &req, dlp_response *);
int do_end_of_sync(qs_session *s, const dlp_request &req, dlp_response *);

/* dlp_databases.cpp */
int do_read_db_list(qs_session *s, const dlp_request &req, dlp_response *res);
int do_find_db(qs_session *s, const dlp_request &req, dlp_response *res);
int do_open_db(qs_session *s, const dlp_request &req, dlp_response *res);
int do_create_db(qs_session *s, const dlp_request &req, dlp_response *res);
int do_close_db(qs_session *s, const dlp_request &req, dlp_response *);
int do_delete_db(qs_session *s, const dlp_request &req, dlp_response *);
int do_read_open_db_info(qs_session *s, const dlp_request &req, dlp_response *res);
int do_set_db_info(qs_session *s, const dlp_request &req, dlp_response *);

/* dlp_records.cpp */
int do_read_block(qs_session *s, const dlp_request &req, dlp_response *res, bool sort);
int do_write_block(qs_session *s, const dlp_request &req, bool sort);
int do_read_record(qs_session *s, const dlp_request &req, dlp_response *res);
int do_move_category(qs_session *s, const dlp_request &req, dlp_response *);
int do_write_record(qs_session *s, const dlp_request &req, dlp_response *res);
int do_delete_record(qs_session *s, const dlp_request &req, dlp_response *);
int do_read_id_list(qs_session *s, const dlp_request &req, dlp_response *res);
int do_read_resource(qs_session *s, const dlp_request &req, dlp_response *res);
int do_write_resource(qs_session *s, const dlp_request &req, dlp_response *);
int do_delete_resource(qs_session *s, const dlp_request &req, dlp_response *);

/* dlp_sync_flags.cpp */
int do_reset_record_index(qs_session *s, const dlp_request &req, dlp_response *);
int do_read_next_modified(qs_session *s, const dlp_request &req, dlp_response *res);
int do_read_next_in_category(qs_session *s, const dlp_request &req, dlp_response *res,
                             bool modified_only);
int do_clean_up(qs_session *s, const dlp_request &req, dlp_response *);
int do_reset_sync_flags(qs_session *s, const dlp_request &req, dlp_response *);

#endif
