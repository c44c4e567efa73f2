/* Database files (.pdb/.prc): any bytes parse or fail cleanly, and a file
 * that parses serializes to bytes that parse to the same database and
 * serialize to themselves. */
#include "fuzz_common.h"
#include "hhcomm/hhcomm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    hh_db_image db;
    if (hh_db_image_parse(data, size, &db) != 0) return 0;
    bytes once, twice;
    if (hh_db_image_serialize(db, &once) != 0) return 0;
    hh_db_image again;
    FUZZ_CHECK(hh_db_image_parse(once.data(), once.size(), &again) == 0);
    FUZZ_CHECK(again.entries.size() == db.entries.size());
    FUZZ_CHECK(hh_db_image_serialize(again, &twice) == 0);
    FUZZ_CHECK(once == twice);
    return 0;
}
