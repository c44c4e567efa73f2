/*
 * Files of the view, reached only through directory descriptors opened from
 * the user's folder: nothing is opened by a path with a '/' in it, every
 * open refuses a symbolic link (O_NOFOLLOW), and every write goes to a
 * hidden temporary file in the same folder that is fsync'd and renamed over
 * the old name (a rename replaces a link, never what it points to). So a
 * link planted in the view cannot make the view read or write anything
 * outside the user's folder.
 *
 * Names: a file or folder name made from handheld text is made safe as
 * ferry makes database names safe: '/', '%' and control characters written
 * as %XX, as is a '.' or '-' at the start (so no name is ".", ".." or
 * hidden, and none reads as an option); at most 64 characters; and unique
 * within its folder.
 */
#ifndef VIEW_FILES_H
#define VIEW_FILES_H

#include <set>
#include <string>
#include <vector>

/* An open directory; closed by its destructor. */
struct view_dir {
    int fd = -1;
    view_dir() = default;
    explicit view_dir(int f) : fd(f) {}
    view_dir(const view_dir &) = delete;
    view_dir &operator=(const view_dir &) = delete;
    view_dir(view_dir &&o) noexcept : fd(o.fd) { o.fd = -1; }
    view_dir &operator=(view_dir &&o) noexcept;
    ~view_dir();
    bool ok() const { return fd >= 0; }
};

/* The user's folder itself. */
view_dir view_open_root(const std::string &userdir, std::string *error);
/* A folder in `parent`: 1 opened, 0 missing, -1 it cannot be used (a
 * symbolic link, not a folder, ...) with `*error`. With `create` a missing
 * folder is made. */
int view_open_sub(const view_dir &parent, const std::string &name, bool create, view_dir *out,
                  std::string *error);

/* A whole file: 1 read, 0 missing, -1 cannot be read (a symbolic link, not
 * a regular file, larger than 64 MiB, an I/O error) with `*error`. */
int view_read_file(const view_dir &dir, const std::string &name, std::string *content,
                   std::string *error);
/* Writes a whole file atomically. 0, or -1 with `*error`. */
int view_write_file(const view_dir &dir, const std::string &name, const std::string &content,
                    std::string *error);
/* Removes a file (or an empty folder with `folder`); a missing one is no
 * error. 0, or -1 with `*error`. */
int view_remove(const view_dir &dir, const std::string &name, bool folder, std::string *error);

/* What tells a file apart from the same name with other contents, without
 * reading it: its inode, size and status-change time (which every write
 * and rename sets, and which no user can set back). "" when the name is not
 * a regular file, or was changed in the last two seconds (a file system
 * with coarse times could keep the time over an edit in that tick). */
std::string view_file_sig(const view_dir &dir, const std::string &name);

/* The names in a folder, '.' and '..' left out: regular files, folders and
 * everything else (links, devices, ...). */
struct view_listing {
    std::vector<std::string> files, folders, other;
};
int view_list(const view_dir &dir, view_listing *out, std::string *error);

/* A name made from handheld text (UTF-8), at most `max_chars` characters;
 * `fallback` when the text is empty or blank. */
std::string view_safe_name(const std::string &text, size_t max_chars, const std::string &fallback);
/* The name a user gave a folder or file read back: %XX decoded. */
std::string view_unescape_name(const std::string &name);
/* `base` + `ext`, or `base (2)` + `ext`, ... : the first not in `taken`
 * (compared ignoring ASCII case, as some file systems do), within 64
 * characters in all. The result is added to `taken`. */
std::string view_unique_name(const std::string &base, const std::string &ext,
                             std::set<std::string> *taken);
/* The key `taken` holds for a name. */
std::string view_name_key(const std::string &name);

#endif
