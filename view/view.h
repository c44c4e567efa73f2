/*
 * The readable view of a user's four standard databases, in the user's
 * folder (DIR/<user>/):
 *
 *   calendar.ics      DatebookDB, one VEVENT per appointment (iCalendar)
 *   todo.ics          ToDoDB, one VTODO per item (iCalendar)
 *   contacts.vcf      AddressDB, one vCard 3.0 per card
 *   memos/CATEGORY/TITLE.txt   MemoDB, one text file per memo, TITLE from
 *                     its first line; memos/.index holds the record ids
 *   .view/<DB>.json   what was written for each entry, so that an edit, a
 *                     deletion and a new entry are told apart
 *
 * Texts are UTF-8 in the files and Windows-1252 on the handheld. Every
 * entry carries its record's unique id (the UID of an event, to-do or
 * vCard; the index for memos). Before a sync the files are read back: an
 * entry whose text differs from what was written is a desktop change, an
 * entry that is gone a desktop deletion, one without a known id a new
 * record. What the handheld cannot hold (a character outside its code page,
 * a repeat rule it has no form for, a second alarm, ...) is reported with
 * its file and line and left out of the handheld; the entry stays in the
 * file as the user wrote it. A file that cannot be read is reported with
 * its line, its database syncs without view changes, and the file is left
 * as it is. Nothing is written outside the user's folder, and a symbolic
 * link in it is neither read nor written through.
 *
 * Every report is one line of UTF-8 with control characters escaped, safe
 * for a terminal: "calendar.ics:12: why" or "calendar.ics:12 (UID ...): why".
 */
#ifndef VIEW_VIEW_H
#define VIEW_VIEW_H

#include <string>
#include <vector>

#include "hhcomm/file.h"

/* Whether `dbname` is one of the databases the view shows: DatebookDB,
 * ToDoDB, AddressDB, MemoDB. */
bool view_covers(const std::string &dbname);

/* Before the merge: applies the edits of the view files to `desktop_copy`
 * (changed records get their new data, category and private bit; deleted
 * ones are removed; new ones are appended with id 0; a new category name
 * takes a free slot of the application block). 0, or -1 when the view file
 * could not be read: `desktop_copy` is then left as it was. A desktop copy
 * without an application block (the database was never synced) is left as
 * it is. */
int view_import_db(const std::string &userdir, const std::string &dbname,
                   hh_db_image *desktop_copy, std::vector<std::string> *reports);

/* After the commit: writes the view of the database anew from the
 * committed desktop copy, keeping in the files what the last import left
 * out of the handheld. A file the user changed after it was read (or that
 * could not be read) is left as it is and reported. 0, or -1 when a file
 * could not be written. */
int view_export_db(const std::string &userdir, const std::string &dbname,
                   const hh_db_image &desktop_copy, std::vector<std::string> *reports);

/* The same without a sync before it (`ferry view`): a file that differs
 * from what the view last wrote holds edits not yet synced, so it is left
 * as it is and reported. */
int view_write_db(const std::string &userdir, const std::string &dbname,
                  const hh_db_image &desktop_copy, std::vector<std::string> *reports);

#endif
