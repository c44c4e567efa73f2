/*
 * Reading and writing whole databases over DLP (transfer.h). A backup costs
 * one request per record or resource and a handful per database (open,
 * count, two blocks, close): the records are read by index, which needs no
 * ID list first.
 */
#include "support/ferry_transfer.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace
{

using buffer_ptr = std::unique_ptr<hh_buffer, void (*)(hh_buffer *)>;

/* A block that is missing reads as -NOT_FOUND: the database has none. */
int read_block(int sd, int handle, bool sort, bool *has, std::vector<unsigned char> *out,
               hh_buffer *buf)
{
    // Offset 0 with a length of 0xFFFF asks for the whole block in one call. The result is the
    // byte count, or a negative error.
    int n = sort ? dlp_ReadSortBlock(sd, handle, 0, 0xFFFF, buf)
                 : dlp_ReadAppBlock(sd, handle, 0, 0xFFFF, buf);
    // Tested ahead of the general check below, because this code is negative too and would
    // otherwise end the copy of a database that simply has no such block.
    if (n == -DLP_ERR_NOT_FOUND) {
        *has = false;
        out->clear();
        return 0;
    }
    if (n < 0) return n;
    *has = true;
    // Copied out, since the caller passes the same buffer to its next read.
    out->assign(buf->data, buf->data + n);
    return 0;
}

} // namespace

/* The handheld's databases of one kind, in index order. A failure is
 * returned as the negative result of ReadDBList. */
int ferry_read_database_list(int sd, bool rom, std::vector<hh_db_info> *out)
{
    out->clear();
    hh_buffer *buf = hh_buffer_new(1024);
    if (!buf) return HH_ERR_MEMORY;
    int flags = (rom ? DLP_DBLIST_ROM : DLP_DBLIST_RAM) | DLP_DBLIST_MULTIPLE;
    int start = 0;
    int rc = 0;
    for (;;) {
        // Each pass asks from `start` on. If a reply holds indexes 0 to 19, the next request
        // starts at 20; the NOT_FOUND that ends the list is turned into success.
        rc = dlp_ReadDBList(sd, 0, flags, start, buf);
        if (rc == -DLP_ERR_NOT_FOUND) {
            rc = 0;
            break;
        }
        if (rc < 0) break;
        // The reply is a packed run of hh_db_info structures, so its length gives their number;
        // memcpy takes each one out whatever its alignment in the buffer.
        size_t n = buf->used / sizeof(hh_db_info);
        int last = start;
        for (size_t i = 0; i < n; i++) {
            hh_db_info info;
            std::memcpy(&info, buf->data + i * sizeof info, sizeof info);
            out->push_back(info);
            // `last` begins at `start` and can only grow, so the next request is at least one
            // index further on and the loop cannot stand still.
            last = std::max(last, info.index);
        }
        // An index has to fit in 16 bits: after 0xFFFF there is nothing left to ask for.
        if (n == 0 || last + 1 > 0xFFFF) break;
        start = last + 1;
    }
    hh_buffer_free(buf);
    return rc;
}

// The phrases call the database "it", so the caller's message has to name it. The default also
// serves FERRY_STEP_NONE, which ferry_read_database leaves set when it has no memory for its
// buffer.
const char *ferry_step_text(int step)
{
    switch (step) {
    case FERRY_STEP_OPEN:
        return "open it";
    case FERRY_STEP_COUNT:
        return "count its entries";
    case FERRY_STEP_APP_BLOCK:
        return "read or write its application block";
    case FERRY_STEP_SORT_BLOCK:
        return "read or write its sort block";
    case FERRY_STEP_ENTRY:
        return "read or write an entry";
    case FERRY_STEP_CREATE:
        return "create it";
    case FERRY_STEP_INFO:
        return "set its information";
    case FERRY_STEP_CLOSE:
        return "close it";
    default:
        return "copy it";
    }
}

int ferry_read_database(int sd, const hh_db_info &info, hh_db_image *image,
                        const ferry_progress &progress, int *failed_step)
{
    *failed_step = FERRY_STEP_NONE;
    *image = hh_db_image{};
    image->info = info;
    image->info.flags &= ~DLP_DB_OPEN;
    image->unique_id_seed = 0;
    bool resource = info.flags & DLP_DB_RESOURCE;

    int handle = -1;
    int rc = dlp_OpenDB(sd, 0, DLP_MODE_READ | DLP_MODE_SECRET, info.name, &handle);
    if (rc < 0) {
        *failed_step = FERRY_STEP_OPEN;
        return rc;
    }
    // One buffer serves both blocks and every entry, and is freed on each return path. Its 0x10000
    // bytes exceed the 0xFFFF that read_block asks for.
    buffer_ptr buf(hh_buffer_new(0x10000), hh_buffer_free);
    if (!buf) {
        dlp_CloseDB(sd, handle);
        return HH_ERR_MEMORY;
    }
    int count = 0;
    // `step` is moved on just before each call, so the single failure exit below can tell which
    // one failed.
    int step = FERRY_STEP_COUNT;
    rc = dlp_ReadOpenDBInfo(sd, handle, &count);
    if (rc >= 0) {
        step = FERRY_STEP_APP_BLOCK;
        rc = read_block(sd, handle, false, &image->has_app_info, &image->app_info, buf.get());
    }
    if (rc >= 0) {
        step = FERRY_STEP_SORT_BLOCK;
        rc = read_block(sd, handle, true, &image->has_sort_info, &image->sort_info, buf.get());
    }
    if (rc >= 0) {
        step = FERRY_STEP_ENTRY;
        image->entries.reserve((size_t)count);
        for (int i = 0; i < count && rc >= 0; i++) {
            hh_db_entry e{};
            if (resource) {
                // The call returns a resource's ID through an int, while the entry keeps it as
                // uint32_t, hence the temporary.
                int id = 0;
                rc = dlp_ReadResourceByIndex(sd, handle, i, buf.get(), &e.type, &id);
                e.id = (uint32_t)id;
            } else {
                rc = dlp_ReadRecordByIndex(sd, handle, i, buf.get(), &e.id, &e.attr, &e.category);
            }
            /* A record deleted on the handheld but not yet purged may be
             * answered "deleted" instead: nothing of it is left to save. */
            if (rc == -DLP_ERR_RECORD_DELETED && !resource) {
                // Cleared so that the loop goes on. Progress still counts the record: with 10
                // records, 2 of them deleted, it reaches 10 of 10 while the image holds 8 entries.
                rc = 0;
                if (progress) progress(i + 1, count);
                continue;
            }
            // Must come before the copy, which uses `rc` as the entry's length in bytes.
            if (rc < 0) break;
            e.data.assign(buf->data, buf->data + rc);
            image->entries.push_back(std::move(e));
            if (progress) progress(i + 1, count);
        }
    }
    if (rc < 0) {
        *failed_step = step;
        // The handle is closed only while the link still works, and the close's own result is
        // dropped so that the caller gets the first error.
        if (!hh_link_failure(rc)) dlp_CloseDB(sd, handle);
        return rc;
    }
    rc = dlp_CloseDB(sd, handle);
    // A failed close fails the whole read, even though the image is complete by then.
    if (rc < 0) {
        *failed_step = FERRY_STEP_CLOSE;
        return rc;
    }
    return 0;
}

int ferry_write_database(int sd, const hh_db_image &image, const ferry_progress &progress,
                         int *failed_step)
{
    *failed_step = FERRY_STEP_NONE;
    const hh_db_info &info = image.info;
    bool resource = info.flags & DLP_DB_RESOURCE;
    /* CreateDB takes only these flags; SetDBInfo sets the rest at the end. */
    int create_flags = info.flags & (DLP_DB_RESOURCE | DLP_DB_BACKUP | 0x0010 | 0x0020);
    int handle = -1;
    int rc = dlp_CreateDB(sd, info.creator, info.type, 0, create_flags, info.version, info.name,
                          &handle);
    // Returns without the cleanup further down: no handle was obtained, and a database of this
    // name may be one that was already there, which a delete would destroy.
    if (rc < 0) {
        *failed_step = FERRY_STEP_CREATE;
        return rc;
    }
    int step = FERRY_STEP_APP_BLOCK;
    // An empty block is not sent, even when the image says it has one; `rc` then keeps CreateDB's
    // success and the next steps run.
    if (image.has_app_info && !image.app_info.empty())
        rc = dlp_WriteAppBlock(sd, handle, image.app_info.data(), image.app_info.size());
    if (rc >= 0 && image.has_sort_info && !image.sort_info.empty()) {
        step = FERRY_STEP_SORT_BLOCK;
        rc = dlp_WriteSortBlock(sd, handle, image.sort_info.data(), image.sort_info.size());
    }
    if (rc >= 0) {
        step = FERRY_STEP_ENTRY;
        int total = (int)image.entries.size();
        for (int i = 0; i < total && rc >= 0; i++) {
            const hh_db_entry &e = image.entries[(size_t)i];
            // data() of an empty vector need not be null, so an entry without data is passed as an
            // explicit null with length 0.
            const void *data = e.data.empty() ? nullptr : e.data.data();
            if (resource) {
                // Resource IDs are 16 bits wide: a stored 0x000103E8 would go out as 0x03E8, which
                // is 1000.
                rc = dlp_WriteResource(sd, handle, e.type, (int)(e.id & 0xFFFF), data,
                                       e.data.size());
            } else {
                /* The attributes a desktop may send: deleted, dirty, secret,
                 * archived. */
                int attr = e.attr & (DLP_ATTR_DELETED | DLP_ATTR_DIRTY | DLP_ATTR_SECRET |
                                     DLP_ATTR_ARCHIVED);
                // The unique ID is cut to 24 bits and the category to 4, so a category of 18
                // (0x12) would be sent as 2.
                rc = dlp_WriteRecord(sd, handle, attr, e.id & 0xFFFFFF, e.category & 15, data,
                                     (long)e.data.size(), nullptr);
            }
            // Reported only after a successful write, so the last count given is the number of
            // entries the handheld accepted.
            if (rc >= 0 && progress) progress(i + 1, total);
        }
    }
    if (rc >= 0) {
        /* Last, so the dates the writes changed end as the file has them. */
        step = FERRY_STEP_INFO;
        rc = dlp_SetDBInfo(sd, handle, &info);
    }
    if (rc < 0) {
        *failed_step = step;
        // Both cleanup calls need the link. They run in this order, closing before deleting, and
        // their results are ignored so that `rc` still holds the original failure.
        if (!hh_link_failure(rc)) {
            /* Leave no half-written database behind. */
            dlp_CloseDB(sd, handle);
            dlp_DeleteDB(sd, 0, info.name);
        }
        return rc;
    }
    rc = dlp_CloseDB(sd, handle);
    if (rc < 0) *failed_step = FERRY_STEP_CLOSE;
    return rc;
}
