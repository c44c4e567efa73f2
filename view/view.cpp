/*
 * The hooks (view.h): each database goes to its kind.
 */
#include "view/view.h"

#include "view/internal.h"

namespace
{

// A null result does not mean that the database is unknown: MemoDB gets one too, because it has
// its own functions instead of a view_kind. Callers test for it separately.
const view_kind *single_kind(const std::string &db)
{
    if (db == "DatebookDB") return &view_datebook_kind;
    if (db == "ToDoDB") return &view_todo_kind;
    if (db == "AddressDB") return &view_address_kind;
    return nullptr;
}

// Shared by the two public writers, which differ only in `after_import`; the flag is handed on
// unchanged to the single-file or memo export.
int write_db(const std::string &userdir, const std::string &dbname, const hh_db_image &copy,
             bool after_import, std::vector<std::string> *reports)
{
    if (const view_kind *k = single_kind(dbname))
        return view_single_export(*k, userdir, copy, after_import, reports);
    if (dbname == "MemoDB") return view_memo_export(userdir, copy, after_import, reports);
    return 0;
}

} // namespace

bool view_covers(const std::string &dbname)
{
    // The names accepted here must match those dispatched below. The other functions return 0 for
    // an unknown name, as they do for success, so only this one tells the two apart.
    return single_kind(dbname) || dbname == "MemoDB";
}

int view_import_db(const std::string &userdir, const std::string &dbname,
                   hh_db_image *desktop_copy, std::vector<std::string> *reports)
{
    if (const view_kind *k = single_kind(dbname))
        return view_single_import(*k, userdir, desktop_copy, reports);
    if (dbname == "MemoDB") return view_memo_import(userdir, desktop_copy, reports);
    // For a database without a view, neither the desktop copy nor the reports are touched.
    return 0;
}

int view_export_db(const std::string &userdir, const std::string &dbname,
                   const hh_db_image &desktop_copy, std::vector<std::string> *reports)
{
    return write_db(userdir, dbname, desktop_copy, true, reports);
}

int view_write_db(const std::string &userdir, const std::string &dbname,
                  const hh_db_image &desktop_copy, std::vector<std::string> *reports)
{
    return write_db(userdir, dbname, desktop_copy, false, reports);
}
