/*
 * The changes the handheld's own screens make to a database, and Memo Pad's
 * sort order. Attributes as a Palm OS 4.1 handheld shows them afterwards
 * over DLP:
 *
 * - a new or edited record carries 0x40 (dirty); a new one gets the next
 *   unique ID of the database's running sequence and goes to the end (to
 *   its place by text in a MemoDB sorted alphabetically, as Memo Pad files
 *   a memo when it is saved);
 * - a record deleted without an archive copy carries 0xC0 and its data is
 *   gone; deleted with "save archive copy on PC" it carries 0x48 (archived
 *   and dirty, not deleted) and keeps its data; the private bit (0x10)
 *   stays in both; either way the record moves to the end of the database,
 *   where the built-in applications keep their deleted records;
 * - checking a ToDo item off (or on again) flips bit 7 of the record's byte
 *   2 (the priority byte's "complete" bit) and sets 0x40;
 * - each change to a record raises the database's modification number
 *   (by 2 for a new record, a new chunk and its release, as a desktop's
 *   WriteRecord does; by 1 for the others) and sets its modification date
 *   to the handheld's clock;
 * - a category renamed on the handheld changes only the application block:
 *   the new name is written over the old one (the old name's bytes after
 *   the new NUL are left as they were), the category's unique ID becomes
 *   lastUniqueID + 1 (skipping an ID another category has) and lastUniqueID
 *   follows; the renamed flags, the modification number, the dates and the
 *   AppInfoDirty attribute do not change. Renaming to the same name changes
 *   nothing. "Unfiled" (slot 0) cannot be renamed, as on the handheld.
 *
 * Memo Pad's re-sort compares the memos' texts (up to the NUL) as the
 * handheld's string comparison does for plain ASCII: letters without
 * regard to case first, then byte by byte; deleted and archived records go
 * to the end.
 */
#include "apps.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

#include "dbtools.h"
#include "hhcomm/dlp.h"
#include "hhcomm/util.h"
#include "server.h"
#include "store.h"

namespace
{

enum { CATEGORY_BLOCK = 276, MEMO_SORT_BYTE = 280 };

bool is_live(const hh_db_entry &e)
{
    return !(e.attr & (DLP_ATTR_DELETED | DLP_ATTR_ARCHIVED));
}

/* The memo's text: its bytes up to the NUL. */
size_t text_length(const hh_db_entry &e)
{
    const void *nul = e.data.empty() ? nullptr : memchr(e.data.data(), 0, e.data.size());
    return nul ? (size_t)((const unsigned char *)nul - e.data.data()) : e.data.size();
}

/* Letters without regard to case; every other byte as it is. */
unsigned char fold(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? (unsigned char)(c - 'A' + 'a') : c;
}

int memo_compare(const hh_db_entry &a, const hh_db_entry &b)
{
    size_t na = text_length(a), nb = text_length(b), n = std::min(na, nb);
    for (size_t i = 0; i < n; i++) {
        unsigned char ca = fold(a.data[i]), cb = fold(b.data[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (na != nb) return na < nb ? -1 : 1;
    int c = n ? memcmp(a.data.data(), b.data.data(), n) : 0;
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

/* Moves entry `i` to its place by text among the live records (after those
 * that compare equal), as Memo Pad files a memo it has just saved. */
void move_to_sorted_place(hh_db_image *img, size_t i)
{
    std::vector<hh_db_entry> &v = img->entries;
    hh_db_entry e = std::move(v[i]);
    v.erase(v.begin() + (long)i);
    size_t at = 0, after_last_live = 0;
    bool found = false;
    for (size_t j = 0; j < v.size(); j++) {
        if (!is_live(v[j])) continue;
        if (memo_compare(e, v[j]) < 0) {
            at = j;
            found = true;
            break;
        }
        after_last_live = j + 1;
    }
    if (!found) at = after_last_live;
    v.insert(v.begin() + (long)at, std::move(e));
}

int find_record(const hh_db_image &img, uint32_t id, std::string *error)
{
    for (size_t i = 0; i < img.entries.size(); i++)
        if (img.entries[i].id == id) {
            if (!is_live(img.entries[i])) {
                char buf[96];
                snprintf(buf, sizeof buf, "record %u (0x%06x) in %s is deleted", id, id,
                         img.info.name);
                *error = buf;
                return -1;
            }
            return (int)i;
        }
    char buf[96];
    snprintf(buf, sizeof buf, "%s has no record with ID %u (0x%06x)", img.info.name, id, id);
    *error = buf;
    return -1;
}

void changed_record(hh_db_image *img, time_t now, int modnum_step)
{
    img->info.modnum += (uint32_t)modnum_step;
    img->info.modify_date = now;
}

int check_data(const qs_edit &edit, size_t max_size, std::string *error)
{
    if (edit.data.empty()) {
        *error = "a record needs at least one byte";
        return -1;
    }
    if (edit.data.size() > max_size) {
        *error = "the record is larger than the handheld allows (" + std::to_string(max_size) +
                 " bytes)";
        return -1;
    }
    return 0;
}

bool is_todo(const hh_db_image &img)
{
    return img.info.creator == makelong("todo") || strcmp(img.info.name, "ToDoDB") == 0;
}

int rename_category(hh_db_image *img, const qs_edit &edit, std::string *error)
{
    if (!img->has_app_info || img->app_info.size() < CATEGORY_BLOCK) {
        *error = std::string(img->info.name) + " has no category block";
        return -1;
    }
    if (edit.index < 1 || edit.index > 15) {
        *error = edit.index == 0 ? "category 0 (Unfiled) cannot be renamed on the handheld"
                                 : "the category index must be 1 to 15";
        return -1;
    }
    if (edit.name.empty() || edit.name.size() > 15 ||
        edit.name.find('\0') != std::string::npos) {
        *error = "a category name has 1 to 15 bytes";
        return -1;
    }
    unsigned char *block = img->app_info.data();
    unsigned char *slot = block + 2 + 16 * edit.index;
    if (strnlen((const char *)slot, 16) == edit.name.size() &&
        memcmp(slot, edit.name.data(), edit.name.size()) == 0)
        return 0; /* the same name: nothing changes */
    unsigned char *ids = block + 258;
    unsigned id = block[274];
    for (int tries = 0; tries < 256; tries++) {
        id = (id + 1) & 0xFF;
        bool used = false;
        for (int c = 0; c < 16; c++)
            if (c != edit.index && block[2 + 16 * c] != 0 && ids[c] == id) used = true;
        if (!used) break;
    }
    memcpy(slot, edit.name.data(), edit.name.size());
    slot[edit.name.size()] = 0;
    ids[edit.index] = (unsigned char)id;
    block[274] = (unsigned char)id;
    return 0;
}

} // namespace

bool qs_memo_sorts_by_text(const hh_db_image &img)
{
    /* Memo Pad's own database only, not another of its creator. */
    if (img.info.flags & DLP_DB_RESOURCE) return false;
    if (img.info.creator != makelong("memo") || strcmp(img.info.name, "MemoDB") != 0)
        return false;
    return img.has_app_info && img.app_info.size() > MEMO_SORT_BYTE &&
           img.app_info[MEMO_SORT_BYTE] != 0;
}

bool qs_memo_resort(hh_db_image *img)
{
    std::vector<hh_db_entry> live, rest;
    std::vector<uint32_t> before;
    for (hh_db_entry &e : img->entries) {
        before.push_back(e.id);
        (is_live(e) ? live : rest).push_back(std::move(e));
    }
    std::stable_sort(live.begin(), live.end(), [](const hh_db_entry &a, const hh_db_entry &b) {
        return memo_compare(a, b) < 0;
    });
    img->entries = std::move(live);
    for (hh_db_entry &e : rest)
        img->entries.push_back(std::move(e));
    for (size_t i = 0; i < before.size(); i++)
        if (img->entries[i].id != before[i]) return true;
    return false;
}

int qs_apply_edit(hh_db_image *img, const qs_edit &edit, time_t now, size_t max_size,
                  uint32_t *new_id, std::string *error)
{
    if (img->info.flags & DLP_DB_RESOURCE) {
        *error = std::string(img->info.name) + " is a resource database: it has no records";
        return -1;
    }
    if (edit.category > 15) {
        *error = "the category must be 0 to 15";
        return -1;
    }
    std::vector<hh_db_entry> &entries = img->entries;
    switch (edit.kind) {
    case QS_EDIT_ADD: {
        if (check_data(edit, max_size, error) < 0) return -1;
        if (entries.size() >= 0xFFFF) {
            *error = std::string(img->info.name) + " is full";
            return -1;
        }
        uint32_t id = qs_new_record_id(img);
        int attr = DLP_ATTR_DIRTY | (edit.secret == 1 ? DLP_ATTR_SECRET : 0);
        entries.push_back(hh_db_entry{id, attr, edit.category < 0 ? 0 : edit.category, 0,
                                      edit.data});
        if (qs_memo_sorts_by_text(*img)) move_to_sorted_place(img, entries.size() - 1);
        changed_record(img, now, 2);
        if (new_id) *new_id = id;
        return 0;
    }
    case QS_EDIT_SET: {
        int i = find_record(*img, edit.id, error);
        if (i < 0) return -1;
        if (edit.has_data && check_data(edit, max_size, error) < 0) return -1;
        hh_db_entry &e = entries[(size_t)i];
        if (edit.has_data) e.data = edit.data;
        if (edit.category >= 0) e.category = edit.category;
        if (edit.secret == 1) e.attr |= DLP_ATTR_SECRET;
        if (edit.secret == 0) e.attr &= ~DLP_ATTR_SECRET;
        e.attr |= DLP_ATTR_DIRTY;
        if (edit.has_data && qs_memo_sorts_by_text(*img)) move_to_sorted_place(img, (size_t)i);
        changed_record(img, now, 1);
        return 0;
    }
    case QS_EDIT_DELETE:
    case QS_EDIT_ARCHIVE: {
        int i = find_record(*img, edit.id, error);
        if (i < 0) return -1;
        hh_db_entry &e = entries[(size_t)i];
        int secret = e.attr & DLP_ATTR_SECRET;
        if (edit.kind == QS_EDIT_DELETE) {
            e.attr = DLP_ATTR_DELETED | DLP_ATTR_DIRTY | secret;
            e.data.clear();
            e.category = 0;
        } else {
            e.attr = DLP_ATTR_ARCHIVED | DLP_ATTR_DIRTY | secret;
        }
        /* The applications keep deleted records at the end. */
        std::rotate(entries.begin() + i, entries.begin() + i + 1, entries.end());
        changed_record(img, now, 1);
        return 0;
    }
    case QS_EDIT_TOGGLE_DONE: {
        if (!is_todo(*img)) {
            *error = std::string("toggle-done works on a To Do database, not ") + img->info.name;
            return -1;
        }
        int i = find_record(*img, edit.id, error);
        if (i < 0) return -1;
        hh_db_entry &e = entries[(size_t)i];
        if (e.data.size() < 3) {
            *error = "the record is too short for a To Do item";
            return -1;
        }
        e.data[2] ^= 0x80;
        e.attr |= DLP_ATTR_DIRTY;
        changed_record(img, now, 1);
        return 0;
    }
    case QS_EDIT_CATEGORY:
        return rename_category(img, edit, error);
    }
    *error = "unknown edit";
    return -1;
}

/* ---- quillsim edit ---- */

namespace
{

void edit_usage(FILE *out)
{
    fprintf(out,
            "usage: quillsim edit STORE DBNAME add [--category N] [--private] (TEXT | --hex HEX)\n"
            "       quillsim edit STORE DBNAME set ID [--category N] [--private|--public]\n"
            "                                     [TEXT | --hex HEX]\n"
            "       quillsim edit STORE DBNAME delete ID\n"
            "       quillsim edit STORE DBNAME archive ID\n"
            "       quillsim edit STORE DBNAME category INDEX NAME\n"
            "       quillsim edit STORE DBNAME toggle-done ID\n"
            "Makes the change the handheld's own screens make: the record becomes dirty,\n"
            "the modification number and date change. TEXT is stored with a NUL (a memo).\n"
            "ID is decimal, as quillsim dump prints it, or 0x... hexadecimal; add prints\n"
            "the new record's ID.\n");
}

int fail(const std::string &message)
{
    fprintf(stderr, "quillsim: edit: %s\n", message.c_str());
    return 1;
}

bool parse_number(const char *text, unsigned long max, unsigned long *out)
{
    if (!*text || *text == '-' || *text == '+' || isspace((unsigned char)*text)) return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    if (errno || *end || v > max) return false;
    *out = v;
    return true;
}

/* The options and words after the verb. 0, or 1 after a message. */
int parse_edit(int argc, char **argv, int at, qs_edit *edit)
{
    const char *verb = argv[at++];
    static const struct {
        const char *name;
        qs_edit_kind kind;
    } verbs[] = {{"add", QS_EDIT_ADD},         {"set", QS_EDIT_SET},
                 {"delete", QS_EDIT_DELETE},   {"archive", QS_EDIT_ARCHIVE},
                 {"category", QS_EDIT_CATEGORY}, {"toggle-done", QS_EDIT_TOGGLE_DONE}};
    bool known = false;
    for (auto &v : verbs)
        if (strcmp(verb, v.name) == 0) {
            edit->kind = v.kind;
            known = true;
        }
    if (!known) {
        fprintf(stderr, "quillsim: edit: unknown change '%s'\n", verb);
        edit_usage(stderr);
        return 1;
    }
    bool record_options = edit->kind == QS_EDIT_ADD || edit->kind == QS_EDIT_SET;
    std::vector<const char *> words;
    bool hex = false;
    for (int i = at; i < argc; i++) {
        const char *a = argv[i];
        bool has_next = i + 1 < argc;
        if (record_options && strcmp(a, "--category") == 0 && has_next) {
            unsigned long n;
            if (!parse_number(argv[++i], 15, &n)) return fail("--category takes 0 to 15");
            edit->category = (int)n;
        } else if (record_options && strcmp(a, "--private") == 0) {
            edit->secret = 1;
        } else if (edit->kind == QS_EDIT_SET && strcmp(a, "--public") == 0) {
            edit->secret = 0;
        } else if (record_options && strcmp(a, "--hex") == 0 && has_next) {
            if (!qs_parse_hex(argv[++i], &edit->data))
                return fail(std::string("--hex takes hexadecimal bytes, not '") + argv[i] + "'");
            edit->has_data = true;
            hex = true;
        } else if (strcmp(a, "--") == 0) {
            for (i++; i < argc; i++)
                words.push_back(argv[i]);
        } else if (a[0] == '-' && a[1] != 0 && !isdigit((unsigned char)a[1])) {
            bool wants_value = record_options && (strcmp(a, "--category") == 0 ||
                                                  strcmp(a, "--hex") == 0);
            fprintf(stderr, "quillsim: edit: %s: %s '%s'\n", verb,
                    wants_value ? "a value is missing after" : "unknown option", a);
            edit_usage(stderr);
            return 1;
        } else {
            words.push_back(a);
        }
    }
    size_t id_words = edit->kind == QS_EDIT_ADD ? 0 : 1;
    if (words.size() < id_words) return fail(std::string(verb) + " needs the record's ID");
    if (id_words) {
        unsigned long id;
        if (edit->kind == QS_EDIT_CATEGORY) {
            if (!parse_number(words[0], 255, &id))
                return fail(std::string("category takes INDEX (1 to 15), not '") + words[0] + "'");
            edit->index = (int)id;
        } else {
            if (!parse_number(words[0], 0xFFFFFF, &id) || id == 0)
                return fail(std::string("'") + words[0] +
                            "' is not a record ID (1 to 16777215, or 0x...)");
            edit->id = (uint32_t)id;
        }
    }
    std::vector<const char *> rest(words.begin() + (long)id_words, words.end());
    switch (edit->kind) {
    case QS_EDIT_ADD:
    case QS_EDIT_SET:
        if (rest.size() > 1 || (hex && !rest.empty()))
            return fail(std::string(verb) + " takes one TEXT or --hex HEX");
        if (!rest.empty()) {
            edit->data.assign(rest[0], rest[0] + strlen(rest[0]) + 1);
            edit->has_data = true;
        }
        if (edit->kind == QS_EDIT_ADD && !edit->has_data)
            return fail("add needs the record: TEXT or --hex HEX");
        if (edit->kind == QS_EDIT_SET && !edit->has_data && edit->category < 0 &&
            edit->secret < 0)
            return fail("set needs something to change: TEXT, --hex, --category, --private or "
                        "--public");
        break;
    case QS_EDIT_CATEGORY:
        if (rest.size() != 1) return fail("category takes INDEX NAME");
        edit->name = rest[0];
        break;
    default:
        if (!rest.empty()) return fail(std::string(verb) + " takes only the record's ID");
        break;
    }
    return 0;
}

} // namespace

int quillsim_edit_main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "--help") == 0) {
        edit_usage(stdout);
        return 0;
    }
    if (argc < 4) {
        edit_usage(stderr);
        return 1;
    }
    const char *dir = argv[1], *dbname = argv[2];
    qs_edit edit;
    if (int rc = parse_edit(argc, argv, 3, &edit)) return rc;

    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(std::string(dir) + ": no such store (quillsim init DIR makes one)");
    qs_store store;
    std::string error;
    std::vector<std::string> warnings;
    if (qs_store_load(dir, &store, &error, &warnings) < 0) return fail(error);
    for (const std::string &w : warnings)
        fprintf(stderr, "quillsim: WARNING: %s\n", w.c_str());
    int pos = qs_store_find(store, dbname);
    if (pos < 0)
        return fail(std::string(dir) + " has no database " + qs_quote_text(dbname, strlen(dbname)));
    qs_database &db = store.dbs[(size_t)pos];
    if (db.rom) return fail(std::string(dbname) + " is in ROM: the handheld cannot change it");
    time_t now = time(nullptr) + store.device.clock_offset;
    uint32_t id = 0;
    if (qs_apply_edit(&db.image, edit, now, store.device.sys.max_rec_size, &id, &error) < 0)
        return fail(error);
    db.changed = true;
    if (qs_store_save(&store, &error) < 0) return fail("writing the store: " + error);
    if (edit.kind == QS_EDIT_ADD) printf("%u\n", id);
    return 0;
}
