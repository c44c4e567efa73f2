/* The sync's merge against hostile inputs: three database files (the
 * handheld's records, the desktop copy, the state) and a journal, each a
 * 2-byte-length message. What parses is merged as a slow and as a fast
 * sync, after the journal; the actions must fit the agreed database (a new
 * record's slot exists and waits for its id, every other record has an id,
 * no id twice) and the category block keeps the handheld's size. */
#include <set>
#include <string>

#include "fuzz_common.h"
#include "hhcomm/hhcomm.h"
#include "sync/desktop.h"
#include "sync/merge.h"

namespace
{

merge_block block_of(const hh_db_image &db)
{
    merge_block b;
    b.present = db.has_app_info;
    b.bytes = db.app_info;
    return b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<bytes> parts = split_messages(data, size);
    parts.resize(4);
    hh_db_image db[3];
    for (int i = 0; i < 3; i++)
        if (hh_db_image_parse(parts[(size_t)i].data(), parts[(size_t)i].size(), &db[i]) != 0)
            db[i] = hh_db_image{};
    std::vector<journal_entry> journal;
    std::string error;
    desktop_parse_journal(std::string(parts[3].begin(), parts[3].end()), "journal", &journal,
                          &error);
    for (bool fast : {false, true}) {
        merge_input in;
        in.fast = fast;
        in.handheld = db[0].entries;
        in.desktop = db[1].entries;
        in.state = db[2].entries;
        in.have_state = !db[2].entries.empty();
        in.handheld_app = block_of(db[0]);
        in.desktop_app = block_of(db[1]);
        in.state_app = block_of(db[2]);
        std::vector<journal_entry> j = journal;
        merge_apply_journal(&j, in.handheld, &in.desktop, &in.state);
        merge_result m;
        sync_merge(in, &m);
        std::set<size_t> slots;
        for (const merge_op &op : m.ops)
            if (op.kind == MERGE_CREATE) {
                FUZZ_CHECK(op.slot < m.records.size());
                FUZZ_CHECK(m.records[op.slot].id == 0);
                FUZZ_CHECK(slots.insert(op.slot).second);
            }
        std::set<uint32_t> ids;
        for (size_t i = 0; i < m.records.size(); i++) {
            if (slots.count(i)) continue;
            FUZZ_CHECK(m.records[i].id != 0);
            FUZZ_CHECK(ids.insert(m.records[i].id).second);
        }
        FUZZ_CHECK(m.app.present == in.handheld_app.present);
        FUZZ_CHECK(m.app.bytes.size() == in.handheld_app.bytes.size());
        FUZZ_CHECK(m.to_handheld == (int)m.ops.size());
    }
    return 0;
}
