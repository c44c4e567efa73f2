/*
 * The Desktop Link requests on whole databases: the database list, FindDB,
 * opening, creating, closing and deleting databases, and their information
 * (ReadOpenDBInfo, SetDBInfo). The handles are given out here, their open
 * modes checked against each other; the other families look them up with
 * find_handle (handlers.h). As the handheld of the recordings:
 *
 * - CloseDB of a database written through that handle stamps the current
 *   time as its modification date, over any date SetDBInfo set meanwhile.
 * - CreateDB sets the backup bit whatever flags it is given, and the new
 *   database's backup date is its creation date.
 * - ReadDBList returns 1 entry, or up to 20 with the multiple flag, and sets
 *   the "more" flag 0x80 only when the response is full and some database
 *   of any kind has a higher index.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "handlers.h"
#include "hhcomm/util.h"

// Answers requests about databases as a whole by reading or changing two shared tables: the
// store's list of databases and the session's list of open handles. A handle records a position in
// the store's list, so positions must stay fixed while handles are open. Lookups turn a name, a
// handle or a type and creator into such a position, and the replies are built from it. Opening
// and creating add a handle, and closing compares the modification number saved in the handle with
// the current one to see whether anything was written. A handler returns 0, or a DLP error code
// when it refuses.
enum { MAX_OPEN = 32, MAX_LIST = 20 };

// A single handle in any mode makes a database count as open. DeleteDB relies on this to refuse
// removing a database that a handle still points at.
static bool db_is_open(const qs_session *s, int db)
{
    for (const qs_open_db &o : s->open)
        if (o.db == db) return true;
    return false;
}

// Builds the information sent to the desktop on a copy, so the values computed for the reply never
// reach the stored header.
static hh_db_info listed_info(const qs_session *s, int pos)
{
    const qs_database &db = s->store->dbs[pos];
    hh_db_info info = db.image.info;
    info.misc_flags = db.rom ? 0 : 0x40;
    // The open bit is worked out from the session's handles each time. A bit left in the stored
    // flags, for instance from a loaded file, is dropped first.
    info.flags &= ~DLP_DB_OPEN;
    if (db_is_open(s, pos)) info.flags |= DLP_DB_OPEN;
    info.card = 0;
    return info;
}

/* ---- Database list ---- */

int do_read_db_list(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 4, &a)) return e;
    int flags = a.p[0];
    int card = a.p[1];
    int start = (int)get_short(a.p + 2);
    if (card != 0) return DLP_ERR_NOT_FOUND;
    bool want_ram = flags & DLP_DBLIST_RAM, want_rom = flags & DLP_DBLIST_ROM;
    // A request naming neither RAM nor ROM is served as one for RAM databases.
    if (!want_ram && !want_rom) want_ram = true;
    size_t max = (flags & DLP_DBLIST_MULTIPLE) ? MAX_LIST : 1;

    // The list holds positions in the store but is sorted by database index, since the desktop
    // continues by index and the two orders need not agree.
    std::vector<int> order;
    for (size_t i = 0; i < s->store->dbs.size(); i++)
        if (!s->store->dbs[i].deleted) order.push_back((int)i);
    std::sort(order.begin(), order.end(), [s](int x, int y) {
        return s->store->dbs[x].image.info.index < s->store->dbs[y].image.info.index;
    });
    std::vector<int> picked;
    for (int pos : order) {
        const qs_database &db = s->store->dbs[pos];
        if (db.image.info.index < start) continue;
        if (db.rom ? !want_rom : !want_ram) continue;
        // The loop stops only when it meets a match beyond the full response, so exactly 20
        // matches also leave picked full and reach the check for more.
        if (picked.size() == max) break;
        picked.push_back(pos);
    }
    if (picked.empty()) return DLP_ERR_NOT_FOUND;
    // The reply starts with the last index it covers, so a desktop can go on from that index plus
    // one. With indexes 3, 4 and 9 picked, the next start is 10.
    int last = s->store->dbs[picked.back()].image.info.index;
    bool more = false;
    // The kinds asked for play no part here. With 20 RAM databases returned and only a ROM one
    // after them, the flag is set, and the follow-up request for RAM is answered with not found.
    if (picked.size() == max)
        for (int pos : order)
            if (s->store->dbs[pos].image.info.index > last) more = true;
    out_bytes o;
    o.s((unsigned)last);
    o.b(more ? 0x80 : 0);
    o.b((unsigned)picked.size());
    for (int pos : picked)
        dlp_encode_db_info(listed_info(s, pos), &o.v);
    add_arg(res, 0x20, std::move(o));
    return 0;
}

// Derives a stable ID from the index alone, so no table of IDs is needed: index 5 gives 0x00040000
// + 0x500 + 0x3B = 0x0004053B.
uint32_t qs_local_id(const qs_database &db)
{
    return 0x00040000u + (uint32_t)db.image.info.index * 0x100u + 0x3B;
}

// Writes six 32-bit values in a fixed order. Without full, the block sizes and the largest entry
// are sent as 0, so the layout stays the same for both ways of asking.
static void sizes_of(const qs_database &db, bool full, out_bytes *o)
{
    const hh_db_image &img = db.image;
    uint32_t data = 0, largest = 0;
    for (const hh_db_entry &e : img.entries) {
        data += (uint32_t)e.data.size();
        largest = std::max(largest, (uint32_t)e.data.size());
    }
    uint32_t count = (uint32_t)img.entries.size();
    // Each entry costs 8 bytes for a record or 10 for a resource on top of its data. Three records
    // of 100 bytes give 84 + 24 + 300 = 408.
    uint32_t total = 84 + count * (is_resource(db) ? 10 : 8) + data;
    o->l(count);
    o->l(total);
    o->l(data);
    o->l(full && img.has_app_info ? (uint32_t)img.app_info.size() : 0);
    o->l(full && img.has_sort_info ? (uint32_t)img.sort_info.size() : 0);
    o->l(full ? largest : 0);
}

// Three kinds of search share one reply: by name (0x20), by open handle (0x21), or by type and
// creator (0x22), tried in that order. Each branch must set pos and opts before the common part
// below.
int do_find_db(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    int pos = -1, handle = 0;
    bool by_handle = false;
    int opts;
    if (has_arg(req, 0x20)) {
        if (int e = get_arg(req, 0x20, 3, &a)) return e;
        opts = a.p[0];
        if (a.p[1] != 0) return DLP_ERR_NOT_FOUND;
        pos = qs_store_find(*s->store, text_at(a, 2).c_str());
        if (pos < 0) return DLP_ERR_NOT_FOUND;
    } else if (has_arg(req, 0x21)) {
        if (int e = get_arg(req, 0x21, 2, &a)) return e;
        opts = a.p[0];
        int error;
        qs_open_db *o = find_handle(s, a.p[1], &error);
        if (!o) return error;
        pos = o->db;
        // The handle asked about is kept, so the search for a handle further down is skipped even
        // when the same database is open more than once.
        handle = o->handle;
        by_handle = true;
    } else if (has_arg(req, 0x22)) {
        if (int e = get_arg(req, 0x22, 10, &a)) return e;
        opts = a.p[0];
        // The search position lives in the session between requests. Bit 0x80 starts over from
        // index 0; without it the search goes on after the last match.
        if (a.p[1] & 0x80) s->find_next = 0;
        uint32_t type = get_long(a.p + 2), creator = get_long(a.p + 6);
        std::vector<int> order;
        for (size_t i = 0; i < s->store->dbs.size(); i++)
            if (!s->store->dbs[i].deleted) order.push_back((int)i);
        std::sort(order.begin(), order.end(), [s](int x, int y) {
            return s->store->dbs[x].image.info.index < s->store->dbs[y].image.info.index;
        });
        for (int p : order) {
            const hh_db_info &info = s->store->dbs[p].image.info;
            if (info.index < s->find_next) continue;
            // A type or creator of 0 matches everything, so a request with both 0 walks through
            // the databases one by one in index order.
            if ((type == 0 || info.type == type) && (creator == 0 || info.creator == creator)) {
                pos = p;
                break;
            }
        }
        if (pos < 0) return DLP_ERR_NOT_FOUND;
        // Moves past the match, so a hit at index 7 makes the next search start at 8. A failed
        // search returns earlier and leaves the position unchanged.
        s->find_next = s->store->dbs[pos].image.info.index + 1;
    } else {
        return DLP_ERR_ARG_MISSING;
    }
    // Handles start at 1, so 0 can mean that none is known yet. When the database has several
    // handles, the one opened last is reported.
    if (!handle)
        for (const qs_open_db &o : s->open)
            if (o.db == pos) handle = o.handle;
    if (opts & 0x80) {
        out_bytes o;
        o.b(0);
        o.b(0);
        o.l(qs_local_id(s->store->dbs[pos]));
        // The open reference is made from the handle, for example 0x00005B03 for handle 3, and is
        // 0 for a database that is not open.
        o.l(handle ? 0x00005B00u + (uint32_t)handle : 0);
        hh_db_info info = listed_info(s, pos);
        // The reply carries 0xFFFF in place of the index. Only the copy from listed_info is
        // changed, so the store keeps the real one.
        info.index = 0xFFFF;
        dlp_encode_db_info(info, &o.v);
        add_arg(res, 0x20, std::move(o));
    }
    if (opts & 0x60) {
        out_bytes o;
        // The full sizes are given only when the database was found through an open handle.
        sizes_of(s->store->dbs[pos], by_handle, &o);
        add_arg(res, 0x21, std::move(o));
    }
    return 0;
}

/* ---- Opening, creating, closing ---- */

static int open_handle(qs_session *s, int pos, int mode, int *handle)
{
    if (s->open.size() >= MAX_OPEN) return DLP_ERR_TOO_MANY_OPEN;
    const qs_database &db = s->store->dbs[pos];
    if ((mode & DLP_MODE_WRITE) && db.rom) return DLP_ERR_READ_ONLY;
    // Several readers may share a database with one writer, but a second writer is refused, and an
    // exclusive open on either side rules out any other handle.
    for (const qs_open_db &o : s->open) {
        if (o.db != pos) continue;
        if ((o.mode & DLP_MODE_EXCLUSIVE) || (mode & DLP_MODE_EXCLUSIVE) ||
            ((o.mode & DLP_MODE_WRITE) && (mode & DLP_MODE_WRITE)))
            return DLP_ERR_DATABASE_OPEN;
    }
    // Takes the lowest free number: with 1 and 3 in use the new handle is 2. The limit of 32 keeps
    // handles within the single byte they have in requests and replies.
    int h = 1;
    while (std::any_of(s->open.begin(), s->open.end(),
                       [h](const qs_open_db &o) { return o.handle == h; }))
        h++;
    // The current modification number is saved so that closing can tell whether the database was
    // written. Adding to the vector may move its elements, so pointers from find_handle do not
    // survive this call.
    s->open.push_back(qs_open_db{h, pos, mode, 0, db.image.info.modnum});
    *handle = h;
    return 0;
}

int do_open_db(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 3, &a)) return e;
    if (a.p[0] != 0) return DLP_ERR_NOT_FOUND;
    int pos = qs_store_find(*s->store, text_at(a, 2).c_str());
    if (pos < 0) return DLP_ERR_NOT_FOUND;
    int handle;
    if (int e = open_handle(s, pos, a.p[1], &handle)) return e;
    out_bytes o;
    o.b((unsigned)handle);
    add_arg(res, 0x20, std::move(o));
    return 0;
}

// Creates an empty database and leaves it open for reading and writing; the desktop gets the
// handle and needs no OpenDB.
int do_create_db(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 15, &a)) return e;
    std::string name = text_at(a, 14);
    if (a.p[8] != 0) return DLP_ERR_PARAM;
    // Palm OS database names have at most 31 characters, 32 bytes with the closing NUL.
    if (name.empty() || name.size() > 31) return DLP_ERR_PARAM;
    if (qs_store_find(*s->store, name.c_str()) >= 0) return DLP_ERR_ALREADY_EXISTS;
    // Checked before the database is added. Otherwise open_handle would refuse only afterwards,
    // and a failed request would leave a new database in the store.
    if (s->open.size() >= MAX_OPEN) return DLP_ERR_TOO_MANY_OPEN;
    qs_database db;
    hh_db_info &info = db.image.info;
    info = hh_db_info{};
    snprintf(info.name, sizeof info.name, "%s", name.c_str());
    info.creator = get_long(a.p);
    info.type = get_long(a.p + 4);
    /* The handheld sets the backup bit on every database a desktop creates
     * (0x8008 while open for flags 0). */
    info.flags = (int)(get_short(a.p + 10) & (DLP_DB_RESOURCE | DLP_DB_BACKUP | 0x0010 | 0x0020)) |
                 DLP_DB_BACKUP;
    info.version = (int)get_short(a.p + 12);
    info.misc_flags = 0x40;
    info.create_date = info.modify_date = info.backup_date = qs_now(*s);
    info.index = qs_store_next_index(*s->store);
    // A seed of 0 makes qs_new_record_id start from its base value, so the first record created
    // here gets ID 0x00B0C001.
    db.image.unique_id_seed = 0;
    db.image.has_app_info = false;
    db.image.has_sort_info = false;
    db.changed = true;
    // This may move the databases in memory, so references into the list taken earlier become
    // invalid. Open handles hold positions and are unaffected.
    s->store->dbs.push_back(std::move(db));
    int handle;
    int e = open_handle(s, (int)s->store->dbs.size() - 1, DLP_MODE_READ | DLP_MODE_WRITE, &handle);
    if (e) return e;
    out_bytes o;
    o.b((unsigned)handle);
    add_arg(res, 0x20, std::move(o));
    return 0;
}

/* Palm OS stamps the current time on a database that was written while
 * open when it is closed, whatever SetDBInfo set in the meantime: only a
 * close after an open without writes keeps the dates it was given. */
static void stamp_if_written(qs_session *s, const qs_open_db &o)
{
    // A write is recognised by a changed modification number, so merely opening for writing leaves
    // the date alone.
    qs_database &db = db_of(s, o);
    if (db.rom || !(o.mode & DLP_MODE_WRITE) || db.image.info.modnum == o.modnum_at_open) return;
    db.image.info.modify_date = qs_now(*s);
    db.changed = true;
}

int do_close_db(qs_session *s, const dlp_request &req, dlp_response *)
{
    // Closing everything stamps each written database first, since the handles hold the numbers to
    // compare with and are gone after the clear.
    if (has_arg(req, 0x21)) {
        for (const qs_open_db &o : s->open)
            stamp_if_written(s, o);
        s->open.clear();
        return 0;
    }
    arg_view a;
    int flags = 0;
    if (has_arg(req, 0x22)) {
        if (int e = get_arg(req, 0x22, 2, &a)) return e;
        flags = a.p[1];
    } else if (int e = get_arg(req, 0x20, 1, &a)) {
        return e;
    }
    int error;
    qs_open_db *o = find_handle(s, a.p[0], &error);
    if (!o) return error;
    qs_database &db = db_of(s, *o);
    stamp_if_written(s, *o);
    // The desktop can ask for the backup date (0x80) and the modification date (0x40) to be set at
    // closing, even when nothing was written. This is ignored for ROM databases and handles
    // without write mode.
    if (!db.rom && (o->mode & DLP_MODE_WRITE) && (flags & 0xC0)) {
        if (flags & 0x80) db.image.info.backup_date = qs_now(*s);
        if (flags & 0x40) db.image.info.modify_date = qs_now(*s);
        db.changed = true;
    }
    // The pointer is turned into an offset for erase. It must come last, because o points into
    // this vector.
    s->open.erase(s->open.begin() + (o - s->open.data()));
    return 0;
}

int do_delete_db(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 3, &a)) return e;
    if (a.p[0] != 0) return DLP_ERR_NOT_FOUND;
    int pos = qs_store_find(*s->store, text_at(a, 2).c_str());
    if (pos < 0) return DLP_ERR_NOT_FOUND;
    qs_database &db = s->store->dbs[pos];
    if (db_is_open(s, pos)) return DLP_ERR_DATABASE_OPEN;
    if (db.rom) return DLP_ERR_READ_ONLY;
    // The entry is only marked, not erased, so the positions held by open handles on other
    // databases still fit.
    db.deleted = true;
    db.changed = true;
    return 0;
}

int do_read_open_db_info(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 1, false, &a, &o)) return e;
    out_bytes out;
    // The count has two bytes in the reply, so a larger number is sent as 0xFFFF.
    out.s((unsigned)std::min<size_t>(db_of(s, *o).image.entries.size(), 0xFFFF));
    add_arg(res, 0x20, std::move(out));
    return 0;
}

/* SetDBInfo (DLP 1.2): handle, unused, flags to clear (2), flags to set
 * (2), version (2; 0xFFFF = keep), creation, modification and backup dates
 * (8 each; year 0 = keep), type (4; 0 = keep), creator (4; 0 = keep), name
 * (empty = keep). */
int do_set_db_info(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 40, true, &a, &o)) return e;
    qs_database &db = db_of(s, *o);
    hh_db_info &info = db.image.info;
    std::string name = text_at(a, 40);
    if (name.size() > 31) return DLP_ERR_PARAM;
    // Sending the current name again is not a conflict. The name checks come before any field is
    // changed, so a refused request leaves the database as it was.
    if (!name.empty() && name != info.name) {
        int other = qs_store_find(*s->store, name.c_str());
        if (other >= 0) return DLP_ERR_ALREADY_EXISTS;
    }
    /* The system owns the resource and open bits. */
    int fixed = DLP_DB_RESOURCE | DLP_DB_OPEN;
    int clear = (int)get_short(a.p + 2) & ~fixed, set = (int)get_short(a.p + 4) & ~fixed;
    // Bits are cleared before others are set, so a bit in both masks ends up set.
    info.flags = (info.flags & ~clear) | set;
    if (get_short(a.p + 6) != 0xFFFF) info.version = (int)get_short(a.p + 6);
    time_t *dates[3] = {&info.create_date, &info.modify_date, &info.backup_date};
    // The three dates lie at offsets 8, 16 and 24, and the first two bytes of each are the year
    // that decides whether it is used.
    for (int i = 0; i < 3; i++)
        if (get_short(a.p + 8 + 8 * i) != 0) *dates[i] = dlp_date_decode(a.p + 8 + 8 * i);
    if (get_long(a.p + 32)) info.type = get_long(a.p + 32);
    if (get_long(a.p + 36)) info.creator = get_long(a.p + 36);
    if (!name.empty()) snprintf(info.name, sizeof info.name, "%s", name.c_str());
    // The modification number is not changed here, so on its own this request does not make
    // CloseDB replace the modification date just set.
    db.changed = true;
    return 0;
}
