/*
 * calpush: installs appointments from a local text file into the handheld's
 * "DatebookDB". Each line holds four tab-separated fields: the start and the
 * end as date expressions, an optional alarm ("15m", "2h", "1d") and the
 * description. An empty end makes an untimed event. Every appointment
 * written is echoed on standard output; a line that cannot be used is
 * reported there and skipped, as is one the handheld refuses. The sync is
 * ended (EndOfSync) after the sync-log entry: a handheld left without it
 * reports a lost connection and does not count the sync as successful.
 *
 *   calpush -p PORT -r FILE
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "parse_date.h"
#include "support/conduit.h"

namespace
{

char *read_name = nullptr;

const struct poptOption options[] = {
    CONDUIT_COMMON_OPTIONS,
    {"read", 'r', POPT_ARG_STRING, &read_name, 0, "Read entries from <file>", "file"},
    POPT_TABLEEND,
};

const char help[] = "\n   Installs new Datebook entries onto your Palm handheld device.\n"
                    "   You must specify -r and a single filename.\n\n"
                    "   Example usage: \n      -p /dev/quill -r db.txt\n\n";

/* Reads the whole file into a NUL-terminated heap copy; null (after perror)
 * when it cannot. */
char *read_input_file(const char *name, size_t *length);

/* What install_line did with one line. */
enum line_result { LINE_INSTALLED, LINE_SKIPPED, LINE_REFUSED, LINE_LINK_LOST };
line_result install_line(int sd, int db, Appointment *appointment, char *line, size_t length);

} // namespace

int main(int argc, const char **argv)
{
    popt_context_ptr context(conduit_context("calpush", argc, argv, options, help));
    poptContext con = context.get();

    /* One call: the parser stores -p, -q and -r itself and only comes back
     * with an option it does not handle, an error, or the end. */
    parse_stored_options(con);

    if (!read_name) {
        std::fprintf(stderr, "   ERROR: No filename given.\n");
        return 1;
    }

    size_t length = 0;
    std::unique_ptr<char, void (*)(void *)> contents(read_input_file(read_name, &length),
                                                     std::free);
    if (!contents) return 1;
    char *text = contents.get();

    hh_user_info user;
    bool have_user;
    int sd = connect_and_read_user(&user, &have_user);
    if (sd < 0) return conduit_exit(-1);

    int db;
    int rc = dlp_OpenDB(sd, 0, 0xC0, "DatebookDB", &db);
    if (hh_link_failure(rc)) {
        report_lost_link("no appointment was installed");
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(1);
    }
    if (rc < 0) {
        std::fprintf(stderr, "   ERROR: Unable to open DatebookDB on Palm\n");
        dlp_AddSyncLogEntry(sd, "Unable to open DatebookDB.\n");
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(-1);
    }

    /* One record for the whole file: what a line does not set (the end of an
     * untimed event) stays as the line before left it. */
    Appointment appointment{};
    char *line = text;
    char *end = text + length;
    int lines = 0;
    for (char *p = text; (p = static_cast<char *>(std::memchr(p, '\n', end - p))); p++)
        lines++;
    int done = 0, installed = 0, refused = 0;
    while (char *newline = static_cast<char *>(std::memchr(line, '\n', end - line))) {
        *newline = '\0';
        line_result r = install_line(sd, db, &appointment, line, newline - line);
        if (r == LINE_LINK_LOST) {
            std::fflush(stdout);
            report_lost_link("%d of %d lines may not have been installed", lines - done, lines);
            end_sync(sd, END_SYNC_FAILED);
            return conduit_exit(1);
        }
        done++;
        installed += r == LINE_INSTALLED;
        refused += r == LINE_REFUSED;
        line = newline + 1;
    }
    /* Text after the last line end is not a line. */

    bool lost = hh_link_failure(dlp_CloseDB(sd, db));
    /* Every appointment the handheld refused, and none installed: failed. */
    bool failed = installed == 0 && refused > 0;
    lost |= hh_link_failure(write_back_user_info(sd, &user, have_user));
    if (!failed)
        lost |= hh_link_failure(dlp_AddSyncLogEntry(sd, "Successfully wrote Appointment to Palm.\n"
                                                        "Thank you for using tidewire.\n"));
    if (hh_link_failure(finish_sync(sd, failed ? END_SYNC_FAILED : END_SYNC_OK, lost)))
        return conduit_exit(1);
    return conduit_exit(failed ? 1 : 0);
}

namespace
{

/* The whole file, or null after perror's report: "fopen" when it cannot be
 * opened or read, "malloc()" when there is no memory for it. */
char *read_input_file(const char *name, size_t *length)
{
    read_file_failure failure;
    char *text = read_whole_file(name, length, &failure);
    if (!text) std::perror(failure == READ_FILE_MEMORY ? "malloc()" : "fopen");
    return text;
}

/* Parses one date field into `fields`; false when it is not an expression. */
bool parse_field(const char *field, struct tm *fields)
{
    int32_t t = parse_date_text(field);
    if (t == -1) return false;
    time_t when = t;
    return localtime_r(&when, fields) != nullptr;
}

/* Whether a date can be stored in a datebook record: years 1904 to 2031. */
const char *unstorable_date(const struct tm &t)
{
    int year = t.tm_year + 1900;
    if (year > 2031) return "a date after 2031 cannot be stored on the handheld";
    if (year < 1904) return "a date before 1904 cannot be stored on the handheld";
    return nullptr;
}

line_result install_line(int sd, int db, Appointment *appointment, char *line, size_t length)
{
    int tabs = 0;
    for (size_t i = 0; i < length; i++)
        tabs += line[i] == '\t';
    if (tabs != 3) {
        std::printf("Too %s fields on the line : %s\n", tabs < 3 ? "few" : "many", line);
        return LINE_SKIPPED;
    }

    /* Split at the three tabs, by length: a NUL byte inside the line must
     * not hide one. */
    char *field[4];
    field[0] = line;
    for (int i = 1; i < 4; i++) {
        char *tab =
            static_cast<char *>(std::memchr(field[i - 1], '\t', line + length - field[i - 1]));
        *tab = '\0';
        field[i] = tab + 1;
    }
    char *start = field[0], *stop = field[1], *alarm = field[2], *description = field[3];

    appointment->event = (*start == '\0' || *stop == '\0') ? 1 : 0;

    /* An empty start names no date at all; the line is refused rather than
     * filed on whatever day the previous line left behind. */
    if (*start == '\0' || !parse_field(start, &appointment->begin)) {
        std::printf("Invalid start date or time : %s\n", start);
        return LINE_SKIPPED;
    }
    if (*stop != '\0' && !parse_field(stop, &appointment->end)) {
        std::printf("Invalid end date or time : %s\n", stop);
        return LINE_SKIPPED;
    }

    /* The advance is one byte on the handheld, and its applications take
     * 0 to 99; anything else would be stored wrapped. */
    long advance = 0;
    if (*alarm != '\0') {
        char *after = nullptr;
        errno = 0;
        advance = std::strtol(alarm, &after, 10);
        if (errno == ERANGE || advance < 0 || advance > 99) {
            std::printf("Invalid alarm advance (0 to 99) : %s\n", alarm);
            return LINE_SKIPPED;
        }
    }
    if (const char *why = unstorable_date(appointment->begin)) {
        std::printf("Skipped, %s : %s\n", why, start);
        return LINE_SKIPPED;
    }
    if (*stop != '\0') {
        if (const char *why = unstorable_date(appointment->end)) {
            std::printf("Skipped, %s : %s\n", why, stop);
            return LINE_SKIPPED;
        }
    }

    if (*alarm == '\0') {
        appointment->alarm = 0;
        appointment->advance = 0;
        appointment->advanceUnits = advMinutes;
    } else {
        appointment->alarm = 1;
        appointment->advance = (int)advance;
        /* "m" is looked for first, so "1 month" is one minute. A field with
         * no unit letter counts in minutes, the handheld's own default. */
        if (std::strchr(alarm, 'm'))
            appointment->advanceUnits = advMinutes;
        else if (std::strchr(alarm, 'h'))
            appointment->advanceUnits = advHours;
        else if (std::strchr(alarm, 'd'))
            appointment->advanceUnits = advDays;
        else
            appointment->advanceUnits = advMinutes;
    }

    appointment->repeatType = repeatNone;
    appointment->repeatForever = 0;
    appointment->repeatEnd.tm_mday = 0;
    appointment->repeatEnd.tm_mon = 0;
    appointment->repeatEnd.tm_wday = 0;
    appointment->repeatFrequency = 0;
    appointment->repeatWeekstart = 0;
    appointment->exceptions = 0;
    appointment->exception = nullptr;
    appointment->description = description;
    appointment->note = nullptr;

    hh_buffer *record = hh_buffer_new(0);
    int packed = record ? pack_Appointment(appointment, record, 0) : -1;

    /* The note is always absent; it shows as an empty text. */
    std::printf("Description: %s, %s\n", description, "");
    std::printf("date: %d/%d/%d %d:%02d\n", appointment->begin.tm_mon + 1,
                appointment->begin.tm_mday, appointment->begin.tm_year + 1900,
                appointment->begin.tm_hour, appointment->begin.tm_min);

    /* A record the packer refused would reach the handheld as garbage. */
    if (packed < 0) {
        hh_buffer_free(record);
        std::printf("Not installed, the appointment cannot be stored : %s\n", description);
        return LINE_SKIPPED;
    }
    if (!record_fits(record->used)) {
        hh_buffer_free(record);
        std::printf("Not installed, larger than the largest record the handheld takes : %s\n",
                    description);
        return LINE_SKIPPED;
    }
    int rc = dlp_WriteRecord(sd, db, 0, 0, 0, record->data, static_cast<long>(record->used),
                             nullptr);
    hh_buffer_free(record);
    if (hh_link_failure(rc)) return LINE_LINK_LOST;
    if (rc < 0) {
        std::printf("Not installed, the handheld refused it (%s) : %s\n", hh_strerror(rc),
                    description);
        return LINE_REFUSED;
    }
    return LINE_INSTALLED;
}

} // namespace
