/*
 * DLP, the Desktop Link Protocol: the desktop's calls (dlp_*), the records
 * they fill, and the message codec that both the desktop and the handheld
 * role (quillsim) use. Every call returns a negative value on failure:
 * a negated DLP error code from the handheld (-HH_ERR_...) is kept apart
 * from link failures (HH_ERR_LINK and below).
 */
#ifndef HHCOMM_DLP_H
#define HHCOMM_DLP_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <vector>

#include "buffer.h"

/* DLP response error codes, as the handheld sends them. */
enum dlp_error {
    DLP_ERR_NONE = 0x00,
    DLP_ERR_SYSTEM = 0x01,
    DLP_ERR_ILLEGAL_REQ = 0x02,
    DLP_ERR_MEMORY = 0x03,
    DLP_ERR_PARAM = 0x04,
    DLP_ERR_NOT_FOUND = 0x05,
    DLP_ERR_NONE_OPEN = 0x06,
    DLP_ERR_DATABASE_OPEN = 0x07,
    DLP_ERR_TOO_MANY_OPEN = 0x08,
    DLP_ERR_ALREADY_EXISTS = 0x09,
    DLP_ERR_CANT_OPEN = 0x0A,
    DLP_ERR_RECORD_DELETED = 0x0B,
    DLP_ERR_RECORD_BUSY = 0x0C,
    DLP_ERR_NOT_SUPPORTED = 0x0D,
    DLP_ERR_READ_ONLY = 0x0F,
    DLP_ERR_NOT_ENOUGH_SPACE = 0x10,
    DLP_ERR_LIMIT_EXCEEDED = 0x11,
    DLP_ERR_CANCEL_SYNC = 0x12,
    DLP_ERR_BAD_WRAPPER = 0x13,
    DLP_ERR_ARG_MISSING = 0x14,
    DLP_ERR_ARG_SIZE = 0x15,
};

/* Failures that are not a handheld's answer. All are below -0x10000 so that
 * -(DLP error) and these never collide. */
enum {
    HH_ERR_LINK = -0x10001,     /* the link failed or closed */
    HH_ERR_TIMEOUT = -0x10002,  /* no answer in time */
    HH_ERR_PROTOCOL = -0x10003, /* malformed or unexpected message */
    HH_ERR_ARGUMENT = -0x10004, /* bad argument from the caller */
    HH_ERR_MEMORY = -0x10005,
    HH_ERR_UNSUPPORTED = -0x10006, /* e.g. a serial port before serial exists */
    HH_ERR_TOO_LONG = -0x10007,    /* a whole message longer than the caller's limit,
                                      dropped unread; the link is fine */
    HH_ERR_NO_HANDHELD = -0x10008, /* a connection that sent no handshake: a probe */
    HH_ERR_NOT_ALLOWED = -0x10009, /* a connection from an address the port does not answer */
    /* dlp_RPC was asked for a trap's result on a link whose handheld does
     * not return it (NetSync framing overwrites D0). */
    HH_ERR_NO_RESULT = -0x10010,
};

/* Whether a negative result means the link itself failed (closed, timed
 * out, or out of step), as opposed to the handheld refusing one request.
 * Once a link has failed every later call on it fails the same way. */
inline bool hh_link_failure(int result)
{
    return result == HH_ERR_LINK || result == HH_ERR_TIMEOUT || result == HH_ERR_PROTOCOL;
}

/* Text for a negative result of any hhcomm call. */
const char *hh_strerror(int result);

/* DLP function ids. */
enum dlp_function {
    DLP_ReadUserInfo = 0x10,
    DLP_WriteUserInfo = 0x11,
    DLP_ReadSysInfo = 0x12,
    DLP_GetSysDateTime = 0x13,
    DLP_SetSysDateTime = 0x14,
    DLP_ReadStorageInfo = 0x15,
    DLP_ReadDBList = 0x16,
    DLP_OpenDB = 0x17,
    DLP_CreateDB = 0x18,
    DLP_CloseDB = 0x19,
    DLP_DeleteDB = 0x1A,
    DLP_ReadAppBlock = 0x1B,
    DLP_WriteAppBlock = 0x1C,
    DLP_ReadSortBlock = 0x1D,
    DLP_WriteSortBlock = 0x1E,
    DLP_ReadNextModifiedRec = 0x1F,
    DLP_ReadRecord = 0x20,
    DLP_WriteRecord = 0x21,
    DLP_DeleteRecord = 0x22,
    DLP_ReadResource = 0x23,
    DLP_WriteResource = 0x24,
    DLP_DeleteResource = 0x25,
    DLP_CleanUpDatabase = 0x26,
    DLP_ResetSyncFlags = 0x27,
    DLP_CallApplication = 0x28,
    DLP_ResetSystem = 0x29,
    DLP_AddSyncLogEntry = 0x2A,
    DLP_ReadOpenDBInfo = 0x2B,
    DLP_MoveCategory = 0x2C,
    DLP_ProcessRPC = 0x2D,
    DLP_OpenConduit = 0x2E,
    DLP_EndOfSync = 0x2F,
    DLP_ResetRecordIndex = 0x30,
    DLP_ReadRecordIDList = 0x31,
    DLP_ReadNetSyncInfo = 0x36,
    DLP_WriteNetSyncInfo = 0x37,
    DLP_ReadFeature = 0x38,
    DLP_FindDB = 0x39,
    DLP_SetDBInfo = 0x3A,
};
/* The protocol name of a function id ("ReadUserInfo"), or null. */
const char *dlp_function_name(int id);

/* Open modes and record attributes. */
enum {
    DLP_MODE_READ = 0x80,
    DLP_MODE_WRITE = 0x40,
    DLP_MODE_EXCLUSIVE = 0x20,
    DLP_MODE_SECRET = 0x10,

    DLP_ATTR_DELETED = 0x80,
    DLP_ATTR_DIRTY = 0x40,
    DLP_ATTR_BUSY = 0x20,
    DLP_ATTR_SECRET = 0x10,
    DLP_ATTR_ARCHIVED = 0x08,

    DLP_DB_RESOURCE = 0x0001, /* database attribute: resource database */
    DLP_DB_BACKUP = 0x0008,
    DLP_DB_OPEN = 0x8000,

    DLP_DBLIST_RAM = 0x80,
    DLP_DBLIST_ROM = 0x40,
    DLP_DBLIST_MULTIPLE = 0x20,
};

/* The user record. Times are calendar times; 0 means "never". */
struct hh_user_info {
    uint32_t user_id;
    uint32_t viewer_id;
    uint32_t last_sync_pc;
    time_t successful_sync_date;
    time_t last_sync_date;
    char username[128];
    int password_length;
    unsigned char password[128];
};

/* The system-information record. */
struct hh_sys_info {
    uint32_t rom_version;
    uint32_t locale;
    uint8_t prod_id_length;
    unsigned char prod_id[128]; /* not terminated */
    uint16_t dlp_major, dlp_minor;
    uint16_t compat_major, compat_minor;
    uint32_t max_rec_size;
};

/* The NetSync (LANSync) record. */
struct hh_netsync_info {
    int lan_sync;
    char host_name[256];
    char host_address[40];
    char host_subnet_mask[40];
};

/* A database information record: one database, from the handheld's list or
 * from a database file's header. */
struct hh_db_info {
    char name[34];
    int flags;       /* database attribute flags; 0x0001 = resource database */
    int misc_flags;  /* 0x80 exclude from sync, 0x40 RAM-based */
    uint32_t type;
    uint32_t creator;
    int version;
    uint32_t modnum;
    time_t create_date, modify_date, backup_date; /* 0 = none */
    int index;
    int card;
};

/* The sizes FindDB reports (option 0x40). Looked up by name, only the
 * record count, total and data bytes are filled; the rest are 0. */
struct hh_db_sizes {
    uint32_t records;
    uint32_t total_bytes;
    uint32_t data_bytes;
    uint32_t app_info_size;
    uint32_t sort_info_size;
    uint32_t max_record_size;
};

/* One card of ReadStorageInfo. */
struct hh_card_info {
    int card;
    int version;
    time_t creation;
    uint32_t rom_size, ram_size, ram_free;
    char name[128];
    char manufacturer[128];
};

/* Palm and DLP dates. */
time_t hh_palm_to_time(uint32_t palm_seconds);  /* 1904-based local -> calendar */
uint32_t hh_time_to_palm(time_t t);
/* DlpDateTime (8 bytes, local wall-clock) <-> calendar time; year 0 = none. */
time_t dlp_date_decode(const unsigned char *p);
void dlp_date_encode(time_t t, unsigned char *p);

/* ---- The desktop's calls ---- */
int dlp_ReadSysInfo(int sd, hh_sys_info *info);
int dlp_OpenConduit(int sd);
int dlp_ReadUserInfo(int sd, hh_user_info *user);
/* Writes user id, last-sync PC, the last-sync date and the name (modFlags
 * 0xF0); the viewer id and the last successful sync are left alone. */
int dlp_WriteUserInfo(int sd, const hh_user_info *user);
int dlp_OpenDB(int sd, int card, int mode, const char *name, int *handle);
int dlp_CloseDB(int sd, int handle);
int dlp_CloseDB_All(int sd);
/* Returns the byte count read into `buf` (cleared first). */
int dlp_ReadAppBlock(int sd, int handle, int offset, int length, hh_buffer *buf);
int dlp_WriteAppBlock(int sd, int handle, const void *data, size_t length);
int dlp_ReadSortBlock(int sd, int handle, int offset, int length, hh_buffer *buf);
int dlp_WriteSortBlock(int sd, int handle, const void *data, size_t length);
/* Record reads return the record's byte count (0 for an empty record),
 * copied into `buf` (cleared first). Any out pointer, `buf` too, may be
 * null. Past the last record: -DLP_ERR_NOT_FOUND. */
int dlp_ReadRecordByIndex(int sd, int handle, int index, hh_buffer *buf, uint32_t *id,
                          int *attr, int *category);
int dlp_ReadRecordById(int sd, int handle, uint32_t id, hh_buffer *buf, int *index, int *attr,
                       int *category);
int dlp_ReadNextModifiedRec(int sd, int handle, hh_buffer *buf, uint32_t *id, int *index,
                            int *attr, int *category);
/* `length` -1: `data` is NUL-terminated text, written with its NUL.
 * `id` 0 creates a new record; `new_id` may be null. */
int dlp_WriteRecord(int sd, int handle, int flags, uint32_t id, int category, const void *data,
                    long length, uint32_t *new_id);
int dlp_DeleteRecord(int sd, int handle, int all, uint32_t id);
/* Deletes every record of the category. */
int dlp_DeleteCategory(int sd, int handle, int category);
/* Fills at most `max` ids; returns (and stores in `*count`) how many. */
int dlp_ReadRecordIDList(int sd, int handle, int sort, int start, int max, uint32_t *ids,
                         int *count);
int dlp_ResetRecordIndex(int sd, int handle);
int dlp_CleanUpDatabase(int sd, int handle);
int dlp_ResetSyncFlags(int sd, int handle);
/* Returns the resource's byte count, like the record reads. */
int dlp_ReadResourceByIndex(int sd, int handle, int index, hh_buffer *buf, uint32_t *type,
                            int *id);
int dlp_ReadFeature(int sd, uint32_t creator, int number, uint32_t *value);
int dlp_AddSyncLogEntry(int sd, const char *text);
int dlp_EndOfSync(int sd, int status);
int dlp_ReadNetSyncInfo(int sd, hh_netsync_info *info);
/* Writes every field (modFlags 0xF0); an empty string is sent as size 0. */
int dlp_WriteNetSyncInfo(int sd, const hh_netsync_info *info);
/* Fills `buf` (cleared first) with hh_db_info records from `start` on: one
 * without DLP_DBLIST_MULTIPLE, several with it. Returns the record count;
 * negative when no database is at or after `start`. */
int dlp_ReadDBList(int sd, int card, int flags, int start, hh_buffer *buf);
int dlp_ReadOpenDBInfo(int sd, int handle, int *count);
int dlp_FindDBByName(int sd, int card, const char *name, hh_db_info *info);
/* FindDB by name asking for the attributes and the sizes; either out
 * pointer may be null (its option is then not asked). */
int dlp_FindDBSizesByName(int sd, int card, const char *name, hh_db_info *info, hh_db_sizes *sizes);
/* SetDBInfo (DLP 1.2) on an open database: the database flags of `info`
 * replace the changeable ones (everything but resource and open), and its
 * version, the three dates, type and creator are set; a date of 0 is left
 * as the handheld has it. The database is renamed to `new_name` when one is
 * given (at most 31 bytes; the handheld refuses a name in use with
 * -DLP_ERR_ALREADY_EXISTS); `info`'s name is not looked at. */
int dlp_SetDBInfo(int sd, int handle, const hh_db_info *info, const char *new_name = nullptr);
/* Adds or replaces the resource (type, id) of an open resource database. */
int dlp_WriteResource(int sd, int handle, uint32_t type, int id, const void *data, size_t length);
int dlp_DeleteResource(int sd, int handle, int all, uint32_t type, int id);
int dlp_CreateDB(int sd, uint32_t creator, uint32_t type, int card, int flags, int version,
                 const char *name, int *handle);
int dlp_DeleteDB(int sd, int card, const char *name);
int dlp_GetSysDateTime(int sd, time_t *t);
int dlp_SetSysDateTime(int sd, time_t t);
/* Fills `info` for card `card`; returns the number of cards reported. */
int dlp_ReadStorageInfo(int sd, int card, hh_card_info *info);

/* ---- The message codec, shared by both roles ---- */

/* One argument of a DLP message: its id (0x20, 0x21, ...) and its data. */
struct dlp_arg {
    int id;
    std::vector<unsigned char> data;
};

struct dlp_request {
    int function; /* request id, bit 0x80 clear */
    std::vector<dlp_arg> args;
};

struct dlp_response {
    int function; /* request id, bit 0x80 clear */
    int error;    /* DLP error code, 0 on success */
    std::vector<dlp_arg> args;
};

/* Encoders choose the tiny or small wrapper by size and pad odd-sized
 * arguments that are followed by another. They return the byte count. */
long dlp_encode_request(const dlp_request &req, hh_buffer *out);
long dlp_encode_response(const dlp_response &res, hh_buffer *out);
/* Decoders accept tiny, small and both long wrappers and check every length;
 * 0 on success, HH_ERR_PROTOCOL on a malformed message. ProcessRPC messages
 * carry no wrappers: their whole body becomes one argument with id 0. */
int dlp_decode_request(const unsigned char *data, size_t size, dlp_request *req);
int dlp_decode_response(const unsigned char *data, size_t size, dlp_response *res);

/* Sends a request on a desktop descriptor and waits for its response, which
 * must answer the same function. 0, or a negative value (a response's DLP
 * error comes back as -error). */
int dlp_exec(int sd, const dlp_request &req, dlp_response *res);

/* Record layouts on the wire, for both roles. */
void dlp_encode_user_info(const hh_user_info &u, std::vector<unsigned char> *out); /* ReadUserInfo response */
int dlp_decode_user_info(const unsigned char *p, size_t n, hh_user_info *u);
void dlp_encode_sys_info(const hh_sys_info &s, dlp_response *res); /* args 0x20 and 0x21 */
int dlp_decode_sys_info(const dlp_response &res, hh_sys_info *s);
void dlp_encode_netsync_info(const hh_netsync_info &n, std::vector<unsigned char> *out);
int dlp_decode_netsync_info(const unsigned char *p, size_t n, hh_netsync_info *info);
/* One DB info record (44 bytes + name, padded even); returns bytes used. */
void dlp_encode_db_info(const hh_db_info &db, std::vector<unsigned char> *out);
long dlp_decode_db_info(const unsigned char *p, size_t n, hh_db_info *db);

/* The argument with id `id`, or null. */
const dlp_arg *dlp_find_arg(const std::vector<dlp_arg> &args, int id);
/* WriteUserInfo request (arg 0x20): user id, viewer id, last PC, last sync
 * date, modFlags (0x80 user id, 0x40 last PC, 0x20 date, 0x10 name, 0x08
 * viewer id), name. Unflagged fields are sent as 0. The decoder fills
 * user_id, viewer_id, last_sync_pc, last_sync_date and username, and the
 * flags into `*mod_flags` (may be null). */
void dlp_encode_write_user_info(const hh_user_info &u, int mod_flags,
                                std::vector<unsigned char> *out);
int dlp_decode_write_user_info(const unsigned char *p, size_t n, hh_user_info *u, int *mod_flags);
/* WriteNetSyncInfo request (arg 0x20): modFlags (0x80 LAN sync, 0x40 name,
 * 0x20 address, 0x10 mask), LAN sync, then as the ReadNetSyncInfo record.
 * A string of size 0 decodes as empty. */
void dlp_encode_write_netsync_info(const hh_netsync_info &n, int mod_flags,
                                   std::vector<unsigned char> *out);
int dlp_decode_write_netsync_info(const unsigned char *p, size_t n, hh_netsync_info *info,
                                  int *mod_flags);

#endif
