/*
 * One whole HotSync (session.h). Filled in step by step; for now it ends
 * the sync as failed.
 */
#include "sync/session.h"

#include "support/conduit.h"

const char *const sync_default_dbs[4] = {"DatebookDB", "AddressDB", "ToDoDB", "MemoDB"};

int sync_handheld(int sd, const sync_options &opt, sync_report *report)
{
    *report = sync_report{};
    report->kind = "refused";
    report->error = "not built yet";
    end_sync(sd, END_SYNC_FAILED);
    return -1;
}
