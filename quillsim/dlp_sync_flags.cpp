/*
 * The Desktop Link requests a sync uses to find what changed on the
 * handheld and to settle it afterwards: the handle's record index
 * (ResetRecordIndex, and the ReadNext... requests that walk it, over the
 * whole database or one category) and the clean-up and sync flags that end
 * a database's sync. As the handheld of the recordings:
 *
 * - ReadNextModifiedRec (and ReadNextModifiedRecInCategory) return, from
 *   the handle's index (ResetRecordIndex sets it to 0) in ascending order,
 *   every record that is dirty, deleted or archived, the last two even when
 *   not dirty; read-only handles too.
 * - CleanUpDatabase purges the deleted and archived records, dirty or not,
 *   and nothing else. ResetSyncFlags clears the dirty bit of every record
 *   (0xC0 becomes 0x80, 0x48 0x08) and nothing else: the database
 *   attributes stay. When either finds nothing to do the database does not
 *   change at all, so a sync that writes nothing changes nothing.
 */
#include <algorithm>
#include <vector>

#include "handlers.h"

/* What ReadNextModifiedRec returns: a record changed since the last sync,
 * deleted or archived (these two even once their dirty bit is cleared, so
 * that no record is purged before a desktop has seen it). */
static bool is_modified(const hh_db_entry &e)
{
    return (e.attr & (DLP_ATTR_DIRTY | DLP_ATTR_DELETED | DLP_ATTR_ARCHIVED)) != 0;
}

int do_reset_record_index(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 1, false, &a, &o)) return e;
    o->next = 0;
    return 0;
}

int do_read_next_modified(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 1, false, &a, &o)) return e;
    const qs_database &db = db_of(s, *o);
    if (is_resource(db)) return DLP_ERR_NOT_SUPPORTED;
    const std::vector<hh_db_entry> &entries = db.image.entries;
    while (o->next < entries.size()) {
        size_t i = o->next++;
        if (is_modified(entries[i])) {
            record_response(entries[i], i, 0, 0xFFFF, res);
            return 0;
        }
    }
    return DLP_ERR_NOT_FOUND;
}

/* ReadNextRecInCategory and ReadNextModifiedRecInCategory: the handle's
 * iteration index, as ReadNextModifiedRec, limited to one category. */
int do_read_next_in_category(qs_session *s, const dlp_request &req, dlp_response *res,
                             bool modified_only)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 2, false, &a, &o)) return e;
    const qs_database &db = db_of(s, *o);
    if (is_resource(db)) return DLP_ERR_NOT_SUPPORTED;
    int category = a.p[1];
    if (category > 15) return DLP_ERR_PARAM;
    const std::vector<hh_db_entry> &entries = db.image.entries;
    while (o->next < entries.size()) {
        size_t i = o->next++;
        if (entries[i].category != category) continue;
        if (modified_only && !is_modified(entries[i])) continue;
        record_response(entries[i], i, 0, 0xFFFF, res);
        return 0;
    }
    return DLP_ERR_NOT_FOUND;
}

int do_clean_up(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 1, true, &a, &o)) return e;
    qs_database &db = db_of(s, *o);
    if (is_resource(db)) return 0;
    std::vector<hh_db_entry> &entries = db.image.entries;
    size_t before = entries.size();
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const hh_db_entry &e) {
                                     return (e.attr & (DLP_ATTR_DELETED | DLP_ATTR_ARCHIVED)) != 0;
                                 }),
                  entries.end());
    if (entries.size() != before) touch(s, db, 2 * (uint32_t)(before - entries.size()));
    return 0;
}

int do_reset_sync_flags(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 1, true, &a, &o)) return e;
    qs_database &db = db_of(s, *o);
    uint32_t cleared = 0;
    if (!is_resource(db))
        for (hh_db_entry &e : db.image.entries)
            if (e.attr & DLP_ATTR_DIRTY) {
                e.attr &= ~DLP_ATTR_DIRTY;
                cleared++;
            }
    /* The database attributes (AppInfoDirty among them) stay; a database
     * with nothing dirty is not changed at all. */
    if (cleared) {
        touch(s, db, cleared);
        db.image.info.backup_date = db.image.info.modify_date;
    }
    return 0;
}
