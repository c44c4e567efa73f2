/*
 * What the parts of the view share: the categories of a database (names
 * shown in the files, names read back, new ones given a free slot), the
 * context an entry is mapped in, reports, the ids carried in UIDs, and the
 * two halves (read and write) of the single-file views, whose kinds
 * (datebook, ToDo, address book) fill in a table of functions.
 */
#ifndef VIEW_INTERNAL_H
#define VIEW_INTERNAL_H

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "hhcomm/file.h"
#include "hhcomm/records.h"
#include "view/state.h"
#include "view/text.h"

/* The category part of a database's application block. */
struct view_categories {
    CategoryAppInfo info{};
    bool present = false;
    bool changed = false; /* a name was added by the import */
};
view_categories view_categories_of(const hh_db_image &db);
/* The name shown for a category (UTF-8): "" for Unfiled (slot 0) or an
 * empty slot or a name outside the code page. */
std::string view_category_name(const view_categories &c, int index);
/* The slot of a category name from a file (UTF-8; "" is Unfiled): the slot
 * of that name (exactly, else ignoring case), or a free slot given the
 * name. -1 with `*why` when the name cannot be held or every slot is
 * taken. */
int view_category_slot(view_categories *c, const std::string &name, std::string *why);
/* Writes changed names back into the application block. */
void view_store_categories(const view_categories &c, hh_db_image *db);

/* The UID of a record of a database, and the id in a UID (0 when the UID
 * is not one of ours for that database). */
std::string view_uid(const std::string &db, uint32_t id);
uint32_t view_uid_id(const std::string &db, const std::string &uid);

/* What an entry is mapped in. */
struct view_ctx {
    std::string db;
    std::string file; /* "calendar.ics", "memos/Business/x.txt" */
    view_categories cats;
    std::vector<std::string> *reports = nullptr;
    time_t stamp = 0;               /* DTSTAMP, REV: the desktop copy's date */
    std::vector<unsigned char> app; /* the desktop copy's application block */
};
/* "FILE:LINE (UID ...): text" (line 0: no line; uid "": none), made
 * printable. */
void view_note(view_ctx &ctx, int line, const std::string &uid, const std::string &text);

/* Whether the handheld text of the field `what` ("note") can be written
 * into iCalendar or vCard as it is (no control character but tab and line
 * feed), converted to UTF-8; a null text is empty. False with `*why`
 * naming the field ("note holds ..."). */
bool view_text_out(const char *what, const char *handheld, std::string *utf8, std::string *why);
/* A file's text converted for the handheld; false with `*why`. */
bool view_text_in(const std::string &utf8, std::string *handheld, std::string *why);

/* An entry read from a view file. */
struct view_entry {
    std::string key;  /* its UID, "" when it has none */
    int line = 0;     /* where it starts */
    std::string text; /* unfolded, compared with what was written */
    std::string raw;  /* as the file holds it, kept when the handheld cannot take it */
    size_t index = 0; /* the kind's own reference */
};

/* A parsed view file; the kind keeps what it needs behind `data`. */
struct view_parsed {
    std::vector<view_entry> entries;
    std::vector<view_kept> support; /* blocks kept entries need (VTIMEZONE) */
    std::shared_ptr<void> data;
};

struct view_kind {
    const char *db;
    const char *file;
    const char *what; /* "event", "item", "card" */
    /* 0, or -1 with the line and why the file cannot be read. */
    int (*parse)(const std::string &text, view_ctx &ctx, view_parsed *out, int *line,
                 std::string *why);
    /* The entry as a record (data, category, secret bit), over `base` (the
     * record it was written from, or null for a new one): what the entry
     * leaves unsaid keeps the base's value. False when the handheld cannot
     * hold it (reported). */
    bool (*map)(const view_parsed &p, const view_entry &e, const hh_db_entry *base, view_ctx &ctx,
                hh_db_entry *out);
    /* A record as the file's text for it; false with `*why` when it cannot
     * be shown. */
    bool (*render)(const hh_db_entry &r, view_ctx &ctx, std::string *block, std::string *why);
    /* The file's text around the entries; `kept` are the entries kept as
     * the user wrote them. */
    std::string (*header)(view_ctx &ctx, const std::vector<view_kept> &kept);
    std::string (*footer)(view_ctx &ctx);
};

extern const view_kind view_datebook_kind, view_todo_kind, view_address_kind;

int view_single_import(const view_kind &k, const std::string &userdir, hh_db_image *copy,
                       std::vector<std::string> *reports);
int view_single_export(const view_kind &k, const std::string &userdir, const hh_db_image &copy,
                       bool after_import, std::vector<std::string> *reports);

int view_memo_import(const std::string &userdir, hh_db_image *copy,
                     std::vector<std::string> *reports);
int view_memo_export(const std::string &userdir, const hh_db_image &copy, bool after_import,
                     std::vector<std::string> *reports);

/* The folder of the record of what was written, and its file for a
 * database. */
extern const char *const view_state_folder;
std::string view_state_file(const std::string &db);

/* Whether a record is one the view shows (not deleted, archived or busy). */
bool view_live(const hh_db_entry &e);

#endif
