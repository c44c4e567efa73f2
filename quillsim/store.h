/*
 * The simulated handheld's store: a directory holding one .pdb/.prc file per
 * RAM database and device.json for everything else the handheld keeps (the
 * user record, system information, NetSync settings, features, ROM tokens,
 * the storage card). The schema is described at the top of store.cpp.
 */
#ifndef QUILLSIM_STORE_H
#define QUILLSIM_STORE_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hhcomm/dlp.h"
#include "hhcomm/file.h"

struct qs_feature {
    uint32_t creator;
    int number;
    uint32_t value;
};

struct qs_rom_token {
    uint32_t name; /* four-character code */
    std::string value;
};

struct qs_card {
    int version;
    time_t creation;
    uint32_t rom_size, ram_size, ram_free;
    std::string name, manufacturer;
};

/* Everything of the handheld that is not a database. */
struct qs_device {
    hh_user_info user;
    hh_sys_info sys;
    hh_netsync_info netsync;
    std::vector<qs_feature> features;
    std::vector<qs_rom_token> rom_tokens;
    qs_card card;
    long clock_offset; /* seconds the handheld's clock runs ahead of the host's */
};

/* One database of the handheld. */
struct qs_database {
    hh_db_image image{};
    std::string file;     /* file name inside the store directory; "" until first saved */
    bool rom = false;     /* listed as a ROM database: read-only, never saved */
    bool changed = false; /* to be written back */
    bool deleted = false; /* removed by DeleteDB: its file goes at write-back */
};

struct qs_store {
    std::string dir;
    qs_device device;
    nlohmann::json description; /* device.json as loaded, with defaults filled */
    std::vector<qs_database> dbs;
    std::vector<std::string> taken_files; /* every file name in the directory, corrupt ones too */
    std::vector<std::string> log;         /* sync-log entries received this session */
    bool device_changed = false;
};

/* The description of a stock Palm OS 4.1 handheld (the emulated Palm IIIc of
 * the recordings), as device.json would hold it. */
nlohmann::json qs_default_description(void);

/* Fills `dev` from a description (defaults already merged in). 0, or -1 with
 * a message for a value of the wrong kind. */
int qs_device_from_json(const nlohmann::json &desc, qs_device *dev, std::string *error);
/* Writes the device's fields back into `desc`, keeping keys it does not know. */
void qs_device_to_json(const qs_device &dev, nlohmann::json *desc);

/* device.json's text for a description. */
std::string qs_description_text(const nlohmann::json &desc);

/* Reads device.json (missing: all defaults) and merges the defaults in. */
int qs_load_description(const std::string &dir, nlohmann::json *desc, std::string *error);

/* Loads a whole store. A corrupt or duplicate database file is reported on
 * `warnings` (one line each) and skipped. 0, or -1 with a message. */
int qs_store_load(const std::string &dir, qs_store *store, std::string *error,
                  std::vector<std::string> *warnings);

/* Writes back what the session changed: changed databases, removed ones,
 * device.json when the device changed, and the sync-log entries appended to
 * synclog.txt. Every file is replaced atomically. 0, or -1 with a message. */
int qs_store_save(qs_store *store, std::string *error);

/* Writes `data` to `path` through a temporary file in the same directory,
 * fsync and rename. QUILLSIM_WRITEBACK_HOOK=abort in the environment makes
 * the process abort after the temporary file is written and before the
 * rename (for the crash-safety test). 0, or -1 with errno set. */
int qs_write_file_atomic(const std::string &path, const std::vector<unsigned char> &data);

/* The value at a dotted path of a description ("user.name", "features.0.value"),
 * as text: strings as they are, numbers in decimal, anything else as JSON.
 * Numbers written as "0x..." texts in device.json come out in decimal too.
 * 0, or -1 when there is no such key. */
int qs_description_get(const nlohmann::json &desc, const std::string &key, std::string *out);

/* A device.json number: an integer, a boolean, or a text in C notation
 * ("0x10C00000"). */
bool qs_json_number(const nlohmann::json &v, long long *out);
/* Bytes given in hexadecimal, blanks and ':' allowed between digits; false
 * for anything else or an odd number of digits. */
bool qs_parse_hex(const std::string &s, std::vector<unsigned char> *out);

/* A record's attributes as the handheld keeps them: a deleted record whose
 * data is kept for the desktop's archive is archived (0x08), never deleted
 * (0x80) as well. A file writes it deleted and archived (0x88), as the file
 * format wants; loading and WriteRecord bring it back to this form. */
int qs_record_attr(int attr);

/* The position of a database by name (case-sensitive, as on the device), or -1.
 * Databases removed this session are not found. */
int qs_store_find(const qs_store &store, const char *name);

/* The next free database index (one past the highest in use). */
int qs_store_next_index(const qs_store &store);

#endif
