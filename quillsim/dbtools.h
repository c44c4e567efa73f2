/*
 * Looking at and making database files: `quillsim dump` prints a file's
 * header and one decoded line per record or resource; `quillsim build`
 * writes a file from a JSON description (the format is described at the top
 * of build.cpp). The pieces are exported so the simulator and the tests can
 * use them without going through the command line.
 */
#ifndef QUILLSIM_DBTOOLS_H
#define QUILLSIM_DBTOOLS_H

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "hhcomm/file.h"

/* The record kinds that are decoded, chosen by the database's creator:
 * 'memo', 'date', 'todo', 'exps', 'addr', 'HiNt' (Hi-Note; a record database
 * named "Hi-NoteDB" counts too, whatever its creator) and 'npad' (Note Pad,
 * or the name "npadDB"); a record database named "ScreenShotDB" holds screen
 * shots. Resource databases are never decoded. */
enum qs_db_kind {
    QS_KIND_OTHER = 0,
    QS_KIND_MEMO,
    QS_KIND_DATEBOOK,
    QS_KIND_TODO,
    QS_KIND_EXPENSE,
    QS_KIND_HINOTE,
    QS_KIND_NOTEPAD,
    QS_KIND_SCREENSHOT,
    QS_KIND_ADDRESS,
};
qs_db_kind qs_db_kind_of(const hh_db_info &info);
/* "memo", "datebook", "todo", "expense", "hinote", "notepad", "screenshot",
 * "address", "other". */
const char *qs_db_kind_name(qs_db_kind kind);

/* The address book's fields as build descriptions and dump lines name them
 * ("last", "first", "company", "phone1".."phone5", "address", "city",
 * "state", "zip", "country", "title", "custom1".."custom4", "note"), and
 * the phone labels 0-7 ("Work", "Home", "Fax", "Other", "E-mail", "Main",
 * "Pager", "Mobile"). */
extern const char *const qs_address_field_keys[];
extern const char *const qs_address_label_names[];

/* A text in double quotes on one line: \n, \t, \\ and \" escaped, any other
 * byte below 0x20 or above 0x7E as \xNN. `len` bounds the text; it also
 * ends at a NUL. */
std::string qs_quote_text(const char *text, size_t len);

/* Lowercase hex, no separators. */
std::string qs_hex(const unsigned char *data, size_t size);

/* The decoded fields of one record of `kind` (for instance
 * `text="Hi"`), or `data=HEX` for other kinds, or `undecodable data=HEX`
 * when the record does not unpack. */
std::string qs_describe_record(qs_db_kind kind, const unsigned char *data, size_t size);

/* One line (without its line end) for entry `index` of `db`:
 * "INDEX: attr=0xAA cat=C id=ID size=N FIELDS" for a record,
 * "INDEX: type=TYPE id=ID size=N data=HEX" for a resource. */
std::string qs_entry_line(const hh_db_image &db, size_t index);

/* Builds an image from a JSON description. 0, or -1 with a message. */
int qs_build_image(const nlohmann::json &spec, hh_db_image *out, std::string *error);

/* The subcommands; argv[0] is the subcommand's name. Errors go to standard
 * error with status 1. */
int quillsim_dump_main(int argc, char **argv);
int quillsim_build_main(int argc, char **argv);

#endif
