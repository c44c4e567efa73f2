/*
 * The hooks through which the readable view (calendar.ics, todo.ics,
 * contacts.vcf, memos/) meets the sync: before the merge of DatebookDB,
 * ToDoDB, AddressDB or MemoDB the user's edits of the view files are applied
 * to the desktop copy in memory; after the commit the view of that database
 * is written anew from the committed desktop copy. The session calls them
 * unless sync_options::no_view is set. They are the view library's
 * (view/view.h: view_covers, view_import_db, view_export_db).
 */
#ifndef SYNC_VIEW_H
#define SYNC_VIEW_H

#include "view/view.h"

#endif
