/*
 * jotpush's list of files to install: private copies of the names, in the
 * order they were given, with a fixed room decided before parsing. An entry
 * may be cleared to the empty name once it turns out unusable.
 */
#ifndef JOTPUSH_FILE_LIST_H
#define JOTPUSH_FILE_LIST_H

#include <cstddef>
#include <string>
#include <vector>

struct file_list {
    std::vector<std::string> names;
    size_t room;
};

/* A list with room for one entry fewer than the command line's word count
 * (which includes the program name): no command line can name more files. */
file_list file_list_for_words(int word_count);

/* Adds a copy of `name`; when the list is full, the name is reported on
 * standard error as ignored. Returns 0 when added, -1 when ignored. */
int file_list_add(file_list *list, const char *name);

#endif
