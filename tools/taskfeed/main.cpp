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

void install_todo_lines(int sd, int db, const char *name);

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

    int sd = connect_handheld();
    if (sd < 0) return 1;
    if (dlp_OpenConduit(sd) < 0) {
        hh_close(sd);
        return 1;
    }
    dlp_OpenConduit(sd);

    int db;
    if (dlp_OpenDB(sd, 0, 0xC0, "ToDoDB", &db) < 0) {
        std::fprintf(stderr, "   ERROR: Unable to open ToDoDB on Palm.\n");
        dlp_AddSyncLogEntry(sd, "Unable to open ToDoDB.\n");
        hh_close(sd);
        return 1;
    }

    install_todo_lines(sd, db, file_name);

    dlp_CloseDB(sd, db);
    dlp_AddSyncLogEntry(sd, "Wrote ToDo list entries to Palm.\nThank you for using tidewire.\n");
    dlp_EndOfSync(sd, 0);
    hh_close(sd);
    return 0;
}

namespace
{

/* Writes one item per line ended by "\n". A file that cannot be opened or
 * held in memory ends the process with status 1 on the spot, the handheld
 * still connected. */
void install_todo_lines(int sd, int db, const char *name)
{
    size_t got;
    read_file_failure failure;
    std::unique_ptr<char, void (*)(void *)> text(read_whole_file(name, &got, &failure), std::free);
    if (!text) {
        std::perror(failure == READ_FILE_MEMORY ? "malloc()" : "fopen");
        std::exit(1);
    }
    char *bytes = text.get();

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
        if (!record) continue;
        int packed = pack_ToDo(&todo, record, 0);
        std::printf("Description: %s\n", todo.description);
        if (packed >= 0)
            dlp_WriteRecord(sd, db, 0, 0, 0, record->data, (long)record->used, nullptr);
        hh_buffer_free(record);
    }
}

} // namespace
