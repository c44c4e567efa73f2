/*
 * The store directory of the simulated handheld.
 *
 * Every regular file DIR/NAME.pdb or DIR/NAME.prc (not starting with '.') is
 * one database in the handheld's RAM, card 0, listed in file-name order with
 * indices 0, 1, 2, ...; the database's own name comes from the file header.
 * DIR/device.json describes the rest of the handheld. Every key is optional;
 * a missing one takes the value of the stock Palm OS 4.1 handheld of the
 * recordings (an emulated Palm IIIc), shown here:
 *
 *   {
 *     "user": {
 *       "name": "Palm OS Emulator",   user name (the first 127 bytes are kept)
 *       "id": 0,                      user ID
 *       "viewer_id": 0,
 *       "last_sync_pc": 0,            last-sync PC ID
 *       "successful_sync": 0,         last successful sync, calendar seconds; 0 = never
 *       "last_sync": 0,               last sync, calendar seconds; 0 = never
 *       "password": ""                the encrypted password bytes, hex; "" = none
 *     },
 *     "sys": {
 *       "rom_version": 68169728,      0x04103000: Palm OS 4.1.0 release
 *       "locale": 65536,              0x00010000
 *       "prod_id": "00020000",        product id bytes, hex (at most 128 bytes)
 *       "dlp_version": "1.2",         the handheld's DLP version, "MAJOR.MINOR"
 *       "compat_version": "3.0",      product compatibility version
 *       "max_rec_size": 65505         0xFFE1, largest record a write may create
 *     },
 *     "netsync": {
 *       "lan_sync": 0,                the LANSync byte as stored (1 = on)
 *       "host_name": "localhost",     the first 255 bytes are kept
 *       "host_address": "127.0.0.1",  the first 39 bytes are kept
 *       "subnet_mask": ""             the first 39 bytes are kept
 *     },
 *     "features": [],                 [{"creator": "psys", "number": 1, "value": N}, ...];
 *                                     feature ('psys', 1) is sys.rom_version unless listed
 *     "rom_tokens": {},               {"snum": "text", ...}: ROM tokens by four-character name
 *     "card": {                       card 0 as ReadStorageInfo reports it
 *       "name": "PalmCard",
 *       "manufacturer": "Palm Computing",
 *       "version": 1,
 *       "creation": 1002634417,       calendar seconds (2001-10-09 13:33:37 UTC)
 *       "rom_size": 1736700,          0x1A7FFC
 *       "ram_size": 8388608,          8 MB
 *       "ram_free": 8097798           0x7B9006
 *     },
 *     "clock_offset": 0,              seconds the handheld's clock runs ahead of the
 *                                     host's (SetSysDateTime changes it)
 *     "rom_databases": []             databases in ROM, listed after the RAM ones:
 *                                     [{"name": "MemoPad", "type": "appl",
 *                                       "creator": "memo", "resource": true,
 *                                       "version": 1, "attributes": 0x0001,
 *                                       "created": 0, "modified": 0}, ...]
 *   }
 *
 * A ROM database has only a name (required, at most 31 bytes) and the header
 * fields given (type and creator default to "DATA"/"psys", "resource" to
 * true, the rest to 0); it holds no records or resources. It is listed with
 * ReadDBList's ROM flag, found by FindDB, opened read-only; writing to it,
 * deleting it or creating a database of its name is refused, and it is never
 * written back.
 *
 * Any number may also be written as a text in C notation ("0x04103000").
 * Texts are UTF-8 in device.json and the same bytes on the handheld; a text
 * the desktop wrote that is not valid UTF-8 is taken as Latin-1 and
 * converted when device.json is written.
 * Keys the simulator does not know are kept when device.json is rewritten.
 * After a sync, device.json is rewritten (with every key filled) only when
 * the user record, the NetSync settings or the clock changed.
 */
#include "store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hhcomm/util.h"

using nlohmann::json;

json qs_default_description(void)
{
    return json{
        {"user",
         {{"name", "Palm OS Emulator"},
          {"id", 0},
          {"viewer_id", 0},
          {"last_sync_pc", 0},
          {"successful_sync", 0},
          {"last_sync", 0},
          {"password", ""}}},
        {"sys",
         {{"rom_version", 0x04103000},
          {"locale", 0x00010000},
          {"prod_id", "00020000"},
          {"dlp_version", "1.2"},
          {"compat_version", "3.0"},
          {"max_rec_size", 0xFFE1}}},
        {"netsync",
         {{"lan_sync", 0},
          {"host_name", "localhost"},
          {"host_address", "127.0.0.1"},
          {"subnet_mask", ""}}},
        {"features", json::array()},
        {"rom_tokens", json::object()},
        {"card",
         {{"name", "PalmCard"},
          {"manufacturer", "Palm Computing"},
          {"version", 1},
          {"creation", 1002634417},
          {"rom_size", 0x1A7FFC},
          {"ram_size", 8388608},
          {"ram_free", 0x7B9006}}},
        {"clock_offset", 0},
    };
}

static void merge_into(json *base, const json &over)
{
    if (!base->is_object() || !over.is_object()) {
        *base = over;
        return;
    }
    for (auto it = over.begin(); it != over.end(); ++it) {
        if (base->contains(it.key()) && (*base)[it.key()].is_object() && it.value().is_object())
            merge_into(&(*base)[it.key()], it.value());
        else
            (*base)[it.key()] = it.value();
    }
}

/* A number, or a text in C notation. */
static bool get_number(const json &v, long long *out)
{
    if (v.is_number_integer()) {
        *out = v.get<long long>();
        return true;
    }
    if (v.is_number_unsigned()) {
        *out = (long long)v.get<unsigned long long>();
        return true;
    }
    if (v.is_boolean()) {
        *out = v.get<bool>() ? 1 : 0;
        return true;
    }
    if (v.is_string()) {
        const std::string &s = v.get_ref<const std::string &>();
        if (s.empty()) return false;
        errno = 0;
        char *end = nullptr;
        long long n = strtoll(s.c_str(), &end, 0);
        if (errno || *end) return false;
        *out = n;
        return true;
    }
    return false;
}

bool qs_json_number(const json &v, long long *out)
{
    return get_number(v, out);
}

namespace
{
struct reader {
    const json &desc;
    std::string *error;
    bool ok = true;

    const json *at(const char *section, const char *key)
    {
        if (!desc.contains(section) || !desc[section].is_object() || !desc[section].contains(key))
            return nullptr;
        return &desc[section][key];
    }
    void fail(const char *section, const char *key, const char *what)
    {
        if (ok && error) *error = std::string("device.json: ") + section + "." + key + ": " + what;
        ok = false;
    }
    long long num(const char *section, const char *key, long long min, long long max)
    {
        const json *v = at(section, key);
        long long n = 0;
        if (!v || !get_number(*v, &n)) {
            fail(section, key, "not a number");
            return 0;
        }
        if (n < min || n > max) {
            fail(section, key, "out of range");
            return 0;
        }
        return n;
    }
    std::string text(const char *section, const char *key, size_t max)
    {
        const json *v = at(section, key);
        if (!v || !v->is_string()) {
            fail(section, key, "not a text");
            return "";
        }
        std::string s = v->get<std::string>();
        if (s.size() > max) {
            fail(section, key, "too long");
            return "";
        }
        return s;
    }
};
} // namespace

bool qs_parse_hex(const std::string &s, std::vector<unsigned char> *out)
{
    out->clear();
    std::string digits;
    for (char c : s)
        if (c != ' ' && c != ':') digits += c;
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char pair[3] = {digits[i], digits[i + 1], 0};
        char *end = nullptr;
        long v = strtol(pair, &end, 16);
        if (*end || !isxdigit((unsigned char)pair[0])) return false;
        out->push_back((unsigned char)v);
    }
    return true;
}

static std::string to_hex(const unsigned char *p, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

static bool parse_version(const std::string &s, uint16_t *major, uint16_t *minor)
{
    unsigned a = 0, b = 0;
    char extra;
    if (sscanf(s.c_str(), "%u.%u%c", &a, &b, &extra) != 2 || a > 0xFFFF || b > 0xFFFF) return false;
    *major = (uint16_t)a;
    *minor = (uint16_t)b;
    return true;
}

static bool four_cc(const json &v, uint32_t *out)
{
    if (v.is_string()) {
        const std::string &s = v.get_ref<const std::string &>();
        if (s.size() != 4) return false;
        *out = makelong(s.c_str());
        return true;
    }
    long long n;
    if (!get_number(v, &n) || n < 0 || n > 0xFFFFFFFFLL) return false;
    *out = (uint32_t)n;
    return true;
}

int qs_device_from_json(const json &desc, qs_device *dev, std::string *error)
{
    reader r{desc, error};
    *dev = qs_device{};
    hh_user_info &u = dev->user;
    /* Over-long texts are cut to the field (device.json may hold more). */
    std::string name = r.text("user", "name", 4096);
    snprintf(u.username, sizeof u.username, "%s", name.c_str());
    u.user_id = (uint32_t)r.num("user", "id", 0, 0xFFFFFFFFLL);
    u.viewer_id = (uint32_t)r.num("user", "viewer_id", 0, 0xFFFFFFFFLL);
    u.last_sync_pc = (uint32_t)r.num("user", "last_sync_pc", 0, 0xFFFFFFFFLL);
    u.successful_sync_date = (time_t)r.num("user", "successful_sync", -(1LL << 40), 1LL << 40);
    u.last_sync_date = (time_t)r.num("user", "last_sync", -(1LL << 40), 1LL << 40);
    std::vector<unsigned char> bytes;
    std::string password = r.text("user", "password", 256);
    if (!qs_parse_hex(password, &bytes) || bytes.size() > sizeof u.password)
        r.fail("user", "password", "not hex bytes (at most 128)");
    else {
        u.password_length = (int)bytes.size();
        if (!bytes.empty()) memcpy(u.password, bytes.data(), bytes.size());
    }

    hh_sys_info &s = dev->sys;
    s.rom_version = (uint32_t)r.num("sys", "rom_version", 0, 0xFFFFFFFFLL);
    s.locale = (uint32_t)r.num("sys", "locale", 0, 0xFFFFFFFFLL);
    if (!qs_parse_hex(r.text("sys", "prod_id", 256), &bytes) || bytes.size() > sizeof s.prod_id)
        r.fail("sys", "prod_id", "not hex bytes (at most 128)");
    else {
        s.prod_id_length = (uint8_t)bytes.size();
        if (!bytes.empty()) memcpy(s.prod_id, bytes.data(), bytes.size());
    }
    if (!parse_version(r.text("sys", "dlp_version", 16), &s.dlp_major, &s.dlp_minor))
        r.fail("sys", "dlp_version", "not MAJOR.MINOR");
    if (!parse_version(r.text("sys", "compat_version", 16), &s.compat_major, &s.compat_minor))
        r.fail("sys", "compat_version", "not MAJOR.MINOR");
    s.max_rec_size = (uint32_t)r.num("sys", "max_rec_size", 0, 0xFFFFFFFFLL);

    hh_netsync_info &n = dev->netsync;
    n.lan_sync = (int)r.num("netsync", "lan_sync", 0, 255);
    snprintf(n.host_name, sizeof n.host_name, "%s", r.text("netsync", "host_name", 4096).c_str());
    snprintf(n.host_address, sizeof n.host_address, "%s",
             r.text("netsync", "host_address", 4096).c_str());
    snprintf(n.host_subnet_mask, sizeof n.host_subnet_mask, "%s",
             r.text("netsync", "subnet_mask", 4096).c_str());

    if (desc.contains("features")) {
        const json &f = desc["features"];
        if (!f.is_array()) {
            r.fail("features", "", "not a list");
        } else {
            for (const json &e : f) {
                qs_feature feat{};
                long long number = 0, value = 0;
                if (!e.is_object() || !e.contains("creator") ||
                    !four_cc(e["creator"], &feat.creator) || !e.contains("number") ||
                    !get_number(e["number"], &number) || number < 0 || number > 0xFFFF ||
                    !e.contains("value") || !get_number(e["value"], &value) ||
                    value < -0x80000000LL || value > 0xFFFFFFFFLL) {
                    r.fail("features", "", "each entry needs creator, number and value");
                    break;
                }
                feat.number = (int)number;
                feat.value = (uint32_t)value;
                dev->features.push_back(feat);
            }
        }
    }
    if (desc.contains("rom_tokens")) {
        const json &t = desc["rom_tokens"];
        if (!t.is_object()) {
            r.fail("rom_tokens", "", "not an object");
        } else {
            for (auto it = t.begin(); it != t.end(); ++it) {
                if (it.key().size() != 4 || !it.value().is_string()) {
                    r.fail("rom_tokens", it.key().c_str(),
                           "needs a four-character name and a text");
                    break;
                }
                dev->rom_tokens.push_back(
                    {makelong(it.key().c_str()), it.value().get<std::string>()});
            }
        }
    }

    qs_card &c = dev->card;
    c.name = r.text("card", "name", 255);
    c.manufacturer = r.text("card", "manufacturer", 255);
    c.version = (int)r.num("card", "version", 0, 0xFFFF);
    c.creation = (time_t)r.num("card", "creation", -(1LL << 40), 1LL << 40);
    c.rom_size = (uint32_t)r.num("card", "rom_size", 0, 0xFFFFFFFFLL);
    c.ram_size = (uint32_t)r.num("card", "ram_size", 0, 0xFFFFFFFFLL);
    c.ram_free = (uint32_t)r.num("card", "ram_free", 0, 0xFFFFFFFFLL);

    long long offset = 0;
    if (!desc.contains("clock_offset") || !get_number(desc["clock_offset"], &offset)) {
        if (r.ok && error) *error = "device.json: clock_offset: not a number";
        r.ok = false;
    }
    dev->clock_offset = (long)offset;
    return r.ok ? 0 : -1;
}

/* JSON texts must be UTF-8; the handheld's are bytes in its own character
 * set. A text that is valid UTF-8 (ASCII, or what a UTF-8 terminal typed)
 * is kept as it is; any other is read as Latin-1 and converted, so
 * device.json can always be written. */
static std::string json_text(const char *p, size_t n)
{
    const unsigned char *u = (const unsigned char *)p;
    bool valid = true;
    for (size_t i = 0; i < n && valid;) {
        unsigned c = u[i];
        size_t len = c < 0x80             ? 1
                     : (c & 0xE0) == 0xC0 ? 2
                     : (c & 0xF0) == 0xE0 ? 3
                     : (c & 0xF8) == 0xF0 ? 4
                                          : 0;
        if (len == 0 || (len == 2 && c < 0xC2) || i + len > n) {
            valid = false;
            break;
        }
        for (size_t k = 1; k < len; k++)
            if ((u[i + k] & 0xC0) != 0x80) valid = false;
        i += len;
    }
    if (valid) return std::string(p, n);
    std::string out;
    for (size_t i = 0; i < n; i++) {
        unsigned c = u[i];
        if (c < 0x80) {
            out += (char)c;
        } else {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string qs_description_text(const json &desc)
{
    return desc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

void qs_device_to_json(const qs_device &dev, json *desc)
{
    json &d = *desc;
    const hh_user_info &u = dev.user;
    d["user"]["name"] = json_text(u.username, strnlen(u.username, sizeof u.username));
    d["user"]["id"] = u.user_id;
    d["user"]["viewer_id"] = u.viewer_id;
    d["user"]["last_sync_pc"] = u.last_sync_pc;
    d["user"]["successful_sync"] = (long long)u.successful_sync_date;
    d["user"]["last_sync"] = (long long)u.last_sync_date;
    d["user"]["password"] = to_hex(u.password, (size_t)std::clamp(u.password_length, 0, 128));
    const hh_netsync_info &n = dev.netsync;
    d["netsync"]["lan_sync"] = n.lan_sync;
    d["netsync"]["host_name"] = json_text(n.host_name, strnlen(n.host_name, sizeof n.host_name));
    d["netsync"]["host_address"] =
        json_text(n.host_address, strnlen(n.host_address, sizeof n.host_address));
    d["netsync"]["subnet_mask"] =
        json_text(n.host_subnet_mask, strnlen(n.host_subnet_mask, sizeof n.host_subnet_mask));
    d["clock_offset"] = dev.clock_offset;
}

int qs_load_description(const std::string &dir, json *desc, std::string *error)
{
    *desc = qs_default_description();
    std::string path = dir + "/device.json";
    std::ifstream in(path);
    if (!in) {
        if (errno == ENOENT) return 0;
        *error = path + ": " + strerror(errno);
        return -1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    json file = json::parse(ss.str(), nullptr, false);
    if (file.is_discarded() || !file.is_object()) {
        *error = path + ": not a JSON object";
        return -1;
    }
    merge_into(desc, file);
    return 0;
}

static bool has_suffix(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    return s.size() > n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

/* Whether a database's file is called NAME.pdb / NAME.prc. */
static bool named_after(const qs_database &db)
{
    const std::string &f = db.file;
    return f.size() == strlen(db.image.info.name) + 4 &&
           f.compare(0, f.size() - 4, db.image.info.name) == 0;
}

/* device.json's "rom_databases", appended to the list after the RAM ones. */
static int load_rom_databases(qs_store *store, std::string *error)
{
    const json &desc = store->description;
    if (!desc.contains("rom_databases")) return 0;
    const json &list = desc["rom_databases"];
    if (!list.is_array()) {
        *error = "device.json: rom_databases: not a list";
        return -1;
    }
    for (size_t i = 0; i < list.size(); i++) {
        const json &e = list[i];
        std::string where = "device.json: rom_databases." + std::to_string(i);
        if (!e.is_object() || !e.contains("name") || !e["name"].is_string()) {
            *error = where + ": needs a name";
            return -1;
        }
        std::string name = e["name"].get<std::string>();
        if (name.empty() || name.size() > 31 || name.find('\0') != std::string::npos) {
            *error = where + ".name: empty or longer than 31 bytes";
            return -1;
        }
        if (qs_store_find(*store, name.c_str()) >= 0) {
            *error = where + ".name: \"" + name + "\" is already a database";
            return -1;
        }
        qs_database db;
        hh_db_info &info = db.image.info;
        info = hh_db_info{};
        snprintf(info.name, sizeof info.name, "%s", name.c_str());
        info.type = makelong("DATA");
        info.creator = makelong("psys");
        if (e.contains("type") && !four_cc(e["type"], &info.type)) {
            *error = where + ".type: not a four-character code";
            return -1;
        }
        if (e.contains("creator") && !four_cc(e["creator"], &info.creator)) {
            *error = where + ".creator: not a four-character code";
            return -1;
        }
        struct field {
            const char *key;
            long long max;
            long long value;
        } fields[] = {{"version", 0xFFFF, 0},
                      {"attributes", 0xFFFF, 0},
                      {"created", 0xFFFFFFFFLL, 0},
                      {"modified", 0xFFFFFFFFLL, 0},
                      {"resource", 1, 1}};
        for (field &f : fields) {
            if (!e.contains(f.key)) continue;
            if (!get_number(e[f.key], &f.value) || f.value < 0 || f.value > f.max) {
                *error = where + "." + f.key + ": not a number in range";
                return -1;
            }
        }
        info.version = (int)fields[0].value;
        info.flags = (int)fields[1].value & ~(DLP_DB_RESOURCE | DLP_DB_OPEN);
        if (fields[4].value) info.flags |= DLP_DB_RESOURCE;
        info.create_date = (time_t)fields[2].value;
        info.modify_date = (time_t)fields[3].value;
        info.misc_flags = 0;
        info.index = qs_store_next_index(*store);
        db.rom = true;
        store->dbs.push_back(std::move(db));
    }
    return 0;
}

int qs_store_load(const std::string &dir, qs_store *store, std::string *error,
                  std::vector<std::string> *warnings)
{
    *store = qs_store{};
    store->dir = dir;
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = dir + ": not a store directory";
        return -1;
    }
    if (qs_load_description(dir, &store->description, error) < 0) return -1;
    if (qs_device_from_json(store->description, &store->device, error) < 0) return -1;

    DIR *d = opendir(dir.c_str());
    if (!d) {
        *error = dir + ": " + strerror(errno);
        return -1;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        store->taken_files.push_back(name);
        if (name[0] == '.' || !(has_suffix(name, ".pdb") || has_suffix(name, ".prc"))) continue;
        names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());

    for (const std::string &name : names) {
        std::string path = dir + "/" + name;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        qs_database db;
        if (hh_db_image_load(path.c_str(), &db.image) < 0) {
            if (warnings)
                warnings->push_back(path + ": not a valid database file (" + strerror(errno) +
                                    "), skipped");
            continue;
        }
        db.image.info.name[sizeof db.image.info.name - 1] = 0;
        if (db.image.info.name[0] == 0) {
            if (warnings) warnings->push_back(path + ": database without a name, skipped");
            continue;
        }
        db.file = name;
        if (!(db.image.info.flags & DLP_DB_RESOURCE))
            for (hh_db_entry &e : db.image.entries)
                e.attr = qs_record_attr(e.attr);
        db.image.info.flags &= ~DLP_DB_OPEN;
        db.image.info.misc_flags = 0x40; /* RAM-based */
        db.image.info.card = 0;
        int other = qs_store_find(*store, db.image.info.name);
        if (other >= 0) {
            /* Two files hold the same database: the one named after it
             * wins, else the first in file-name order. */
            qs_database &first = store->dbs[(size_t)other];
            if (named_after(db) && !named_after(first)) std::swap(first, db);
            if (warnings)
                warnings->push_back(dir + "/" + db.file + ": a second database named \"" +
                                    db.image.info.name + "\", skipped");
            continue;
        }
        store->dbs.push_back(std::move(db));
    }
    for (size_t i = 0; i < store->dbs.size(); i++)
        store->dbs[i].image.info.index = (int)i;
    if (load_rom_databases(store, error) < 0) return -1;
    return 0;
}

int qs_record_attr(int attr)
{
    return (attr & DLP_ATTR_ARCHIVED) ? attr & ~DLP_ATTR_DELETED : attr;
}

int qs_store_find(const qs_store &store, const char *name)
{
    for (size_t i = 0; i < store.dbs.size(); i++)
        if (!store.dbs[i].deleted &&
            strncmp(store.dbs[i].image.info.name, name, sizeof store.dbs[i].image.info.name) == 0)
            return (int)i;
    return -1;
}

int qs_store_next_index(const qs_store &store)
{
    int next = 0;
    for (const qs_database &db : store.dbs)
        next = std::max(next, db.image.info.index + 1);
    return next;
}

static int fsync_dir(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -1;
    int r = fsync(fd);
    close(fd);
    return r;
}

int qs_write_file_atomic(const std::string &path, const std::vector<unsigned char> &data)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string tmp = dir + "/." + base + ".tmp." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            close(fd);
            unlink(tmp.c_str());
            errno = e ? e : EIO;
            return -1;
        }
        done += (size_t)n;
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    const char *hook = getenv("QUILLSIM_WRITEBACK_HOOK");
    if (hook && strcmp(hook, "abort") == 0)
        abort(); /* the crash-safety test: die between the write and the rename */
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        errno = e;
        return -1;
    }
    fsync_dir(dir);
    return 0;
}

/* A file name for a database created this session that no file in the
 * directory has (a corrupt file of the same name is never overwritten). */
static std::string new_file_name(qs_store *store, const qs_database &db)
{
    std::string base;
    for (const char *p = db.image.info.name; *p; p++) {
        unsigned char c = (unsigned char)*p;
        base += (c < 0x20 || c == '/' || c == '\\' || c == 0x7F) ? '_' : (char)c;
    }
    if (base.empty() || base[0] == '.') base = "_" + base;
    const char *ext = (db.image.info.flags & DLP_DB_RESOURCE) ? ".prc" : ".pdb";
    std::string name = base + ext;
    for (int n = 1; std::find(store->taken_files.begin(), store->taken_files.end(), name) !=
                    store->taken_files.end();
         n++)
        name = base + "-" + std::to_string(n) + ext;
    store->taken_files.push_back(name);
    return name;
}

int qs_store_save(qs_store *store, std::string *error)
{
    for (qs_database &db : store->dbs) {
        if (db.rom || !db.changed) continue;
        if (db.deleted) {
            if (!db.file.empty()) {
                std::string path = store->dir + "/" + db.file;
                if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                    *error = path + ": " + strerror(errno);
                    return -1;
                }
                /* The name is free again, for a database created in its place
                 * (created ones come later in the list). */
                auto &taken = store->taken_files;
                taken.erase(std::remove(taken.begin(), taken.end(), db.file), taken.end());
                db.file.clear();
            }
            db.changed = false;
            continue;
        }
        hh_db_image copy = db.image;
        copy.info.flags &= ~DLP_DB_OPEN;
        std::vector<unsigned char> bytes;
        if (hh_db_image_serialize(copy, &bytes) < 0) {
            *error = std::string("cannot serialise database ") + db.image.info.name;
            return -1;
        }
        if (db.file.empty()) db.file = new_file_name(store, db);
        std::string path = store->dir + "/" + db.file;
        if (qs_write_file_atomic(path, bytes) < 0) {
            *error = path + ": " + strerror(errno);
            return -1;
        }
        db.changed = false;
    }
    if (store->device_changed) {
        qs_device_to_json(store->device, &store->description);
        std::string text = qs_description_text(store->description);
        std::string path = store->dir + "/device.json";
        if (qs_write_file_atomic(path, std::vector<unsigned char>(text.begin(), text.end())) < 0) {
            *error = path + ": " + strerror(errno);
            return -1;
        }
        store->device_changed = false;
    }
    if (!store->log.empty()) {
        std::string path = store->dir + "/synclog.txt";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            *error = path + ": " + strerror(errno);
            return -1;
        }
        std::string all;
        /* An entry without its own line end would run into the next one. */
        for (const std::string &e : store->log) {
            all += e;
            if (!e.empty() && e.back() != '\n') all += '\n';
        }
        size_t done = 0;
        while (done < all.size()) {
            ssize_t n = write(fd, all.data() + done, all.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                *error = path + ": " + strerror(errno);
                close(fd);
                return -1;
            }
            done += (size_t)n;
        }
        fsync(fd);
        close(fd);
        store->log.clear();
    }
    return 0;
}

int qs_description_get(const json &desc, const std::string &key, std::string *out)
{
    const json *v = &desc;
    size_t start = 0;
    while (start <= key.size()) {
        size_t dot = key.find('.', start);
        std::string part =
            key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty()) return -1;
        if (v->is_object()) {
            if (!v->contains(part)) return -1;
            v = &(*v)[part];
        } else if (v->is_array()) {
            char *end = nullptr;
            unsigned long i = strtoul(part.c_str(), &end, 10);
            if (*end || i >= v->size()) return -1;
            v = &(*v)[i];
        } else {
            return -1;
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    long long n;
    if (v->is_string()) {
        const std::string &s = v->get_ref<const std::string &>();
        /* A number given as "0x..." text is still a number. */
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && get_number(*v, &n))
            *out = std::to_string(n);
        else
            *out = s;
    } else if (v->is_number_integer() || v->is_number_unsigned() || v->is_boolean()) {
        get_number(*v, &n);
        *out = std::to_string(n);
    } else {
        *out = v->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    return 0;
}
