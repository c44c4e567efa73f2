/*
 * The steps of a sync that the conduits share: opening the conduit with the
 * user record, writing the user record back at the end, the end of a sync
 * (a finished job's, and one cut short by a lost link), the check that the
 * output was written, and reading a local file whole.
 */
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/conduit.h"

int connect_and_read_user(hh_user_info *user, bool *have_user)
{
    *user = hh_user_info{};
    *have_user = false;
    int sd = connect_handheld();
    if (sd < 0) return sd;
    int rc = dlp_OpenConduit(sd);
    if (rc < 0) {
        if (hh_link_failure(rc)) report_lost_link("nothing was installed");
        end_sync(sd, END_SYNC_FAILED);
        return -1;
    }
    *have_user = dlp_ReadUserInfo(sd, user) >= 0;
    dlp_OpenConduit(sd);
    return sd;
}

int write_back_user_info(int sd, hh_user_info *user, bool have_user)
{
    if (!have_user) return 0;
    user->last_sync_pc = 65536;
    user->successful_sync_date = user->last_sync_date = std::time(nullptr);
    return dlp_WriteUserInfo(sd, user);
}

void end_sync(int sd, int status)
{
    dlp_EndOfSync(sd, status);
    hh_close(sd);
}

int finish_sync(int sd, int status, bool lost)
{
    /* Nothing crosses a link that has gone: every call on it fails. */
    int rc = lost ? HH_ERR_LINK : dlp_EndOfSync(sd, status);
    if (hh_link_failure(rc)) {
        /* After what the job printed, not in the middle of it. */
        std::fflush(stdout);
        std::fputs("   WARNING: The link to the handheld was lost after the job was done; the "
                   "handheld may report an interrupted HotSync.\n",
                   stderr);
    }
    hh_close(sd);
    return rc;
}

void report_lost_link(const char *not_done, ...)
{
    /* After what the job printed, not in the middle of it. */
    std::fflush(stdout);
    std::fputs("   ERROR: The link to the handheld was lost; ", stderr);
    va_list ap;
    va_start(ap, not_done);
    std::vfprintf(stderr, not_done, ap);
    va_end(ap);
    std::fputs(".\n", stderr);
    /* Why, when we know: a USB handheld that left the bus, or a USB
     * transfer that failed otherwise (by libusb's name for the error). */
    if (int why = hh_usb_link_failure()) std::fputs(hh_usb_strerror(why), stderr);
}

void end_failed_sync(int sd, int result, const char *not_done)
{
    if (hh_link_failure(result)) report_lost_link("%s", not_done);
    end_sync(sd, END_SYNC_FAILED);
}

int end_sync_files_lost(int sd, int not_installed, int files, bool writing)
{
    report_lost_link("%d of %d files %s installed", not_installed, files,
                     writing ? "may not have been" : "were not");
    end_sync(sd, END_SYNC_FAILED);
    return 1;
}

int finish_record_install(int sd, int db, hh_user_info *user, bool have_user, bool failed,
                          const char *log_text)
{
    bool lost = hh_link_failure(dlp_CloseDB(sd, db));
    lost |= hh_link_failure(write_back_user_info(sd, user, have_user));
    if (!failed) lost |= hh_link_failure(dlp_AddSyncLogEntry(sd, log_text));
    int end = finish_sync(sd, failed ? END_SYNC_FAILED : END_SYNC_OK, lost);
    return conduit_exit(failed || hh_link_failure(end) ? 1 : 0);
}

namespace
{

/* Set once the output failure has been reported, so it is said once. */
bool output_failure_reported = false;

/* Flushes standard output; false (with the message) when it could not be
 * written. */
bool output_written()
{
    if (output_failure_reported) return false;
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    report_output_failure(errno);
    return false;
}

} // namespace

int report_output_failure(int error)
{
    if (!output_failure_reported)
        std::fprintf(stderr, "   ERROR: Could not write the output: %s\n",
                     error ? std::strerror(error) : "write error");
    output_failure_reported = true;
    return 1;
}

int conduit_exit(int status)
{
    if (!output_written()) return status ? status : 1;
    return status;
}

void check_output_at_exit(void)
{
    /* Runs from exit(), before the library's own last flush, which would
     * fail without a word: popt's --help and --usage, --version, and any
     * other exit. A failure already reported has its status. */
    if (!output_failure_reported && !output_written()) _exit(1);
}

int check_input_file(const char *name)
{
    struct stat st;
    if (stat(name, &st) < 0) return -1;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

char *read_whole_file(const char *name, size_t *length, read_file_failure *failure)
{
    /* Opened without blocking and refused unless it is a regular file or a
     * directory: a named pipe would wait for a writer, a device for ever. */
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat first;
    if (fd >= 0 && fstat(fd, &first) == 0 && !S_ISREG(first.st_mode) && !S_ISDIR(first.st_mode)) {
        close(fd);
        fd = -1;
        errno = EINVAL;
    }
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!file) {
        if (fd >= 0) close(fd);
        *failure = READ_FILE_OPEN;
        return nullptr;
    }
    /* A directory opens, but the end a seek reports for it is no size (on
     * ext4 it is the largest offset there is): asking for that much memory
     * would fail, or hold gigabytes, before the read could. It fails as the
     * read would. */
    struct stat st;
    if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(file);
        errno = EISDIR;
        *failure = READ_FILE_READ;
        return nullptr;
    }
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        size = std::ftell(file);
        if (std::fseek(file, 0, SEEK_SET) != 0) size = -1;
    }
    if (size < 0) {
        int error = errno;
        std::fclose(file);
        errno = error;
        *failure = READ_FILE_OPEN;
        return nullptr;
    }
    char *text = static_cast<char *>(std::malloc((size_t)size + 1));
    if (!text) {
        std::fclose(file);
        *failure = READ_FILE_MEMORY;
        return nullptr;
    }
    size_t got = std::fread(text, 1, (size_t)size, file);
    if (std::ferror(file)) {
        int error = errno;
        std::fclose(file);
        std::free(text);
        errno = error;
        *failure = READ_FILE_READ;
        return nullptr;
    }
    std::fclose(file);
    text[got] = '\0';
    *length = got;
    return text;
}
