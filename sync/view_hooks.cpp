/*
 * The view hooks while no view is built in: nothing is read or written.
 * They are weak, so the readable view's own definitions (in a file of this
 * library) take their place; the view replaces this file when it lands.
 */
#include "sync/view.h"

__attribute__((weak)) bool view_covers(const std::string &dbname)
{
    return dbname == "DatebookDB" || dbname == "ToDoDB" || dbname == "AddressDB" ||
           dbname == "MemoDB";
}

__attribute__((weak)) int view_import_db(const std::string &, const std::string &, hh_db_image *,
                                         std::vector<std::string> *)
{
    return 0;
}

__attribute__((weak)) int view_export_db(const std::string &, const std::string &,
                                         const hh_db_image &, std::vector<std::string> *)
{
    return 0;
}
