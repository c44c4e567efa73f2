/*
 * Finding a category by the name (or, optionally, the number) a user typed.
 * Names on the handheld hold at most 15 characters, so only the first 15 of
 * the text take part in the comparison.
 */
#include "support/conduit.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <strings.h>

int find_category(const CategoryAppInfo *info, const char *text, int flags)
{
    if (!text) text = "";
    if (info) {
        for (int slot = 0; slot < 16; slot++) {
            const char *name = info->name[slot];
            if (!name[0]) continue;
            int differs = (flags & FIND_CATEGORY_IGNORE_CASE) ? strncasecmp(name, text, 15)
                                                              : std::strncmp(name, text, 15);
            if (!differs) return slot;
        }
    }

    if (flags & FIND_CATEGORY_ACCEPT_NUMBER) {
        const char *p = text;
        while (*p && std::isspace((unsigned char)*p))
            p++;
        if (std::isdigit((unsigned char)*p)) {
            long number = 0;
            /* Stop counting once the number is out of range anyway. */
            while (std::isdigit((unsigned char)*p) && number < 1000)
                number = number * 10 + (*p++ - '0');
            if (number <= 15) return (int)number;
        }
    }

    if (flags & FIND_CATEGORY_WARN)
        std::fprintf(stderr, "   WARNING: Unknown category '%s'%s.\n", text,
                     (flags & FIND_CATEGORY_DEFAULT_UNFILED) ? ", using 'Unfiled'" : "");

    return (flags & FIND_CATEGORY_DEFAULT_UNFILED) ? 0 : -1;
}
