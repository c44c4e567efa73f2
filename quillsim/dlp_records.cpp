/*
 * The Desktop Link requests on what a database holds: its application and
 * sort blocks, its records (read, written, deleted, listed by ID, moved
 * between categories) and the resources of a resource database. How a sync
 * walks the changed records and settles them afterwards is in
 * dlp_sync_flags.cpp. As the handheld of the recordings:
 *
 * - WriteRecord with ID 0 makes a new record at the end with the next ID of
 *   the database's running sequence (0x00B0C001, 0x00B0C002, ... from a fresh
 *   seed); a known ID replaces that record and moves it after the others;
 *   an unknown non-zero ID makes a record with that ID. The attributes are
 *   stored as sent (0: clean; 0x40: dirty), except that a record sent both
 *   deleted and archived is kept archived only (0x08), as the handheld
 *   reports a deleted record whose data it kept.
 * - DeleteRecord removes records outright (one, all, or every record of the
 *   category in the ID's low byte); later records move down.
 */
#include <algorithm>
#include <vector>

#include "handlers.h"
#include "hhcomm/util.h"

// Reads and changes the contents of one open database, found through the handle at the start of
// each request. Handlers check the handle, the kind of database and the sizes before they change
// the entries, then call touch to note the change. Records and resources share one vector of
// entries, so a position in it is the index the desktop sees, and removing or rewriting an entry
// shifts the ones after it. Records are addressed by ID or index, resources by type and ID or by
// index. The value here is where record IDs start when a database has no seed.
enum { NEW_ID_BASE = 0x00B0C000 };

/* ---- Blocks ---- */

int do_read_block(qs_session *s, const dlp_request &req, dlp_response *res, bool sort)
{
    // One body serves both the application and the sort block, chosen by sort. Only the block that
    // is picked differs.
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 6, false, &a, &o)) return e;
    const hh_db_image &img = db_of(s, *o).image;
    bool has = sort ? img.has_sort_info : img.has_app_info;
    const std::vector<unsigned char> &block = sort ? img.sort_info : img.app_info;
    if (!has) return DLP_ERR_NOT_FOUND;
    size_t offset = get_short(a.p + 2), count = get_short(a.p + 4);
    // An offset equal to the block's size is allowed and returns no data, while one beyond it is
    // an error.
    if (offset > block.size()) return DLP_ERR_PARAM;
    // The count is cut to what is left: for a block of 500 bytes, offset 400 and count 0xFFFF
    // return 100 bytes.
    count = std::min(count, block.size() - offset);
    out_bytes out;
    // The size sent is that of the whole block, not of the part returned, so the desktop can tell
    // whether to read on.
    out.s((unsigned)std::min<size_t>(block.size(), 0xFFFF));
    out.bytes(block.data() + offset, count);
    add_arg(res, 0x20, std::move(out));
    return 0;
}

int do_write_block(qs_session *s, const dlp_request &req, bool sort)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 4, true, &a, &o)) return e;
    size_t size = get_short(a.p + 2);
    // The size stated in the request must fit in the bytes that arrived, or the copy below would
    // read past the argument. Extra bytes after it are ignored.
    if (4 + size > a.n) return DLP_ERR_ARG_SIZE;
    qs_database &db = db_of(s, *o);
    bool &has = sort ? db.image.has_sort_info : db.image.has_app_info;
    std::vector<unsigned char> &block = sort ? db.image.sort_info : db.image.app_info;
    // A size of 0 removes the block: the flag goes false and the data is emptied, and later reads
    // answer not found.
    has = size > 0;
    block.assign(a.p + 4, a.p + 4 + size);
    touch(s, db);
    return 0;
}

/* ---- Records ---- */

void record_response(const hh_db_entry &e, size_t index, size_t offset, size_t count,
                     dlp_response *res)
{
    // The header gives the record's full length even when only part of its data follows.
    out_bytes o;
    o.l(e.id);
    o.s((unsigned)index);
    o.s((unsigned)std::min<size_t>(e.data.size(), 0xFFFF));
    o.b((unsigned)e.attr);
    o.b((unsigned)e.category);
    // An offset at or past the end gives a reply with the header alone, not an error. The test
    // also keeps the subtraction from wrapping.
    if (offset < e.data.size())
        o.bytes(e.data.data() + offset, std::min(count, e.data.size() - offset));
    add_arg(res, 0x20, std::move(o));
}

int do_read_record(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    // The two forms differ in how the record is named: 0x20 carries a four-byte ID and 0x21 a
    // two-byte index.
    bool by_id = has_arg(req, 0x20);
    if (int e = by_id ? get_arg(req, 0x20, 10, &a) : get_arg(req, 0x21, 8, &a)) return e;
    int error;
    qs_open_db *o = find_handle(s, a.p[0], &error);
    if (!o) return error;
    const qs_database &db = db_of(s, *o);
    if (is_resource(db)) return DLP_ERR_NOT_SUPPORTED;
    const std::vector<hh_db_entry> &entries = db.image.entries;
    size_t index;
    // Points at the offset and count, which follow the ID or index and so start at byte 6 or byte
    // 4. From there both forms are handled alike.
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
    // A search by ID that finds nothing ends with index equal to the number of entries, so this
    // one test covers an unknown ID and an index out of range.
    if (index >= entries.size()) return DLP_ERR_NOT_FOUND;
    record_response(entries[index], index, get_short(tail), get_short(tail + 2), res);
    return 0;
}

int do_move_category(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 3, true, &a, &o)) return e;
    qs_database &db = db_of(s, *o);
    if (is_resource(db)) return DLP_ERR_NOT_SUPPORTED;
    int from = a.p[1], to = a.p[2];
    if (from > 15 || to > 15) return DLP_ERR_PARAM;
    bool any = false;
    // Deleted and busy records stay in their old category. The database is touched only when at
    // least one record qualified.
    for (hh_db_entry &e : db.image.entries)
        if (e.category == from && !(e.attr & (DLP_ATTR_DELETED | DLP_ATTR_BUSY))) {
            e.category = to;
            any = true;
        }
    if (any) touch(s, db);
    return 0;
}

// The seed holds the last ID given out, and IDs are 24 bits wide. The loop needs a free ID to end;
// the limit of 0xFFFF records in do_write_record leaves plenty.
uint32_t qs_new_record_id(hh_db_image *img)
{
    uint32_t id = img->unique_id_seed & 0xFFFFFF;
    if (id == 0) id = NEW_ID_BASE;
    for (;;) {
        id = (id + 1) & 0xFFFFFF;
        // After 0xFFFFFF the sequence wraps to 1, because 0 in a write request means a new record.
        if (id == 0) id = 1;
        // The desktop can create records with IDs of its own choice, which do not move the seed.
        // With the seed at 0x00B0C001 and 0x00B0C002 already taken, the result is 0x00B0C003.
        bool used = std::any_of(img->entries.begin(), img->entries.end(),
                                [id](const hh_db_entry &e) { return e.id == id; });
        if (!used) break;
    }
    img->unique_id_seed = id;
    return id;
}

int do_write_record(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 8, true, &a, &o)) return e;
    qs_database &db = db_of(s, *o);
    if (is_resource(db)) return DLP_ERR_NOT_SUPPORTED;
    uint32_t id = get_long(a.p + 2);
    // Only these four attribute bits are taken from the request; others, such as busy, are
    // dropped.
    int attr = qs_record_attr(a.p[6] & (DLP_ATTR_DELETED | DLP_ATTR_DIRTY | DLP_ATTR_SECRET |
                                        DLP_ATTR_ARCHIVED));
    int category = a.p[7];
    // The data is whatever follows the 8 bytes of header. The argument must have at least those 8,
    // or this would wrap to a huge size.
    size_t size = a.n - 8;
    if (id > 0xFFFFFF || category > 15) return DLP_ERR_PARAM;
    if (size > s->store->device.sys.max_rec_size) return DLP_ERR_LIMIT_EXCEEDED;
    std::vector<hh_db_entry> &entries = db.image.entries;
    // ID 0 is never searched for, so it leads to a new record even if a stored record has ID 0.
    auto known = id == 0 ? entries.end()
                         : std::find_if(entries.begin(), entries.end(),
                                        [id](const hh_db_entry &e) { return e.id == id; });
    if (known != entries.end()) {
        /* A rewritten record moves after the others, as on the handheld. */
        std::rotate(known, known + 1, entries.end());
    } else {
        // Record indexes travel in two bytes, so no record is added past this number. Rewriting a
        // known one is still possible in a full database.
        if (entries.size() >= 0xFFFF) return DLP_ERR_NOT_ENOUGH_SPACE;
        if (id == 0) id = qs_new_record_id(&db.image);
        entries.push_back(hh_db_entry{id, 0, 0, 0, {}});
    }
    // Both branches leave the record to be filled at the end. The pointer is taken only now, since
    // adding an entry may move the vector.
    hh_db_entry *target = &entries.back();
    target->attr = attr;
    target->category = category;
    target->type = 0;
    target->data.assign(a.p + 8, a.p + a.n);
    touch(s, db, 2);
    out_bytes out;
    // The ID is returned in each case; for a request with ID 0 this is how the desktop learns
    // which one was assigned.
    out.l(id);
    add_arg(res, 0x20, std::move(out));
    return 0;
}

int do_delete_record(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 6, true, &a, &o)) return e;
    qs_database &db = db_of(s, *o);
    if (is_resource(db)) return DLP_ERR_NOT_SUPPORTED;
    int flags = a.p[1];
    uint32_t id = get_long(a.p + 2);
    std::vector<hh_db_entry> &entries = db.image.entries;
    // Bit 0x80 takes precedence over 0x40. With either bit, success is reported even when nothing
    // matched; a single ID that is unknown is an error.
    if (flags & 0x80) {
        entries.clear();
    } else if (flags & 0x40) {
        // For this form the ID field holds a category in its low byte, so 0x00000003 removes the
        // records of category 3.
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

int do_read_id_list(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 6, false, &a, &o)) return e;
    const qs_database &db = db_of(s, *o);
    if (is_resource(db)) return DLP_ERR_NOT_SUPPORTED;
    size_t start = get_short(a.p + 2), max = get_short(a.p + 4);
    // Keeps the reply within a 16-bit size: at most 16383 IDs of 4 bytes plus the 2-byte count,
    // 65534 bytes in all.
    max = std::min<size_t>(max, (0xFFFF - 2) / 4);
    const std::vector<hh_db_entry> &entries = db.image.entries;
    out_bytes out;
    // A start past the end gives an empty list, not an error. With 10 records, start 8 and max 5
    // return 2 IDs, in stored order.
    size_t count = start < entries.size() ? std::min(max, entries.size() - start) : 0;
    out.s((unsigned)count);
    for (size_t i = 0; i < count; i++)
        out.l(entries[start + i].id);
    add_arg(res, 0x20, std::move(out));
    return 0;
}

/* ---- Resources ---- */

int do_read_resource(qs_session *s, const dlp_request &req, dlp_response *res)
{
    arg_view a;
    // Here 0x20 is the form by index and 0x21 the one by type and ID, the reverse of ReadRecord.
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
        // Type and ID must both match, since resources of different types may share an ID. Without
        // a match, index ends at the entry count and is refused below.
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
    // As for records, an offset at or past the end returns the header without data.
    if (offset < e.data.size())
        out.bytes(e.data.data() + offset, std::min(count, e.data.size() - offset));
    add_arg(res, 0x20, std::move(out));
    return 0;
}

int do_write_resource(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 10, true, &a, &o)) return e;
    qs_database &db = db_of(s, *o);
    if (!is_resource(db)) return DLP_ERR_NOT_SUPPORTED;
    uint32_t type = get_long(a.p + 2);
    uint32_t id = get_short(a.p + 6);
    size_t size = get_short(a.p + 8);
    // The size field must agree with the bytes received before anything is copied. This and the
    // size limit are checked first, so a refused write leaves the resource as it was.
    if (10 + size > a.n) return DLP_ERR_ARG_SIZE;
    if (size > s->store->device.sys.max_rec_size) return DLP_ERR_LIMIT_EXCEEDED;
    std::vector<hh_db_entry> &entries = db.image.entries;
    hh_db_entry *target = nullptr;
    for (hh_db_entry &e : entries)
        if (e.type == type && e.id == id) target = &e;
    // An existing resource keeps its place and index and only its data is replaced, unlike a
    // rewritten record, which moves to the end.
    if (!target) {
        entries.push_back(hh_db_entry{id, 0, 0, type, {}});
        target = &entries.back();
    }
    target->data.assign(a.p + 10, a.p + 10 + size);
    touch(s, db);
    return 0;
}

int do_delete_resource(qs_session *s, const dlp_request &req, dlp_response *)
{
    arg_view a;
    qs_open_db *o;
    if (int e = handle_arg(s, req, 0x20, 8, true, &a, &o)) return e;
    qs_database &db = db_of(s, *o);
    if (!is_resource(db)) return DLP_ERR_NOT_SUPPORTED;
    std::vector<hh_db_entry> &entries = db.image.entries;
    // Bit 0x80 removes every resource, and the type and ID are then not looked at, though the
    // argument must still have its full length.
    if (a.p[1] & 0x80) {
        entries.clear();
    } else {
        uint32_t type = get_long(a.p + 2);
        uint32_t id = get_short(a.p + 6);
        auto it = std::find_if(entries.begin(), entries.end(), [type, id](const hh_db_entry &e) {
            return e.type == type && e.id == id;
        });
        if (it == entries.end()) return DLP_ERR_NOT_FOUND;
        // Later resources move down by one, so a desktop deleting by index order has to read the
        // same index again.
        entries.erase(it);
    }
    touch(s, db);
    return 0;
}
