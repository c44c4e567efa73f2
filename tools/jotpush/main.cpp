/*
 * jotpush: installs local text files as new memos in the handheld's
 * "MemoDB", optionally into a category (which may first be emptied) and
 * optionally with the file's base name as the memo's first line. Each file
 * becomes one memo; its bytes are stored unchanged, up to the first NUL,
 * since a memo record is NUL-terminated text. All of the program's own
 * messages go to standard error.
 *
 *   jotpush -p PORT [-c CATEGORY [-r]] [-t] [-f FILE]... [FILE...]
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>

#include "file_list.h"
#include "support/conduit.h"

namespace
{

char *category_name = nullptr;
int replace_category = 0;
int add_title = 0;
char *file_name = nullptr;

const struct poptOption options[] = {
    CONDUIT_COMMON_OPTIONS,
    {"category", 'c', POPT_ARG_STRING, &category_name, 0,
     "Place the memo entry in this category (category must already exist)", "name"},
    {"replace", 'r', POPT_ARG_NONE, &replace_category, 0, "Replace all memos in specified category",
     nullptr},
    {"title", 't', POPT_ARG_NONE, &add_title, 0, "Use the filename as the title of the Memo entry",
     nullptr},
    {"file", 'f', POPT_ARG_STRING, &file_name, 'f', "File containing the target memo entry",
     nullptr},
    POPT_TABLEEND,
};

const char help[] = "[file ...]\n\n    Adds a single memo from a file to the memo database.\n\n";

/* A memo record holds at most 64 KiB; the handheld's own limits leave this
 * much for the text and its NUL. */
constexpr long long memo_size_limit = 65490;
/* Beyond this the MemoPad application shows a memo but will not edit it. */
constexpr long long memo_editable_size = 4096;

/* What install_memo_file did with one file. */
enum install_result {
    MEMO_INSTALLED = 0,
    MEMO_SKIPPED = 1,  /* not sent: empty entry, unreadable, too big */
    MEMO_REFUSED = 2,  /* sent, and the handheld refused it */
    MEMO_LINK_LOST = 3 /* sent, and the link went */
};
install_result install_memo_file(int sd, int db, int category, int title,
                                 const std::string &path);

} // namespace

int main(int argc, const char **argv)
{
    popt_context_ptr context(conduit_context("jotpush", argc, argv, options, help));
    poptContext con = context.get();

    file_list files = file_list_for_words(argc);
    int rc;
    while ((rc = poptGetNextOpt(con)) >= 0) {
        if (rc == 'f' && file_name) {
            file_list_add(&files, file_name);
            /* popt hands over a fresh copy for every --file. */
            std::free(file_name);
            file_name = nullptr;
        }
    }
    if (rc < -1) report_bad_option(con, rc);
    while (const char *arg = poptGetArg(con))
        file_list_add(&files, arg);

    if (replace_category && !category_name) {
        std::fprintf(stderr, "   ERROR: memo category required when specifying replace\n");
        return 1;
    }

    int usable = 0;
    for (std::string &name : files.names) {
        struct stat st;
        if (stat(name.c_str(), &st) < 0) {
            std::fprintf(stderr, "   ERROR: cannot determine size of file '%s'\n", name.c_str());
            name.clear();
        } else if (check_input_file(name.c_str()) < 0) {
            /* A pipe or a device would block the read with the handheld
             * waiting mid-sync; a directory fails its read at once. */
            std::fprintf(stderr, "   ERROR: Unable to open %s (not a regular file)\n\n",
                         name.c_str());
            name.clear();
        } else {
            usable++;
        }
    }
    if (usable == 0) {
        std::fprintf(stderr, "   ERROR: must specify a file with -f filename\n");
        return 1;
    }

    hh_user_info user;
    bool have_user;
    int sd = connect_and_read_user(&user, &have_user);
    if (sd < 0) return conduit_exit(-1);

    int files_total = usable;
    int db;
    int rc_open = dlp_OpenDB(sd, 0, 0xC0, "MemoDB", &db);
    if (hh_link_failure(rc_open))
        return conduit_exit(end_sync_files_lost(sd, files_total, files_total));
    if (rc_open < 0) {
        std::fprintf(stderr, "   ERROR:\n");
        std::fprintf(stderr,
                     "   Unable to open MemoDB. Please make sure you have hit the MemoPad\n");
        std::fprintf(stderr,
                     "   button at least once, to create a MemoDB.pdb file on your Palm,\n");
        std::fprintf(stderr, "   then sync again.\n\n");
        dlp_AddSyncLogEntry(sd, "Unable to open MemoDB.\n");
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(-1);
    }

    /* An application block that cannot be read or unpacked leaves no names
     * to match: the lookup then falls back to Unfiled. */
    MemoAppInfo info;
    read_app_info(sd, db, &info, unpack_MemoAppInfo);

    int category = 0;
    if (category_name) {
        category = find_category(&info.category, category_name, 11);
        /* A name that matched nothing fell back to Unfiled; emptying Unfiled
         * would delete memos the user never named, so only a category that
         * was found is emptied. */
        bool found = find_category(&info.category, category_name, FIND_CATEGORY_IGNORE_CASE) >= 0;
        if (replace_category && found &&
            hh_link_failure(dlp_DeleteCategory(sd, db, category)))
            return conduit_exit(end_sync_files_lost(sd, files_total, files_total));
    }

    /* A refused write is the handheld's answer about one memo, and the run
     * goes on; a lost link ends it here. */
    int installed = 0, refused = 0;
    for (const std::string &name : files.names) {
        install_result r = install_memo_file(sd, db, category, add_title, name);
        if (r == MEMO_INSTALLED) installed++;
        if (r == MEMO_REFUSED) refused++;
        if (r == MEMO_LINK_LOST)
            return conduit_exit(
                end_sync_files_lost(sd, files_total - installed, files_total, true));
    }

    /* The memos are on the handheld; a link lost from here on loses only
     * the end of the sync, which finish_sync says. */
    bool lost = hh_link_failure(dlp_CloseDB(sd, db));
    lost |= hh_link_failure(write_back_user_info(sd, &user, have_user));

    char log[256];
    if (installed == 0)
        std::snprintf(log, sizeof log,
                      "No memos were installed to Palm.\nThank you for using tidewire.\n");
    else if (installed == 1)
        std::snprintf(log, sizeof log,
                      "Successfully wrote a memo to Palm.\nThank you for using tidewire.\n");
    else
        std::snprintf(log, sizeof log,
                      "Successfully wrote %d memos to Palm.\nThank you for using tidewire.\n",
                      installed);
    log[sizeof log - 1] = '\0';
    lost |= hh_link_failure(dlp_AddSyncLogEntry(sd, log));
    /* Every memo the handheld refused, and none installed: the run failed. */
    bool failed = installed == 0 && refused > 0;
    if (hh_link_failure(finish_sync(sd, failed ? END_SYNC_FAILED : END_SYNC_OK, lost)))
        return conduit_exit(1);
    return conduit_exit(failed ? 1 : 0);
}

namespace
{

/* Reads one file and writes it as one memo. */
install_result install_memo_file(int sd, int db, int category, int title,
                                 const std::string &path)
{
    if (path.empty()) return MEMO_SKIPPED;

    struct stat st;
    if (stat(path.c_str(), &st) < 0) {
        std::fprintf(stderr, "   ERROR: Unable to open %s (%s)\n\n", path.c_str(),
                     std::strerror(errno));
        return MEMO_SKIPPED;
    }

    size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    long long size = st.st_size;
    long long title_length = title ? (long long)base.size() + 1 : 0;

    /* The limit is checked before the memory is asked for, so a huge file is
     * reported as too big rather than costing its size in memory. */
    if (size + title_length >= memo_size_limit) {
        std::fprintf(stderr, "   WARNING: `%s'\n", base.c_str());
        std::fprintf(stderr,
                     "   File is larger than the allowed size for Palm memo size. Please\n");
        std::fprintf(stderr,
                     "   decrease the file size to less than 65,490 bytes and try again.\n\n");
        return MEMO_SKIPPED;
    }

    size_t length = (size_t)(size + title_length);
    std::unique_ptr<char[]> text(new (std::nothrow) char[length + 16]());
    if (!text) {
        std::fprintf(stderr, "   ERROR: cannot allocate memory for memo (%s)\n",
                     std::strerror(errno ? errno : ENOMEM));
        return MEMO_SKIPPED;
    }
    if (title) std::snprintf(text.get(), (size_t)title_length + 1, "%s\n", base.c_str());

    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        std::fprintf(stderr, "   ERROR: Unable to open %s (%s)\n\n", base.c_str(),
                     std::strerror(errno));
        return MEMO_SKIPPED;
    }
    /* A file that shrank since its size was taken leaves zeros, which end
     * the text; one that grew is read only up to the size taken. */
    std::fread(text.get() + title_length, 1, (size_t)size, file);
    if (std::ferror(file)) {
        /* Opening succeeds on a directory; reading it does not. */
        int error = errno;
        std::fclose(file);
        std::fprintf(stderr, "   ERROR: Unable to open %s (%s)\n\n", base.c_str(),
                     std::strerror(error));
        return MEMO_SKIPPED;
    }
    std::fclose(file);

    /* The record is the text and its NUL. */
    if (!record_fits(length + 1)) {
        std::fprintf(stderr, "   WARNING: `%s'\n", base.c_str());
        std::fprintf(stderr,
                     "   File is larger than the largest record the handheld takes (%lu bytes),\n"
                     "   it was not installed.\n\n",
                     (unsigned long)handheld_sys_info.max_rec_size);
        return MEMO_SKIPPED;
    }
    int rc = dlp_WriteRecord(sd, db, 0, 0, category, text.get(), -1, nullptr);
    text.reset();
    if (hh_link_failure(rc)) return MEMO_LINK_LOST;
    if (rc < 0) {
        std::fprintf(stderr, "   WARNING: File '%s' was not installed: the handheld refused it (%s)\n\n",
                     base.c_str(), hh_strerror(rc));
        return MEMO_REFUSED;
    }

    if (size > memo_editable_size) {
        std::fprintf(stderr, "   WARNING: `%s'\n", base.c_str());
        std::fprintf(stderr,
                     "   This file was synchonized successfully, but will remain uneditable,\n");
        std::fprintf(stderr,
                     "   because it is larger than the Palm limitation of 4,096 bytes in\n");
        std::fprintf(stderr, "   size.\n\n");
    } else {
        std::fprintf(stderr, "   File '%s' was synchronized to your Palm device\n\n", base.c_str());
    }
    return MEMO_INSTALLED;
}

} // namespace
