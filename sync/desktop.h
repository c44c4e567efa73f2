/*
 * The desktop's side of a sync: plain files under DIR.
 *
 *   DIR/pc-id                  this desktop's PC id, one line "0x%08x"
 *   DIR/<user>/                the user name made safe as ferry's file names are
 *       user.txt               "name: ...\nid: ...\n"
 *       lock                   flock()ed for the whole sync
 *       desktop/<DB>.pdb       the desktop copy of each synced database
 *       state/<DB>.pdb         the image both sides agreed at the last sync
 *       archive/<DB>.pdb       records archived on the handheld, appended
 *       journal/<DB>.journal   new records handed to the handheld by a sync
 *                              that has not committed yet
 *       backup/                every other RAM database, as ferry backup saves it
 *       install/ install/done/ the install queue
 *
 * Every file is written whole to a temporary file beside it, fsync'd and
 * renamed over the old one (and the directory fsync'd), so a cut sync leaves
 * the old file or the new one. A file that exists but cannot be read is an
 * error, never taken for a missing one: the database it belongs to is not
 * synced, and the file is left as it is.
 *
 * For tests, TIDEWIRE_DESKTOP_FULL_AFTER=N makes every write to DIR after
 * the first N fail as on a full disk (ENOSPC).
 */
#ifndef SYNC_DESKTOP_H
#define SYNC_DESKTOP_H

#include <cstdint>
#include <string>
#include <vector>

#include "hhcomm/file.h"
#include "sync/merge.h"

/* DIR, created if missing; its PC id, made (random, non-zero) on first
 * use. 0, or -1 with the reason in `*error`. */
int desktop_pc_id(const std::string &dir, uint32_t *pc_id, std::string *error);

/* The folder name for a user name: escaped as ferry's file names are. */
std::string desktop_user_folder(const std::string &user_name);

/* user.txt of a user folder: 1 when read, 0 when there is none, -1 when
 * it cannot be read (with `*error`). */
int desktop_read_user(const std::string &userdir, std::string *name, uint32_t *id,
                      std::string *error);
int desktop_write_user(const std::string &userdir, const std::string &name, uint32_t id,
                       std::string *error);

/* Whether the folder of that user exists already. */
bool desktop_user_known(const std::string &userdir);

/* Creates the user folder and its subfolders, then takes the lock (waiting
 * while another sync of the user holds it). The lock's descriptor, or -1
 * with `*error`. */
int desktop_lock_user(const std::string &userdir, std::string *error);
void desktop_unlock_user(int fd);

/* The files of one database. */
std::string desktop_copy_path(const std::string &userdir, const std::string &db);
std::string desktop_state_path(const std::string &userdir, const std::string &db);
std::string desktop_archive_path(const std::string &userdir, const std::string &db);
std::string desktop_journal_path(const std::string &userdir, const std::string &db);

/* Loads a database file: 1 when loaded, 0 when there is no file, -1 when
 * it is there but cannot be read (truncated, not a database, ...), with
 * `*error` saying why. */
int desktop_load_image(const std::string &path, hh_db_image *image, std::string *error);
/* Writes atomically. 0, or -1 with `*error`. */
int desktop_save_image(const std::string &path, const hh_db_image &image, std::string *error);
/* Any bytes, atomically. */
int desktop_write_file(const std::string &path, const std::string &bytes, std::string *error);

/* The journal of one database: 1 when read, 0 when there is none, -1 when
 * it cannot be read. A last line cut short (the sync was cut while writing
 * it) is left out. */
int desktop_read_journal(const std::string &path, std::vector<journal_entry> *entries,
                         std::string *error);
/* The journal's text, as desktop_read_journal takes it apart: 0, or -1
 * with the damaged line named in `*error` (after `name`). */
int desktop_parse_journal(const std::string &text, const std::string &name,
                          std::vector<journal_entry> *entries, std::string *error);
/* Appends one line (the entry without its id, or the id it was given) and
 * fsyncs it before returning. */
int desktop_journal_write(const std::string &path, const journal_entry &entry, bool id_line,
                          std::string *error);
/* Removes the journal once the database has committed. */
int desktop_journal_remove(const std::string &path, std::string *error);

/* Whether the write hook of TIDEWIRE_DESKTOP_FULL_AFTER allows one more
 * write; sets errno to ENOSPC when it does not. */
bool desktop_write_allowed();

#endif
