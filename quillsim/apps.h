/*
 * What the handheld's own applications do to their databases: the changes
 * their screens make (a new or edited record, a delete, an archive, a
 * category renamed, a ToDo item checked off) for `quillsim edit`, and Memo
 * Pad keeping MemoDB sorted by text. The rules are in apps.cpp.
 */
#ifndef QUILLSIM_APPS_H
#define QUILLSIM_APPS_H

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "hhcomm/file.h"

enum qs_edit_kind {
    QS_EDIT_ADD,
    QS_EDIT_SET,
    QS_EDIT_DELETE,
    QS_EDIT_ARCHIVE,
    QS_EDIT_CATEGORY,
    QS_EDIT_TOGGLE_DONE,
};

/* One change made on the handheld. */
struct qs_edit {
    qs_edit_kind kind = QS_EDIT_ADD;
    uint32_t id = 0;      /* the record (set, delete, archive, toggle-done) */
    int category = -1;    /* add, set: 0..15; -1 keeps it (add: 0) */
    int secret = -1;      /* add, set: 1 private, 0 public, -1 keeps it (add: public) */
    bool has_data = false; /* add, set: `data` replaces the record's bytes */
    std::vector<unsigned char> data;
    int index = 0;        /* category: the slot renamed, 1..15 */
    std::string name;     /* category: the new name, 1..15 bytes */
};

/* Applies `edit` to `img` as the handheld does at its time `now`; records
 * may be at most `max_size` bytes. 0 (with the new record's ID in *new_id
 * for an add), or -1 with a message. The image is left unchanged on
 * failure. */
int qs_apply_edit(hh_db_image *img, const qs_edit &edit, time_t now, size_t max_size,
                  uint32_t *new_id, std::string *error);

/* Memo Pad's order: MemoDB (creator 'memo') sorted by text when its
 * application block asks for alphabetic order (byte 280 not 0). True when
 * `img` is such a database. */
bool qs_memo_sorts_by_text(const hh_db_image &img);

/* Memo Pad's re-sort: the live records by text (records that compare equal
 * keep their order), then the deleted and archived ones as they were; IDs
 * and attributes travel with their records. True when the order changed. */
bool qs_memo_resort(hh_db_image *img);

/* `quillsim edit STORE DBNAME ...`; argv[0] is "edit". */
int quillsim_edit_main(int argc, char **argv);

#endif
