/*
 * calpush: installs appointments from a local text file into the handheld's
 * "DatebookDB". Each line holds four tab-separated fields: the start and the
 * end as date expressions, an optional alarm ("15m", "2h", "1d") and the
 * description. An empty end makes an untimed event. Every appointment
 * written is echoed on standard output; a line that cannot be used is
 * reported there and skipped. The sync is left open at the end (no
 * EndOfSync), as the datebook conduit always did.
 *
 *   calpush -p PORT -r FILE
 */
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

void install_line(int sd, int db, Appointment *appointment, char *line, size_t length);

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
    if (sd < 0) return -1;

    int db;
    if (dlp_OpenDB(sd, 0, 0xC0, "DatebookDB", &db) < 0) {
        std::fprintf(stderr, "   ERROR: Unable to open DatebookDB on Palm\n");
        dlp_AddSyncLogEntry(sd, "Unable to open DatebookDB.\n");
        hh_close(sd);
        return -1;
    }

    /* One record for the whole file: what a line does not set (the end of an
     * untimed event) stays as the line before left it. */
    Appointment appointment{};
    char *line = text;
    char *end = text + length;
    while (char *newline = static_cast<char *>(std::memchr(line, '\n', end - line))) {
        *newline = '\0';
        install_line(sd, db, &appointment, line, newline - line);
        line = newline + 1;
    }
    /* Text after the last line end is not a line. */

    dlp_CloseDB(sd, db);
    write_back_user_info(sd, &user, have_user);
    dlp_AddSyncLogEntry(sd, "Successfully wrote Appointment to Palm.\n"
                            "Thank you for using tidewire.\n");
    hh_close(sd);
    return 0;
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

void install_line(int sd, int db, Appointment *appointment, char *line, size_t length)
{
    int tabs = 0;
    for (size_t i = 0; i < length; i++)
        tabs += line[i] == '\t';
    if (tabs != 3) {
        std::printf("Too %s fields on the line : %s\n", tabs < 3 ? "few" : "many", line);
        return;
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
        return;
    }
    if (*stop != '\0' && !parse_field(stop, &appointment->end)) {
        std::printf("Invalid end date or time : %s\n", stop);
        return;
    }

    if (*alarm == '\0') {
        appointment->alarm = 0;
        appointment->advance = 0;
        appointment->advanceUnits = advMinutes;
    } else {
        appointment->alarm = 1;
        appointment->advance = std::atoi(alarm);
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
    if (packed >= 0)
        dlp_WriteRecord(sd, db, 0, 0, 0, record->data, static_cast<long>(record->used), nullptr);
    hh_buffer_free(record);
}

} // namespace
