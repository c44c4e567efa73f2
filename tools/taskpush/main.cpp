/*
 * taskpush: adds one new item to the handheld's ToDo database "ToDoDB",
 * described entirely by options: a description, a note given as text or
 * read from a file, a due date (mm/dd/yyyy), a priority from 1 to 5 and a
 * completed flag. The item's fields are printed before it is written.
 *
 *   taskpush -p PORT -D TITLE [-n NOTE | -f FILE] [-d mm/dd/yyyy] [-P 1-5] [-c]
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "support/conduit.h"

namespace
{

int priority = 1;
char *due_text = nullptr;
int completed = 0;
char *description = nullptr;
char *note_text = nullptr;
char *note_file = nullptr;

const struct poptOption options[] = {
    CONDUIT_COMMON_OPTIONS,
    {"priority", 'P', POPT_ARG_INT, &priority, 0, "The Priority (default is 1)", "[1|2|3|4|5]"},
    {"due", 'd', POPT_ARG_STRING, &due_text, 0, "The due Date of the item (default is no date)",
     "mm/dd/yyyy"},
    {"completed", 'c', POPT_ARG_NONE, &completed, 0,
     "Mark the item complete (default is incomplete)", nullptr},
    {"description", 'D', POPT_ARG_STRING, &description, 0, "The title of the ToDo entry",
     "[title]"},
    {"note", 'n', POPT_ARG_STRING, &note_text, 0, "The Note(tm) text (a single string)", "<note>"},
    {"file", 'f', POPT_ARG_STRING, &note_file, 0, "A local filename containing the Note text",
     "[filename]"},
    POPT_TABLEEND,
};

const char help[] = " [-p port] <todo-options>\n\n"
                    "   Updates the Palm ToDo list with a single new entry\n\n"
                    "   Example:\n"
                    "       -p /dev/quill -n 'Buy Milk' -D 'Go shopping, see note for items'\n\n";

std::unique_ptr<char, void (*)(void *)> read_note_file(const char *name);
bool read_due_date(const char *text, struct tm *due);

} // namespace

int main(int argc, const char **argv)
{
    popt_context_ptr context(conduit_context("taskpush", argc, argv, options, help));
    poptContext con = context.get();
    parse_stored_options(con);

    if (priority < 1 || priority > 5) {
        std::fprintf(stderr, "   WARNING: Changed illegal priority to 1.\n");
        priority = 1;
    }

    ToDo todo{};
    todo.priority = priority;
    todo.complete = completed;
    todo.description = description;
    todo.indefinite = 1;

    std::unique_ptr<char, void (*)(void *)> note_from_file(nullptr, std::free);
    if (note_file) {
        note_from_file = read_note_file(note_file);
        todo.note = note_from_file.get();
    } else {
        todo.note = note_text;
    }

    if (due_text) {
        if (!read_due_date(due_text, &todo.due)) {
            std::fprintf(stderr,
                         "   ERROR: Due date '%s' is not a valid date (mm/dd/yyyy, years 1904 "
                         "to 2031).\n",
                         due_text);
            return 1;
        }
        todo.indefinite = 0;
    }

    int sd = connect_handheld();
    if (sd < 0) return conduit_exit(1);
    hh_user_info user{};
    int rc = dlp_ReadUserInfo(sd, &user);
    bool have_user = rc >= 0;

    int db = -1;
    if (!hh_link_failure(rc)) rc = dlp_OpenDB(sd, 0, 0xC0, "ToDoDB", &db);
    if (hh_link_failure(rc)) {
        report_lost_link("the ToDo item was not installed");
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(1);
    }
    if (rc < 0) {
        std::fprintf(stderr, "   ERROR: Unable to open ToDo Database on Palm.\n");
        dlp_AddSyncLogEntry(sd, "Unable to open ToDo Database.\n");
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(1);
    }

    char due_line[1000];
    if (todo.indefinite)
        std::snprintf(due_line, sizeof due_line, "<none>");
    else if (std::strftime(due_line, sizeof due_line, "%a %b %d %H:%M:%S %Z %Y", &todo.due) == 0)
        due_line[0] = '\0';
    std::printf("Indefinite:  %i\n", todo.indefinite);
    std::printf("Due Date:    %s\n", due_line);
    std::printf("Priority:    %i\n", todo.priority);
    std::printf("Complete:    %i\n", todo.complete);
    std::printf("Description: %s\n", todo.description ? todo.description : "");
    std::printf("Note:        %s\n", todo.note ? todo.note : "");
    std::fflush(stdout);

    bool failed = false;
    hh_buffer *record = hh_buffer_new(0);
    if (record) {
        int written = 0;
        if (pack_ToDo(&todo, record, 0) >= 0) {
            if (!record_fits(record->used)) {
                std::fprintf(stderr,
                             "   ERROR: The ToDo item is larger than the largest record the "
                             "handheld takes (%lu bytes); it was not installed.\n",
                             (unsigned long)handheld_sys_info.max_rec_size);
                failed = true;
            } else {
                written = dlp_WriteRecord(sd, db, 0, 0, 0, record->data, (long)record->used,
                                          nullptr);
            }
        }
        hh_buffer_free(record);
        if (hh_link_failure(written)) {
            report_lost_link("the ToDo item may not have been installed");
            end_sync(sd, END_SYNC_FAILED);
            return conduit_exit(1);
        }
        if (written < 0) {
            std::fprintf(stderr,
                         "   ERROR: The ToDo item was not installed: the handheld refused it "
                         "(%s).\n",
                         hh_strerror(written));
            failed = true;
        }
    }

    return finish_record_install(sd, db, &user, have_user, failed,
                                 "Wrote ToDo entry to Palm.\n\nThank you for using tidewire.\n");
}

namespace
{

/* The whole file as NUL-terminated text; ends the run with status 1 when it
 * cannot be read. */
std::unique_ptr<char, void (*)(void *)> read_note_file(const char *name)
{
    size_t length;
    read_file_failure failure;
    char *text = read_whole_file(name, &length, &failure);
    if (!text) {
        if (failure == READ_FILE_MEMORY)
            std::fprintf(stderr, "   ERROR: Could not allocate memory.\n");
        else
            std::fprintf(stderr, "   ERROR: Could not open '%s': %s\n", name, std::strerror(errno));
        std::exit(1);
    }
    return {text, std::free};
}

/* Reads mm/dd/yyyy into a breakdown at midnight, with weekday, day of year
 * and zone filled in. The whole text must be a real calendar date within
 * the years a ToDo record can hold (1904-2031, seven bits from 1904);
 * anything else would store a date the user did not give. */
bool read_due_date(const char *text, struct tm *due)
{
    struct tm parsed {
    };
    const char *end = strptime(text, "%m/%d/%Y", &parsed);
    if (!end || *end != '\0') return false;
    parsed.tm_hour = parsed.tm_min = parsed.tm_sec = 0;
    parsed.tm_isdst = -1;

    struct tm normal = parsed;
    mktime(&normal);
    /* mktime moves 02/30 to March: such a text names no date. */
    if (normal.tm_mday != parsed.tm_mday || normal.tm_mon != parsed.tm_mon ||
        normal.tm_year != parsed.tm_year)
        return false;
    if (normal.tm_year + 1900 < 1904 || normal.tm_year + 1900 > 2031) return false;
    /* A zone without midnight on that day would have moved the hour. */
    normal.tm_hour = normal.tm_min = normal.tm_sec = 0;
    *due = normal;
    return true;
}

} // namespace
