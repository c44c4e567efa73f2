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
#include <vector>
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

    /* Every file is looked at before connecting: a pipe or a device would
     * block its read with the handheld waiting mid-sync. */
    std::vector<const char *> names;
    std::vector<bool> blocked;
    while (const char *name = poptGetArg(con)) {
        /* A name that does not exist is reported in its turn below. */
        bool not_regular = check_input_file(name) < 0 && errno == EINVAL;
        if (not_regular)
            std::fprintf(stderr, "   WARNING: Opening file '%s': not a regular file\n", name);
        names.push_back(name);
        blocked.push_back(not_regular);
    }
    int files = (int)names.size();

    int sd = connect_handheld();
    if (sd < 0) return conduit_exit(-1);

    hh_user_info user{};
    rc = dlp_ReadUserInfo(sd, &user);
    if (hh_link_failure(rc)) return conduit_exit(end_sync_files_lost(sd, files, files));
    if (rc < 0) {
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(-1);
    }

    int db;
    rc = dlp_OpenDB(sd, 0, 0xC0, "Hi-NoteDB", &db);
    if (hh_link_failure(rc)) return conduit_exit(end_sync_files_lost(sd, files, files));
    if (rc < 0) {
        std::fprintf(stderr, "   ERROR: Unable to open Hi-NoteDB on Palm.\n");
        dlp_AddSyncLogEntry(sd, "Unable to open Hi-NoteDB.\n");
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(-1);
    }

    /* An application block that cannot be read or unpacked leaves no names
     * to match: only a number, else slot 0. */
    HiNoteAppInfo info;
    read_app_info(sd, db, &info, unpack_HiNoteAppInfo);

    int category = 0;
    if (category_name) category = find_category(&info.category, category_name, 7);

    static unsigned char packed[0x8000];
    int installed = 0, refused = 0;
    for (size_t i = 0; i < names.size(); i++) {
        const char *name = names[i];
        if (blocked[i]) continue;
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

        if (!record_fits((size_t)length)) {
            std::fprintf(stderr,
                         "   WARNING: File '%s' is larger than the largest record the handheld "
                         "takes (%lu bytes), skipped.\n",
                         name, (unsigned long)handheld_sys_info.max_rec_size);
            continue;
        }

        if (!quiet) {
            std::printf("   Installing %s to Hi-Note application...\n", name);
            std::fflush(stdout); /* before any warning about it */
        }
        rc = dlp_WriteRecord(sd, db, 0, 0, category, packed, length, nullptr);
        if (hh_link_failure(rc))
            return conduit_exit(end_sync_files_lost(sd, files - installed, files, true));
        if (rc < 0) {
            std::fprintf(stderr,
                         "   WARNING: File '%s' was not installed: the handheld refused it (%s)\n",
                         name, hh_strerror(rc));
            refused++;
            continue;
        }
        installed++;
    }

    text.reset();
    /* The notes are on the handheld; a link lost from here on loses only the
     * end of the sync, which finish_sync says. */
    bool lost = hh_link_failure(dlp_CloseDB(sd, db));
    lost |= hh_link_failure(write_back_user_info(sd, &user, true));
    lost |= hh_link_failure(dlp_AddSyncLogEntry(
        sd, "Successfully wrote Hi-Note notes to Palm.\nThank you for using tidewire.\n"));
    /* Every note the handheld refused, and none installed: the run failed. */
    bool failed = installed == 0 && refused > 0;
    if (hh_link_failure(finish_sync(sd, failed ? END_SYNC_FAILED : END_SYNC_OK, lost)))
        return conduit_exit(1);
    return conduit_exit(failed ? 1 : 0);
}
