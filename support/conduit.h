/*
 * Conduit support: the common option table and its callback, option aliases
 * and the deprecation warning, the bad-option reporter, waiting for and
 * connecting the handheld, category lookup, free output file names and the
 * ROM version. Every conduit links this.
 */
#ifndef SUPPORT_CONDUIT_H
#define SUPPORT_CONDUIT_H

#include <popt.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "hhcomm/hhcomm.h"

/* Process-wide option values. */
extern char *port_name; /* --port, else QUILLPORT (filled by connect_handheld) */
extern int quiet;       /* --quiet */
/* Every --port given, in order (port_name holds the last); a server
 * listens on them all. */
std::vector<std::string> &ports_given();

extern struct poptOption common_options[];

void common_option_callback(poptContext con, enum poptCallbackReason reason,
                            const struct poptOption *opt, const char *arg, void *data);
void set_deprecation_message(const char *text);
void add_option_alias(poptContext con, const char *longName, char shortName, const char *expansion);
[[noreturn]] void report_bad_option(poptContext con, int code);
int connect_handheld(void);
/* connect_handheld's last steps on a handheld already accepted (a server
 * accepts by itself): reads the system information into handheld_sys_info
 * and opens the conduit. The descriptor, or -1 after ending the sync when
 * the system information could not be read. */
int open_handheld(int handheld);

/* The system information the handheld reported when connect_handheld
 * connected it (zeroed before that). */
extern hh_sys_info handheld_sys_info;
/* Whether a record of `size` bytes is within the largest record the
 * handheld said it takes (its max_rec_size; 65,505 bytes on a Palm OS 4.1
 * handheld). A handheld that reports no limit (0) is held to 0xFFFF, the
 * most a DLP record write carries. */
bool record_fits(size_t size);

/* The two include entries every program's table begins with; use it as
 * `CONDUIT_COMMON_OPTIONS,`. The second is popt's POPT_AUTOHELP entry spelled
 * out, because that macro carries its own trailing comma. */
#define CONDUIT_COMMON_OPTIONS                                                                     \
    {NULL, '\0', POPT_ARG_INCLUDE_TABLE, common_options, 0, "Options common to all conduits.",     \
     NULL},                                                                                        \
    {                                                                                              \
        NULL, '\0', POPT_ARG_INCLUDE_TABLE, poptHelpOptions, 0, "Help options:", NULL              \
    }

/* The steps every conduit's main repeats: create the context under `name`,
 * set the extra help text, and for a bare command line print the brief usage
 * to standard error and exit with status 1. */
poptContext conduit_context(const char *name, int argc, const char **argv,
                            const struct poptOption *options, const char *help);

/* The parse of a program whose options only store their values: the parser
 * is asked for the next option once. A result of zero or more is an option
 * the program does not handle ("   ERROR: Unhandled option %d.\n", status 1);
 * one below -1 goes to report_bad_option. Leftover arguments stay. */
void parse_stored_options(poptContext con);

/* Owns an option context and frees it when main returns, on every path:
 *   popt_context_ptr con(conduit_context(...));  ...  poptGetNextOpt(con.get()) */
struct popt_context_free {
    void operator()(poptContext con) const { poptFreeContext(con); }
};
using popt_context_ptr = std::unique_ptr<std::remove_pointer_t<poptContext>, popt_context_free>;

/* The opening most installers share: connect_handheld, dlp_OpenConduit (a
 * failure ends the sync as failed, with the lost-link line when the link
 * went), the user record read into `user` (`*have_user` says whether it was
 * read) and dlp_OpenConduit once more, both of those results otherwise
 * ignored. The handheld's descriptor, or a negative value. A link lost in
 * those last two calls shows at the program's next call. */
int connect_and_read_user(hh_user_info *user, bool *have_user);

/* Marks the sync in the user record (last-sync PC ID 65536, both sync times
 * now) and writes it back. A record that was never read is not written: a
 * blank one would wipe the owner's name and ID. dlp_WriteUserInfo's result,
 * or 0 when nothing was written. */
int write_back_user_info(int sd, hh_user_info *user, bool have_user);

/* Reads the open database's application block (at most 0xFFFF bytes) and
 * unpacks it with `unpack`. When either fails the record is left zeroed, so
 * a category lookup sees no names. */
template <class Info>
void read_app_info(int sd, int db, Info *info, int (*unpack)(Info *, const unsigned char *, size_t))
{
    *info = Info{};
    hh_buffer *block = hh_buffer_new(0xFFFF);
    if (!block) return;
    int count = dlp_ReadAppBlock(sd, db, 0, 0xFFFF, block);
    if (count < 0 || unpack(info, block->data, (size_t)count) < 0) *info = Info{};
    hh_buffer_free(block);
}

/* The end of every sync after connecting: dlp_EndOfSync with status 0 when
 * the job succeeded, or 3 ("other error") when it failed, so the handheld
 * logs the sync as ended rather than as a lost connection; then hh_close.
 * A job cut short by a lost link ends the same way, once report_lost_link
 * has said what was not done (on the dead link EndOfSync fails at once). */
enum { END_SYNC_OK = 0, END_SYNC_FAILED = 3 };
void end_sync(int sd, int status);

/* The end of a sync whose job was done (its results are on the handheld
 * or in the user's files): dlp_EndOfSync with `status`, then hh_close. The
 * steps before it (closing the database, the user record, the log entry)
 * are the program's own, in its own order; `lost` says whether the link
 * went in one of them (hh_link_failure of their results), and EndOfSync is
 * then not tried. A link lost anywhere in the end is no job undone, but
 * the handheld will show the sync as interrupted, so it is said in one
 * line on standard error:
 *   "   WARNING: The link to the handheld was lost after the job was done;
 *    the handheld may report an interrupted HotSync.\n"
 * and the program ends with its failure status. Returns 0 when the sync
 * was ended, EndOfSync's refusal (negative, no warning), or HH_ERR_LINK
 * (or another link failure) after the warning. */
int finish_sync(int sd, int status, bool lost);

/* The one line a conduit prints on standard error when a call failed
 * because the link is gone: "   ERROR: The link to the handheld was lost; "
 * followed by `not_done` (what was not done, e.g. "2 of 3 files were not
 * installed"; where a write's reply was lost and the write may have
 * happened, "may not have been installed") and ".\n". When a USB handheld
 * left the bus, the line that says so follows. The caller then ends the
 * sync with end_sync(sd, END_SYNC_FAILED). */
void report_lost_link(const char *not_done, ...) __attribute__((format(printf, 1, 2)));

/* The end of a sync after a call that failed with `result`: the lost-link
 * line (with `not_done`) when the link went, then end_sync with
 * END_SYNC_FAILED. */
void end_failed_sync(int sd, int result, const char *not_done);

/* An installer of files cut short by a lost link: the lost-link line
 * "N of M files were not installed" ("may not have been installed" when
 * `writing`: the link went during a write, which may still have landed),
 * then the failed end of the sync. Returns the status 1. */
int end_sync_files_lost(int sd, int not_installed, int files, bool writing = false);

/* A conduit's exit status once its standard output is flushed: `status`,
 * or 1 with a message on standard error when the output could not be
 * written (a full disk, a closed pipe). `return conduit_exit(status);`
 * The same check runs when the process exits any other way (conduit_context
 * sets it up): --help, --usage and --version into a full device end with
 * status 1 too. */
int conduit_exit(int status);
/* The check at exit, registered with atexit by conduit_context. */
void check_output_at_exit(void);
/* The message of a failed write to standard output, with `error` (an errno
 * value the caller saw with the failure; 0 when there is none), once per
 * run. Returns the status 1. */
int report_output_failure(int error);

/* Checks, before connecting, that `name` can be read without blocking: a
 * regular file (or a directory, which the reader reports itself). A pipe,
 * device or socket would hold the sync open while it blocks. 0, or -1 with
 * errno set (ENOENT..., or EINVAL for a file that is not regular). */
int check_input_file(const char *name);

/* The end of an installer that wrote one record (`failed`: the handheld
 * refused it): closes the database, writes the user record back, logs
 * `log_text` when the record was written, and ends the sync with
 * finish_sync. The exit status: 1 when the record was refused or the link
 * was lost on the way, else 0. */
int finish_record_install(int sd, int db, hh_user_info *user, bool have_user, bool failed,
                          const char *log_text);

/* A name from the handheld (a database's, a picture's, a note's, a
 * category's, the user's), safe to print: control bytes (below 0x20, 0x7F,
 * 0x80 to 0x9F) and the backslash written as \xNN, every other byte as it
 * is. At most `length` bytes, up to the first NUL; null gives "". */
std::string printable_name(const char *name, size_t length = SIZE_MAX);
std::string printable_name(const std::string &name);
/* The same for a text of several lines (a note): line ends and tabs stay. */
std::string printable_lines(const char *text, size_t length = SIZE_MAX);

/* Why read_whole_file failed; errno is set for the first and the last. */
enum read_file_failure { READ_FILE_OPEN = 1, READ_FILE_MEMORY, READ_FILE_READ };
/* The whole file in a malloc'd buffer with a NUL after its bytes, its length
 * in `*length`; null on failure with the reason in `*failure`. A file that is
 * not regular (a pipe, a device, a socket) fails to open, at once and with
 * EINVAL; a directory opens but fails to read. */
char *read_whole_file(const char *name, size_t *length, read_file_failure *failure);

/* find_category flags. */
enum {
    FIND_CATEGORY_IGNORE_CASE = 1,
    FIND_CATEGORY_DEFAULT_UNFILED = 2,
    FIND_CATEGORY_ACCEPT_NUMBER = 4,
    FIND_CATEGORY_WARN = 8,
};
int find_category(const CategoryAppInfo *info, const char *text, int flags);

/* A free name BASE.EXT or BASE_NN.EXT in `buffer` (which holds BASE on
 * entry): 1, 0 when all 100 are taken, -1 on failure. A symbolic link, even
 * a dangling one, counts as taken. */
int make_unique_filename(char *buffer, const char *extension, size_t size);

/* A handheld-given name made into a file name in the current directory:
 * '/', control characters (below 0x20, and 0x7F) and a leading '-' become
 * '_'; a name that is "." or ".." has its dots replaced by '_'; an empty
 * name becomes "_". Cut to fit `size` (with its NUL). */
void make_safe_filename(char *out, size_t size, const char *name);

/* Whether `dir` can take the files a command writes: 1 when it is a
 * directory we can write into; 0 when there is nothing of that name (errno
 * ENOENT: the caller may create it); -1 after an error line on standard
 * error ("   ERROR: DIR is not a directory." or "   ERROR: Cannot write
 * into DIR (why).", or for any other failure "   ERROR: Could not create
 * the directory DIR (why)."). */
int check_output_directory(const std::string &dir);

/* Creates `name` for writing, exclusively: fails (errno EEXIST or ELOOP)
 * when anything, a symbolic link included, already has that name. */
FILE *create_output_file(const char *name);

/* The picture programs' --type: every picture is written as a pixmap
 * (these programs have no PNG writer). The value is checked once, by its
 * first three letters: "png" prints `png_text`, anything else but "ppm"
 * prints `unknown_text` (each program has its own words for both), and the
 * result is PICTURE_PPM either way. A null value is "ppm". */
enum picture_type { PICTURE_PPM = 1, PICTURE_PNG = 2 };
picture_type check_picture_type(const char *value, const char *png_text, const char *unknown_text);

/* Writes a whole binary portable pixmap to `file`: write_pixmap_header's
 * header (below), then width x height x 3 bytes of `rgb` (red, green, blue,
 * rows top to bottom), flushed. 0, or -1 when the file could not be
 * written. The file is not closed. */
int write_pixmap(FILE *file, const char *comment, long width, long height,
                 const unsigned char *rgb);

struct rom_version {
    int major, minor, fix, build, stage;
    char name[16];
};
int read_rom_version(int sd, struct rom_version *version);
/* The split of a feature value, as read_rom_version does it. */
void rom_version_from_value(uint32_t value, struct rom_version *version);

/* The header of a binary pixmap (P6, maximum value 255): "P6\n# ", the
 * comment, "\n", "WIDTH HEIGHT\n255\n". The comment usually holds a name
 * from the handheld; its control characters (below 0x20, and 0x7F) are
 * written as '?', so a line end inside a name cannot end the comment line
 * and break the file. false when the write failed. */
bool write_pixmap_header(FILE *out, const char *comment, int width, int height);

#endif
