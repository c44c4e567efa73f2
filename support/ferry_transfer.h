/*
 * Whole databases between the handheld and memory: reading one into an
 * hh_db_image (header from the handheld's list, blocks, every record or
 * resource), and writing an image onto the handheld as a new database.
 * Both report progress through a callback and return 0 or the negative
 * hhcomm result of the call that failed, with the step in `*failed_step`.
 */
#ifndef FERRY_TRANSFER_H
#define FERRY_TRANSFER_H

#include <functional>
#include <vector>

#include "hhcomm/file.h"

/* Called after each record or resource: done so far, and the count. */
using ferry_progress = std::function<void(int done, int total)>;

/* The handheld's RAM (or ROM) databases in index order, read with
 * ReadDBList asking for many at a time until the handheld says there are no
 * more. 0, or the negative result of the ReadDBList that failed. */
int ferry_read_database_list(int sd, bool rom, std::vector<hh_db_info> *out);

/* Which call failed, for the message. */
enum ferry_step {
    FERRY_STEP_NONE,
    FERRY_STEP_OPEN,
    FERRY_STEP_COUNT,
    FERRY_STEP_APP_BLOCK,
    FERRY_STEP_SORT_BLOCK,
    FERRY_STEP_ENTRY,
    FERRY_STEP_CREATE,
    FERRY_STEP_INFO,
    FERRY_STEP_CLOSE,
};
const char *ferry_step_text(int step);

/* Reads the database `info` describes (from ReadDBList or FindDB): opened
 * read-only with secret records shown, one ReadRecord or ReadResource per
 * entry, then closed. The image's header is `info` without the open flag,
 * with a unique-ID seed of 0 (DLP does not tell it). A record the handheld
 * answers as deleted (0x000B) is left out. */
int ferry_read_database(int sd, const hh_db_info &info, hh_db_image *image,
                        const ferry_progress &progress, int *failed_step);

/* Creates the database of `image` on the handheld (no database of its name
 * may exist), writes its blocks and every entry with its attributes,
 * category and unique ID, then sets its information (flags, version,
 * dates) and closes it. */
int ferry_write_database(int sd, const hh_db_image &image, const ferry_progress &progress,
                         int *failed_step);

#endif
