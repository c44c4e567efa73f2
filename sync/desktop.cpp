/*
 * The desktop's folder (desktop.h): the PC id, the user file, the database
 * files, the journal and the lock. Nothing here talks to the handheld.
 *
 * The journal is text, one line per event, each fsync'd before the next
 * request goes to the handheld:
 *   new SEQ CONFLICT_OF SOURCE_ID ATTR CATEGORY HEX    before WriteRecord
 *   id SEQ NEW_ID                                      once it answered
 * (numbers in hexadecimal). A line without its line end was being written
 * when the sync was cut: the write it announces never went out.
 */
#include "sync/desktop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/ferry_names.h"

namespace
{

std::string errno_text(int e) { return std::strerror(e); }

/* The test hook: how many more writes may go to the disk (-1: no limit). */
long writes_left()
{
    // The initializer runs once, on the first call. An unset or empty value, trailing characters
    // ("5x") or a negative number give -1, so a malformed setting limits nothing.
    static long left = [] {
        const char *v = std::getenv("TIDEWIRE_DESKTOP_FULL_AFTER");
        if (!v || !*v) return -1L;
        char *end = nullptr;
        long n = std::strtol(v, &end, 10);
        return (*end || n < 0) ? -1L : n;
    }();
    return left;
}

// Works from the leaf upwards: a missing path first has its parent made by recursion, down to a
// part that exists. The search stops at a slash in position 0, so the root is never created.
bool mkdir_p(const std::string &path, std::string *error)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        *error = path + " is not a directory";
        return false;
    }
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !mkdir_p(path.substr(0, slash), error))
        return false;
    // EEXIST counts as success because another process may make the directory after the stat
    // above. It also covers a path with a trailing slash: for "a/b/" the recursive call has
    // already made "a/b".
    if (mkdir(path.c_str(), 0777) == 0 || errno == EEXIST) return true;
    *error = "could not create " + path + " (" + errno_text(errno) + ")";
    return false;
}

// A rename, creation or removal survives a power cut only once the directory holding the name is
// flushed too. A failure here is not reported to the caller.
void fsync_dir_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    // "a/b" gives "a", a bare "b" gives ".", and "/b" gives "/" rather than an empty name.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// write may take fewer bytes than asked, so the loop goes on from where it stopped. On false,
// errno still holds the reason, and callers read it straight away.
bool write_all(int fd, const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= (size_t)w;
    }
    return true;
}

/* The whole of a regular file, refusing anything else (a pipe would block). */
int read_file(const std::string &path, std::string *out, std::string *error)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return 0;
        *error = errno_text(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = "not a regular file";
        return -1;
    }
    out->clear();
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = errno_text(errno);
            close(fd);
            return -1;
        }
        if (n == 0) break;
        out->append(chunk, (size_t)n);
    }
    close(fd);
    return 1;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_hex_number(const std::string &w, uint32_t *out)
{
    // Eight digits fill 32 bits exactly, so the shift below cannot push a digit out. "1f" goes 1,
    // then 1 << 4 | 15 = 31. `*out` is set only on success.
    if (w.empty() || w.size() > 8) return false;
    uint32_t v = 0;
    for (char c : w) {
        int d = hex_digit(c);
        if (d < 0) return false;
        v = v << 4 | (uint32_t)d;
    }
    *out = v;
    return true;
}

// Splits at single spaces. A trailing space adds no empty word, so "new 1 0 0 0 0 " has six words,
// while two spaces in a row give an empty word, which parse_hex_number refuses.
std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        out.push_back(line.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

} // namespace

bool desktop_write_allowed()
{
    // The countdown is shared by desktop_write_file and desktop_journal_write, and each call uses
    // up one write whether or not it then succeeds. With a limit of 2, two calls pass and later
    // ones fail with ENOSPC.
    static long left = writes_left();
    if (left < 0) return true;
    if (left == 0) {
        errno = ENOSPC;
        return false;
    }
    left--;
    return true;
}

int desktop_write_file(const std::string &path, const std::string &bytes, std::string *error)
{
    if (!desktop_write_allowed()) {
        *error = "could not write " + path + " (" + errno_text(ENOSPC) + ")";
        return -1;
    }
    // The temporary file sits in the same directory as the target, since rename replaces a file
    // atomically only within one file system.
    std::string tmp = path + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        *error = "could not write " + path + " (" + errno_text(errno) + ")";
        return -1;
    }
    // The umask can only be read by setting it, so it is put back at once. mkstemp makes files
    // private to their owner; with a mask of 022 the fchmod below gives the usual 0644.
    mode_t mask = umask(0);
    umask(mask);
    // Holds the first failure; each later step is skipped once it is set, except close, which must
    // run in any case.
    int err = 0;
    if (fchmod(fd, 0666 & ~mask) < 0) err = errno;
    if (!err && !write_all(fd, bytes.data(), bytes.size())) err = errno;
    // The data has to reach the disk before the rename, or a power cut could leave the final name
    // on an incomplete file.
    if (!err && fsync(fd) < 0) err = errno;
    if (close(fd) < 0 && !err) err = errno;
    if (!err && rename(tmp.c_str(), path.c_str()) < 0) err = errno;
    if (err) {
        unlink(tmp.c_str());
        *error = "could not write " + path + " (" + errno_text(err) + ")";
        return -1;
    }
    fsync_dir_of(path);
    return 0;
}

int desktop_pc_id(const std::string &dir, uint32_t *pc_id, std::string *error)
{
    if (!mkdir_p(dir, error)) return -1;
    std::string path = dir + "/pc-id", text;
    int rc = read_file(path, &text, error);
    if (rc < 0) {
        *error = "could not read " + path + " (" + *error + ")";
        return -1;
    }
    // An existing file is either accepted or reported as an error. A new id is made only when
    // there is no file, so damage never silently gives this desktop another identity.
    if (rc > 0) {
        unsigned long v = 0;
        char *end = nullptr;
        errno = 0;
        v = std::strtoul(text.c_str(), &end, 16);
        while (end && (*end == '\n' || *end == '\r' || *end == ' '))
            end++;
        // Zero is refused here, which is why the loop that makes an id draws again on zero.
        if (errno || !end || *end || v == 0 || v > 0xFFFFFFFFul) {
            *error = path + " does not hold a PC id (one line 0x followed by 8 hex digits)";
            return -1;
        }
        *pc_id = (uint32_t)v;
        return 0;
    }
    uint32_t id = 0;
    while (id == 0)
        if (getrandom(&id, sizeof id, 0) != (ssize_t)sizeof id) {
            *error = "could not make a PC id (" + errno_text(errno) + ")";
            return -1;
        }
    char line[16];
    std::snprintf(line, sizeof line, "0x%08x\n", id);
    // The id is handed out only once it is stored; otherwise the next run would make a different
    // one.
    if (desktop_write_file(path, line, error) < 0) return -1;
    *pc_id = id;
    return 0;
}

std::string desktop_user_folder(const std::string &user_name)
{
    std::string f = ferry_file_name(user_name, false);
    // The last four characters of the ferry name are dropped, as db_file does before it adds an
    // extension of its own.
    return f.substr(0, f.size() - 4);
}

bool desktop_user_known(const std::string &userdir)
{
    struct stat st;
    // Looks for user.txt rather than the folder, because desktop_lock_user creates the folder
    // before any user has been written.
    return stat((userdir + "/user.txt").c_str(), &st) == 0;
}

int desktop_read_user(const std::string &userdir, std::string *name, uint32_t *id,
                      std::string *error)
{
    std::string path = userdir + "/user.txt", text;
    int rc = read_file(path, &text, error);
    if (rc <= 0) {
        if (rc < 0) *error = "could not read " + path + " (" + *error + ")";
        return rc;
    }
    // The two lines may come in either order and lines with other prefixes are skipped, but both
    // must be found. On -1 `*name` or `*id` may already have been overwritten.
    bool have_name = false, have_id = false;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        // A last line without a line end is accepted here, unlike in the journal, since this file
        // is replaced whole and not appended to.
        if (j == std::string::npos) j = text.size();
        std::string line = text.substr(i, j - i);
        i = j + 1;
        if (line.compare(0, 6, "name: ") == 0) {
            *name = line.substr(6);
            have_name = true;
        } else if (line.compare(0, 4, "id: ") == 0) {
            char *end = nullptr;
            errno = 0;
            unsigned long v = std::strtoul(line.c_str() + 4, &end, 0);
            if (errno || *end || v > 0xFFFFFFFFul) break;
            *id = (uint32_t)v;
            have_id = true;
        }
    }
    if (!have_name || !have_id) {
        *error = path + " does not hold a user name and id";
        return -1;
    }
    return 1;
}

int desktop_write_user(const std::string &userdir, const std::string &name, uint32_t id,
                       std::string *error)
{
    char line[32];
    std::snprintf(line, sizeof line, "id: %u\n", id);
    return desktop_write_file(userdir + "/user.txt", "name: " + name + "\n" + line, error);
}

int desktop_lock_user(const std::string &userdir, std::string *error)
{
    // The empty entry comes first and stands for the user folder itself. The lock file needs that
    // folder, so all of this happens before the lock is held; mkdir_p tolerates another sync doing
    // the same.
    for (const char *sub : {"", "/desktop", "/state", "/archive", "/journal", "/backup",
                            "/install"})
        if (!mkdir_p(userdir + sub, error)) return -1;
    std::string path = userdir + "/lock";
    // Only the descriptor's lock matters, not the file's contents. The file stays in place after
    // unlocking: if it were removed, a waiting process could lock the old file while another
    // locked a new one.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = "could not open " + path + " (" + errno_text(errno) + ")";
        return -1;
    }
    while (flock(fd, LOCK_EX) < 0) {
        if (errno == EINTR) continue;
        *error = "could not lock " + path + " (" + errno_text(errno) + ")";
        close(fd);
        return -1;
    }
    // The lock lasts as long as this descriptor is open, so the caller keeps it until
    // desktop_unlock_user.
    return fd;
}

void desktop_unlock_user(int fd)
{
    // A failed desktop_lock_user result can be passed in without harm.
    if (fd < 0) return;
    flock(fd, LOCK_UN);
    close(fd);
}

// Builds the path of one database's file in a subfolder. The database name goes through
// ferry_file_name, so the copy, state, archive and journal of one database share a base name.
static std::string db_file(const std::string &userdir, const char *sub, const std::string &db,
                           const char *ext)
{
    std::string f = ferry_file_name(db, false);
    return userdir + "/" + sub + "/" + f.substr(0, f.size() - 4) + ext;
}

std::string desktop_copy_path(const std::string &userdir, const std::string &db)
{
    return db_file(userdir, "desktop", db, ".pdb");
}

std::string desktop_state_path(const std::string &userdir, const std::string &db)
{
    return db_file(userdir, "state", db, ".pdb");
}

std::string desktop_archive_path(const std::string &userdir, const std::string &db)
{
    return db_file(userdir, "archive", db, ".pdb");
}

std::string desktop_journal_path(const std::string &userdir, const std::string &db)
{
    return db_file(userdir, "journal", db, ".journal");
}

int desktop_load_image(const std::string &path, hh_db_image *image, std::string *error)
{
    std::string bytes;
    int rc = read_file(path, &bytes, error);
    if (rc <= 0) {
        if (rc < 0) *error = path + " cannot be read (" + *error + ")";
        return rc;
    }
    if (hh_db_image_parse(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                          image) < 0) {
        *error = path + " cannot be read (not a database file, or damaged)";
        return -1;
    }
    // By now `*image` has been filled, so its contents mean something only when the result is 1.
    if (image->info.flags & DLP_DB_RESOURCE) {
        *error = path + " cannot be read (a resource database, not a record database)";
        return -1;
    }
    return 1;
}

int desktop_save_image(const std::string &path, const hh_db_image &image, std::string *error)
{
    // The whole image is built in memory first, so a failure to serialize leaves the existing file
    // untouched.
    std::vector<unsigned char> bytes;
    if (hh_db_image_serialize(image, &bytes) < 0) {
        *error = "could not write " + path + " (" + errno_text(errno) + ")";
        return -1;
    }
    return desktop_write_file(path, std::string(bytes.begin(), bytes.end()), error);
}

int desktop_parse_journal(const std::string &text, const std::string &name,
                          std::vector<journal_entry> *entries, std::string *error)
{
    // On failure the list still holds the entries read before the damaged line, so callers must go
    // by the result.
    entries->clear();
    size_t i = 0;
    int line_no = 0;
    while (i < text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos) break; /* cut short: never acted on */
        std::string line = text.substr(i, j - i);
        i = j + 1;
        line_no++;
        std::vector<std::string> w = words(line);
        auto bad = [&]() {
            *error = name + " cannot be read (line " + std::to_string(line_no) + " is damaged)";
            return -1;
        };
        uint32_t seq;
        if (w.size() == 3 && w[0] == "id") {
            uint32_t id;
            // A record id must lie between 1 and 0xFFFFFF.
            if (!parse_hex_number(w[1], &seq) || !parse_hex_number(w[2], &id) || id == 0 ||
                id > 0xFFFFFF)
                return bad();
            bool found = false;
            for (journal_entry &e : *entries)
                if (e.seq == seq) {
                    e.new_id = id;
                    found = true;
                }
            // An id line is valid only after the new line with the same sequence number, which is
            // the order the two are written in.
            if (!found) return bad();
        } else if ((w.size() == 7 || w.size() == 6) && w[0] == "new") {
            journal_entry e;
            uint32_t attr, category;
            if (!parse_hex_number(w[1], &seq) || !parse_hex_number(w[2], &e.conflict_of) ||
                !parse_hex_number(w[3], &e.source_id) || !parse_hex_number(w[4], &attr) ||
                !parse_hex_number(w[5], &category) || attr > 0xFF || category > 15)
                return bad();
            std::string hex = w.size() == 7 ? w[6] : std::string();
            if (hex.size() % 2) return bad();
            e.seq = seq;
            // The record carries no id of its own; the one the handheld gave is kept in new_id.
            e.record.id = 0;
            e.record.attr = (int)attr;
            e.record.category = (int)category;
            e.record.type = 0;
            e.record.data.reserve(hex.size() / 2);
            for (size_t k = 0; k < hex.size(); k += 2) {
                int hi = hex_digit(hex[k]), lo = hex_digit(hex[k + 1]);
                if (hi < 0 || lo < 0) return bad();
                // Two digits make a byte, high half first: "4f" is 4 << 4 | 15 = 79.
                e.record.data.push_back((unsigned char)(hi << 4 | lo));
            }
            entries->push_back(std::move(e));
        } else {
            return bad();
        }
    }
    return 0;
}

int desktop_read_journal(const std::string &path, std::vector<journal_entry> *entries,
                         std::string *error)
{
    entries->clear();
    std::string text;
    int rc = read_file(path, &text, error);
    if (rc <= 0) {
        if (rc < 0) *error = path + " cannot be read (" + *error + ")";
        return rc;
    }
    // The parser's 0 becomes 1 here, because 0 already means that there is no journal. An empty
    // journal file is therefore 1 with no entries.
    return desktop_parse_journal(text, path, entries, error) < 0 ? -1 : 1;
}

// Called twice for a record: with id_line false before the handheld is asked, then with id_line
// true and the same seq once new_id is known.
int desktop_journal_write(const std::string &path, const journal_entry &entry, bool id_line,
                          std::string *error)
{
    std::string line;
    char head[96];
    if (id_line) {
        std::snprintf(head, sizeof head, "id %x %x\n", entry.seq, entry.new_id);
        line = head;
    } else {
        // The masks keep both numbers within what desktop_parse_journal accepts, at most 0xFF and
        // 15.
        std::snprintf(head, sizeof head, "new %x %x %x %x %x ", entry.seq, entry.conflict_of,
                      entry.source_id, (unsigned)entry.record.attr & 0xFF,
                      (unsigned)entry.record.category & 15);
        line = head;
        static const char digits[] = "0123456789abcdef";
        for (unsigned char c : entry.record.data) {
            line += digits[c >> 4];
            line += digits[c & 15];
        }
        line += '\n';
    }
    if (!desktop_write_allowed()) {
        *error = "could not write " + path + " (" + errno_text(ENOSPC) + ")";
        return -1;
    }
    // Must be asked before open, which creates the file.
    bool fresh = access(path.c_str(), F_OK) != 0;
    // Reading is needed for the pread calls below. O_APPEND makes the new line land at the end as
    // it stands after any truncation.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = "could not write " + path + " (" + errno_text(errno) + ")";
        return -1;
    }
    int err = 0;
    /* A line cut short by an earlier sync goes first, so that this one
     * starts a line of its own. */
    struct stat st;
    // Starting from a line end means an empty file, or one whose last byte cannot be read, is not
    // cut.
    char last = '\n';
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &last, 1, st.st_size - 1) == 1 &&
        last != '\n') {
        // Walks back until the byte before `keep` is a line end. For "id 1 5\nnew 2", 12 bytes
        // long, `keep` goes from 11 down to 7, leaving the first line whole; with no line end at
        // all it reaches 0.
        off_t keep = st.st_size - 1;
        while (keep > 0 && pread(fd, &last, 1, keep - 1) == 1 && last != '\n')
            keep--;
        if (ftruncate(fd, keep) < 0) err = errno;
    }
    if (!write_all(fd, line.data(), line.size())) err = errno;
    // The line must be on disk before returning, since the caller's next step is a request that
    // cannot be taken back. fdatasync also flushes the new file size, without which the line could
    // not be read again.
    if (!err && fdatasync(fd) < 0) err = errno;
    if (close(fd) < 0 && !err) err = errno;
    if (err) {
        *error = "could not write " + path + " (" + errno_text(err) + ")";
        return -1;
    }
    // A journal just created also needs its directory entry flushed, or the whole file could
    // vanish in a power cut.
    if (fresh) fsync_dir_of(path);
    return 0;
}

int desktop_journal_remove(const std::string &path, std::string *error)
{
    // A journal that is not there counts as removed, so this can be called for a database that had
    // no new records, or called again.
    if (unlink(path.c_str()) < 0 && errno != ENOENT) {
        *error = "could not remove " + path + " (" + errno_text(errno) + ")";
        return -1;
    }
    // Without this a power cut could bring the journal back, and the next sync would find entries
    // for a database that had already committed.
    fsync_dir_of(path);
    return 0;
}
