/*
 * The store the ferry benchmarks back up: NDB databases holding NRECORDS
 * entries between them, most record databases (with an application block,
 * records of 16 to 200 bytes, categories and attributes varied), every
 * tenth a resource database. The sizes spread like a real handheld's:
 * many short records, some long ones.
 */
#ifndef BENCH_FERRY_STORE_H
#define BENCH_FERRY_STORE_H

#include <cstdio>
#include <string>

#include "hhcomm/hhcomm.h"

namespace ferry_bench
{

inline bool write_store(const std::string &dir, int databases, int records)
{
    int per = records / databases;
    for (int d = 0; d < databases; d++) {
        hh_db_image db{};
        std::snprintf(db.info.name, sizeof db.info.name, "Bench %02d", d);
        bool resource = d % 10 == 9;
        db.info.flags = resource ? DLP_DB_RESOURCE : DLP_DB_BACKUP;
        db.info.type = makelong(resource ? "appl" : "DATA");
        db.info.creator = makelong("BnCh");
        db.info.create_date = db.info.modify_date = 1700000000 + d;
        db.info.modnum = (uint32_t)d + 1;
        if (!resource) {
            db.has_app_info = true;
            db.app_info.assign(282, (unsigned char)d);
        }
        int count = per + (d < records % databases ? 1 : 0);
        for (int i = 0; i < count; i++) {
            hh_db_entry e{};
            size_t size = 16 + (size_t)((i * 37 + d * 11) % 185);
            e.data.resize(size);
            for (size_t k = 0; k < size; k++)
                e.data[k] = (unsigned char)('a' + (i + k) % 26);
            if (resource) {
                e.type = makelong(i % 2 ? "tSTR" : "code");
                e.id = (uint32_t)(1000 + i);
            } else {
                e.id = 0x00B0C001 + (uint32_t)i;
                e.category = i % 4;
                e.attr = i % 9 == 0 ? DLP_ATTR_DIRTY : 0;
            }
            db.entries.push_back(std::move(e));
        }
        char file[64];
        std::snprintf(file, sizeof file, "/bench%02d.%s", d, resource ? "prc" : "pdb");
        if (hh_db_image_save((dir + file).c_str(), db) != 0) return false;
    }
    return true;
}

} // namespace ferry_bench

#endif
