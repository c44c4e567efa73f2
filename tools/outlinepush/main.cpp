/*
 * outlinepush: installs local text files as new notes in "Hi-NoteDB", the
 * database of the Hi-Note outliner, optionally into one category given by
 * name (in any case) or by number. Each note's text is the file name as
 * typed, a line feed and the file's contents.
 *
 *   outlinepush -p PORT [-c CATEGORY] FILE...
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <sys/stat.h>

#include "support/conduit.h"

namespace
{

char *category_name = nullptr;

const struct poptOption options[] = {
    CONDUIT_COMMON_OPTIONS,
    {"category", 'c', POPT_ARG_STRING, &category_name, 0,
     "Write files to <category> in the Hi-NOte application", "category"},
    POPT_TABLEEND,
};

const char help[] =
    "<file> ...\n\n   Install local files into your Hi-Notes database on your Palm device\n"
    "   Please see "
    "http://www.cyclos.com/"
    " for more information on Hi-Note.\n\n"
    "   Example arguments:\n      -p /dev/quill -c 1 ~/Palm/Note1.txt ~/Note2.txt\n\n";

/* Hi-Note keeps a note's text under 28 KiB; the buffer holds a name of up to
 * 260 bytes, its line feed, that much text and a NUL. */
constexpr size_t name_room = 260;
constexpr long long note_size_limit = 28672;
constexpr size_t note_buffer_size = name_room + 1 + note_size_limit + 1; /* 28,934 */

} // namespace

int main(int argc, const char **argv)
{
    popt_context_ptr context(conduit_context("outlinepush", argc, argv, options, help));
    poptContext con = context.get();
    int rc;
    while ((rc = poptGetNextOpt(con)) >= 0) {
    }
    if (rc < -1) report_bad_option(con, rc);

    if (!poptPeekArg(con)) {
        std::fprintf(stderr, "   WARNING: No files to install\n");
        return 0;
    }

    std::unique_ptr<char[]> text(new (std::nothrow) char[note_buffer_size]);
    if (!text) {
        std::fprintf(stderr, "   ERROR: Cannot allocate memory for files.\n");
        return 1;
    }

    int sd = connect_handheld();
    if (sd < 0) return -1;

    hh_user_info user{};
    if (dlp_ReadUserInfo(sd, &user) < 0) {
        hh_close(sd);
        return -1;
    }

    int db;
    if (dlp_OpenDB(sd, 0, 0xC0, "Hi-NoteDB", &db) < 0) {
        std::fprintf(stderr, "   ERROR: Unable to open Hi-NoteDB on Palm.\n");
        dlp_AddSyncLogEntry(sd, "Unable to open Hi-NoteDB.\n");
        hh_close(sd);
        return -1;
    }

    /* An application block that cannot be read or unpacked leaves no names
     * to match: only a number, else slot 0. */
    HiNoteAppInfo info;
    read_app_info(sd, db, &info, unpack_HiNoteAppInfo);

    int category = 0;
    if (category_name) category = find_category(&info.category, category_name, 7);

    static unsigned char packed[0x8000];
    while (const char *name = poptGetArg(con)) {
        size_t name_length = std::strlen(name);
        if (name_length > name_room) {
            std::fprintf(stderr, "   WARNING: File name '%s' is longer than %zu bytes, skipped.\n",
                         name, name_room);
            continue;
        }

        struct stat st;
        if (stat(name, &st) < 0) {
            std::fprintf(stderr, "   WARNING: Checking file '%s': %s\n", name,
                         std::strerror(errno));
            continue;
        }
        if (st.st_size > note_size_limit) {
            std::fprintf(stderr,
                         "   WARNING: This note (%lld bytes) is larger than allowed size of 28k "
                         "(28,672 bytes),\n             please reduce into two or more pieces "
                         "and sync each again.\n\n",
                         (long long)st.st_size);
            continue;
        }
        FILE *file = std::fopen(name, "r");
        if (!file) {
            std::fprintf(stderr, "   WARNING: Opening file '%s': %s\n", name, std::strerror(errno));
            continue;
        }

        std::memset(text.get(), 0, note_buffer_size);
        std::memcpy(text.get(), name, name_length);
        text[name_length] = '\n';
        /* At most the size taken above, which the limit keeps within the
         * buffer even if the file has grown since. */
        size_t got = std::fread(text.get() + name_length + 1, 1, (size_t)st.st_size, file);
        text[name_length + 1 + got] = '\0';
        if (std::ferror(file)) {
            /* Opening succeeds on a directory; reading it does not. */
            int error = errno;
            std::fclose(file);
            std::fprintf(stderr, "   WARNING: Opening file '%s': %s\n", name, std::strerror(error));
            continue;
        }
        std::fclose(file);

        HiNoteNote note{64, 0, text.get()};
        int length = pack_HiNoteNote(&note, packed, sizeof packed);
        if (length < 0) continue;

        if (!quiet) std::printf("   Installing %s to Hi-Note application...\n", name);
        dlp_WriteRecord(sd, db, 0, 0, category, packed, length, nullptr);
    }

    text.reset();
    dlp_CloseDB(sd, db);
    write_back_user_info(sd, &user, true);

    dlp_AddSyncLogEntry(
        sd, "Successfully wrote Hi-Note notes to Palm.\nThank you for using tidewire.\n");
    dlp_EndOfSync(sd, 0);
    hh_close(sd);
    return 0;
}
