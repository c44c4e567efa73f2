/*
 * The two-way merge of one record database, with no I/O: three record sets
 * in (the handheld's, the desktop copy's and the state's, the image both
 * sides agreed at the end of the last sync), the writes and deletes the
 * handheld needs, the agreed database that becomes the desktop copy and the
 * state, and the records for the archive, out.
 *
 * A record is known by its unique id. What counts as a change is its data,
 * its category or its private (secret, 0x10) bit; the other attribute bits
 * are the handheld's bookkeeping. Per id, each side is unchanged, changed
 * (or new), deleted, or (handheld only) archived against the state, and the
 * pair decides:
 *
 *   handheld \ desktop   unchanged        changed                  deleted
 *   unchanged            nothing          desktop's to handheld    delete on handheld
 *   changed              to the desktop   same: nothing;           handheld's to desktop
 *                                         else conflict
 *   deleted              delete on desk.  desktop's back to hh.    nothing
 *   archived             archive; delete  archive; desktop's to    archive
 *                        on the desktop   the handheld
 *
 * A desktop record with id 0 (or an id neither the state nor the handheld
 * knows) is new: it is written with id 0 and the handheld gives the id. A
 * conflict keeps both: the handheld's version keeps the id on both sides,
 * the desktop's is added to both as a new record.
 *
 * The journal (merge_apply_journal) carries what a cut sync already wrote:
 * each new record the handheld was given, so that the next sync does not
 * write it again.
 */
#ifndef SYNC_MERGE_H
#define SYNC_MERGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hhcomm/file.h"

/* An application block, or none. */
struct merge_block {
    bool present = false;
    std::vector<unsigned char> bytes;
};

struct merge_input {
    /* Every record the handheld holds (slow sync), or only those it
     * reported modified, deleted or archived (fast sync: the others are as
     * in the state). Attributes as the handheld reports them. */
    std::vector<hh_db_entry> handheld;
    bool fast = false;
    std::vector<hh_db_entry> desktop; /* the desktop copy; id 0 = a new record */
    std::vector<hh_db_entry> state;   /* empty when there is none */
    bool have_state = false;
    merge_block handheld_app, desktop_app, state_app;
};

enum merge_op_kind {
    MERGE_WRITE,  /* write `record` with its id */
    MERGE_CREATE, /* write `record` with id 0; the new id goes into records[slot] */
    MERGE_DELETE, /* delete record.id */
};

struct merge_op {
    merge_op_kind kind;
    hh_db_entry record;
    size_t slot = 0;          /* MERGE_CREATE */
    uint32_t conflict_of = 0; /* MERGE_CREATE of a conflict's desktop version: the id */
    uint32_t source_id = 0;   /* MERGE_CREATE: the desktop copy's id of the record (0 if new) */
};

struct merge_result {
    std::vector<merge_op> ops;        /* to the handheld, in order */
    std::vector<hh_db_entry> records; /* the agreed database; CREATE slots hold id 0 */
    std::vector<hh_db_entry> archive; /* handheld records for the archive */
    merge_block app;                  /* the agreed application block */
    bool app_to_handheld = false;     /* the handheld's block must be rewritten */
    bool categories_both_changed = false; /* both renamed; the handheld's names were kept */
    bool desktop_changed = false;     /* the agreed database differs from the desktop copy */
    bool state_changed = false;       /* ... from the state */
    int to_handheld = 0, to_desktop = 0, conflicts = 0, archived = 0;
};

/* Whether two records are the same for the sync: data, category, private bit. */
bool merge_same_record(const hh_db_entry &a, const hh_db_entry &b);

/* Whether two record sets hold the same records, in any order. */
bool merge_same_records(const std::vector<hh_db_entry> &a, const std::vector<hh_db_entry> &b);

/* The record as the desktop keeps it: id, data, category and the private
 * bit; no dirty, deleted or archived bits. */
hh_db_entry merge_clean_record(const hh_db_entry &e);

void sync_merge(const merge_input &in, merge_result *out);

/* The category names of three application blocks (16 names of 16 bytes
 * from byte 2, compared up to their NUL): a name changed on one side only
 * goes to the other; changed on both, the handheld's stays. The rest of the
 * block is the handheld's. */
void merge_categories(const merge_block &handheld, const merge_block &desktop,
                      const merge_block &state, merge_block *out, bool *to_handheld,
                      bool *both_changed);

/* One new record handed to the handheld by a sync that may not have
 * committed: written to the journal before the WriteRecord (id 0: the
 * handheld's answer is not known) and again with the id it answered. */
struct journal_entry {
    uint32_t seq = 0;         /* which write, within the journal */
    uint32_t new_id = 0;      /* the handheld's id for it; 0 = not known */
    uint32_t conflict_of = 0; /* a conflict's desktop version of this id */
    uint32_t source_id = 0;   /* the desktop copy's id of the record (0 if it had none) */
    hh_db_entry record;       /* what was written (id 0) */
};

/* What a journal left by a cut sync means for this one, before the merge:
 * each new record the handheld took is added to the desktop copy and the
 * state as if that sync had committed, and its desktop source (the record
 * without an id, or the conflict's desktop version) is taken out of the
 * desktop copy. An entry whose answer was lost is matched with a clean
 * handheld record of the same contents that the state does not know; its
 * id is put into the entry. `handheld` is every record of the handheld. */
void merge_apply_journal(std::vector<journal_entry> *journal,
                         const std::vector<hh_db_entry> &handheld,
                         std::vector<hh_db_entry> *desktop, std::vector<hh_db_entry> *state);

#endif
