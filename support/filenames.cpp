/*
 * Output file names that do not exist yet: BASE.EXT, else BASE_01.EXT up to
 * BASE_99.EXT. The file is not created here; the caller opens it.
 */
#include "support/conduit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace
{

int name_is_free(const char *name)
{
    return access(name, F_OK) != 0;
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
