/* Helpers of the view's tests: a scratch user folder, files in it, the
 * demo store's databases, the records the recordings hold, generated
 * datebook records, and the independent readers (python3-vobject,
 * python3-icalendar) run over what the view wrote. */
#ifndef TESTS_VIEW_FIXTURE_H
#define TESTS_VIEW_FIXTURE_H

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hhcomm/file.h"
#include "hhcomm/records.h"

using bytes = std::vector<unsigned char>;

/* A fresh folder, removed with everything in it by the destructor. */
struct scratch {
    std::string path;
    scratch();
    ~scratch();
    std::string at(const std::string &rel) const { return path + "/" + rel; }
};

std::string read_text(const std::string &path);
void write_text(const std::string &path, const std::string &text);
bool exists(const std::string &path);

/* The demo handheld's database of that name (quillsim init --demo). */
hh_db_image demo_db(const std::string &name);

/* The records of the four viewed databases that the recorded sessions
 * read from or wrote to a handheld (with their application blocks). */
std::map<std::string, hh_db_image> recorded_dbs();

/* A datebook with generated appointments: every repeat type, exceptions,
 * alarms in each unit, untimed events, notes of every sort. */
hh_db_image generated_datebook();
/* A ToDo list of generated items (every priority, due or not, done or
 * not, texts that need escaping). */
hh_db_image generated_todo();

/* An empty database of a viewed kind, with the standard categories and
 * application block. */
hh_db_image empty_db(const std::string &name);

/* Packs a record of each kind. */
bytes packed(const Appointment &a);
bytes packed(const ToDo &t);
bytes packed(const Address &a);
bytes memo_bytes(const std::string &text);

/* An entry for a database image. */
hh_db_entry record(uint32_t id, int category, const bytes &data, int attr = 0);

/* The dump line of a record (quillsim dump's fields), for messages. */
std::string describe(const hh_db_image &db, const hh_db_entry &e);

/* python3 tests/tools/read_view.py DIR: what the independent readers see
 * (see that script). A null JSON value when python3 or the modules are
 * missing (the test then skips). */
nlohmann::json read_with_python(const std::string &dir);

/* Finds a report containing `text`. */
bool reported(const std::vector<std::string> &reports, const std::string &text);
std::string joined(const std::vector<std::string> &reports);

#endif
