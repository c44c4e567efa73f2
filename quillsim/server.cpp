/*
 * The Desktop Link server of the simulated handheld: the session, the
 * argument and handle helpers every handler shares (declared in
 * handlers.h), the dispatch table, one message in and one out, and the
 * faults --fail injects. The handlers live by family, one file each:
 * dlp_system.cpp (the handheld itself: system and user information, its
 * clock, storage, features, NetSync information, the sync log, the end of
 * the sync), dlp_databases.cpp (the database list, finding, opening,
 * creating, closing and deleting databases, their information),
 * dlp_records.cpp (blocks, records, categories, resources) and
 * dlp_sync_flags.cpp (the handle's record index, the modified-record reads,
 * clean-up and the sync flags). It answers as the emulated Palm OS 4.1
 * handheld of the recordings does; each file lists the rules of its family,
 * and these hold for all of them:
 *
 * - A request that fails is answered with its error code and no arguments.
 *   A missing argument is 0x0014, one too short for its fixed part 0x0015, a
 *   bad value 0x0004. A handle that is not open is 0x0006 when no database
 *   is open at all, else 0x0004. Unknown function ids get 0x0002; the DLP 1.2
 *   functions this handheld does not offer get 0x000D.
 * - OpenDB, FindDB and DeleteDB of a missing database: 0x0005 (not 0x000A).
 *   Writing through a handle opened without the write bit: 0x000F.
 * - ReadRecord past the last record, of a missing ID, ReadNextModifiedRec
 *   with nothing left, ReadFeature of a missing feature, ReadSortBlock or
 *   ReadAppBlock without the block: 0x0005.
 * - The modification number counts the writes: +2 per WriteRecord, +1 per
 *   record whose dirty bit ResetSyncFlags clears, +2 per record
 *   CleanUpDatabase purges, +1 for each other change (a record deleted, a
 *   block or resource written, a category moved). Every change sets the
 *   modification date; ResetSyncFlags sets the backup date too.
 * - ProcessRPC runs a few system traps on a simulated address space
 *   (rpc.cpp), with the reply damaged the way the device's link damages it.
 */
#include "server.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "handlers.h"
#include "hhcomm/trace.h"

int get_arg(const dlp_request &req, int id, size_t min, arg_view *out)
{
    for (const dlp_arg &a : req.args) {
        if (a.id != id) continue;
        if (a.data.size() < min) return DLP_ERR_ARG_SIZE;
        out->p = a.data.data();
        out->n = a.data.size();
        return 0;
    }
    return DLP_ERR_ARG_MISSING;
}

bool has_arg(const dlp_request &req, int id)
{
    for (const dlp_arg &a : req.args)
        if (a.id == id) return true;
    return false;
}

/* A NUL-terminated text inside an argument (the whole rest if unterminated). */
std::string text_at(const arg_view &a, size_t offset)
{
    if (offset >= a.n) return std::string();
    const char *p = (const char *)a.p + offset;
    return std::string(p, strnlen(p, a.n - offset));
}

void add_arg(dlp_response *res, int id, out_bytes &&o)
{
    res->args.push_back(dlp_arg{id, std::move(o.v)});
}

void qs_session_start(qs_session *s, qs_store *store)
{
    s->store = store;
    s->open.clear();
    s->ended = false;
    s->end_status = 0;
    s->log_bytes = 0;
    s->find_next = 0;
    s->sync_date_written = false;
    s->machine = qs_machine{};
    s->machine.store = store;
}

time_t qs_now(const qs_session &s)
{
    return s.host_time(nullptr) + (s.store ? s.store->device.clock_offset : 0);
}

qs_open_db *find_handle(qs_session *s, int handle, int *error)
{
    for (qs_open_db &o : s->open)
        if (o.handle == handle) return &o;
    *error = s->open.empty() ? DLP_ERR_NONE_OPEN : DLP_ERR_PARAM;
    return nullptr;
}

qs_database &db_of(qs_session *s, const qs_open_db &o)
{
    return s->store->dbs[o.db];
}

bool is_resource(const qs_database &db)
{
    return db.image.info.flags & DLP_DB_RESOURCE;
}

/* A change to a database: written back after the sync, its modification
 * number raised by `step` and its modification date set. */
void touch(qs_session *s, qs_database &db, uint32_t step)
{
    db.changed = true;
    db.image.info.modnum += step;
    db.image.info.modify_date = qs_now(*s);
}

/* The handle for a request that changes the database: open for writing, on
 * a RAM database. */
static qs_open_db *writable_handle(qs_session *s, int handle, int *error)
{
    qs_open_db *o = find_handle(s, handle, error);
    if (!o) return nullptr;
    if (!(o->mode & DLP_MODE_WRITE) || db_of(s, *o).rom) {
        *error = DLP_ERR_READ_ONLY;
        return nullptr;
    }
    return o;
}

/* The request's argument `id` (at least `min` bytes), whose first byte is a
 * handle: 0 with `a` and `o` filled, or the DLP error to answer. `write`
 * asks for a handle open for writing on a RAM database. */
int handle_arg(qs_session *s, const dlp_request &req, int id, size_t min, bool write, arg_view *a,
               qs_open_db **o)
{
    if (int e = get_arg(req, id, min, a)) return e;
    int error = 0;
    *o = write ? writable_handle(s, a->p[0], &error) : find_handle(s, a->p[0], &error);
    return *o ? 0 : error;
}

/* ---- Dispatch ---- */

void qs_dispatch(qs_session *s, const dlp_request &req, dlp_response *res)
{
    res->function = req.function & 0x7F;
    res->error = 0;
    res->args.clear();
    int e;
    switch (req.function) {
    case DLP_ReadUserInfo:
        e = do_read_user_info(s, req, res);
        break;
    case DLP_WriteUserInfo:
        e = do_write_user_info(s, req, res);
        break;
    case DLP_ReadSysInfo:
        e = do_read_sys_info(s, req, res);
        break;
    case DLP_GetSysDateTime:
        e = do_get_time(s, req, res);
        break;
    case DLP_SetSysDateTime:
        e = do_set_time(s, req, res);
        break;
    case DLP_ReadStorageInfo:
        e = do_read_storage_info(s, req, res);
        break;
    case DLP_ReadDBList:
        e = do_read_db_list(s, req, res);
        break;
    case DLP_OpenDB:
        e = do_open_db(s, req, res);
        break;
    case DLP_CreateDB:
        e = do_create_db(s, req, res);
        break;
    case DLP_CloseDB:
        e = do_close_db(s, req, res);
        break;
    case DLP_DeleteDB:
        e = do_delete_db(s, req, res);
        break;
    case DLP_ReadAppBlock:
        e = do_read_block(s, req, res, false);
        break;
    case DLP_WriteAppBlock:
        e = do_write_block(s, req, false);
        break;
    case DLP_ReadSortBlock:
        e = do_read_block(s, req, res, true);
        break;
    case DLP_WriteSortBlock:
        e = do_write_block(s, req, true);
        break;
    case DLP_ReadNextModifiedRec:
        e = do_read_next_modified(s, req, res);
        break;
    case DLP_ReadRecord:
        e = do_read_record(s, req, res);
        break;
    case DLP_WriteRecord:
        e = do_write_record(s, req, res);
        break;
    case DLP_DeleteRecord:
        e = do_delete_record(s, req, res);
        break;
    case DLP_ReadResource:
        e = do_read_resource(s, req, res);
        break;
    case DLP_WriteResource:
        e = do_write_resource(s, req, res);
        break;
    case DLP_DeleteResource:
        e = do_delete_resource(s, req, res);
        break;
    case DLP_CleanUpDatabase:
        e = do_clean_up(s, req, res);
        break;
    case DLP_ResetSyncFlags:
        e = do_reset_sync_flags(s, req, res);
        break;
    case DLP_AddSyncLogEntry:
        e = do_add_log(s, req, res);
        break;
    case DLP_ReadOpenDBInfo:
        e = do_read_open_db_info(s, req, res);
        break;
    case DLP_OpenConduit:
        e = 0;
        break;
    case DLP_EndOfSync:
        e = do_end_of_sync(s, req, res);
        break;
    case DLP_ResetRecordIndex:
        e = do_reset_record_index(s, req, res);
        break;
    case DLP_ReadRecordIDList:
        e = do_read_id_list(s, req, res);
        break;
    case DLP_ReadNetSyncInfo:
        e = do_read_netsync(s, req, res);
        break;
    case DLP_WriteNetSyncInfo:
        e = do_write_netsync(s, req, res);
        break;
    case DLP_ReadFeature:
        e = do_read_feature(s, req, res);
        break;
    case DLP_FindDB:
        e = do_find_db(s, req, res);
        break;
    case DLP_ProcessRPC: {
        std::vector<unsigned char> reply;
        e = req.args.empty() ? DLP_ERR_PARAM : qs_process_rpc(s, req.args[0].data, &reply);
        if (!e) res->args.push_back(dlp_arg{0, std::move(reply)});
        break;
    }
    case DLP_SetDBInfo:
        e = do_set_db_info(s, req, res);
        break;
    case DLP_MoveCategory:
        e = do_move_category(s, req, res);
        break;
    case 0x32:
        e = do_read_next_in_category(s, req, res, false);
        break; /* ReadNextRecInCategory */
    case 0x33:
        e = do_read_next_in_category(s, req, res, true);
        break; /* ...ModifiedRecInCategory */
    case DLP_ResetSystem:
        e = 0;
        break; /* the handheld resets after the sync */
    default:
        /* The rest of DLP 1.2 exists on the device but is not offered here;
         * anything newer or unknown is an illegal request. */
        e = (req.function >= 0x10 && req.function <= 0x3A) ? DLP_ERR_NOT_SUPPORTED
                                                           : DLP_ERR_ILLEGAL_REQ;
        break;
    }
    if (e) {
        res->error = e;
        res->args.clear();
    }
}

/* ---- Tracing: the decoders are the link library's (hhcomm/trace.h) ---- */

void qs_trace_request(FILE *out, const dlp_request &req)
{
    dlp_print_request(out, "quillsim: ", req);
}

void qs_trace_response(FILE *out, const dlp_response &res)
{
    dlp_print_response(out, "quillsim: ", res);
}

/* The fault injected into this request, if any: the last one given that
 * matches wins. `n` counts calls of `function` (0 for a request that did
 * not decode), `nth_request` every request of the session. */
static const qs_fault *fault_for(const qs_session *s, int function, int n, int nth_request)
{
    const qs_fault *fault = nullptr;
    for (const qs_fault &f : s->faults) {
        if (f.function == QS_FAULT_ANY) {
            if (f.nth == nth_request) fault = &f;
        } else if (n > 0 && f.function == function && (f.nth == 0 || f.nth == n)) {
            fault = &f;
        }
    }
    return fault;
}

int qs_handle_message(qs_session *s, const unsigned char *data, size_t size,
                      std::vector<unsigned char> *out)
{
    out->clear();
    if (size == 0) return -1;
    bool dup_answer = false;
    dlp_request &req = s->req;
    dlp_response &res = s->res;
    res.args.clear();
    int nth_request = ++s->requests;
    bool decoded = dlp_decode_request(data, size, &req) >= 0;
    int function = decoded ? req.function : data[0] & 0x7F;
    if (!decoded) {
        if (s->trace)
            fprintf(s->trace, "quillsim: > malformed request (%zu bytes, id 0x%02x)\n", size,
                    data[0]);
    } else if (s->trace) {
        qs_trace_request(s->trace, req);
    }
    int n = decoded ? ++s->calls[function & 0x7F] : 0;
    const qs_fault *fault = fault_for(s, function, n, nth_request);
    if (fault && fault->error == QS_FAULT_DROP) {
        if (s->trace) fprintf(s->trace, "quillsim: dropping the link (--fail)\n");
        s->dropped = true;
        return 1;
    }
    if (fault && fault->error == QS_FAULT_STALL) {
        if (s->trace) fprintf(s->trace, "quillsim: going silent (--fail)\n");
        s->dropped = true;
        return 2;
    }
    if (fault && fault->error == QS_FAULT_DUP) {
        if (s->trace) fprintf(s->trace, "quillsim: answering twice (--fail)\n");
        dup_answer = true;
        fault = nullptr;
    }
    if (fault) {
        res.function = function;
        res.error = fault->error;
    } else if (decoded) {
        qs_dispatch(s, req, &res);
    } else {
        res.function = function;
        res.error = DLP_ERR_BAD_WRAPPER;
    }
    if (s->trace) qs_trace_response(s->trace, res);
    if (!s->scratch) s->scratch.reset(hh_buffer_new(256));
    hh_buffer *buf = s->scratch.get();
    if (!buf) return -1;
    long nbytes = dlp_encode_response(res, buf);
    if (nbytes < 0) return -1;
    out->assign(buf->data, buf->data + buf->used);
    return dup_answer ? 3 : 0;
}

int qs_parse_fault(const char *spec, qs_fault *out, std::string *error)
{
    std::string text = spec ? spec : "";
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
        *error = "--fail takes FUNCTION=CODE or FUNCTION#N=CODE";
        return -1;
    }
    std::string name = text.substr(0, eq), code = text.substr(eq + 1);
    int nth = 0;
    size_t hash = name.find('#');
    if (hash != std::string::npos) {
        char *end = nullptr;
        long v = strtol(name.c_str() + hash + 1, &end, 10);
        if (*end || v < 1 || v > 100000) {
            *error = "--fail: the call number after # must be 1 or more";
            return -1;
        }
        nth = (int)v;
        name.resize(hash);
    }
    int function = -1;
    if (name == "*") {
        if (nth == 0) {
            *error = "--fail: '*' needs the request number: *#N=CODE";
            return -1;
        }
        function = QS_FAULT_ANY;
    } else {
        for (int id = 0x10; id < 0x80 && function < 0; id++) {
            const char *n = dlp_function_name(id);
            if (n && strcasecmp(n, name.c_str()) == 0) function = id;
        }
        if (function < 0 && !name.empty()) {
            char *end = nullptr;
            long v = strtol(name.c_str(), &end, 0);
            if (!*end && v >= 0x10 && v < 0x80) function = (int)v;
        }
        if (function < 0) {
            *error = "--fail: no DLP function '" + name + "'";
            return -1;
        }
    }
    int err;
    if (strcasecmp(code.c_str(), "drop") == 0) {
        err = QS_FAULT_DROP;
    } else if (strcasecmp(code.c_str(), "stall") == 0) {
        err = QS_FAULT_STALL;
    } else if (strcasecmp(code.c_str(), "dup") == 0) {
        err = QS_FAULT_DUP;
    } else {
        char *end = nullptr;
        long v = code.empty() ? -1 : strtol(code.c_str(), &end, 0);
        if (code.empty() || *end || v < 1 || v > 0xFFFF) {
            *error = "--fail: the code must be a DLP error from 1 to 0xFFFF, drop, stall or dup";
            return -1;
        }
        err = (int)v;
    }
    *out = qs_fault{function, nth, err};
    return 0;
}
