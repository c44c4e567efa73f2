/*
 * Supplies the view tests with databases, scratch directories and a way to read the written files
 * back through Python. Databases come from three sources, the demo store, recorded sync traffic
 * and records built here, and all end up as hh_db_image, so a test can treat them alike. Built
 * records pass through packed() or memo_bytes() and then record(), which makes their bytes the
 * packing library's own. read_with_python() runs the reader script on an exported directory and
 * tells a reader that cannot run from one whose output is unusable. The demo store is made once
 * and shared by the whole process.
 */
#include "view_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include "dbtools.h"
#include "fixture_file.h"
#include "hhcomm/dlp.h"
#include "hhcomm/util.h"
#include "init.h"

scratch::scratch()
{
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal. If it fails, the path is one that should not exist, so later file
    // calls fail instead of landing somewhere real.
    char tmpl[] = "/tmp/view-test.XXXXXX";
    const char *p = mkdtemp(tmpl);
    path = p ? p : "/nonexistent";
}

scratch::~scratch()
{
    // The error_code form of remove_all reports failure without throwing, which matters in a
    // destructor, where an escaping exception ends the program.
    std::error_code ec;
    if (path != "/nonexistent") std::filesystem::remove_all(path, ec);
}

// A file that cannot be opened reads as "", so use exists() to tell it from an empty one. Binary
// mode keeps CRLF as it is for byte comparisons.
std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces what was there. The stream closes on return, so the text can be read back at once.
void write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as existing even when its target does
    // not.
    return lstat(path.c_str(), &st) == 0;
}

hh_db_image demo_db(const std::string &name)
{
    // Both statics are set on the first call and kept until exit. `store` has to come before
    // `made`, whose initialiser writes into its directory.
    static scratch store;
    static bool made = [] {
        std::string error;
        return quillsim_init(store.path + "/demo", true, &error) == 0;
    }();
    hh_db_image img{};
    // If the store could not be made, loading is not tried and the zeroed image is returned, with
    // no entries; a message goes to stderr and the test carries on.
    if (!made || hh_db_image_load((store.path + "/demo/" + name + ".pdb").c_str(), &img) != 0)
        std::fprintf(stderr, "cannot load the demo's %s\n", name.c_str());
    return img;
}

namespace
{

// Two digits make a byte, "0a10" giving 0x0A and 0x10. An odd last digit is ignored, and stoi
// throws where no hex digit starts the pair.
bytes unhex(const std::string &text)
{
    bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back((unsigned char)std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// Each frame is a six-byte header, with the payload's length in the four bytes from offset 2, then
// the payload. A length of 4 puts the payload at i + 6 to i + 9 and the next header at i + 10.
std::vector<bytes> frames(const bytes &stream)
{
    std::vector<bytes> out;
    size_t i = 0;
    while (i + 6 <= stream.size()) {
        size_t n = get_long(stream.data() + i + 2);
        // A frame the recording cuts short is dropped, along with whatever follows it.
        if (i + 6 + n > stream.size()) break;
        out.emplace_back(stream.begin() + (long)i + 6, stream.begin() + (long)(i + 6 + n));
        i += 6 + n;
    }
    return out;
}

} // namespace

// Rebuilds databases from the traffic itself: each request is paired with its answer, and the
// records and application blocks they carry are collected by database name. Recordings are merged,
// so one image can hold records from several of them.
std::map<std::string, hh_db_image> recorded_dbs()
{
    std::map<std::string, hh_db_image> out;
    for (const auto &entry : std::filesystem::directory_iterator(RECORDINGS_DIR)) {
        std::string file = entry.path().filename().string();
        // Both suffixes are nine characters long, so the size check asks for a name in front of
        // them. Recordings with "serial" in the name are left out.
        bool net = file.size() > 9 && (file.find(".net.json") != std::string::npos ||
                                       file.find(".usb.json") != std::string::npos) &&
                   file.find("serial") == std::string::npos;
        if (!net) continue;
        // With exceptions turned off, bad JSON gives a discarded value, which is not an array and
        // is skipped on the next line.
        nlohmann::json doc = nlohmann::json::parse(fixture_contents(entry.path().string()), nullptr, false);
        if (!doc.is_array()) continue;
        bytes desk, hand;
        for (const auto &e : doc) {
            bytes b = unhex(e["data"].get<std::string>());
            (e["type"] == "write" ? desk : hand).insert((e["type"] == "write" ? desk : hand).end(), b.begin(), b.end());
        }
        // Frames are cut only after all chunks of one direction have been joined, since a message
        // may be spread over several recorded reads or writes.
        std::vector<bytes> requests = frames(desk), responses = frames(hand);
        /* A request's answer is the next response of the same function. */
        std::string db;
        // `r` is kept from one request to the next and only moves forward, so a response answers
        // at most one request and those of other functions are passed over.
        size_t r = 0;
        for (const bytes &q : requests) {
            dlp_request req;
            if (dlp_decode_request(q.data(), q.size(), &req) != 0) continue;
            dlp_response res;
            bool answered = false;
            while (r < responses.size()) {
                const bytes &s = responses[r++];
                if (dlp_decode_response(s.data(), s.size(), &res) == 0 && res.function == req.function) {
                    answered = true;
                    break;
                }
            }
            // The name follows two leading bytes and lasts until the next open, telling the later
            // reads and writes which database they belong to. strnlen keeps to the argument when
            // there is no closing zero.
            if (req.function == DLP_OpenDB && !req.args.empty() && req.args[0].data.size() > 2) {
                const auto &a = req.args[0].data;
                db.assign((const char *)a.data() + 2, strnlen((const char *)a.data() + 2, a.size() - 2));
            }
            if (db != "MemoDB" && db != "DatebookDB" && db != "ToDoDB" && db != "AddressDB") continue;
            hh_db_image &img = out[db];
            // A new map entry is zeroed, so an empty name marks the first sight of this database.
            // Starting from empty_db gives it a usable application block even if the recording
            // never reads one.
            if (img.info.name[0] == 0) img = empty_db(db);
            // Null unless there was an answer, without error and with an argument, so the branches
            // below need only test `a`. `res` is looked at only once `answered` is known to be
            // true.
            const bytes *a = answered && !res.error && !res.args.empty() ? &res.args[0].data : nullptr;
            if (req.function == DLP_ReadAppBlock && a && a->size() > 2) {
                img.has_app_info = true;
                img.app_info.assign(a->begin() + 2, a->end());
            }
            // In the answer the id is at offset 0, the attributes at 8, the category at 9 and the
            // record from 10. Only the private bit of the attributes is kept. A record read again,
            // in this recording or another, is not added twice: the first one stays.
            if (req.function == DLP_ReadRecord && a && a->size() >= 10) {
                uint32_t id = get_long(a->data());
                bool known = false;
                for (const hh_db_entry &e : img.entries)
                    known |= e.id == id;
                if (!known)
                    img.entries.push_back(record(id, (*a)[9], bytes(a->begin() + 10, a->end()),
                                                 (*a)[8] & DLP_ATTR_SECRET));
            }
            // The contents come from the request, with attributes at 6, category at 7 and data
            // from 8, but the id comes from the answer.
            if (req.function == DLP_WriteRecord && !req.args.empty() && req.args[0].data.size() >= 8 &&
                answered && !res.error && !res.args.empty() && res.args[0].data.size() >= 4) {
                const bytes &w = req.args[0].data;
                uint32_t id = get_long(res.args[0].data.data());
                img.entries.push_back(record(id, w[7], bytes(w.begin() + 8, w.end()), w[6] & DLP_ATTR_SECRET));
            }
        }
    }
    return out;
}

hh_db_image empty_db(const std::string &name)
{
    hh_db_image img{};
    snprintf(img.info.name, sizeof img.info.name, "%s", name.c_str());
    img.info.type = makelong("DATA");
    const char *creator = name == "MemoDB" ? "memo" : name == "DatebookDB" ? "date" : name == "ToDoDB" ? "todo" : "addr";
    img.info.creator = makelong(creator);
    img.info.flags = DLP_DB_BACKUP;
    img.info.modify_date = 1796115600;
    CategoryAppInfo c{};
    strcpy(c.name[0], "Unfiled");
    strcpy(c.name[1], "Business");
    strcpy(c.name[2], "Personal");
    // The ids equal the positions in the table, and lastUnique is the highest one in use, so a
    // category added later can take a fresh id.
    c.ID[1] = 1;
    c.ID[2] = 2;
    c.lastUnique = 2;
    unsigned char block[1024];
    int n = -1;
    if (name == "MemoDB") {
        MemoAppInfo ai{c, 1};
        n = pack_MemoAppInfo(&ai, block, sizeof block);
    } else if (name == "DatebookDB") {
        AppointmentAppInfo ai{c, 0};
        n = pack_AppointmentAppInfo(&ai, block, sizeof block);
    } else if (name == "ToDoDB") {
        ToDoAppInfo ai{c, 0, 0};
        n = pack_ToDoAppInfo(&ai, block, sizeof block);
    } else {
        AddressAppInfo ai{};
        ai.category = c;
        // The position is the label's number, so the order matters. The table needs one entry for
        // each of ADDRESS_LABELS, since a missing one would hand strcpy a null pointer, and each
        // must fit its slot.
        const char *labels[ADDRESS_LABELS] = {"Last name", "First name", "Company", "Work", "Home", "Fax",
                                              "Other", "E-mail", "Address", "City", "State", "Zip Code",
                                              "Country", "Title", "Custom 1", "Custom 2", "Custom 3",
                                              "Custom 4", "Note", "Main", "Pager", "Mobile"};
        for (int i = 0; i < ADDRESS_LABELS; i++) strcpy(ai.labels[i], labels[i]);
        n = pack_AddressAppInfo(&ai, block, sizeof block);
    }
    // A failed pack leaves n at or below 0, and the image then says it has no application block
    // instead of carrying leftover bytes.
    img.has_app_info = n > 0;
    img.app_info.assign(block, block + (n > 0 ? n : 0));
    return img;
}

bytes packed(const Appointment &a)
{
    hh_buffer *b = hh_buffer_new(0);
    int n = pack_Appointment(&a, b, 0);
    // The bytes are copied out before the buffer is freed. A failed pack gives an empty record.
    bytes out(b->data, b->data + (n > 0 ? b->used : 0));
    hh_buffer_free(b);
    if (n < 0) std::fprintf(stderr, "an appointment of the test does not pack\n");
    return out;
}

bytes packed(const ToDo &t)
{
    hh_buffer *b = hh_buffer_new(0);
    int n = pack_ToDo(&t, b, 0);
    bytes out(b->data, b->data + (n > 0 ? b->used : 0));
    hh_buffer_free(b);
    return out;
}

bytes packed(const Address &a)
{
    hh_buffer *b = hh_buffer_new(0);
    int n = pack_Address(&a, b);
    bytes out(b->data, b->data + (n > 0 ? b->used : 0));
    hh_buffer_free(b);
    return out;
}

// The closing zero is part of the stored memo, so even an empty text makes a record of one byte.
bytes memo_bytes(const std::string &text)
{
    bytes b(text.begin(), text.end());
    b.push_back(0);
    return b;
}

hh_db_entry record(uint32_t id, int category, const bytes &data, int attr)
{
    hh_db_entry e{};
    e.id = id;
    e.category = category;
    e.attr = attr;
    e.data = data;
    return e;
}

namespace
{

// The month is counted from 1. The weekday is not worked out and stays 0, so code that needs it
// has to go through a day number, as tm_of does in the reader tests.
struct tm date(int y, int m, int d, int hh = 0, int mm = 0)
{
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = hh;
    t.tm_min = mm;
    return t;
}

} // namespace

hh_db_image generated_datebook()
{
    hh_db_image db = empty_db("DatebookDB");
    // Ids rise in the order of the add() calls, so a record put in the middle changes the ids of
    // all that follow.
    uint32_t id = 0x200001;
    // Packing happens inside the call, so the texts and exception lists an appointment points to
    // need to live only until add() returns.
    auto add = [&](Appointment a, int category = 0, int attr = 0) {
        db.entries.push_back(record(id++, category, packed(a), attr));
    };
    auto timed = [](struct tm day, int h1, int m1, int h2, int m2, const char *desc) {
        Appointment a{};
        a.begin = day;
        a.begin.tm_hour = h1;
        a.begin.tm_min = m1;
        a.end = day;
        a.end.tm_hour = h2;
        a.end.tm_min = m2;
        // The cast drops const from a string literal, so these appointments must never be given to
        // free_Appointment.
        a.description = (char *)desc;
        return a;
    };
    auto untimed = [](struct tm day, const char *desc) {
        Appointment a{};
        a.event = 1;
        // An untimed event has the same day at both ends, and its times stay at 0.
        a.begin = a.end = day;
        a.description = (char *)desc;
        return a;
    };
    /* Plain ones. */
    add(timed(date(2027, 1, 4), 9, 0, 10, 30, "Plain"));
    add(timed(date(2027, 1, 4), 10, 0, 10, 0, "No length"));
    // The end is earlier than the beginning on the same date, which stands for midnight of the
    // next day.
    add(timed(date(2027, 1, 4), 23, 0, 0, 0, "Until midnight"), 1);
    add(untimed(date(2027, 1, 5), "All day"), 2, DLP_ATTR_SECRET);
    // A null description here and empty strings in the next record: two cases the packed form and
    // the view have to keep apart.
    Appointment nodesc = timed(date(2027, 1, 6), 8, 15, 8, 45, nullptr);
    add(nodesc);
    Appointment empty = timed(date(2027, 1, 6), 9, 0, 9, 5, "");
    empty.note = (char *)"";
    add(empty);
    // The comma, semicolon, backslash and newline are what iCalendar escapes in text, and the note
    // has a backslash followed by an n that must not come back as a line break.
    Appointment noted = timed(date(2027, 1, 7), 12, 0, 13, 0, "Lunch, with; \"quotes\" \\ and caf\xe9 \x80 \x84");
    noted.note = (char *)"Line one\nLine two, with a comma; and a semicolon\n\tTabbed \\n not a newline\n"
                         "A long line that goes on and on so that the file must fold it at seventy-five "
                         "octets, twice over, in fact, to be sure: \xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9";
    add(noted, 1);
    /* Alarms in each unit. */
    const struct {
        // 60 minutes lasts as long as one hour, but the unit is part of the record, so it has to
        // come back as minutes for the bytes to match. An advance of 0 is still an alarm.
        int advance, unit;
    } alarms[] = {{15, advMinutes}, {0, advMinutes}, {2, advHours}, {1, advDays}, {99, advDays}, {90, advMinutes}, {60, advMinutes}};
    for (const auto &al : alarms) {
        Appointment a = timed(date(2027, 2, 1), 14, 0, 15, 0, "Alarmed");
        a.alarm = 1;
        a.advance = al.advance;
        a.advanceUnits = al.unit;
        add(a);
    }
    // Starts long before the others; yearly to the end of 2031 it makes 42 dates, so the cap of 60
    // is not reached.
    Appointment bday = untimed(date(1990, 3, 14), "Birthday");
    bday.alarm = 1;
    bday.advance = 1;
    bday.advanceUnits = advDays;
    bday.repeatType = repeatYearly;
    bday.repeatFrequency = 1;
    bday.repeatForever = 1;
    add(bday, 2);
    /* Every repeat type. */
    std::vector<struct tm> ex1 = {date(2027, 3, 3)};
    // All three are Mondays. In the fortnightly repeat below, 8 March and 5 April fall in weeks
    // that are left out, so those exceptions remove nothing, while 15 March does.
    std::vector<struct tm> ex3 = {date(2027, 3, 8), date(2027, 3, 15), date(2027, 4, 5)};
    Appointment daily = timed(date(2027, 3, 1), 7, 30, 8, 0, "Daily");
    daily.repeatType = repeatDaily;
    daily.repeatFrequency = 1;
    daily.repeatForever = 1;
    daily.exceptions = 1;
    daily.exception = ex1.data();
    add(daily);
    Appointment every3 = timed(date(2027, 3, 1), 7, 30, 8, 0, "Every third day");
    every3.repeatType = repeatDaily;
    every3.repeatFrequency = 3;
    // The end is not an occurrence itself: counting by threes from 1 March, the last one is 29
    // June.
    every3.repeatEnd = date(2027, 6, 30);
    add(every3);
    // The first pass repeats every week without end, weeks starting on Sunday; the second every
    // other week to the end of the year, weeks starting on Monday. repeatEnd is set in both but
    // counts only in the second.
    for (int ws = 0; ws < 2; ws++) {
        Appointment weekly = timed(date(2027, 3, 1), 9, 0, 9, 15, "Weekly");
        weekly.repeatType = repeatWeekly;
        weekly.repeatFrequency = ws ? 2 : 1;
        weekly.repeatForever = ws == 0;
        weekly.repeatEnd = date(2027, 12, 31);
        weekly.repeatDays[1] = weekly.repeatDays[3] = weekly.repeatDays[5] = 1;
        weekly.repeatWeekstart = ws;
        weekly.exceptions = 3;
        weekly.exception = ex3.data();
        add(weekly, 1);
    }
    Appointment sundays = untimed(date(2027, 3, 7), "Every Sunday and Saturday");
    sundays.repeatType = repeatWeekly;
    sundays.repeatFrequency = 1;
    sundays.repeatForever = 1;
    sundays.repeatDays[0] = sundays.repeatDays[6] = 1;
    sundays.exceptions = 1;
    // 3 March lies before the first occurrence, so this exception has nothing to remove.
    sundays.exception = ex1.data();
    add(sundays);
    // The day is week * 7 + weekday: 19 is the third Friday, 28 the last Sunday, 1 the first
    // Monday and 34 the last Saturday. Each start is a day that fits its rule. Only the repeat
    // with an interval of 2 has an end.
    const struct {
        int day, every;
        struct tm start;
    } by_day[] = {{19, 1, date(2027, 3, 19)}, {28, 1, date(2027, 3, 28)}, {1, 2, date(2027, 3, 1)}, {34, 3, date(2027, 3, 27)}};
    for (const auto &m : by_day) {
        Appointment a = timed(m.start, 18, 0, 19, 0, "Monthly by day");
        a.repeatType = repeatMonthlyByDay;
        a.repeatFrequency = m.every;
        a.repeatDay = m.day;
        a.repeatForever = m.every != 2;
        a.repeatEnd = date(2028, 3, 1);
        add(a);
    }
    Appointment bydate = timed(date(2027, 1, 15), 11, 0, 11, 30, "Monthly by date");
    bydate.repeatType = repeatMonthlyByDate;
    bydate.repeatFrequency = 1;
    bydate.repeatForever = 1;
    add(bydate);
    // Every second month from January reaches September and November, which have no 31st, so each
    // year has dates only in January, March, May and July.
    Appointment rent = untimed(date(2027, 1, 31), "Rent, every other month");
    rent.repeatType = repeatMonthlyByDate;
    rent.repeatFrequency = 2;
    rent.repeatEnd = date(2031, 12, 31);
    add(rent);
    Appointment yearly = timed(date(2027, 5, 20), 10, 0, 12, 0, "Yearly");
    yearly.repeatType = repeatYearly;
    yearly.repeatFrequency = 2;
    // The end falls on an occurrence and has to be included: 2027, 2029 and 2031.
    yearly.repeatEnd = date(2031, 5, 20);
    yearly.note = (char *)"every two years";
    yearly.alarm = 1;
    yearly.advance = 3;
    yearly.advanceUnits = advHours;
    add(yearly, 1, DLP_ATTR_SECRET);
    return db;
}

hh_db_image generated_todo()
{
    hh_db_image db = empty_db("ToDoDB");
    uint32_t id = 0x300001;
    for (int p = 1; p <= 5; p++) {
        ToDo t{};
        // Odd items have no due date, though `due` is filled in all the same; only 2 and 4 are
        // due, on 2 and 4 April.
        t.indefinite = p % 2;
        t.due = date(2027, 4, p);
        t.priority = p;
        t.complete = p == 3;
        // `d` owns the text the item points to, so it has to live until packed() has run at the
        // end of this pass.
        std::string d = "Item " + std::to_string(p);
        t.description = (char *)d.c_str();
        t.note = (char *)(p == 2 ? "a note, with; punctuation\nand a second line \xe9" : "");
        db.entries.push_back(record(id++, p % 3, packed(t), p == 4 ? DLP_ATTR_SECRET : 0));
    }
    // Description and note are null here, where the items above point to text or to an empty
    // string.
    ToDo blank{};
    blank.indefinite = 1;
    blank.priority = 1;
    db.entries.push_back(record(id++, 0, packed(blank)));
    return db;
}

std::string describe(const hh_db_image &db, const hh_db_entry &e)
{
    // The line printer takes an image and an index, so the entry is put alone into a copy that
    // keeps the database's name and application block.
    hh_db_image one = db;
    one.entries = {e};
    return qs_entry_line(one, 0);
}

// Null means the reader could not be run and the test should be skipped; an object with "error"
// means it ran but gave no JSON. The script's stderr is mixed into the output, so a traceback ends
// up in that error. `dir` is put between single quotes and must not contain one itself.
nlohmann::json read_with_python(const std::string &dir)
{
    std::string cmd = std::string(PYTHON3) + " " + std::string(SOURCE_DIR) + "/tests/tools/read_view.py '" + dir + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return nullptr;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    // Exit status 77 is the usual sign for a skipped test. Other statuses are not looked at: the
    // output decides.
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) return nullptr;
    nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
    if (j.is_discarded()) {
        std::fprintf(stderr, "read_view.py: %s\n", out.c_str());
        return nlohmann::json::object({{"error", out}});
    }
    return j;
}

// Matches any part of a report, so a test can name the words that matter and leave the rest open.
bool reported(const std::vector<std::string> &reports, const std::string &text)
{
    for (const std::string &r : reports)
        if (r.find(text) != std::string::npos) return true;
    return false;
}

// One report to a line, for failure messages; no reports give an empty string.
std::string joined(const std::vector<std::string> &reports)
{
    std::string out;
    for (const std::string &r : reports)
        out += r + "\n";
    return out;
}
