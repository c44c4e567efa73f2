/*
 * The hooks through which the readable view (calendar.ics, todo.ics,
 * contacts.vcf, memos/) meets the sync: before the merge of DatebookDB,
 * ToDoDB, AddressDB or MemoDB the user's edits of the view files are applied
 * to the desktop copy in memory; after the commit the view of that database
 * is written anew from the committed desktop copy. The session calls them
 * unless sync_options::no_view is set.
 */
#ifndef SYNC_VIEW_H
#define SYNC_VIEW_H

#include <string>
#include <vector>

#include "hhcomm/file.h"

/* Whether `dbname` is one of the databases the view shows. */
bool view_covers(const std::string &dbname);

/* Applies the view files' edits to `desktop_copy`. Reports (file:line or
 * UID: why) go to `reports`. 0, or <0 when the view file could not be read
 * (the database then syncs without view changes). */
int view_import_db(const std::string &userdir, const std::string &dbname,
                   hh_db_image *desktop_copy, std::vector<std::string> *reports);

/* Writes the view of the database anew from the committed desktop copy. */
int view_export_db(const std::string &userdir, const std::string &dbname,
                   const hh_db_image &desktop_copy, std::vector<std::string> *reports);

#endif
