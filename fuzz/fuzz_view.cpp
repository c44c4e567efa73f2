/*
 * The readable view's readers: a byte choosing calendar.ics, todo.ics or
 * contacts.vcf, then the file. Whatever parses is mapped entry by entry,
 * as new records and onto a record of the kind, with a category block
 * whose slots fill up; every record a mapping gives must unpack, and must
 * render back into an entry that maps to the same bytes.
 */
#include <cstring>
#include <string>

#include "fuzz_common.h"
#include "hhcomm/hhcomm.h"
#include "view/internal.h"

namespace
{

hh_db_image database(const char *name)
{
    hh_db_image db{};
    std::snprintf(db.info.name, sizeof db.info.name, "%s", name);
    CategoryAppInfo c{};
    std::strcpy(c.name[0], "Unfiled");
    std::strcpy(c.name[1], "Business");
    db.has_app_info = true;
    db.app_info.assign(638, 0);
    pack_CategoryAppInfo(&c, db.app_info.data(), db.app_info.size());
    return db;
}

bool unpacks(const std::string &db, const bytes &data)
{
    if (db == "DatebookDB") {
        Appointment a;
        int n = unpack_Appointment(&a, data.data(), data.size(), 0);
        free_Appointment(&a);
        return n >= 0;
    }
    if (db == "ToDoDB") {
        ToDo t;
        int n = unpack_ToDo(&t, data.data(), data.size(), 0);
        free_ToDo(&t);
        return n >= 0;
    }
    Address a;
    int n = unpack_Address(&a, data.data(), data.size());
    free_Address(&a);
    return n >= 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const view_kind *kinds[] = {&view_datebook_kind, &view_todo_kind, &view_address_kind};
    const view_kind &k = *kinds[data[0] % 3];
    std::string text((const char *)data + 1, size - 1);
    hh_db_image db = database(k.db);
    std::vector<std::string> reports;
    view_ctx ctx;
    ctx.db = k.db;
    ctx.file = k.file;
    ctx.cats = view_categories_of(db);
    ctx.reports = &reports;
    ctx.app = db.app_info;
    view_parsed p;
    int line = 0;
    std::string why;
    if (k.parse(text, ctx, &p, &line, &why) < 0) {
        FUZZ_CHECK(!why.empty());
        return 0;
    }
    hh_db_entry base{};
    bool have_base = false;
    for (const view_entry &e : p.entries) {
        hh_db_entry out{};
        if (!k.map(p, e, have_base ? &base : nullptr, ctx, &out)) continue;
        FUZZ_CHECK(out.category >= 0 && out.category < 16);
        FUZZ_CHECK(unpacks(k.db, out.data));
        /* The record rendered and read back maps to itself. */
        out.id = 0x123456;
        std::string block, w;
        if (k.render(out, ctx, &block, &w)) {
            view_parsed again;
            std::string file = k.header(ctx, {}) + block + k.footer(ctx);
            FUZZ_CHECK(k.parse(file, ctx, &again, &line, &why) == 0);
            FUZZ_CHECK(again.entries.size() == 1);
            hh_db_entry back{};
            if (k.map(again, again.entries[0], &out, ctx, &back)) FUZZ_CHECK(back.data == out.data);
        }
        base = out;
        have_base = true;
    }
    return 0;
}
