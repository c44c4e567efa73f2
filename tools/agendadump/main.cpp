/*
 * agendadump: prints the datebook's appointments on standard output, either
 * live from the handheld or from a database file saved on disk (--file,
 * which wins over --port and needs no handheld). By default the current
 * appointments are listed; --archived lists only the archived ones, in a
 * quoted layout.
 *
 *   agendadump -w (-p PORT | -f FILE.pdb) [-A]
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "support/conduit.h"

namespace
{

char *file_name = nullptr;
int archived_only = 0;

const struct poptOption options[] = {
    CONDUIT_COMMON_OPTIONS,
    {"write", 'w', POPT_ARG_NONE, nullptr, 257, "Write output", nullptr},
    {"file", 'f', POPT_ARG_STRING, &file_name, 0,
     "Save ToDO entries in <filename> instead of STDOUT", nullptr},
    {"archived", 'A', POPT_ARG_NONE, &archived_only, 0,
     "Write archived entries only, in human-readable format", nullptr},
    POPT_TABLEEND,
};

const char help[] =
    "\n\n   Synchronize your Appointment database with your desktop machine.\n"
    "   If you use --port, the contents of your Palm's Appointment database will be written to\n"
    "   standard output in a generic text format/ Otherwise, use --file to read a todo\n"
    "   database file from disk for printing.\n\n"
    "   Example arguments:\n"
    "      -w -A -p /dev/quill \n"
    "      -w -f AppointmentDB.pdb\n";

void print_appointment(const Appointment &a, const char *category, bool quoted);

/* asctime's text, or a bare line end for a time it cannot show. */
const char *time_text(const struct tm *t)
{
    const char *text = std::asctime(t);
    return text ? text : "\n";
}

} // namespace

int main(int argc, const char **argv)
{
    popt_context_ptr context(conduit_context("agendadump", argc, argv, options, help));
    poptContext con = context.get();

    int write_mode = 0;
    int rc;
    while ((rc = poptGetNextOpt(con)) >= 0)
        if (rc == 257 && !write_mode) write_mode = 1;
    if (rc < -1) report_bad_option(con, rc);
    if (!write_mode) {
        std::fprintf(stderr, "   ERROR: Specify exactly one of -w.\n");
        return 1;
    }
    /* Only --port itself counts here, not QUILLPORT. */
    bool have_port = port_name && *port_name;
    if (!have_port && !file_name) {
        std::fprintf(stderr, "   ERROR: Specify either --port or --file.\n");
        return 1;
    }

    hh_buffer *block = hh_buffer_new(0xFFFF);
    if (!block) return 1;

    hh_file *file = nullptr;
    int sd = -1;
    int db = -1;
    if (file_name) {
        file = hh_file_open(file_name);
        if (!file) {
            std::fprintf(stderr, "   ERROR: %s\n", std::strerror(errno));
            std::fprintf(stderr, "   Does %s exist?\n\n", file_name);
            hh_buffer_free(block);
            return conduit_exit(1);
        }
        const void *data = nullptr;
        size_t size = 0;
        if (hh_file_get_app_info(file, &data, &size) >= 0 && data && size > 0)
            hh_buffer_append(block, data, size);
    } else {
        sd = connect_handheld();
        if (sd < 0) {
            hh_buffer_free(block);
            return conduit_exit(-1);
        }
        hh_user_info user{};
        int rc_user = dlp_ReadUserInfo(sd, &user);
        if (rc_user < 0) {
            if (hh_link_failure(rc_user)) report_lost_link("no appointment was read");
            end_sync(sd, END_SYNC_FAILED);
            hh_buffer_free(block);
            return conduit_exit(-1);
        }
        /* A real Palm OS handheld keeps its datebook in "DatebookDB" and has
         * no "AppointmentDB"; that name is tried first, the real one when it
         * does not exist. */
        int result = dlp_OpenDB(sd, 0, 0xC0, "AppointmentDB", &db);
        if (result == -DLP_ERR_NOT_FOUND) result = dlp_OpenDB(sd, 0, 0xC0, "DatebookDB", &db);
        if (hh_link_failure(result)) {
            report_lost_link("no appointment was read");
            end_sync(sd, END_SYNC_FAILED);
            hh_buffer_free(block);
            return conduit_exit(1);
        }
        if (result < 0) {
            std::printf("   Unable to open AppointmentDB\n");
            dlp_AddSyncLogEntry(sd, "   Unable to open AppointmentDB.\n");
            end_sync(sd, END_SYNC_FAILED);
            hh_buffer_free(block);
            return conduit_exit(1);
        }
        if (hh_link_failure(dlp_ReadAppBlock(sd, db, 0, 0xFFFF, block))) {
            report_lost_link("no appointment was read");
            end_sync(sd, END_SYNC_FAILED);
            hh_buffer_free(block);
            return conduit_exit(1);
        }
    }

    /* A missing or unreadable application block leaves every category name
     * empty. */
    AppointmentAppInfo info{};
    if (unpack_AppointmentAppInfo(&info, block->data, block->used) < 0) info = AppointmentAppInfo{};
    hh_buffer_free(block);

    hh_buffer *record = hh_buffer_new(0xFFFF);
    bool lost = false;
    int index = 0;
    for (; record; index++) {
        int attr = 0, category = 0;
        if (file) {
            const void *data = nullptr;
            size_t size = 0;
            if (hh_file_read_record(file, index, &data, &size, &attr, &category, nullptr) != 0)
                break;
            hh_buffer_clear(record);
            if (size > 0 && hh_buffer_append(record, data, size) < 0) break;
        } else if (int got = dlp_ReadRecordByIndex(sd, db, index, record, nullptr, &attr, &category);
                   got < 0) {
            /* Not found is the end of the records; a link that went is a
             * listing cut short. A read the handheld refused ends the
             * listing too, as the end of the database would. */
            lost = hh_link_failure(got);
            break;
        }

        bool quoted;
        if (attr & DLP_ATTR_ARCHIVED) {
            if (!archived_only) continue;
            quoted = true; /* even when also marked deleted */
        } else {
            if ((attr & DLP_ATTR_DELETED) || archived_only) continue;
            quoted = false;
        }

        /* A record that does not decode has nothing sound to show. */
        Appointment a{};
        if (unpack_Appointment(&a, record->data, record->used, 0) < 0) {
            free_Appointment(&a);
            continue;
        }
        const char *name = category >= 0 && category < 16 ? info.category.name[category] : "";
        print_appointment(a, name, quoted);
        free_Appointment(&a);
    }
    hh_buffer_free(record);

    if (file) {
        hh_file_close(file);
        return conduit_exit(0);
    }
    if (lost) {
        std::fflush(stdout);
        report_lost_link("the listing may be incomplete (it stops after %d record%s)", index,
                         index == 1 ? "" : "s");
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(1);
    }
    /* The listing is whole; a link lost from here on loses only the end of
     * the sync, which finish_sync says. */
    lost = hh_link_failure(dlp_CloseDB(sd, db));
    lost |= hh_link_failure(dlp_AddSyncLogEntry(sd, "Successfully read Appointments from Palm.\n"
                                                    "Thank you for using tidewire."));
    if (hh_link_failure(finish_sync(sd, END_SYNC_OK, lost))) return conduit_exit(1);
    return conduit_exit(0);
}

namespace
{

/* asctime's text for `t`, written straight to standard output: a listing
 * of thousands of appointments spends most of its own time formatting. The
 * fields asctime prints in fixed width are done here when they are in their
 * usual ranges; anything else goes through asctime itself, so the text is
 * always asctime's. */
void put_time(const struct tm *t)
{
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    int year = t->tm_year + 1900;
    if (t->tm_wday < 0 || t->tm_wday > 6 || t->tm_mon < 0 || t->tm_mon > 11 || t->tm_mday < 0 ||
        t->tm_mday > 99 || t->tm_hour < 0 || t->tm_hour > 99 || t->tm_min < 0 || t->tm_min > 99 ||
        t->tm_sec < 0 || t->tm_sec > 99 || t->tm_year > 8099 || year < 1000) {
        std::fputs(time_text(t), stdout);
        return;
    }
    char text[26];
    std::memcpy(text, days + 3 * t->tm_wday, 3);
    text[3] = ' ';
    std::memcpy(text + 4, months + 3 * t->tm_mon, 3);
    text[7] = ' ';
    text[8] = t->tm_mday >= 10 ? (char)('0' + t->tm_mday / 10) : ' ';
    text[9] = (char)('0' + t->tm_mday % 10);
    text[10] = ' ';
    text[11] = (char)('0' + t->tm_hour / 10);
    text[12] = (char)('0' + t->tm_hour % 10);
    text[13] = ':';
    text[14] = (char)('0' + t->tm_min / 10);
    text[15] = (char)('0' + t->tm_min % 10);
    text[16] = ':';
    text[17] = (char)('0' + t->tm_sec / 10);
    text[18] = (char)('0' + t->tm_sec % 10);
    text[19] = ' ';
    text[20] = (char)('0' + year / 1000);
    text[21] = (char)('0' + year / 100 % 10);
    text[22] = (char)('0' + year / 10 % 10);
    text[23] = (char)('0' + year % 10);
    text[24] = '\n';
    std::fwrite(text, 1, 25, stdout);
}

/* A label and a text from the handheld made printable (printable_name,
 * printable_lines: an appointment full of escape sequences must not reach
 * the terminal as such). */
void put_line(const char *label, const std::string &safe)
{
    std::fputs(label, stdout);
    std::fputs(safe.c_str(), stdout);
    std::putchar('\n');
}

void print_appointment(const Appointment &a, const char *category, bool quoted)
{
    if (quoted) {
        std::fputs("\"Category\", \"", stdout);
        std::fputs(printable_name(category, 16).c_str(), stdout);
        std::fputs("\", ", stdout);
    } else {
        put_line("Category: ", printable_name(category, 16));
    }
    std::fputs("Begin: ", stdout);
    put_time(&a.begin);
    std::fputs("End: ", stdout);
    put_time(&a.end);
    if (a.description) put_line("Description: ", printable_lines(a.description));
    if (a.note) put_line("Note: ", printable_lines(a.note));
    std::fputs(quoted ? "\n\n" : "\n", stdout);
}

} // namespace
