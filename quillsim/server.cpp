/*
 * The Desktop Link server of the simulated handheld. It answers as the
 * emulated Palm OS 4.1 handheld of the recordings does:
 *
 * - A request that fails is answered with its error code and no arguments.
 *   A missing argument is 0x0014, one too short for its fixed part 0x0015, a
 *   bad value 0x0004. A handle that is not open is 0x0006 when no database
 *   is open at all, else 0x0004. Unknown function ids get 0x0002; the DLP 1.2
 *   functions this handheld does not offer get 0x000D.
 * - OpenDB, FindDB and DeleteDB of a missing database: 0x0005 (not 0x000A).
 *   Writing through a handle opened without the write bit: 0x000F.
 * - ReadRecord past the last record, of a missing ID, ReadNextModifiedRec
 *   with nothing left, ReadFeature of a missing feature, ReadSortBlock or
 *   ReadAppBlock without the block: 0x0005.
 * - WriteRecord with ID 0 makes a new record at the end with the next ID of
 *   the database's running sequence (0x00B0C001, 0x00B0C002, ... from a fresh
 *   seed); a known ID replaces that record and moves it after the others;
 *   an unknown non-zero ID makes a record with that ID. The attributes are
 *   stored as sent (0: clean; 0x40: dirty), except that a record sent both
 *   deleted and archived is kept archived only (0x08), as the handheld
 *   reports a deleted record whose data it kept.
 * - DeleteRecord removes records outright (one, all, or every record of the
 *   category in the ID's low byte); later records move down.
 * - ReadNextModifiedRec (and ReadNextModifiedRecInCategory) return, from
 *   the handle's index (ResetRecordIndex sets it to 0) in ascending order,
 *   every record that is dirty, deleted or archived, the last two even when
 *   not dirty; read-only handles too.
 * - CleanUpDatabase purges the deleted and archived records, dirty or not,
 *   and nothing else. ResetSyncFlags clears the dirty bit of every record
 *   (0xC0 becomes 0x80, 0x48 0x08) and nothing else: the database
 *   attributes stay. When either finds nothing to do the database does not
 *   change at all, so a sync that writes nothing changes nothing.
 * - The modification number counts the writes: +2 per WriteRecord, +1 per
 *   record whose dirty bit ResetSyncFlags clears, +2 per record
 *   CleanUpDatabase purges, +1 for each other change (a record deleted, a
 *   block or resource written, a category moved). Every change sets the
 *   modification date; ResetSyncFlags sets the backup date too.
 * - CreateDB sets the backup bit whatever flags it is given, and the new
 *   database's backup date is its creation date.
 * - EndOfSync with status 0 sets the last successful sync date to the
 *   last-sync date WriteUserInfo wrote in this session; without one, a
 *   handheld whose last-sync date is zero gets both dates set to its clock.
 *   Another status changes neither date, and the handheld logs "HotSync
 *   operation was interrupted". Afterwards MemoDB, when the sync changed it
 *   and Memo Pad sorts it alphabetically, is re-sorted by text (apps.cpp):
 *   IDs and attributes kept, modification number +1.
 * - ReadDBList returns 1 entry, or up to 20 with the multiple flag, and sets
 *   the "more" flag 0x80 only when the response is full and some database
 *   of any kind has a higher index.
 * - WriteUserInfo changes only the flagged fields; its date is the last-sync
 *   date (the last successful sync changes only at EndOfSync, above).
 *   WriteNetSyncInfo changes only the flagged fields.
 * - ReadStorageInfo reports one card with "more" set, as the device does.
 * - The sync log holds at most 2 KB per session (0x0011 when full).
 * - ProcessRPC runs a few system traps on a simulated address space
 *   (rpc.cpp), with the reply damaged the way the device's link damages it.
 */
#include "server.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "apps.h"
#include "hhcomm/trace.h"
#include "hhcomm/util.h"

namespace
{

struct out_bytes {
    std::vector<unsigned char> v;
    void b(unsigned x) { v.push_back((unsigned char)x); }
    void s(unsigned x)
    {
        b(x >> 8);
        b(x);
    }
    void l(uint32_t x)
    {
        s(x >> 16);
        s(x & 0xFFFF);
    }
    void bytes(const void *p, size_t n)
    {
        const unsigned char *c = (const unsigned char *)p;
        v.insert(v.end(), c, c + n);
    }
    void date(time_t t)
    {
        unsigned char d[8];
        dlp_date_encode(t, d);
        bytes(d, 8);
    }
};

/* A request argument, checked for presence and a minimum size. */
struct arg_view {
    const unsigned char *p = nullptr;
    size_t n = 0;
};

int get_arg(const dlp_request &req, int id, size_t min, arg_view *out)
{
    for (const dlp_arg &a : req.args) {
        if (a.id != id) continue;
        if (a.data.size() < min) return DLP_ERR_ARG_SIZE;
        out->p = a.data.data();
        out->n = a.data.size();
        return 0;
    }
    return DLP_ERR_ARG_MISSING;
}

bool has_arg(const dlp_request &req, int id)
{
    for (const dlp_arg &a : req.args)
        if (a.id == id) return true;
    return false;
}

/* A NUL-terminated text inside an argument (the whole rest if unterminated). */
std::string text_at(const arg_view &a, size_t offset)
{
    if (offset >= a.n) return std::string();
    const char *p = (const char *)a.p + offset;
    return std::string(p, strnlen(p, a.n - offset));
}

void add_arg(dlp_response *res, int id, out_bytes &&o)
{
    res->args.push_back(dlp_arg{id, std::move(o.v)});
}

enum { MAX_OPEN = 32, MAX_LIST = 20, NEW_ID_BASE = 0x00B0C000 };

} // namespace

void qs_session_start(qs_session *s, qs_store *store)
{
    s->store = store;
    s->open.clear();
    s->ended = false;
    s->end_status = 0;
    s->log_bytes = 0;
    s->find_next = 0;
    s->sync_date_written = false;
    s->machine = qs_machine{};
    s->machine.store = store;
}

time_t qs_now(const qs_session &s)
{
    return s.host_time(nullptr) + (s.store ? s.store->device.clock_offset : 0);
}

static qs_open_db *find_handle(qs_session *s, int handle, int *error)
{
    for (qs_open_db &o : s->open)
        if (o.handle == handle) return &o;
    *error = s->open.empty() ? DLP_ERR_NONE_OPEN : DLP_ERR_PARAM;
    return nullptr;
}

static qs_database &db_of(qs_session *s, const qs_open_db &o)
{
    return s->store->dbs[o.db];
}

static bool is_resource(const qs_database &db)
{
    return db.image.info.flags & DLP_DB_RESOURCE;
}

static bool db_is_open(const qs_session *s, int db)
{
    for (const qs_open_db &o : s->open)
        if (o.db == db) return true;
    return false;
}

/* A change to a database: written back after the sync, its modification
 * number raised by `step` and its modification date set. */
static void touch(qs_session *s, qs_database &db, uint32_t step = 1)
{
    db.changed = true;
    db.image.info.modnum += step;
    db.image.info.modify_date = qs_now(*s);
}

/* What ReadNextModifiedRec returns: a record changed since the last sync,
 * deleted or archived (these two even once their dirty bit is cleared, so
 * that no record is purged before a desktop has seen it). */
static bool is_modified(const hh_db_entry &e)
{
    return (e.attr & (DLP_ATTR_DIRTY | DLP_ATTR_DELETED | DLP_ATTR_ARCHIVED)) != 0;
}

/* The handle for a request that changes the database: open for writing, on
 * a RAM database. */
static qs_open_db *writable_handle(qs_session *s, int handle, int *error)
{
    qs_open_db *o = find_handle(s, handle, error);
    if (!o) return nullptr;
    if (!(o->mode & DLP_MODE_WRITE) || db_of(s, *o).rom) {
        *error = DLP_ERR_READ_ONLY;
        return nullptr;
    }
    return o;
}

/* The request's argument `id` (at least `min` bytes), whose first byte is a
 * handle: 0 with `a` and `o` filled, or the DLP error to answer. `write`
 * asks for a handle open for writing on a RAM database. */
static int handle_arg(qs_session *s, const dlp_request &req, int id, size_t min, bool write,
                      arg_view *a, qs_open_db **o)
{
    if (int e = get_arg(req, id, min, a)) return e;
    int error = 0;
    *o = write ? writable_handle(s, a->p[0], &error) : find_handle(s, a->p[0], &error);
    return *o ? 0 : error;
}

static hh_db_info listed_info(const qs_session *s, int pos)
{
    const qs_database &db = s->store->dbs[pos];
    hh_db_info info = db.image.info;
    info.misc_flags = db.rom ? 0 : 0x40;
    info.flags &= ~DLP_DB_OPEN;
    if (db_is_open(s, pos)) info.flags |= DLP_DB_OPEN;
    info.card = 0;
    return info;
}

/* ---- System ---- */

static int do_read_sys_info(qs_session *s, const dlp_request &, dlp_response *res)
{
    dlp_encode_sys_info(s->store->device.sys, res);
    return 0;
}

static int do_read_user_info(qs_session *s, const dlp_request &, dlp_response *res)
{
    out_bytes o;
    dlp_encode_user_info(s->store->device.user, &o.v);
    add_arg(res, 0x20, std::move(o));
    return 0;
}

static int do_write_user_info(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 22, &a)) return e;
    hh_user_info w;
    int flags;
    if (dlp_decode_write_user_info(a.p, a.n, &w, &flags) < 0) return DLP_ERR_ARG_SIZE;
    /* Only the fields whose mod flag is set change. */
    hh_user_info &u = s->store->device.user;
    if (flags & 0x80) u.user_id = w.user_id;
    if (flags & 0x08) u.viewer_id = w.viewer_id;
    if (flags & 0x40) u.last_sync_pc = w.last_sync_pc;
    if (flags & 0x20) {
        u.last_sync_date = w.last_sync_date;
        s->sync_date_written = true;
    }
    if (flags & 0x10) memcpy(u.username, w.username, sizeof u.username);
    s->store->device_changed = true;
    return 0;
}

static int do_get_time(qs_session *s, const dlp_request &, dlp_response *res)
{
    out_bytes o;
    o.date(qs_now(*s));
    add_arg(res, 0x20, std::move(o));
    return 0;
}

static int do_set_time(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 8, &a)) return e;
    unsigned year = get_short(a.p), month = a.p[2], day = a.p[3];
    if (year < 1904 || year > 2031 || month < 1 || month > 12 || day < 1 || day > 31 ||
        a.p[4] > 23 || a.p[5] > 59 || a.p[6] > 59)
        return DLP_ERR_PARAM;
    time_t t = dlp_date_decode(a.p);
    s->store->device.clock_offset = (long)(t - s->host_time(nullptr));
    s->store->device_changed = true;
    return 0;
}

static int do_read_storage_info(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 1, &a)) return e;
    if (a.p[0] != 0) return DLP_ERR_NOT_FOUND;
    const qs_card &c = s->store->device.card;
    size_t name_len = std::min<size_t>(c.name.size(), 114);
    size_t maker_len = std::min<size_t>(c.manufacturer.size(), 114);
    size_t size = 26 + name_len + maker_len;
    size += size & 1;
    out_bytes o;
    o.b(0); /* last card returned */
    o.b(1); /* "more": the device sets it although it has one card */
    o.b(0);
    o.b(1); /* one card in this response */
    o.b((unsigned)size);
    o.b(0);
    o.s((unsigned)c.version);
    o.date(c.creation);
    o.l(c.rom_size);
    o.l(c.ram_size);
    o.l(c.ram_free);
    o.b((unsigned)name_len);
    o.b((unsigned)maker_len);
    o.bytes(c.name.data(), name_len);
    o.bytes(c.manufacturer.data(), maker_len);
    if ((26 + name_len + maker_len) & 1) o.b(0);
    add_arg(res, 0x20, std::move(o));
    unsigned rom = 0, ram = 0;
    for (const qs_database &db : s->store->dbs) {
        if (db.deleted) continue;
        (db.rom ? rom : ram)++;
    }
    out_bytes x;
    x.s(rom);
    x.s(ram);
    for (int i = 0; i < 16; i++)
        x.b(0);
    add_arg(res, 0x21, std::move(x));
    return 0;
}

static int do_read_feature(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 6, &a)) return e;
    uint32_t creator = get_long(a.p);
    int number = (int)get_short(a.p + 4);
    const qs_device &dev = s->store->device;
    for (const qs_feature &f : dev.features) {
        if (f.creator == creator && f.number == number) {
            out_bytes o;
            o.l(f.value);
            add_arg(res, 0x20, std::move(o));
            return 0;
        }
    }
    if (creator == makelong("psys") && number == 1) {
        out_bytes o;
        o.l(dev.sys.rom_version);
        add_arg(res, 0x20, std::move(o));
        return 0;
    }
    return DLP_ERR_NOT_FOUND;
}

static int do_read_netsync(qs_session *s, const dlp_request &, dlp_response *res)
{
    out_bytes o;
    dlp_encode_netsync_info(s->store->device.netsync, &o.v);
    add_arg(res, 0x20, std::move(o));
    return 0;
}

static int do_write_netsync(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 24, &a)) return e;
    int flags = a.p[0];
    size_t sizes[3] = {get_short(a.p + 18), get_short(a.p + 20), get_short(a.p + 22)};
    if (24 + sizes[0] + sizes[1] + sizes[2] > a.n) return DLP_ERR_ARG_SIZE;
    hh_netsync_info &n = s->store->device.netsync;
    char *fields[3] = {n.host_name, n.host_address, n.host_subnet_mask};
    size_t caps[3] = {sizeof n.host_name, sizeof n.host_address, sizeof n.host_subnet_mask};
    int bits[3] = {0x40, 0x20, 0x10};
    std::string texts[3];
    size_t at = 24;
    for (int i = 0; i < 3; i++) {
        const char *p = (const char *)a.p + at;
        texts[i] = std::string(p, strnlen(p, sizes[i]));
        at += sizes[i];
        if ((flags & bits[i]) && texts[i].size() >= caps[i]) return DLP_ERR_PARAM;
    }
    if (flags & 0x80) n.lan_sync = a.p[1];
    for (int i = 0; i < 3; i++)
        if (flags & bits[i]) snprintf(fields[i], caps[i], "%s", texts[i].c_str());
    s->store->device_changed = true;
    return 0;
}

static int do_add_log(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 0, &a)) return e;
    std::string text = text_at(a, 0);
    if (s->log_bytes + text.size() + 1 > QS_MAX_LOG) return DLP_ERR_LIMIT_EXCEEDED;
    s->log_bytes += text.size() + 1;
    s->store->log.push_back(text);
    return 0;
}

/* The end of the sync, as the handheld's HotSync application ends it. A
 * sync ended with status 0 is a successful one: its date is the last-sync
 * date the desktop wrote (or, on a handheld that has never synced and was
 * given none, the handheld's clock, for both dates). Any other status
 * leaves the dates and logs the interruption. Then Memo Pad, told of the
 * sync, files its memos by text again. */
static int do_end_of_sync(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 2, &a)) return e;
    s->ended = true;
    s->end_status = (int)get_short(a.p);
    hh_user_info &u = s->store->device.user;
    if (s->end_status == 0) {
        if (s->sync_date_written) {
            u.successful_sync_date = u.last_sync_date;
            s->store->device_changed = true;
        } else if (u.last_sync_date == 0) {
            u.last_sync_date = u.successful_sync_date = qs_now(*s);
            s->store->device_changed = true;
        }
    } else {
        /* The handheld's own entry, beyond the desktop's 2 KB. */
        s->store->log.push_back(QS_INTERRUPTED_ENTRY);
    }
    for (qs_database &db : s->store->dbs)
        if (db.changed && !db.deleted && !db.rom && qs_memo_sorts_by_text(db.image) &&
            qs_memo_resort(&db.image))
            db.image.info.modnum++;
    return 0;
}

/* ---- Database list ---- */

static int do_read_db_list(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 4, &a)) return e;
    int flags = a.p[0];
    int card = a.p[1];
    int start = (int)get_short(a.p + 2);
    if (card != 0) return DLP_ERR_NOT_FOUND;
    bool want_ram = flags & DLP_DBLIST_RAM, want_rom = flags & DLP_DBLIST_ROM;
    if (!want_ram && !want_rom) want_ram = true;
    size_t max = (flags & DLP_DBLIST_MULTIPLE) ? MAX_LIST : 1;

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
        if (picked.size() == max) break;
        picked.push_back(pos);
    }
    if (picked.empty()) return DLP_ERR_NOT_FOUND;
    int last = s->store->dbs[picked.back()].image.info.index;
    bool more = false;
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

uint32_t qs_local_id(const qs_database &db)
{
    return 0x00040000u + (uint32_t)db.image.info.index * 0x100u + 0x3B;
}

static void sizes_of(const qs_database &db, bool full, out_bytes *o)
{
    const hh_db_image &img = db.image;
    uint32_t data = 0, largest = 0;
    for (const hh_db_entry &e : img.entries) {
        data += (uint32_t)e.data.size();
        largest = std::max(largest, (uint32_t)e.data.size());
    }
    uint32_t count = (uint32_t)img.entries.size();
    uint32_t total = 84 + count * (is_resource(db) ? 10 : 8) + data;
    o->l(count);
    o->l(total);
    o->l(data);
    o->l(full && img.has_app_info ? (uint32_t)img.app_info.size() : 0);
    o->l(full && img.has_sort_info ? (uint32_t)img.sort_info.size() : 0);
    o->l(full ? largest : 0);
}

static int do_find_db(qs_session *s, const dlp_request &req, dlp_response *res)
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
        handle = o->handle;
        by_handle = true;
    } else if (has_arg(req, 0x22)) {
        if (int e = get_arg(req, 0x22, 10, &a)) return e;
        opts = a.p[0];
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
            if ((type == 0 || info.type == type) && (creator == 0 || info.creator == creator)) {
                pos = p;
                break;
            }
        }
        if (pos < 0) return DLP_ERR_NOT_FOUND;
        s->find_next = s->store->dbs[pos].image.info.index + 1;
    } else {
        return DLP_ERR_ARG_MISSING;
    }
    if (!handle)
        for (const qs_open_db &o : s->open)
            if (o.db == pos) handle = o.handle;
    if (opts & 0x80) {
        out_bytes o;
        o.b(0);
        o.b(0);
        o.l(qs_local_id(s->store->dbs[pos]));
        o.l(handle ? 0x00005B00u + (uint32_t)handle : 0);
        hh_db_info info = listed_info(s, pos);
        info.index = 0xFFFF;
        dlp_encode_db_info(info, &o.v);
        add_arg(res, 0x20, std::move(o));
    }
    if (opts & 0x60) {
        out_bytes o;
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
    for (const qs_open_db &o : s->open) {
        if (o.db != pos) continue;
        if ((o.mode & DLP_MODE_EXCLUSIVE) || (mode & DLP_MODE_EXCLUSIVE) ||
            ((o.mode & DLP_MODE_WRITE) && (mode & DLP_MODE_WRITE)))
            return DLP_ERR_DATABASE_OPEN;
    }
    int h = 1;
    while (std::any_of(s->open.begin(), s->open.end(),
                       [h](const qs_open_db &o) { return o.handle == h; }))
        h++;
    s->open.push_back(qs_open_db{h, pos, mode, 0});
    *handle = h;
    return 0;
}

static int do_open_db(qs_session *s, const dlp_request &req, dlp_response *res)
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

static int do_create_db(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 15, &a)) return e;
    std::string name = text_at(a, 14);
    if (a.p[8] != 0) return DLP_ERR_PARAM;
    if (name.empty() || name.size() > 31) return DLP_ERR_PARAM;
    if (qs_store_find(*s->store, name.c_str()) >= 0) return DLP_ERR_ALREADY_EXISTS;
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
    db.image.unique_id_seed = 0;
    db.image.has_app_info = false;
    db.image.has_sort_info = false;
    db.changed = true;
    s->store->dbs.push_back(std::move(db));
    int handle;
    int e = open_handle(s, (int)s->store->dbs.size() - 1, DLP_MODE_READ | DLP_MODE_WRITE, &handle);
    if (e) return e;
    out_bytes o;
    o.b((unsigned)handle);
    add_arg(res, 0x20, std::move(o));
    return 0;
}

static int do_close_db(qs_session *s, const dlp_request &req, dlp_response *)
{
    if (has_arg(req, 0x21)) {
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
    if (!db.rom && (o->mode & DLP_MODE_WRITE) && (flags & 0xC0)) {
        if (flags & 0x80) db.image.info.backup_date = qs_now(*s);
        if (flags & 0x40) db.image.info.modify_date = qs_now(*s);
        db.changed = true;
    }
    s->open.erase(s->open.begin() + (o - s->open.data()));
    return 0;
}

static int do_delete_db(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    if (int e = get_arg(req, 0x20, 3, &a)) return e;
    if (a.p[0] != 0) return DLP_ERR_NOT_FOUND;
    int pos = qs_store_find(*s->store, text_at(a, 2).c_str());
    if (pos < 0) return DLP_ERR_NOT_FOUND;
    qs_database &db = s->store->dbs[pos];
    if (db_is_open(s, pos)) return DLP_ERR_DATABASE_OPEN;
    if (db.rom) return DLP_ERR_READ_ONLY;
    db.deleted = true;
    db.changed = true;
    return 0;
}

static int do_read_open_db_info(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 1, false, &a, &o)) return e;
    out_bytes out;
    out.s((unsigned)std::min<size_t>(db_of(s, *o).image.entries.size(), 0xFFFF));
    add_arg(res, 0x20, std::move(out));
    return 0;
}

/* SetDBInfo (DLP 1.2): handle, unused, flags to clear (2), flags to set
 * (2), version (2; 0xFFFF = keep), creation, modification and backup dates
 * (8 each; year 0 = keep), type (4; 0 = keep), creator (4; 0 = keep), name
 * (empty = keep). */
static int do_set_db_info(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 40, true, &a, &o)) return e;
    qs_database &db = db_of(s, *o);
    hh_db_info &info = db.image.info;
    std::string name = text_at(a, 40);
    if (name.size() > 31) return DLP_ERR_PARAM;
    if (!name.empty() && name != info.name) {
        int other = qs_store_find(*s->store, name.c_str());
        if (other >= 0) return DLP_ERR_ALREADY_EXISTS;
    }
    /* The system owns the resource and open bits. */
    int fixed = DLP_DB_RESOURCE | DLP_DB_OPEN;
    int clear = (int)get_short(a.p + 2) & ~fixed, set = (int)get_short(a.p + 4) & ~fixed;
    info.flags = (info.flags & ~clear) | set;
    if (get_short(a.p + 6) != 0xFFFF) info.version = (int)get_short(a.p + 6);
    time_t *dates[3] = {&info.create_date, &info.modify_date, &info.backup_date};
    for (int i = 0; i < 3; i++)
        if (get_short(a.p + 8 + 8 * i) != 0) *dates[i] = dlp_date_decode(a.p + 8 + 8 * i);
    if (get_long(a.p + 32)) info.type = get_long(a.p + 32);
    if (get_long(a.p + 36)) info.creator = get_long(a.p + 36);
    if (!name.empty()) snprintf(info.name, sizeof info.name, "%s", name.c_str());
    db.changed = true;
    return 0;
}

/* ---- Blocks ---- */

static int do_read_block(qs_session *s, const dlp_request &req, dlp_response *res, bool sort)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 6, false, &a, &o)) return e;
    const hh_db_image &img = db_of(s, *o).image;
    bool has = sort ? img.has_sort_info : img.has_app_info;
    const std::vector<unsigned char> &block = sort ? img.sort_info : img.app_info;
    if (!has) return DLP_ERR_NOT_FOUND;
    size_t offset = get_short(a.p + 2), count = get_short(a.p + 4);
    if (offset > block.size()) return DLP_ERR_PARAM;
    count = std::min(count, block.size() - offset);
    out_bytes out;
    out.s((unsigned)std::min<size_t>(block.size(), 0xFFFF));
    out.bytes(block.data() + offset, count);
    add_arg(res, 0x20, std::move(out));
    return 0;
}

static int do_write_block(qs_session *s, const dlp_request &req, bool sort)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 4, true, &a, &o)) return e;
    size_t size = get_short(a.p + 2);
    if (4 + size > a.n) return DLP_ERR_ARG_SIZE;
    qs_database &db = db_of(s, *o);
    bool &has = sort ? db.image.has_sort_info : db.image.has_app_info;
    std::vector<unsigned char> &block = sort ? db.image.sort_info : db.image.app_info;
    has = size > 0;
    block.assign(a.p + 4, a.p + 4 + size);
    touch(s, db);
    return 0;
}

/* ---- Records ---- */

static void record_response(const hh_db_entry &e, size_t index, size_t offset, size_t count,
                            dlp_response *res)
{
    out_bytes o;
    o.l(e.id);
    o.s((unsigned)index);
    o.s((unsigned)std::min<size_t>(e.data.size(), 0xFFFF));
    o.b((unsigned)e.attr);
    o.b((unsigned)e.category);
    if (offset < e.data.size())
        o.bytes(e.data.data() + offset, std::min(count, e.data.size() - offset));
    add_arg(res, 0x20, std::move(o));
}

static int do_read_record(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    bool by_id = has_arg(req, 0x20);
    if (int e = by_id ? get_arg(req, 0x20, 10, &a) : get_arg(req, 0x21, 8, &a)) return e;
    int error;
    qs_open_db *o = find_handle(s, a.p[0], &error);
    if (!o) return error;
    const qs_database &db = db_of(s, *o);
    if (is_resource(db)) return DLP_ERR_NOT_SUPPORTED;
    const std::vector<hh_db_entry> &entries = db.image.entries;
    size_t index;
    const unsigned char *tail;
    if (by_id) {
        uint32_t id = get_long(a.p + 2);
        index = 0;
        while (index < entries.size() && entries[index].id != id)
            index++;
        tail = a.p + 6;
    } else {
        index = get_short(a.p + 2);
        tail = a.p + 4;
    }
    if (index >= entries.size()) return DLP_ERR_NOT_FOUND;
    record_response(entries[index], index, get_short(tail), get_short(tail + 2), res);
    return 0;
}

static int do_read_next_modified(qs_session *s, const dlp_request &req, dlp_response *res)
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
static int do_read_next_in_category(qs_session *s, const dlp_request &req, dlp_response *res,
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

static int do_move_category(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 3, true, &a, &o)) return e;
    qs_database &db = db_of(s, *o);
    if (is_resource(db)) return DLP_ERR_NOT_SUPPORTED;
    int from = a.p[1], to = a.p[2];
    if (from > 15 || to > 15) return DLP_ERR_PARAM;
    bool any = false;
    for (hh_db_entry &e : db.image.entries)
        if (e.category == from && !(e.attr & (DLP_ATTR_DELETED | DLP_ATTR_BUSY))) {
            e.category = to;
            any = true;
        }
    if (any) touch(s, db);
    return 0;
}

uint32_t qs_new_record_id(hh_db_image *img)
{
    uint32_t id = img->unique_id_seed & 0xFFFFFF;
    if (id == 0) id = NEW_ID_BASE;
    for (;;) {
        id = (id + 1) & 0xFFFFFF;
        if (id == 0) id = 1;
        bool used = std::any_of(img->entries.begin(), img->entries.end(),
                                [id](const hh_db_entry &e) { return e.id == id; });
        if (!used) break;
    }
    img->unique_id_seed = id;
    return id;
}

static int do_write_record(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 8, true, &a, &o)) return e;
    qs_database &db = db_of(s, *o);
    if (is_resource(db)) return DLP_ERR_NOT_SUPPORTED;
    uint32_t id = get_long(a.p + 2);
    int attr = qs_record_attr(a.p[6] & (DLP_ATTR_DELETED | DLP_ATTR_DIRTY | DLP_ATTR_SECRET |
                                        DLP_ATTR_ARCHIVED));
    int category = a.p[7];
    size_t size = a.n - 8;
    if (id > 0xFFFFFF || category > 15) return DLP_ERR_PARAM;
    if (size > s->store->device.sys.max_rec_size) return DLP_ERR_LIMIT_EXCEEDED;
    std::vector<hh_db_entry> &entries = db.image.entries;
    auto known = id == 0 ? entries.end()
                         : std::find_if(entries.begin(), entries.end(),
                                        [id](const hh_db_entry &e) { return e.id == id; });
    if (known != entries.end()) {
        /* A rewritten record moves after the others, as on the handheld. */
        std::rotate(known, known + 1, entries.end());
    } else {
        if (entries.size() >= 0xFFFF) return DLP_ERR_NOT_ENOUGH_SPACE;
        if (id == 0) id = qs_new_record_id(&db.image);
        entries.push_back(hh_db_entry{id, 0, 0, 0, {}});
    }
    hh_db_entry *target = &entries.back();
    target->attr = attr;
    target->category = category;
    target->type = 0;
    target->data.assign(a.p + 8, a.p + a.n);
    touch(s, db, 2);
    out_bytes out;
    out.l(id);
    add_arg(res, 0x20, std::move(out));
    return 0;
}

static int do_delete_record(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 6, true, &a, &o)) return e;
    qs_database &db = db_of(s, *o);
    if (is_resource(db)) return DLP_ERR_NOT_SUPPORTED;
    int flags = a.p[1];
    uint32_t id = get_long(a.p + 2);
    std::vector<hh_db_entry> &entries = db.image.entries;
    if (flags & 0x80) {
        entries.clear();
    } else if (flags & 0x40) {
        uint32_t category = id & 0xFF;
        if (category > 15) return DLP_ERR_PARAM;
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [category](const hh_db_entry &e) {
                                         return (uint32_t)e.category == category;
                                     }),
                      entries.end());
    } else {
        auto it = std::find_if(entries.begin(), entries.end(),
                               [id](const hh_db_entry &e) { return e.id == id; });
        if (it == entries.end()) return DLP_ERR_NOT_FOUND;
        entries.erase(it);
    }
    touch(s, db);
    return 0;
}

static int do_read_id_list(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 6, false, &a, &o)) return e;
    const qs_database &db = db_of(s, *o);
    if (is_resource(db)) return DLP_ERR_NOT_SUPPORTED;
    size_t start = get_short(a.p + 2), max = get_short(a.p + 4);
    max = std::min<size_t>(max, (0xFFFF - 2) / 4);
    const std::vector<hh_db_entry> &entries = db.image.entries;
    out_bytes out;
    size_t count = start < entries.size() ? std::min(max, entries.size() - start) : 0;
    out.s((unsigned)count);
    for (size_t i = 0; i < count; i++)
        out.l(entries[start + i].id);
    add_arg(res, 0x20, std::move(out));
    return 0;
}

static int do_reset_record_index(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 1, false, &a, &o)) return e;
    o->next = 0;
    return 0;
}

static int do_clean_up(qs_session *s, const dlp_request &req, dlp_response *)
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

static int do_reset_sync_flags(qs_session *s, const dlp_request &req, dlp_response *)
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

/* ---- Resources ---- */

static int do_read_resource(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    bool by_index = has_arg(req, 0x20);
    if (int e = by_index ? get_arg(req, 0x20, 8, &a) : get_arg(req, 0x21, 12, &a)) return e;
    int error;
    qs_open_db *o = find_handle(s, a.p[0], &error);
    if (!o) return error;
    const qs_database &db = db_of(s, *o);
    if (!is_resource(db)) return DLP_ERR_NOT_SUPPORTED;
    const std::vector<hh_db_entry> &entries = db.image.entries;
    size_t index = 0;
    const unsigned char *tail;
    if (by_index) {
        index = get_short(a.p + 2);
        tail = a.p + 4;
    } else {
        uint32_t type = get_long(a.p + 2);
        uint32_t id = get_short(a.p + 6);
        while (index < entries.size() && !(entries[index].type == type && entries[index].id == id))
            index++;
        tail = a.p + 8;
    }
    if (index >= entries.size()) return DLP_ERR_NOT_FOUND;
    const hh_db_entry &e = entries[index];
    size_t offset = get_short(tail), count = get_short(tail + 2);
    out_bytes out;
    out.l(e.type);
    out.s(e.id & 0xFFFF);
    out.s((unsigned)index);
    out.s((unsigned)std::min<size_t>(e.data.size(), 0xFFFF));
    if (offset < e.data.size())
        out.bytes(e.data.data() + offset, std::min(count, e.data.size() - offset));
    add_arg(res, 0x20, std::move(out));
    return 0;
}

static int do_write_resource(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 10, true, &a, &o)) return e;
    qs_database &db = db_of(s, *o);
    if (!is_resource(db)) return DLP_ERR_NOT_SUPPORTED;
    uint32_t type = get_long(a.p + 2);
    uint32_t id = get_short(a.p + 6);
    size_t size = get_short(a.p + 8);
    if (10 + size > a.n) return DLP_ERR_ARG_SIZE;
    if (size > s->store->device.sys.max_rec_size) return DLP_ERR_LIMIT_EXCEEDED;
    std::vector<hh_db_entry> &entries = db.image.entries;
    hh_db_entry *target = nullptr;
    for (hh_db_entry &e : entries)
        if (e.type == type && e.id == id) target = &e;
    if (!target) {
        entries.push_back(hh_db_entry{id, 0, 0, type, {}});
        target = &entries.back();
    }
    target->data.assign(a.p + 10, a.p + 10 + size);
    touch(s, db);
    return 0;
}

static int do_delete_resource(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 8, true, &a, &o)) return e;
    qs_database &db = db_of(s, *o);
    if (!is_resource(db)) return DLP_ERR_NOT_SUPPORTED;
    std::vector<hh_db_entry> &entries = db.image.entries;
    if (a.p[1] & 0x80) {
        entries.clear();
    } else {
        uint32_t type = get_long(a.p + 2);
        uint32_t id = get_short(a.p + 6);
        auto it = std::find_if(entries.begin(), entries.end(), [type, id](const hh_db_entry &e) {
            return e.type == type && e.id == id;
        });
        if (it == entries.end()) return DLP_ERR_NOT_FOUND;
        entries.erase(it);
    }
    touch(s, db);
    return 0;
}

/* ---- Dispatch ---- */

void qs_dispatch(qs_session *s, const dlp_request &req, dlp_response *res)
{
    res->function = req.function & 0x7F;
    res->error = 0;
    res->args.clear();
    int e;
    switch (req.function) {
    case DLP_ReadUserInfo:
        e = do_read_user_info(s, req, res);
        break;
    case DLP_WriteUserInfo:
        e = do_write_user_info(s, req, res);
        break;
    case DLP_ReadSysInfo:
        e = do_read_sys_info(s, req, res);
        break;
    case DLP_GetSysDateTime:
        e = do_get_time(s, req, res);
        break;
    case DLP_SetSysDateTime:
        e = do_set_time(s, req, res);
        break;
    case DLP_ReadStorageInfo:
        e = do_read_storage_info(s, req, res);
        break;
    case DLP_ReadDBList:
        e = do_read_db_list(s, req, res);
        break;
    case DLP_OpenDB:
        e = do_open_db(s, req, res);
        break;
    case DLP_CreateDB:
        e = do_create_db(s, req, res);
        break;
    case DLP_CloseDB:
        e = do_close_db(s, req, res);
        break;
    case DLP_DeleteDB:
        e = do_delete_db(s, req, res);
        break;
    case DLP_ReadAppBlock:
        e = do_read_block(s, req, res, false);
        break;
    case DLP_WriteAppBlock:
        e = do_write_block(s, req, false);
        break;
    case DLP_ReadSortBlock:
        e = do_read_block(s, req, res, true);
        break;
    case DLP_WriteSortBlock:
        e = do_write_block(s, req, true);
        break;
    case DLP_ReadNextModifiedRec:
        e = do_read_next_modified(s, req, res);
        break;
    case DLP_ReadRecord:
        e = do_read_record(s, req, res);
        break;
    case DLP_WriteRecord:
        e = do_write_record(s, req, res);
        break;
    case DLP_DeleteRecord:
        e = do_delete_record(s, req, res);
        break;
    case DLP_ReadResource:
        e = do_read_resource(s, req, res);
        break;
    case DLP_WriteResource:
        e = do_write_resource(s, req, res);
        break;
    case DLP_DeleteResource:
        e = do_delete_resource(s, req, res);
        break;
    case DLP_CleanUpDatabase:
        e = do_clean_up(s, req, res);
        break;
    case DLP_ResetSyncFlags:
        e = do_reset_sync_flags(s, req, res);
        break;
    case DLP_AddSyncLogEntry:
        e = do_add_log(s, req, res);
        break;
    case DLP_ReadOpenDBInfo:
        e = do_read_open_db_info(s, req, res);
        break;
    case DLP_OpenConduit:
        e = 0;
        break;
    case DLP_EndOfSync:
        e = do_end_of_sync(s, req, res);
        break;
    case DLP_ResetRecordIndex:
        e = do_reset_record_index(s, req, res);
        break;
    case DLP_ReadRecordIDList:
        e = do_read_id_list(s, req, res);
        break;
    case DLP_ReadNetSyncInfo:
        e = do_read_netsync(s, req, res);
        break;
    case DLP_WriteNetSyncInfo:
        e = do_write_netsync(s, req, res);
        break;
    case DLP_ReadFeature:
        e = do_read_feature(s, req, res);
        break;
    case DLP_FindDB:
        e = do_find_db(s, req, res);
        break;
    case DLP_ProcessRPC: {
        std::vector<unsigned char> reply;
        e = req.args.empty() ? DLP_ERR_PARAM : qs_process_rpc(s, req.args[0].data, &reply);
        if (!e) res->args.push_back(dlp_arg{0, std::move(reply)});
        break;
    }
    case DLP_SetDBInfo:
        e = do_set_db_info(s, req, res);
        break;
    case DLP_MoveCategory:
        e = do_move_category(s, req, res);
        break;
    case 0x32:
        e = do_read_next_in_category(s, req, res, false);
        break; /* ReadNextRecInCategory */
    case 0x33:
        e = do_read_next_in_category(s, req, res, true);
        break; /* ...ModifiedRecInCategory */
    case DLP_ResetSystem:
        e = 0;
        break; /* the handheld resets after the sync */
    default:
        /* The rest of DLP 1.2 exists on the device but is not offered here;
         * anything newer or unknown is an illegal request. */
        e = (req.function >= 0x10 && req.function <= 0x3A) ? DLP_ERR_NOT_SUPPORTED
                                                           : DLP_ERR_ILLEGAL_REQ;
        break;
    }
    if (e) {
        res->error = e;
        res->args.clear();
    }
}

/* ---- Tracing: the decoders are the link library's (hhcomm/trace.h) ---- */

void qs_trace_request(FILE *out, const dlp_request &req)
{
    dlp_print_request(out, "quillsim: ", req);
}

void qs_trace_response(FILE *out, const dlp_response &res)
{
    dlp_print_response(out, "quillsim: ", res);
}

/* The fault injected into this request, if any: the last one given that
 * matches wins. `n` counts calls of `function` (0 for a request that did
 * not decode), `nth_request` every request of the session. */
static const qs_fault *fault_for(const qs_session *s, int function, int n, int nth_request)
{
    const qs_fault *fault = nullptr;
    for (const qs_fault &f : s->faults) {
        if (f.function == QS_FAULT_ANY) {
            if (f.nth == nth_request) fault = &f;
        } else if (n > 0 && f.function == function && (f.nth == 0 || f.nth == n)) {
            fault = &f;
        }
    }
    return fault;
}

int qs_handle_message(qs_session *s, const unsigned char *data, size_t size,
                      std::vector<unsigned char> *out)
{
    out->clear();
    if (size == 0) return -1;
    bool dup_answer = false;
    dlp_request &req = s->req;
    dlp_response &res = s->res;
    res.args.clear();
    int nth_request = ++s->requests;
    bool decoded = dlp_decode_request(data, size, &req) >= 0;
    int function = decoded ? req.function : data[0] & 0x7F;
    if (!decoded) {
        if (s->trace)
            fprintf(s->trace, "quillsim: > malformed request (%zu bytes, id 0x%02x)\n", size,
                    data[0]);
    } else if (s->trace) {
        qs_trace_request(s->trace, req);
    }
    int n = decoded ? ++s->calls[function & 0x7F] : 0;
    const qs_fault *fault = fault_for(s, function, n, nth_request);
    if (fault && fault->error == QS_FAULT_DROP) {
        if (s->trace) fprintf(s->trace, "quillsim: dropping the link (--fail)\n");
        s->dropped = true;
        return 1;
    }
    if (fault && fault->error == QS_FAULT_STALL) {
        if (s->trace) fprintf(s->trace, "quillsim: going silent (--fail)\n");
        s->dropped = true;
        return 2;
    }
    if (fault && fault->error == QS_FAULT_DUP) {
        if (s->trace) fprintf(s->trace, "quillsim: answering twice (--fail)\n");
        dup_answer = true;
        fault = nullptr;
    }
    if (fault) {
        res.function = function;
        res.error = fault->error;
    } else if (decoded) {
        qs_dispatch(s, req, &res);
    } else {
        res.function = function;
        res.error = DLP_ERR_BAD_WRAPPER;
    }
    if (s->trace) qs_trace_response(s->trace, res);
    if (!s->scratch) s->scratch.reset(hh_buffer_new(256));
    hh_buffer *buf = s->scratch.get();
    if (!buf) return -1;
    long nbytes = dlp_encode_response(res, buf);
    if (nbytes < 0) return -1;
    out->assign(buf->data, buf->data + buf->used);
    return dup_answer ? 3 : 0;
}

int qs_parse_fault(const char *spec, qs_fault *out, std::string *error)
{
    std::string text = spec ? spec : "";
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
        *error = "--fail takes FUNCTION=CODE or FUNCTION#N=CODE";
        return -1;
    }
    std::string name = text.substr(0, eq), code = text.substr(eq + 1);
    int nth = 0;
    size_t hash = name.find('#');
    if (hash != std::string::npos) {
        char *end = nullptr;
        long v = strtol(name.c_str() + hash + 1, &end, 10);
        if (*end || v < 1 || v > 100000) {
            *error = "--fail: the call number after # must be 1 or more";
            return -1;
        }
        nth = (int)v;
        name.resize(hash);
    }
    int function = -1;
    if (name == "*") {
        if (nth == 0) {
            *error = "--fail: '*' needs the request number: *#N=CODE";
            return -1;
        }
        function = QS_FAULT_ANY;
    } else {
        for (int id = 0x10; id < 0x80 && function < 0; id++) {
            const char *n = dlp_function_name(id);
            if (n && strcasecmp(n, name.c_str()) == 0) function = id;
        }
        if (function < 0 && !name.empty()) {
            char *end = nullptr;
            long v = strtol(name.c_str(), &end, 0);
            if (!*end && v >= 0x10 && v < 0x80) function = (int)v;
        }
        if (function < 0) {
            *error = "--fail: no DLP function '" + name + "'";
            return -1;
        }
    }
    int err;
    if (strcasecmp(code.c_str(), "drop") == 0) {
        err = QS_FAULT_DROP;
    } else if (strcasecmp(code.c_str(), "stall") == 0) {
        err = QS_FAULT_STALL;
    } else if (strcasecmp(code.c_str(), "dup") == 0) {
        err = QS_FAULT_DUP;
    } else {
        char *end = nullptr;
        long v = code.empty() ? -1 : strtol(code.c_str(), &end, 0);
        if (code.empty() || *end || v < 1 || v > 0xFFFF) {
            *error = "--fail: the code must be a DLP error from 1 to 0xFFFF, drop, stall or dup";
            return -1;
        }
        err = (int)v;
    }
    *out = qs_fault{function, nth, err};
    return 0;
}
