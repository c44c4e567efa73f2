/*
 * ownerset: shows or changes the handheld's owner, the user name and numeric
 * user ID kept in its user record.
 *
 *   ownerset -p PORT                 list the name and ID
 *   ownerset -p PORT -u NAME -i ID   set either or both
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/conduit.h"

namespace
{

char *user = nullptr;
char *id = nullptr;
int list = 0;

const struct poptOption options[] = {
    CONDUIT_COMMON_OPTIONS,
    {"user", 'u', POPT_ARG_STRING, &user, 0,
     "Set the username, use quotes for spaces (see example)", "<username>"},
    {"id", 'i', POPT_ARG_STRING, &id, 0, "A 5-digit numeric UserID, required for PalmOS",
     "<userid>"},
    {"list", 'l', POPT_ARG_NONE, &list, 0, "List the current username and ID (default)", nullptr},
    POPT_TABLEEND,
};

const char help[] = "\n\n   Set a  username and ID on the Palm.\n\n"
                    "   Example:\n      -p /dev/quill -u \"John Q. Public\" -i 12345\n";

/* atoi's reading of the text (blanks, a sign, digits; 0 without digits),
 * stored as its absolute value. */
uint32_t user_id_from_text(const char *text)
{
    long long value = std::strtoll(text, nullptr, 10);
    unsigned long long magnitude = value < 0 ? 0ULL - (unsigned long long)value : value;
    return (uint32_t)magnitude;
}

/* A failed call after connecting: the sync ends as failed, with the
 * lost-link line when the link went. */
int fail(int sd, int result, const char *not_done)
{
    end_failed_sync(sd, result, not_done);
    return conduit_exit(-1);
}

} // namespace

int main(int argc, const char **argv)
{
    popt_context_ptr con(conduit_context("ownerset", argc, argv, options, help));
    int rc;
    while ((rc = poptGetNextOpt(con.get())) >= 0) {
    }
    if (rc < -1) report_bad_option(con.get(), rc);

    int sd = connect_handheld();
    if (sd < 0) return conduit_exit(-1);

    hh_user_info record;
    bool set_mode = !(list || (!user && !id));
    const char *not_done = set_mode ? "the owner was not changed" : "the owner was not read";
    rc = dlp_ReadUserInfo(sd, &record);
    if (rc < 0) return fail(sd, rc, not_done);

    if (list || (!user && !id)) {
        std::printf("   Palm user: %s\n",
                    printable_name(record.username, sizeof record.username).c_str());
        std::printf("   UserID:    %lu\n\n", (unsigned long)record.user_id);
    } else {
        if (id) record.user_id = user_id_from_text(id);
        if (user) {
            std::strncpy(record.username, user, sizeof record.username - 1);
            record.username[sizeof record.username - 1] = '\0';
        }
        record.last_sync_date = std::time(nullptr);
        /* A reply lost with the link leaves the write's outcome unknown. */
        if ((rc = dlp_WriteUserInfo(sd, &record)) < 0)
            return fail(sd, rc, "the owner may not have been changed");
        if (!quiet) {
            if (user)
                std::printf("   Installed User Name: %s\n",
                            printable_name(record.username, sizeof record.username).c_str());
            if (id) std::printf("   Installed User ID: %lu\n", (unsigned long)record.user_id);
            std::printf("\n");
        }
    }
    std::fflush(stdout);

    /* From here the owner is read (or changed); only the end is missing. A
     * refused log entry fails the run; a link lost from here on loses only
     * the end of the sync, which finish_sync says. */
    rc = dlp_AddSyncLogEntry(sd, "ownerset exited normally.\nThank you for using tidewire.\n");
    if (rc < 0 && !hh_link_failure(rc)) {
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(-1);
    }
    if (finish_sync(sd, END_SYNC_OK, hh_link_failure(rc)) < 0) return conduit_exit(-1);
    return conduit_exit(0);
}
