/*
 * Output file names that do not exist yet: BASE.EXT, else BASE_01.EXT up to
 * BASE_99.EXT. The file is not created here; the caller opens it, with
 * create_output_file, which refuses a name that appeared meanwhile.
 *
 * Names that come from the handheld (a picture's or a note's name) are made
 * safe first: they must name a file in the current directory and never
 * look like an option.
 */
#include "support/conduit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

/* The name itself is looked at, not what a symbolic link points to: a
 * link, even a dangling one, counts as taken, so nothing is ever written
 * through it. */
int name_is_free(const char *name)
{
    struct stat st;
    return lstat(name, &st) != 0 && errno == ENOENT;
}

} // namespace

int make_unique_filename(char *buffer, const char *extension, size_t size)
{
    if (!buffer || size == 0) return -1;
    if (!extension) extension = "";
    std::unique_ptr<char, decltype(&std::free)> base(strndup(buffer, size - 1), &std::free);
    if (!base) {
        std::fprintf(stderr, "   ERROR: No memory for filename %.*s%s\n", (int)(size - 1), buffer,
                     extension);
        return -1;
    }
    /* Room for the underscore, two digits and the NUL. */
    if (std::strlen(base.get()) + std::strlen(extension) + 4 > size) {
        std::fprintf(stderr, "   ERROR: Buffer for filename too small.\n");
        return -1;
    }

    std::snprintf(buffer, size, "%s%s", base.get(), extension);
    if (name_is_free(buffer)) return 1;
    for (int n = 1; n <= 99; n++) {
        std::snprintf(buffer, size, "%s_%02d%s", base.get(), n, extension);
        if (name_is_free(buffer)) return 1;
    }
    std::fprintf(stderr, "   ERROR: Could not generate filename (tried 100 times).\n");
    return 0;
}

void make_safe_filename(char *out, size_t size, const char *name)
{
    if (!out || size == 0) return;
    if (!name) name = "";
    size_t n = 0;
    for (const char *p = name; *p && n + 1 < size; p++, n++) {
        unsigned char c = (unsigned char)*p;
        bool bad = c == '/' || c < 0x20 || c == 0x7F || (n == 0 && c == '-');
        out[n] = bad ? '_' : (char)c;
    }
    out[n] = '\0';
    if (n == 0 && size > 1) {
        out[0] = '_';
        out[1] = '\0';
    } else if (std::strcmp(out, ".") == 0 || std::strcmp(out, "..") == 0) {
        for (char *p = out; *p; p++) *p = '_';
    }
}

FILE *create_output_file(const char *name)
{
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "wb");
    if (!f) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return f;
}

int check_output_directory(const std::string &dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return 0;
        std::fprintf(stderr, "   ERROR: Could not create the directory %s (%s).\n", dir.c_str(),
                     std::strerror(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "   ERROR: %s is not a directory.\n", dir.c_str());
        return -1;
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(stderr, "   ERROR: Cannot write into %s (%s).\n", dir.c_str(),
                     std::strerror(errno));
        return -1;
    }
    return 1;
}
