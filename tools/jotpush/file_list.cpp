/*
 * The file list. Its room is fixed up front, as the number of words on the
 * command line bounds the number of names on it; a name beyond the room can
 * only come from a parser that expands words (aliases) and is reported.
 */
#include "file_list.h"

#include <cstdio>

file_list file_list_for_words(int word_count)
{
    file_list list;
    list.room = word_count > 1 ? (size_t)(word_count - 1) : 0;
    list.names.reserve(list.room);
    return list;
}

int file_list_add(file_list *list, const char *name)
{
    if (list->names.size() >= list->room) {
        std::fprintf(stderr, "  ERROR: More filenames listed than were expected.\n");
        std::fprintf(stderr, "         File `%s' is ignored.\n", name);
        return -1;
    }
    list->names.emplace_back(name);
    return 0;
}
