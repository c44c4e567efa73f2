/*
 * `quillsim init DIR [--demo] [--blank]`.
 *
 * With --blank the user record is a blank handheld's (new or hard-reset):
 * user ID 0, no user name, last-sync PC 0, never synced; with --demo too,
 * the demo databases below are there all the same.
 *
 * Without --demo the store is a stock Palm OS 4.1 handheld as recorded
 * (user "Palm OS Emulator", user ID 0, never synced, LANSync off, host
 * "localhost" at 127.0.0.1) with no databases: device.json holds every key
 * with its default (see store.cpp).
 *
 * With --demo the user is "Ada Lovelace", user ID 1815, last-sync PC 0,
 * both sync times 0 (never), and these databases exist (end-to-end cases
 * rely on every value here; change them only together with those cases):
 *
 *   file            name           type/creator  records
 *   MemoDB.pdb      MemoDB         DATA/memo     3
 *   DatebookDB.pdb  DatebookDB     DATA/date     3
 *   ToDoDB.pdb      ToDoDB         DATA/todo     3
 *   ExpenseDB.pdb   ExpenseDB      DATA/exps     2
 *   AddressDB.pdb   AddressDB      DATA/addr     4
 *   Hi-NoteDB.pdb   Hi-NoteDB      DATA/HiNt     2
 *   npadDB.pdb      npadDB         DATA/npad     5 (real notes, see below)
 *   ScreenShotDB.pdb ScreenShotDB  DATA/SnAp     9 (7 screen shots)
 *
 * Every database: attributes 0x0008 (backup), version 0, created and
 * modified 1796115600 (2026-12-01 09:00:00 UTC), never backed up,
 * modification number 1, unique-ID seed 0x00B0C000 + its record count, so
 * the first record a desktop adds gets the next ID (0x00B0C004 in MemoDB).
 * Categories in every application block: 0 "Unfiled", 1 "Business",
 * 2 "Personal", slots 3-15 empty; unique IDs 0, 1, 2; last unique ID 2;
 * nothing renamed. Record attributes are all 0 (not dirty, not deleted)
 * unless the table says so. Application blocks: MemoDB 282 bytes sorted
 * alphabetically; DatebookDB 280 bytes, week starts Sunday;
 * ToDoDB 282 bytes, sort by due date; ExpenseDB the category block plus
 * sort order 0 and four empty custom currencies; AddressDB 638 bytes, the
 * handheld's English field labels with "Custom 1" renamed "Birthday",
 * every label marked renamed, country 22 (United Kingdom), sorted by
 * name; Hi-NoteDB the category block only.
 *
 *   MemoDB          id        cat         text
 *     0             0xB0C001  1 Business  "Quarterly report\nDraft due on Friday."
 *     1             0xB0C002  2 Personal  "Shopping\nTea, bread, apples"
 *     2             0xB0C003  0 Unfiled   "Welcome to tidewire"
 *
 *   DatebookDB (a Palm OS 4 handheld has no AppointmentDB; a desktop that
 *   looks for it first finds the datebook here)
 *     0             0xB0C001  1 Business  2026-12-22 10:00-11:00 "Team meeting",
 *                                         note "Room 4", alarm 15 minutes before
 *     1             0xB0C002  2 Personal  2026-12-24 untimed "Christmas Eve"
 *     2             0xB0C003  1 Business  2026-12-28 09:00-09:15 "Stand-up", weekly
 *                                         on Monday, every week, forever, week
 *                                         starts Sunday
 *
 *   ToDoDB
 *     0             0xB0C001  1 Business  due 2026-12-23, priority 1, open,
 *                                         "Send invoices", note ""
 *     1             0xB0C002  2 Personal  no due date, priority 3, open,
 *                                         "Buy a new stylus", note "The old one is bent"
 *     2             0xB0C003  2 Personal  due 2026-12-20, priority 2, complete,
 *                                         "Book train tickets", note ""
 *
 *   ExpenseDB (type and payment are positions in ExpenseTypeNames and
 *   ExpensePaymentNames; currency 0)
 *     0             0xB0C001  1 Business  2026-12-15, type 23 Taxi, payment 1 Cash,
 *                                         amount "12.50", vendor "City Cabs",
 *                                         city "London", attendees "", note ""
 *     1             0xB0C002  1 Business  2026-12-16, type 15 Lunch, payment 3
 *                                         Credit Card, amount "8.20", vendor
 *                                         "Corner Cafe", city "London", attendees
 *                                         "Charles Babbage", note "Engine design"
 *
 *   AddressDB (phone labels in phone order; the label word's top byte 0x03
 *   as on the handheld's own cards; "show" is the phone shown in the list)
 *     0             0xB0C001  1 Business  Babbage, Charles; company "Analytical
 *                                         Engines Ltd", title "Inventor";
 *                                         Work "+44 20 7946 0001", Home "+44 20
 *                                         7946 0002", Fax "+44 20 7946 0003",
 *                                         Mobile "+44 7700 900001", E-mail
 *                                         "charles@engines.example", show 1;
 *                                         address "1 Dorset Street", city
 *                                         "London", zip "W1U 4EG", country
 *                                         "United Kingdom"; Birthday (custom 1)
 *                                         "1791-12-26"; note "Difference
 *                                         engine\nAnalytical engine"
 *     1             0xB0C002  2 Personal  Somerville, Mary; Home "+44 20 7946
 *                                         0100", Other "+44 20 7946 0101",
 *                                         show 1 (labels Home, Other, Fax,
 *                                         Other, E-mail)
 *     2             0xB0C003  0 Unfiled   private (attributes 0x10): Lister,
 *                                         Joseph; Main "555-0199", show 1
 *                                         (labels Main, Home, Fax, Other,
 *                                         E-mail)
 *     3             0xB0C004  1 Business  company "Royal Society" alone; Work
 *                                         "+44 20 7451 2500", Pager "555-0142",
 *                                         show 2 (labels Work, Pager, Fax,
 *                                         Other, E-mail)
 *
 *   Camera pictures (quillsim/pictures.h; records as CAMERA-FORMATS.md):
 *   Photo 1.pdb     Photo 1        EZVI/ODI2     Veo 640 x 480 test card,
 *                                                dated 2026-12-01, 121 records
 *   Photo 2.pdb     Photo 2        EZVI/ODI2     Veo 320 x 240 gradient,
 *                                                dated 2026-12-02, 61 records
 *   ArchImage.pdb   ArchImage      Imag/PPix     PalmPix "Testcard" 320 x 240
 *                                                taken 2026-12-03 10:15:00 (3
 *                                                records) and "Gradient"
 *                                                160 x 120 taken 2026-12-04
 *                                                16:45:30 (2 records)
 *   These have no application block; IDs 1, 2, ...
 *
 *   Hi-NoteDB (flags 64, level 0)
 *     0             0xB0C001  0 Unfiled   "Ideas\nA machine that weaves algebra"
 *     1             0xB0C002  1 Business  "Notes on the engine\nSection G"
 *
 *   npadDB: the five notes of a Palm OS 4.1 handheld byte for byte, with its
 *   282-byte application block (categories Unfiled, Business, Personal; last
 *   unique ID 0); ids 0xC22001 and 0x6AD001-0x6AD004, attributes 0x40
 *   (dirty), all 152 x 352 run-length pictures (pictures.cpp, npad_records.cpp)
 *     0  cat 0  "Welcome to Note Pad", created 2000-08-12 10:00:00
 *     1  cat 0  "Shopping", created 2026-12-21 08:52:56
 *     2  cat 0  no name, created 2026-12-21 08:53:24
 *     3  cat 0  "Alarm", alarm 2026-12-21 17:45:00
 *     4  cat 2  no name, created 2026-12-21 08:54:40
 *
 *   ScreenShotDB (no application block; ids 0xB0C001 up, category 0): raw
 *   160 x 160 screens of depth 1 (a chequerboard of 20-pixel squares), 2 and
 *   4 (grey bands, lightest at the top), 8 (a 256-colour palette) and 16 (a
 *   gradient); a headed 64 x 48 picture of depth 16; a 320 x 240 picture of
 *   depth 16 in three records (mark FE FE DE DE).
 */
#include "init.h"

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "hhcomm/file.h"
#include "hhcomm/records.h"
#include "hhcomm/util.h"
#include "notes_screens.h"
#include "pictures.h"
#include "store.h"

namespace
{

enum { DEMO_TIME = 1796115600, DEMO_SEED = 0x00B0C000 };

CategoryAppInfo demo_categories()
{
    CategoryAppInfo c;
    memset(&c, 0, sizeof c);
    strcpy(c.name[0], "Unfiled");
    strcpy(c.name[1], "Business");
    strcpy(c.name[2], "Personal");
    c.ID[0] = 0;
    c.ID[1] = 1;
    c.ID[2] = 2;
    c.lastUnique = 2;
    return c;
}

struct tm day(int year, int month, int mday, int hour = 0, int minute = 0)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

hh_db_image new_image(const char *name, const char *creator)
{
    hh_db_image img{};
    snprintf(img.info.name, sizeof img.info.name, "%s", name);
    img.info.flags = DLP_DB_BACKUP;
    img.info.misc_flags = 0x40;
    img.info.type = makelong("DATA");
    img.info.creator = makelong(creator);
    img.info.version = 0;
    img.info.modnum = 1;
    img.info.create_date = img.info.modify_date = DEMO_TIME;
    img.info.backup_date = 0;
    img.has_app_info = true;
    img.has_sort_info = false;
    return img;
}

void add_record(hh_db_image *img, int category, const unsigned char *data, size_t size)
{
    hh_db_entry e;
    e.id = DEMO_SEED + (uint32_t)img->entries.size() + 1;
    e.attr = 0;
    e.category = category;
    e.type = 0;
    e.data.assign(data, data + size);
    img->entries.push_back(std::move(e));
    img->unique_id_seed = e.id;
}

void add_buffer(hh_db_image *img, int category, hh_buffer *buf)
{
    add_record(img, category, buf->data, buf->used);
}

bool build_memo(hh_db_image *img)
{
    *img = new_image("MemoDB", "memo");
    MemoAppInfo ai;
    memset(&ai, 0, sizeof ai);
    ai.category = demo_categories();
    ai.sortByAlpha = 1;
    img->app_info.resize(512);
    int n = pack_MemoAppInfo(&ai, img->app_info.data(), img->app_info.size());
    if (n < 0) return false;
    img->app_info.resize((size_t)n);
    const struct {
        int category;
        const char *text;
    } memos[] = {{1, "Quarterly report\nDraft due on Friday."},
                 {2, "Shopping\nTea, bread, apples"},
                 {0, "Welcome to tidewire"}};
    for (auto &m : memos)
        add_record(img, m.category, (const unsigned char *)m.text, strlen(m.text) + 1);
    return true;
}

bool build_datebook(hh_db_image *img, const char *name)
{
    *img = new_image(name, "date");
    AppointmentAppInfo ai;
    memset(&ai, 0, sizeof ai);
    ai.category = demo_categories();
    ai.startOfWeek = 0;
    img->app_info.resize(512);
    int n = pack_AppointmentAppInfo(&ai, img->app_info.data(), img->app_info.size());
    if (n < 0) return false;
    img->app_info.resize((size_t)n);

    hh_buffer *buf = hh_buffer_new(256);
    if (!buf) return false;
    bool ok = true;

    Appointment a;
    memset(&a, 0, sizeof a);
    a.begin = day(2026, 12, 22, 10, 0);
    a.end = day(2026, 12, 22, 11, 0);
    a.alarm = 1;
    a.advance = 15;
    a.advanceUnits = advMinutes;
    a.description = (char *)"Team meeting";
    a.note = (char *)"Room 4";
    ok = ok && pack_Appointment(&a, buf, 0) > 0;
    if (ok) add_buffer(img, 1, buf);

    memset(&a, 0, sizeof a);
    a.event = 1;
    a.begin = day(2026, 12, 24);
    a.end = day(2026, 12, 24);
    a.description = (char *)"Christmas Eve";
    ok = ok && pack_Appointment(&a, buf, 0) > 0;
    if (ok) add_buffer(img, 2, buf);

    memset(&a, 0, sizeof a);
    a.begin = day(2026, 12, 28, 9, 0);
    a.end = day(2026, 12, 28, 9, 15);
    a.repeatType = repeatWeekly;
    a.repeatForever = 1;
    a.repeatFrequency = 1;
    a.repeatDays[1] = 1;
    a.repeatWeekstart = 0;
    a.description = (char *)"Stand-up";
    ok = ok && pack_Appointment(&a, buf, 0) > 0;
    if (ok) add_buffer(img, 1, buf);
    hh_buffer_free(buf);
    return ok;
}

bool build_todo(hh_db_image *img)
{
    *img = new_image("ToDoDB", "todo");
    ToDoAppInfo ai;
    memset(&ai, 0, sizeof ai);
    ai.category = demo_categories();
    img->app_info.resize(512);
    int n = pack_ToDoAppInfo(&ai, img->app_info.data(), img->app_info.size());
    if (n < 0) return false;
    img->app_info.resize((size_t)n);
    const struct {
        int category, indefinite, year, month, mday, priority, complete;
        const char *description, *note;
    } todos[] = {{1, 0, 2026, 12, 23, 1, 0, "Send invoices", ""},
                 {2, 1, 0, 0, 0, 3, 0, "Buy a new stylus", "The old one is bent"},
                 {2, 0, 2026, 12, 20, 2, 1, "Book train tickets", ""}};
    hh_buffer *buf = hh_buffer_new(256);
    if (!buf) return false;
    bool ok = true;
    for (auto &d : todos) {
        ToDo t;
        memset(&t, 0, sizeof t);
        t.indefinite = d.indefinite;
        if (!d.indefinite) t.due = day(d.year, d.month, d.mday);
        t.priority = d.priority;
        t.complete = d.complete;
        t.description = (char *)d.description;
        t.note = (char *)d.note;
        if (pack_ToDo(&t, buf, 0) <= 0) {
            ok = false;
            break;
        }
        add_buffer(img, d.category, buf);
    }
    hh_buffer_free(buf);
    return ok;
}

bool build_expense(hh_db_image *img)
{
    *img = new_image("ExpenseDB", "exps");
    ExpenseAppInfo ai;
    memset(&ai, 0, sizeof ai);
    ai.category = demo_categories();
    img->app_info.resize(2048);
    int n = pack_ExpenseAppInfo(&ai, img->app_info.data(), img->app_info.size());
    if (n < 0) return false;
    img->app_info.resize((size_t)n);
    const struct {
        int category, mday, type, payment;
        const char *amount, *vendor, *city, *attendees, *note;
    } items[] = {
        {1, 15, 23, 1, "12.50", "City Cabs", "London", "", ""},
        {1, 16, 15, 3, "8.20", "Corner Cafe", "London", "Charles Babbage", "Engine design"}};
    hh_buffer *buf = hh_buffer_new(256);
    if (!buf) return false;
    bool ok = true;
    for (auto &d : items) {
        Expense e;
        memset(&e, 0, sizeof e);
        e.date = day(2026, 12, d.mday);
        e.type = d.type;
        e.payment = d.payment;
        e.currency = 0;
        e.amount = (char *)d.amount;
        e.vendor = (char *)d.vendor;
        e.city = (char *)d.city;
        e.attendees = (char *)d.attendees;
        e.note = (char *)d.note;
        if (pack_Expense(&e, buf) <= 0) {
            ok = false;
            break;
        }
        add_buffer(img, d.category, buf);
    }
    hh_buffer_free(buf);
    return ok;
}

bool build_address(hh_db_image *img)
{
    *img = new_image("AddressDB", "addr");
    AddressAppInfo ai;
    memset(&ai, 0, sizeof ai);
    ai.category = demo_categories();
    static const char *labels[ADDRESS_LABELS] = {
        "Last name", "First name", "Company",  "Work",     "Home",     "Fax",
        "Other",     "E-mail",     "Address",  "City",     "State",    "Zip Code",
        "Country",   "Title",      "Birthday", "Custom 2", "Custom 3", "Custom 4",
        "Note",      "Main",       "Pager",    "Mobile"};
    for (int i = 0; i < ADDRESS_LABELS; i++) {
        strcpy(ai.labels[i], labels[i]);
        ai.labelRenamed[i] = 1;
    }
    ai.country = 22;
    img->app_info.resize(1024);
    int n = pack_AddressAppInfo(&ai, img->app_info.data(), img->app_info.size());
    if (n < 0) return false;
    img->app_info.resize((size_t)n);

    struct card {
        int category, attr, show;
        int labels[ADDRESS_PHONES];
        std::vector<std::pair<int, const char *>> fields;
    };
    const card cards[] = {
        {1, 0, 0, {phoneWork, phoneHome, phoneFax, phoneMobile, phoneEmail},
         {{entryLastname, "Babbage"}, {entryFirstname, "Charles"},
          {entryCompany, "Analytical Engines Ltd"}, {entryPhone1, "+44 20 7946 0001"},
          {entryPhone2, "+44 20 7946 0002"}, {entryPhone3, "+44 20 7946 0003"},
          {entryPhone4, "+44 7700 900001"}, {entryPhone5, "charles@engines.example"},
          {entryAddress, "1 Dorset Street"}, {entryCity, "London"}, {entryZip, "W1U 4EG"},
          {entryCountry, "United Kingdom"}, {entryTitle, "Inventor"},
          {entryCustom1, "1791-12-26"}, {entryNote, "Difference engine\nAnalytical engine"}}},
        {2, 0, 0, {phoneHome, phoneOther, phoneFax, phoneOther, phoneEmail},
         {{entryLastname, "Somerville"}, {entryFirstname, "Mary"},
          {entryPhone1, "+44 20 7946 0100"}, {entryPhone2, "+44 20 7946 0101"}}},
        {0, DLP_ATTR_SECRET, 0, {phoneMain, phoneHome, phoneFax, phoneOther, phoneEmail},
         {{entryLastname, "Lister"}, {entryFirstname, "Joseph"}, {entryPhone1, "555-0199"}}},
        {1, 0, 1, {phoneWork, phonePager, phoneFax, phoneOther, phoneEmail},
         {{entryCompany, "Royal Society"}, {entryPhone1, "+44 20 7451 2500"},
          {entryPhone2, "555-0142"}}},
    };
    hh_buffer *buf = hh_buffer_new(256);
    if (!buf) return false;
    bool ok = true;
    for (const card &c : cards) {
        Address a;
        memset(&a, 0, sizeof a);
        a.labelFlags = 0x03;
        a.showPhone = c.show;
        for (int i = 0; i < ADDRESS_PHONES; i++)
            a.phoneLabel[i] = c.labels[i];
        for (const auto &[field, text] : c.fields)
            a.entry[field] = (char *)text;
        if (pack_Address(&a, buf) <= 0) {
            ok = false;
            break;
        }
        add_buffer(img, c.category, buf);
        img->entries.back().attr = c.attr;
    }
    hh_buffer_free(buf);
    return ok;
}

bool build_hinote(hh_db_image *img)
{
    *img = new_image("Hi-NoteDB", "HiNt");
    HiNoteAppInfo ai;
    memset(&ai, 0, sizeof ai);
    ai.category = demo_categories();
    img->app_info.resize(512);
    int n = pack_HiNoteAppInfo(&ai, img->app_info.data(), img->app_info.size());
    if (n < 0) return false;
    img->app_info.resize((size_t)n);
    const struct {
        int category;
        const char *text;
    } notes[] = {{0, "Ideas\nA machine that weaves algebra"},
                 {1, "Notes on the engine\nSection G"}};
    for (auto &d : notes) {
        HiNoteNote note{64, 0, (char *)d.text};
        unsigned char out[512];
        int len = pack_HiNoteNote(&note, out, sizeof out);
        if (len <= 0) return false;
        add_record(img, d.category, out, (size_t)len);
    }
    return true;
}

bool directory_is_free(const std::string &dir, std::string *error)
{
    DIR *d = opendir(dir.c_str());
    if (!d) {
        *error = dir + ": " + strerror(errno);
        return false;
    }
    bool free = true;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        size_t n = name.size();
        if (name == "device.json" || (n > 4 && (strcasecmp(name.c_str() + n - 4, ".pdb") == 0 ||
                                                strcasecmp(name.c_str() + n - 4, ".prc") == 0)))
            free = false;
    }
    closedir(d);
    if (!free) *error = dir + ": already holds a store";
    return free;
}

} // namespace

int quillsim_init(const std::string &dir, bool demo, std::string *error, bool blank)
{
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = dir + ": " + strerror(errno);
        return -1;
    }
    if (!directory_is_free(dir, error)) return -1;

    std::vector<std::pair<std::string, hh_db_image>> files;
    nlohmann::json desc = qs_default_description();
    if (demo) {
        desc["user"]["name"] = "Ada Lovelace";
        desc["user"]["id"] = 1815;
        hh_db_image img;
        bool ok = build_memo(&img);
        files.push_back({"MemoDB.pdb", img});
        ok = ok && build_datebook(&img, "DatebookDB");
        files.push_back({"DatebookDB.pdb", img});
        ok = ok && build_todo(&img);
        files.push_back({"ToDoDB.pdb", img});
        ok = ok && build_expense(&img);
        files.push_back({"ExpenseDB.pdb", img});
        ok = ok && build_address(&img);
        files.push_back({"AddressDB.pdb", img});
        ok = ok && build_hinote(&img);
        files.push_back({"Hi-NoteDB.pdb", img});
        ok = ok && qs_demo_pictures(&files);
        ok = ok && qs_add_demo_pictures(&files, new_image);
        if (!ok) {
            *error = "cannot build the demo databases";
            return -1;
        }
    }
    if (blank) {
        /* A handheld nobody has synced yet: no user, no PC, no dates. */
        desc["user"]["name"] = "";
        desc["user"]["id"] = 0;
        desc["user"]["viewer_id"] = 0;
        desc["user"]["last_sync_pc"] = 0;
        desc["user"]["successful_sync"] = 0;
        desc["user"]["last_sync"] = 0;
        desc["user"]["password"] = "";
    }
    for (auto &[name, img] : files) {
        std::vector<unsigned char> bytes;
        std::string path = dir + "/" + name;
        if (hh_db_image_serialize(img, &bytes) < 0 || qs_write_file_atomic(path, bytes) < 0) {
            *error = path + ": " + (errno ? strerror(errno) : "cannot write");
            return -1;
        }
    }
    std::string text = qs_description_text(desc);
    if (qs_write_file_atomic(dir + "/device.json",
                             std::vector<unsigned char>(text.begin(), text.end())) < 0) {
        *error = dir + "/device.json: " + strerror(errno);
        return -1;
    }
    return 0;
}
