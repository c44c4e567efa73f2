/*
 * The handheld and the desktop the sync benchmarks start from: a store
 * holding one MemoDB of N memos (10 to 200 bytes of text, three
 * categories), already synced once with `ferry sync` into a DIR, so the
 * desktop copy and the state agree with it.
 */
#ifndef BENCH_SYNC_STORE_H
#define BENCH_SYNC_STORE_H

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "hhcomm/hhcomm.h"
#include "session.h"

namespace sync_bench
{

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return bool(out);
}

/* device.json with the user's last-sync PC set to `pc`. */
inline std::string with_last_sync_pc(std::string json, unsigned long pc)
{
    size_t at = json.find("\"last_sync_pc\":");
    if (at == std::string::npos) return json;
    size_t from = json.find_first_of("0123456789", at);
    size_t to = json.find_first_not_of("0123456789", from);
    return json.replace(from, to - from, std::to_string(pc));
}

inline bool write_memos(const std::string &path, int records)
{
    hh_db_image db{};
    std::strcpy(db.info.name, "MemoDB");
    db.info.type = makelong("DATA");
    db.info.creator = makelong("memo");
    db.info.flags = DLP_DB_BACKUP;
    db.info.create_date = db.info.modify_date = 1700000000;
    MemoAppInfo ai{};
    const char *names[] = {"Unfiled", "Business", "Personal"};
    for (int i = 0; i < 3; i++)
        std::strcpy(ai.category.name[i], names[i]);
    db.has_app_info = true;
    db.app_info.resize(1024);
    int n = pack_MemoAppInfo(&ai, db.app_info.data(), db.app_info.size());
    if (n < 0) return false;
    db.app_info.resize((size_t)n);
    for (int i = 0; i < records; i++) {
        hh_db_entry e{};
        e.id = 0x00100001 + (uint32_t)i;
        e.category = i % 3;
        size_t size = 10 + (size_t)((i * 37) % 191);
        char head[32];
        int len = std::snprintf(head, sizeof head, "Memo %05d\n", i);
        for (size_t k = 0; k < size; k++)
            e.data.push_back(k < (size_t)len ? (unsigned char)head[k]
                                             : (unsigned char)('a' + (i + k) % 26));
        e.data.push_back(0);
        db.entries.push_back(std::move(e));
    }
    return hh_db_image_save(path.c_str(), db) == 0;
}

/* One sync, quietly; true when both programs ended well. */
inline bool sync_once(const std::string &store, const std::string &desk)
{
    int port = session::free_port();
    pid_t d = session::start_desktop({session::bin("ferry"), "sync", desk, "--no-backup", "-q"},
                                     port, -1);
    if (d < 0) return false;
    pid_t h = session::start_quillsim(store, port, -1);
    bool ok = session::wait_ok(h);
    return session::wait_ok(d) && ok;
}

/* The store (a user "Bench User", id 4711) and its first sync into `desk`. */
inline bool make_synced(const std::string &store, const std::string &desk, int records)
{
    std::string init = session::bin("quillsim") + " init " + store + " >/dev/null";
    if (std::system(init.c_str()) != 0) return false;
    std::string device = read_file(store + "/device.json");
    size_t at = device.find("\"name\": \"Palm OS Emulator\"");
    if (at == std::string::npos) return false;
    device.replace(at, std::strlen("\"name\": \"Palm OS Emulator\""), "\"name\": \"Bench User\"");
    at = device.find("\"id\": 0");
    if (at == std::string::npos) return false;
    device.replace(at, std::strlen("\"id\": 0"), "\"id\": 4711");
    return write_file(store + "/device.json", device) && write_memos(store + "/MemoDB.pdb", records) &&
           sync_once(store, desk);
}

} // namespace sync_bench

#endif
