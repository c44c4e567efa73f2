/*
 * Directory-relative file access and safe names for the view (files.h).
 */
#include "view/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "view/text.h"

namespace
{

// 64 << 20 is 67108864 bytes. A file of exactly that size is still read; one byte more is refused.
constexpr size_t max_file = 64u << 20;
constexpr size_t max_name_chars = 64;

// Opening a link with O_NOFOLLOW fails with ELOOP, or EMLINK on some systems, so both get the same
// plain wording instead of strerror's text.
std::string errtext(const std::string &name, int err)
{
    if (err == ELOOP || err == EMLINK) return name + ": a symbolic link (the view never follows one)";
    return name + ": " + strerror(err);
}

// Makes changes to the names in a folder durable. Some file systems cannot sync a directory and
// answer EINVAL or EROFS, which counts as success here.
int sync_dir(int fd)
{
    return fsync(fd) == 0 || errno == EINVAL || errno == EROFS ? 0 : -1;
}

} // namespace

// The descriptor moves over and the source is left at -1, so exactly one object closes it. The
// self-check matters: without it, a move onto itself would close the descriptor and then lose it.
view_dir &view_dir::operator=(view_dir &&o) noexcept
{
    if (this != &o) {
        if (fd >= 0) close(fd);
        fd = o.fd;
        o.fd = -1;
    }
    return *this;
}

view_dir::~view_dir()
{
    if (fd >= 0) close(fd);
}

// This is the one open here that takes a full path and follows links, because the user's folder
// may itself be reached through one. On failure the result holds -1, so ok() is false.
view_dir view_open_root(const std::string &userdir, std::string *error)
{
    int fd = open(userdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) *error = errtext(userdir, errno);
    return view_dir(fd);
}

int view_open_sub(const view_dir &parent, const std::string &name, bool create, view_dir *out,
                  std::string *error)
{
    int fd = openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        // EEXIST is no failure: another process may have made the folder since the first open. The
        // open below then decides whether what is there can be used.
        if (mkdirat(parent.fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
            *error = errtext(name, errno);
            return -1;
        }
        // Syncs the parent, since that is where the new folder's name is stored.
        sync_dir(parent.fd);
        fd = openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        /* O_NOFOLLOW on a link to a folder fails with ELOOP, or ENOTDIR
         * with O_DIRECTORY on some systems: say which. */
        struct stat st;
        // Saved first, because the fstatat below may overwrite errno.
        int err = errno;
        if (fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            err = ELOOP;
        *error = errtext(name, err);
        return -1;
    }
    *out = view_dir(fd);
    return 1;
}

int view_read_file(const view_dir &dir, const std::string &name, std::string *content,
                   std::string *error)
{
    content->clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular file check
    // below then refuses it. It does not change how a regular file is read.
    int fd = openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        *error = errtext(name, errno);
        return -1;
    }
    struct stat st;
    // Checks the open descriptor, not the name, so the file checked is the one read even if the
    // name is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = name + ": not a regular file";
        close(fd);
        return -1;
    }
    if ((size_t)st.st_size > max_file) {
        *error = name + ": larger than 64 MiB";
        close(fd);
        return -1;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = errtext(name, errno);
            close(fd);
            return -1;
        }
        if (n == 0) break;
        content->append(buf, (size_t)n);
        // Checked again during the read, because the file can grow after fstat gave its size. On
        // this and the other errors past the first read, `content` may hold a part of the file.
        if (content->size() > max_file) {
            *error = name + ": larger than 64 MiB";
            close(fd);
            return -1;
        }
    }
    close(fd);
    return 1;
}

int view_write_file(const view_dir &dir, const std::string &name, const std::string &content,
                    std::string *error)
{
    // For "a.ics" and process 42 this is ".a.ics.tidewire-42.tmp". The process number keeps two
    // running programs from using the same temporary file.
    std::string tmp = "." + name + ".tidewire-" + std::to_string(getpid()) + ".tmp";
    unlinkat(dir.fd, tmp.c_str(), 0); /* a leftover of a cut run (a link is removed, not followed) */
    // O_EXCL makes the open fail if anything has taken the name since the unlink, so the data goes
    // only into a file created here.
    int fd = openat(dir.fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = errtext(name, errno);
        return -1;
    }
    size_t done = 0;
    while (done < content.size()) {
        // write may take fewer bytes than asked, so the loop goes on from `done` until all are
        // written. Empty content skips the loop and gives an empty file.
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = errtext(name, errno);
            close(fd);
            unlinkat(dir.fd, tmp.c_str(), 0);
            return -1;
        }
        done += (size_t)n;
    }
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // an incomplete file. close is checked too, as some file systems report a write error only
    // there.
    if (fsync(fd) != 0 || close(fd) != 0) {
        *error = errtext(name, errno);
        unlinkat(dir.fd, tmp.c_str(), 0);
        return -1;
    }
    // Within one folder the rename is atomic: a reader sees either the whole old file or the whole
    // new one.
    if (renameat(dir.fd, tmp.c_str(), dir.fd, name.c_str()) != 0) {
        *error = errtext(name, errno);
        unlinkat(dir.fd, tmp.c_str(), 0);
        return -1;
    }
    sync_dir(dir.fd);
    return 0;
}

int view_remove(const view_dir &dir, const std::string &name, bool folder, std::string *error)
{
    // ENOENT takes the success path, so removing the same name twice is harmless. With `folder`, a
    // folder that still holds entries fails and is left as it is.
    if (unlinkat(dir.fd, name.c_str(), folder ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) {
        sync_dir(dir.fd);
        return 0;
    }
    *error = errtext(name, errno);
    return -1;
}

std::string view_file_sig(const view_dir &dir, const std::string &name)
{
    struct stat st;
    if (fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return "";
    /* A file changed in the last two seconds gets none: on a file system
     * with coarse times, an edit in the same tick would keep the time. */
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // A change at second 100 gives no signature at 101 and gives one from 102 on. A change time in
    // the future gives none either. A caller must take "" as "unknown", not as a value to compare.
    if (st.st_ctim.tv_sec + 2 > now.tv_sec) return "";
    char b[96];
    std::snprintf(b, sizeof b, "%llu:%lld:%lld.%09ld", (unsigned long long)st.st_ino,
                  (long long)st.st_size, (long long)st.st_ctim.tv_sec, (long)st.st_ctim.tv_nsec);
    return b;
}

int view_list(const view_dir &dir, view_listing *out, std::string *error)
{
    *out = view_listing{};
    // closedir closes the descriptor it was given, so it gets a duplicate and `dir` stays open.
    int fd = dup(dir.fd);
    if (fd < 0) {
        *error = strerror(errno);
        return -1;
    }
    DIR *d = fdopendir(fd);
    if (!d) {
        *error = strerror(errno);
        close(fd);
        return -1;
    }
    // The duplicate shares its read position with `dir.fd`, so a second listing of the same folder
    // would start at the end without this.
    rewinddir(d);
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        /* The entry's type when the file system gives it, else lstat. */
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st;
            // An entry removed since readdir returned it is left out rather than failing the
            // listing.
            if (fstatat(dir.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // DT_LNK only stands for "neither file nor folder" here; it sends the entry to
            // `other`.
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
        }
        if (type == DT_REG)
            out->files.push_back(n);
        else if (type == DT_DIR)
            out->folders.push_back(n);
        else
            out->other.push_back(n);
    }
    closedir(d);
    // readdir gives names in no set order; sorting makes the result the same from run to run.
    std::sort(out->files.begin(), out->files.end());
    std::sort(out->folders.begin(), out->folders.end());
    std::sort(out->other.begin(), out->other.end());
    return 0;
}

std::string view_safe_name(const std::string &text, size_t max_chars, const std::string &fallback)
{
    /* Leading and trailing blanks are dropped: they only make a name hard
     * to type. */
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    std::string t = b == std::string::npos ? "" : text.substr(b, e - b + 1);
    // The fallback goes through the same escaping and length limit as the text.
    if (t.empty()) t = fallback;
    std::string out;
    size_t chars = 0;
    for (size_t i = 0; i < t.size() && chars < max_chars;) {
        unsigned char c = (unsigned char)t[i];
        // '%' is escaped so that view_unescape_name can tell an escape from a typed percent sign:
        // "50%" becomes "50%25". The '.' and '-' rule holds only for the first character: ".a.b"
        // becomes "%2Ea.b".
        bool escape = c < 0x20 || c == 0x7F || c == '/' || c == '%' ||
                      (out.empty() && (c == '.' || c == '-'));
        if (escape) {
            // An escape counts as three characters and is never split: with two left, the name
            // ends here and the rest of the text is dropped.
            if (chars + 3 > max_chars) break;
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
            chars += 3;
            i++;
            continue;
        }
        /* One whole UTF-8 character (a C1 control as two bytes is kept out
         * too: it shows as escapes in a terminal). */
        std::string one = view_utf8_prefix(t.substr(i, 4), 1);
        // U+0080 to U+009F are the bytes C2 80 to C2 9F. U+0085, for example, becomes "%C2%85" and
        // counts as six characters.
        if (one.size() == 2 && (unsigned char)one[0] == 0xC2 && (unsigned char)one[1] < 0xA0) {
            if (chars + 6 > max_chars) break;
            char hex[8];
            std::snprintf(hex, sizeof hex, "%%%02X%%%02X", (unsigned char)one[0],
                          (unsigned char)one[1]);
            out += hex;
            chars += 6;
            i += 2;
            continue;
        }
        out += one;
        chars++;
        i += one.size();
    }
    return out;
}

// The result is text, not a file name: "a%2Fb" gives "a/b". A '%' without two hex digits after it
// stays as it is, and so does "%00", so decoding never adds a NUL byte.
std::string view_unescape_name(const std::string &name)
{
    std::string out;
    auto hex = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < name.size(); i++) {
        if (name[i] == '%' && i + 2 < name.size() && hex(name[i + 1]) >= 0 && hex(name[i + 2]) >= 0 &&
            hex(name[i + 1]) * 16 + hex(name[i + 2]) != 0) {
            out += (char)(hex(name[i + 1]) * 16 + hex(name[i + 2]));
            i += 2;
        } else {
            out += name[i];
        }
    }
    return out;
}

// Only ASCII letters are folded; the bytes of other UTF-8 characters stay as they are, so "É" and
// "é" give different keys.
std::string view_name_key(const std::string &name)
{
    std::string k = name;
    for (char &c : k)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return k;
}

std::string view_unique_name(const std::string &base, const std::string &ext,
                             std::set<std::string> *taken)
{
    for (int n = 1;; n++) {
        std::string suffix = n == 1 ? "" : " (" + std::to_string(n) + ")";
        // Worked out anew in each round, since the suffix takes its room from the base: with
        // ".ics" the base may have 60 characters at first and 56 with " (2)".
        size_t room = max_name_chars - view_utf8_length(ext) - view_utf8_length(suffix);
        std::string b = view_utf8_prefix(base, room);
        /* Never end inside a %XX escape. */
        size_t pct = b.rfind('%');
        // A base cut to "ab%2" has its '%' at 2, and 2 + 3 > 4, so it becomes "ab"; "ab%2F" is
        // whole and stays.
        if (pct != std::string::npos && pct + 3 > b.size()) b.resize(pct);
        std::string name = b + suffix + ext;
        // insert both tests and claims the name. With "work.ics" taken, "Work" and ".ics" give
        // "Work (2).ics".
        if (taken->insert(view_name_key(name)).second) return name;
    }
}
