/*
 * ferry's file names for database names. A handheld database name may hold
 * any byte but NUL ('/' included), so the file name is made of the name with
 * every byte that is unsafe in a file name written as '%' and two upper-case
 * hex digits, and the extension of its kind (.prc for a resource database,
 * .pdb otherwise). The mapping is one-to-one and reversible; the name inside
 * the file is always the handheld's own.
 */
#ifndef FERRY_NAMES_H
#define FERRY_NAMES_H

#include <string>

/* "Memo/Notes" -> "Memo%2FNotes.pdb". Written as %XX: bytes below 0x20,
 * 0x7F and above, and / \ : * ? " < > | %, a '.' at the start (no hidden
 * file, no "." or "..") and a ' ' or '.' at the end. */
std::string ferry_file_name(const std::string &db_name, bool resource);

/* The reverse: the database name a file name stands for, without any
 * directory part; false when the name has no .pdb/.prc extension (any
 * case) or holds a '%' not followed by two hex digits. */
bool ferry_name_from_file(const std::string &file_name, std::string *db_name);

/* A name as text for messages and listings: control bytes and the
 * backslash as \xNN, everything else as it is. */
std::string ferry_printable(const std::string &name);

#endif
