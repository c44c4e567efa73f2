/*
 * taskfeed: adds one new item to the handheld's ToDo database "ToDoDB" for
 * every line of a local text file. The line (without its line end) is the
 * item's description; every item has priority 4, is open, has no due date
 * and an empty note. Bytes after the last line end form no line.
 *
 *   taskfeed -p PORT -f FILE
 */
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "support/conduit.h"

namespace
{

char *file_name = nullptr;

const struct poptOption options[] = {
    CONDUIT_COMMON_OPTIONS,
    {"filename", 'f', POPT_ARG_STRING, &file_name, 0, "A local file with formatted ToDo entries",
     nullptr},
    POPT_TABLEEND,
};

const char help[] = "\n\n   Updates the Palm ToDo list with entries from a local file\n\n"
                    "   Example:\n      -p /dev/quill -f $HOME/MyTodoList.txt\n\n"
                    "   The format of this file is a simple line-by-line ToDo task entry.\n"
                    "   For each new line in the local file, a new task is created in the\n"
                    "   ToDo database on the Palm.\n\n";

/* How many lines install_todo_lines installed, refused, or left undone. */
struct line_counts {
    int lines = 0, installed = 0, refused = 0;
    bool lost = false; /* the link went writing a line; it may not have been installed,
                          and the lines after it were not */
    int done = 0;
};
line_counts install_todo_lines(int sd, int db, char *bytes, size_t got);

} // namespace

int main(int argc, const char **argv)
{
    const char *program = argv[0];
    popt_context_ptr context(conduit_context("taskfeed", argc, argv, options, help));
    poptContext con = context.get();
    parse_stored_options(con);

    if (!file_name) {
        std::fprintf(stderr,
                     "\n   ERROR: You must specify a filename to read ToDo entries from.\n"
                     "   Please see %s --help for more information.\n\n",
                     program);
        return 1;
    }

    /* The file is read before connecting: one that cannot be read (or a
     * pipe, which would block) ends the run without holding the handheld
     * mid-sync. */
    size_t got;
    read_file_failure failure;
    std::unique_ptr<char, void (*)(void *)> text(read_whole_file(file_name, &got, &failure),
                                                 std::free);
    if (!text) {
        std::perror(failure == READ_FILE_MEMORY ? "malloc()" : "fopen");
        return conduit_exit(1);
    }

    int sd = connect_handheld();
    if (sd < 0) return conduit_exit(1);
    int rc = dlp_OpenConduit(sd);
    if (rc >= 0) {
        /* The second OpenConduit's refusal is not looked at; its lost link is. */
        int again = dlp_OpenConduit(sd);
        if (hh_link_failure(again)) rc = again;
    }
    if (rc < 0 && !hh_link_failure(rc)) {
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(1);
    }
    int db = -1;
    if (rc >= 0) rc = dlp_OpenDB(sd, 0, 0xC0, "ToDoDB", &db);
    if (hh_link_failure(rc)) {
        report_lost_link("no ToDo item was installed");
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(1);
    }
    if (rc < 0) {
        std::fprintf(stderr, "   ERROR: Unable to open ToDoDB on Palm.\n");
        dlp_AddSyncLogEntry(sd, "Unable to open ToDoDB.\n");
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(1);
    }

    line_counts n = install_todo_lines(sd, db, text.get(), got);
    if (n.lost) {
        std::fflush(stdout);
        report_lost_link("%d of %d lines may not have been installed", n.lines - n.done, n.lines);
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(1);
    }

    bool lost = hh_link_failure(dlp_CloseDB(sd, db));
    /* Every item the handheld refused, and none installed: the run failed. */
    bool failed = n.installed == 0 && n.refused > 0;
    if (!failed)
        lost |= hh_link_failure(dlp_AddSyncLogEntry(
            sd, "Wrote ToDo list entries to Palm.\nThank you for using tidewire.\n"));
    if (hh_link_failure(finish_sync(sd, failed ? END_SYNC_FAILED : END_SYNC_OK, lost)))
        return conduit_exit(1);
    return conduit_exit(failed ? 1 : 0);
}

namespace
{

/* Writes one item per line ended by "\n", until the link goes. */
line_counts install_todo_lines(int sd, int db, char *bytes, size_t got)
{
    line_counts n;
    for (size_t i = 0; i < got; i++)
        n.lines += bytes[i] == '\n';
    size_t start = 0;
    for (size_t i = 0; i < got; i++) {
        if (bytes[i] != '\n') continue;
        bytes[i] = '\0';
        char empty[] = "";
        ToDo todo{};
        todo.indefinite = 1;
        todo.priority = 4;
        todo.complete = 0;
        todo.description = &bytes[start];
        todo.note = empty;
        start = i + 1;

        hh_buffer *record = hh_buffer_new(0);
        if (!record) {
            n.done++;
            continue;
        }
        int packed = pack_ToDo(&todo, record, 0);
        std::printf("Description: %s\n", todo.description);
        int rc = 0;
        if (packed >= 0 && !record_fits(record->used)) {
            std::printf("Not installed, larger than the largest record the handheld takes : %s\n",
                        todo.description);
            packed = -1;
        }
        if (packed >= 0)
            rc = dlp_WriteRecord(sd, db, 0, 0, 0, record->data, (long)record->used, nullptr);
        hh_buffer_free(record);
        if (hh_link_failure(rc)) {
            n.lost = true;
            return n;
        }
        n.done++;
        if (packed < 0) continue;
        if (rc < 0) {
            std::printf("Not installed, the handheld refused it (%s) : %s\n", hh_strerror(rc),
                        todo.description);
            n.refused++;
        } else {
            n.installed++;
        }
    }
    return n;
}

} // namespace
