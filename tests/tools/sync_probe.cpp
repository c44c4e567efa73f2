/*
 * sync_probe: edits and compares the desktop's database files for the sync
 * cases, as a user's desktop program would change a desktop copy.
 *
 *   sync_probe add FILE [--category N] [--private] TEXT    a new record (id 0)
 *   sync_probe set FILE ID [--category N] [--private|--public] [TEXT]
 *   sync_probe delete FILE ID                              the record is removed
 *   sync_probe category FILE INDEX NAME                    renames a category
 *   sync_probe records FILE      the live records, one a line, sorted,
 *                                without ids: "cat=N [private] TEXT"
 *   sync_probe same A B          "same" when both files hold the same live
 *                                records (by id: data, category, private bit)
 *                                and category names; else what differs (status 1)
 *
 * TEXT is stored with a NUL after it, as a memo. A live record is one that is
 * neither deleted nor archived. ID is decimal (as quillsim dump prints it) or
 * 0x.... Texts are printed with \n and \xNN escapes.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "hhcomm/file.h"

namespace
{

int usage()
{
    std::fprintf(stderr, "usage: sync_probe add|set|delete|category|records|same ...\n");
    return 2;
}

bool load(const char *path, hh_db_image *db)
{
    if (hh_db_image_load(path, db) < 0) {
        std::fprintf(stderr, "sync_probe: cannot read %s\n", path);
        return false;
    }
    return true;
}

bool save(const char *path, const hh_db_image &db)
{
    if (hh_db_image_save(path, db) < 0) {
        std::fprintf(stderr, "sync_probe: cannot write %s\n", path);
        return false;
    }
    return true;
}

std::string shown(const std::vector<unsigned char> &data)
{
    std::string out;
    size_t n = data.size();
    if (n && data[n - 1] == 0) n--;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = data[i];
        if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7F || c == '\\') {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        } else {
            out += (char)c;
        }
    }
    return out;
}

bool live(const hh_db_entry &e) { return !(e.attr & (DLP_ATTR_DELETED | DLP_ATTR_ARCHIVED)); }

std::string line(const hh_db_entry &e)
{
    return "cat=" + std::to_string(e.category) + ((e.attr & DLP_ATTR_SECRET) ? " private " : " ") +
           shown(e.data);
}

std::string category_name(const hh_db_image &db, int i)
{
    size_t at = 2 + 16 * (size_t)i;
    if (!db.has_app_info || db.app_info.size() < at + 16) return "";
    const char *p = reinterpret_cast<const char *>(db.app_info.data() + at);
    return std::string(p, strnlen(p, 16));
}

hh_db_entry *find(hh_db_image *db, uint32_t id)
{
    for (hh_db_entry &e : db->entries)
        if (e.id == id && live(e)) return &e;
    return nullptr;
}

/* The options of add and set, then the text, if any. */
bool record_options(int argc, char **argv, int i, hh_db_entry *e, bool *has_text)
{
    *has_text = false;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--category" && i + 1 < argc) {
            e->category = std::atoi(argv[++i]) & 15;
        } else if (a == "--private") {
            e->attr |= DLP_ATTR_SECRET;
        } else if (a == "--public") {
            e->attr &= ~DLP_ATTR_SECRET;
        } else if (!*has_text) {
            e->data.assign(a.begin(), a.end());
            e->data.push_back(0);
            *has_text = true;
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) return usage();
    std::string cmd = argv[1];
    const char *path = argv[2];
    hh_db_image db;
    if (cmd == "add") {
        if (!load(path, &db)) return 1;
        hh_db_entry e{};
        bool has_text;
        if (!record_options(argc, argv, 3, &e, &has_text) || !has_text) return usage();
        db.entries.push_back(e);
        return save(path, db) ? 0 : 1;
    }
    if (cmd == "set" || cmd == "delete") {
        if (argc < 4 || !load(path, &db)) return argc < 4 ? usage() : 1;
        uint32_t id = (uint32_t)std::strtoul(argv[3], nullptr, 0);
        hh_db_entry *e = find(&db, id);
        if (!e) {
            std::fprintf(stderr, "sync_probe: no record %s in %s\n", argv[3], path);
            return 1;
        }
        if (cmd == "delete") {
            db.entries.erase(db.entries.begin() + (e - db.entries.data()));
        } else {
            bool has_text;
            if (!record_options(argc, argv, 4, e, &has_text)) return usage();
        }
        return save(path, db) ? 0 : 1;
    }
    if (cmd == "category") {
        if (argc != 5 || !load(path, &db)) return argc != 5 ? usage() : 1;
        int i = std::atoi(argv[3]);
        size_t at = 2 + 16 * (size_t)i;
        if (i < 0 || i > 15 || !db.has_app_info || db.app_info.size() < at + 16) return 1;
        std::fill(db.app_info.begin() + (long)at, db.app_info.begin() + (long)at + 16, 0);
        std::string name = argv[4];
        std::copy(name.begin(), name.begin() + (long)std::min<size_t>(name.size(), 15),
                  db.app_info.begin() + (long)at);
        return save(path, db) ? 0 : 1;
    }
    if (cmd == "records") {
        if (!load(path, &db)) return 1;
        std::vector<std::string> lines;
        for (const hh_db_entry &e : db.entries)
            if (live(e)) lines.push_back(line(e));
        std::sort(lines.begin(), lines.end());
        for (const std::string &l : lines)
            std::printf("%s\n", l.c_str());
        return 0;
    }
    if (cmd == "same") {
        hh_db_image other;
        if (argc != 4 || !load(path, &db) || !load(argv[3], &other)) return argc != 4 ? usage() : 1;
        std::map<uint32_t, const hh_db_entry *> a, b;
        for (const hh_db_entry &e : db.entries)
            if (live(e)) a[e.id] = &e;
        for (const hh_db_entry &e : other.entries)
            if (live(e)) b[e.id] = &e;
        bool same = true;
        for (const auto &[id, e] : a) {
            auto it = b.find(id);
            if (it == b.end()) {
                std::printf("only in the first: id=%u %s\n", id, line(*e).c_str());
                same = false;
            } else if (line(*e) != line(*it->second) || e->data != it->second->data) {
                std::printf("differs: id=%u %s / %s\n", id, line(*e).c_str(),
                            line(*it->second).c_str());
                same = false;
            }
        }
        for (const auto &[id, e] : b)
            if (!a.count(id)) {
                std::printf("only in the second: id=%u %s\n", id, line(*e).c_str());
                same = false;
            }
        for (int i = 0; i < 16; i++)
            if (category_name(db, i) != category_name(other, i)) {
                std::printf("category %d: %s / %s\n", i, category_name(db, i).c_str(),
                            category_name(other, i).c_str());
                same = false;
            }
        if (same) std::printf("same\n");
        return same ? 0 : 1;
    }
    return usage();
}
