/*
 * Palm database files (.pdb record databases, .prc resource databases).
 *
 * A file is a 78-byte header, the entry list (8 bytes a record, 10 a
 * resource), an optional 2-byte gap, the application block, the sort block
 * and the entries' data. Only the header's and the entries' offsets locate
 * anything: files from other tools may leave out the gap, so the reader never
 * assumes it. Every offset is checked against the file's size and against
 * its neighbours before any byte is touched or any memory sized from it.
 *
 * Records carry one attribute byte in a file but two bytes (attributes with
 * 0x08 archived, and the category) through DLP; the image keeps the DLP
 * form and the mapping happens here.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "hhcomm/file.h"
#include "hhcomm/util.h"

namespace {

constexpr size_t header_size = 78;
constexpr size_t record_entry_size = 8;
constexpr size_t resource_entry_size = 10;

int fail(int err)
{
    errno = err;
    return -1;
}

/* File attribute byte -> DLP-style attributes and category. When deleted or
 * busy, the low nibble holds only the archived bit and no category. */
void attr_from_file(unsigned b, int *attr, int *category)
{
    if (b & 0xA0) {
        *attr = (int)(b & 0xF8);
        *category = 0;
    } else {
        *attr = (int)(b & 0xF0);
        *category = (int)(b & 0x0F);
    }
}

/* The reverse. An archived record is a deletion that keeps its data, so an
 * archived record that is neither deleted nor busy is written deleted too. */
unsigned attr_to_file(int attr, int category)
{
    unsigned flags = (unsigned)attr & 0xF0;
    bool archived = attr & DLP_ATTR_ARCHIVED;
    if (archived && !(flags & (DLP_ATTR_DELETED | DLP_ATTR_BUSY)))
        flags |= DLP_ATTR_DELETED;
    if (flags & (DLP_ATTR_DELETED | DLP_ATTR_BUSY))
        return flags | (archived ? (unsigned)DLP_ATTR_ARCHIVED : 0u);
    return flags | ((unsigned)category & 0x0F);
}

} // namespace

int hh_db_image_parse(const unsigned char *data, size_t size, hh_db_image *out)
{
    if (!out || (!data && size))
        return fail(EINVAL);
    if (size < header_size)
        return fail(EINVAL);

    hh_db_image db{};
    size_t name_len = strnlen((const char *)data, 32);
    memcpy(db.info.name, data, name_len);
    db.info.name[name_len] = 0;
    db.info.flags = (int)get_short(data + 32);
    db.info.version = (int)get_short(data + 34);
    db.info.create_date = hh_palm_to_time(get_long(data + 36));
    db.info.modify_date = hh_palm_to_time(get_long(data + 40));
    db.info.backup_date = hh_palm_to_time(get_long(data + 44));
    db.info.modnum = get_long(data + 48);
    uint32_t app_offset = get_long(data + 52);
    uint32_t sort_offset = get_long(data + 56);
    db.info.type = get_long(data + 60);
    db.info.creator = get_long(data + 64);
    db.unique_id_seed = get_long(data + 68);
    /* data + 72 is the next record list's ID: always 0 in files. Any further
     * list would be unreachable in a file, so it is ignored. */
    size_t count = get_short(data + 76);

    bool resource = db.info.flags & DLP_DB_RESOURCE;
    size_t entry_size = resource ? resource_entry_size : record_entry_size;
    /* The whole entry list must be inside the file before anything is sized
     * from the count. */
    size_t list_end = header_size + count * entry_size;
    if (list_end > size)
        return fail(EINVAL);

    /* Offsets in file order: application block, sort block, then every
     * entry. They must lie between the end of the entry list and the end of
     * the file, and never decrease; each item runs to the next one (the last
     * to the end of the file). */
    std::vector<size_t> offsets;
    offsets.reserve(count + 2);
    if (app_offset)
        offsets.push_back(app_offset);
    if (sort_offset)
        offsets.push_back(sort_offset);
    size_t first_entry = offsets.size();
    for (size_t i = 0; i < count; i++) {
        const unsigned char *e = data + header_size + i * entry_size;
        offsets.push_back(resource ? get_long(e + 6) : get_long(e));
    }
    for (size_t i = 0; i < offsets.size(); i++) {
        if (offsets[i] < list_end || offsets[i] > size)
            return fail(EINVAL);
        if (i && offsets[i] < offsets[i - 1])
            return fail(EINVAL);
    }
    auto item_end = [&](size_t i) { return i + 1 < offsets.size() ? offsets[i + 1] : size; };

    size_t k = 0;
    if (app_offset) {
        db.has_app_info = true;
        db.app_info.assign(data + offsets[k], data + item_end(k));
        k++;
    }
    if (sort_offset) {
        db.has_sort_info = true;
        db.sort_info.assign(data + offsets[k], data + item_end(k));
        k++;
    }
    db.entries.resize(count);
    for (size_t i = 0; i < count; i++) {
        const unsigned char *e = data + header_size + i * entry_size;
        hh_db_entry &entry = db.entries[i];
        if (resource) {
            entry.type = get_long(e);
            entry.id = get_short(e + 4);
            entry.attr = 0;
            entry.category = 0;
        } else {
            attr_from_file(e[4], &entry.attr, &entry.category);
            entry.id = (uint32_t)e[5] << 16 | (uint32_t)e[6] << 8 | e[7];
            entry.type = 0;
        }
        size_t at = first_entry + i;
        entry.data.assign(data + offsets[at], data + item_end(at));
    }
    *out = std::move(db);
    return 0;
}

int hh_db_image_load(const char *path, hh_db_image *out, size_t max_size)
{
    if (!path || !out)
        return fail(EINVAL);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::vector<unsigned char> bytes;
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        /* Refused before a byte is read: a huge (or sparse) file would
         * cost its whole size in memory and time first. */
        if (max_size && (unsigned long long)st.st_size > max_size) {
            close(fd);
            return fail(EFBIG);
        }
        bytes.reserve((size_t)st.st_size);
    }
    unsigned char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int err = errno;
            close(fd);
            return fail(err);
        }
        if (n == 0)
            break;
        /* A file that grew since fstat is held to the same limit. */
        if (max_size && bytes.size() + (size_t)n > max_size) {
            close(fd);
            return fail(EFBIG);
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    close(fd);
    return hh_db_image_parse(bytes.data(), bytes.size(), out);
}

int hh_db_image_serialize(const hh_db_image &db, std::vector<unsigned char> *out)
{
    if (!out)
        return fail(EINVAL);
    bool resource = db.info.flags & DLP_DB_RESOURCE;
    size_t count = db.entries.size();
    if (count > 65535)
        return fail(EINVAL);
    size_t entry_size = resource ? resource_entry_size : record_entry_size;

    /* Standard layout: entries, a 2-byte gap, application block, sort block,
     * then the data in entry order. Offsets are 32-bit. */
    size_t base = header_size + count * entry_size + 2;
    size_t total = base;
    if (db.has_app_info)
        total += db.app_info.size();
    if (db.has_sort_info)
        total += db.sort_info.size();
    for (const hh_db_entry &e : db.entries)
        total += e.data.size();
    if (total > 0xFFFFFFFFu)
        return fail(EFBIG);

    std::vector<unsigned char> f(base, 0);
    f.reserve(total);
    size_t name_len = strnlen(db.info.name, 31);
    memcpy(f.data(), db.info.name, name_len);
    set_short(&f[32], (unsigned)db.info.flags & 0xFFFF);
    set_short(&f[34], (unsigned)db.info.version & 0xFFFF);
    set_long(&f[36], hh_time_to_palm(db.info.create_date));
    set_long(&f[40], hh_time_to_palm(db.info.modify_date));
    set_long(&f[44], hh_time_to_palm(db.info.backup_date));
    set_long(&f[48], db.info.modnum);
    size_t at = base;
    if (db.has_app_info) {
        set_long(&f[52], (uint32_t)at);
        at += db.app_info.size();
    }
    if (db.has_sort_info) {
        set_long(&f[56], (uint32_t)at);
        at += db.sort_info.size();
    }
    set_long(&f[60], db.info.type);
    set_long(&f[64], db.info.creator);
    set_long(&f[68], db.unique_id_seed);
    set_long(&f[72], 0);
    set_short(&f[76], (unsigned)count);
    for (size_t i = 0; i < count; i++) {
        const hh_db_entry &e = db.entries[i];
        unsigned char *p = &f[header_size + i * entry_size];
        if (resource) {
            set_long(p, e.type);
            set_short(p + 4, e.id & 0xFFFF);
            set_long(p + 6, (uint32_t)at);
        } else {
            set_long(p, (uint32_t)at);
            p[4] = (unsigned char)attr_to_file(e.attr, e.category);
            p[5] = (unsigned char)(e.id >> 16);
            p[6] = (unsigned char)(e.id >> 8);
            p[7] = (unsigned char)e.id;
        }
        at += e.data.size();
    }
    if (db.has_app_info)
        f.insert(f.end(), db.app_info.begin(), db.app_info.end());
    if (db.has_sort_info)
        f.insert(f.end(), db.sort_info.begin(), db.sort_info.end());
    for (const hh_db_entry &e : db.entries)
        f.insert(f.end(), e.data.begin(), e.data.end());
    *out = std::move(f);
    return 0;
}

int hh_db_image_save(const char *path, const hh_db_image &db)
{
    if (!path || !*path)
        return fail(EINVAL);
    std::vector<unsigned char> bytes;
    if (hh_db_image_serialize(db, &bytes) < 0)
        return -1;

    /* The temporary file sits beside the target so that rename() replaces
     * it in one step on the same file system. */
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0)
        return -1;
    /* mkstemp makes the file private; give it the target's mode, or what a
     * newly created file would get. */
    struct stat st {};
    mode_t mode;
    if (stat(path, &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    int err = 0;
    if (fchmod(fd, mode) < 0)
        err = errno;
    size_t done = 0;
    while (!err && done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            break;
        }
        done += (size_t)n;
    }
    if (!err && fsync(fd) < 0)
        err = errno;
    if (close(fd) < 0 && !err)
        err = errno;
    if (!err && rename(tmp.c_str(), path) < 0)
        err = errno;
    if (err) {
        unlink(tmp.c_str());
        return fail(err);
    }
    /* Make the rename itself durable. */
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : dir.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

/* ---- The reader the programs use ---- */

struct hh_file {
    hh_db_image image;
};

hh_file *hh_file_open(const char *path)
{
    std::unique_ptr<hh_file> f(new (std::nothrow) hh_file);
    if (!f) {
        errno = ENOMEM;
        return nullptr;
    }
    if (hh_db_image_load(path, &f->image) < 0) {
        int err = errno;
        f.reset();
        errno = err;
        return nullptr;
    }
    return f.release();
}

int hh_file_close(hh_file *f)
{
    delete f;
    return 0;
}

int hh_file_get_info(hh_file *f, hh_db_info *info)
{
    if (!f || !info)
        return -1;
    *info = f->image.info;
    return 0;
}

int hh_file_get_entries(hh_file *f, int *count)
{
    if (!f || !count)
        return -1;
    *count = (int)f->image.entries.size();
    return 0;
}

int hh_file_get_app_info(hh_file *f, const void **data, size_t *size)
{
    if (!f)
        return -1;
    bool has = f->image.has_app_info && !f->image.app_info.empty();
    if (data)
        *data = has ? f->image.app_info.data() : nullptr;
    if (size)
        *size = has ? f->image.app_info.size() : 0;
    return 0;
}

int hh_file_get_sort_info(hh_file *f, const void **data, size_t *size)
{
    if (!f)
        return -1;
    bool has = f->image.has_sort_info && !f->image.sort_info.empty();
    if (data)
        *data = has ? f->image.sort_info.data() : nullptr;
    if (size)
        *size = has ? f->image.sort_info.size() : 0;
    return 0;
}

int hh_file_read_record(hh_file *f, int index, const void **data, size_t *size, int *attr,
                        int *category, uint32_t *id)
{
    if (!f || index < 0 || (size_t)index >= f->image.entries.size())
        return -1;
    const hh_db_entry &e = f->image.entries[(size_t)index];
    if (data)
        *data = e.data.data();
    if (size)
        *size = e.data.size();
    if (attr)
        *attr = e.attr;
    if (category)
        *category = e.category;
    if (id)
        *id = e.id;
    return 0;
}

int hh_file_read_resource(hh_file *f, int index, const void **data, size_t *size,
                          uint32_t *type, int *id)
{
    if (!f || !(f->image.info.flags & DLP_DB_RESOURCE) || index < 0 ||
        (size_t)index >= f->image.entries.size())
        return -1;
    const hh_db_entry &e = f->image.entries[(size_t)index];
    if (data)
        *data = e.data.data();
    if (size)
        *size = e.data.size();
    if (type)
        *type = e.type;
    if (id)
        *id = (int)e.id;
    return 0;
}

const hh_db_image *hh_file_image(hh_file *f)
{
    return f ? &f->image : nullptr;
}
