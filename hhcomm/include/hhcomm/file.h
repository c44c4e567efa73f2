/*
 * Palm database files: .pdb record databases and .prc resource databases.
 * Reading checks every offset and length against the file's size; writing
 * goes to a temporary file that is renamed into place.
 */
#ifndef HHCOMM_FILE_H
#define HHCOMM_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dlp.h"

/* One record (attributes DLP-style: 0x08 archived; category apart) or one
 * resource (type and id) of a database held in memory. A file has one byte
 * for both: a deleted, busy or archived record keeps no category there (it
 * reads back as 0), and an archived record that is neither deleted nor busy
 * is written deleted as well (0x88), as the handheld archives by deleting. */
struct hh_db_entry {
    uint32_t id;       /* record: unique ID (24 bits); resource: resource ID */
    int attr;          /* record attributes, DLP_ATTR_* */
    int category;      /* 0..15 */
    uint32_t type;     /* resource type; 0 for records */
    std::vector<unsigned char> data;
};

/* A whole database in memory: header, blocks and entries. */
struct hh_db_image {
    hh_db_info info;           /* name, flags (DLP_DB_RESOURCE for .prc), type, ... */
    uint32_t unique_id_seed;
    bool has_app_info;
    std::vector<unsigned char> app_info;
    bool has_sort_info;
    std::vector<unsigned char> sort_info;
    std::vector<hh_db_entry> entries;
};

/* Parses a whole file image; 0, or -1 with errno set (EINVAL for a malformed
 * or truncated file). */
int hh_db_image_parse(const unsigned char *data, size_t size, hh_db_image *out);
/* `max_size` (0: none) refuses a larger file with EFBIG before reading it
 * (and stops a read that finds more). */
int hh_db_image_load(const char *path, hh_db_image *out, size_t max_size = 0);
/* Serialises in the standard layout (entries, 2-byte gap, blocks, data). */
int hh_db_image_serialize(const hh_db_image &db, std::vector<unsigned char> *out);
/* Writes atomically: a temporary file beside `path`, fsync, rename. */
int hh_db_image_save(const char *path, const hh_db_image &db);

/* The reader the programs use. */
struct hh_file;
/* Null, with errno set, on failure. */
hh_file *hh_file_open(const char *path);
int hh_file_close(hh_file *f);
int hh_file_get_info(hh_file *f, hh_db_info *info);
int hh_file_get_entries(hh_file *f, int *count);
/* The application block; size 0 (and data null) when the file has none. */
int hh_file_get_app_info(hh_file *f, const void **data, size_t *size);
int hh_file_get_sort_info(hh_file *f, const void **data, size_t *size);
/* 0 while a record exists at `index`, -1 past the last. Out pointers may be
 * null; data stays valid until hh_file_close. On a resource database it
 * gives the resource's data (attributes and category 0, the resource ID). */
int hh_file_read_record(hh_file *f, int index, const void **data, size_t *size, int *attr,
                        int *category, uint32_t *id);
int hh_file_read_resource(hh_file *f, int index, const void **data, size_t *size,
                          uint32_t *type, int *id);
/* The image behind an open file. */
const hh_db_image *hh_file_image(hh_file *f);

#endif
