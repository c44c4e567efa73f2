/*
 * What the view wrote and what it last read, per database (the record that
 * lets an edit, a deletion and a new entry be told apart). Kept as JSON in
 * .view/<DB>.json for the single-file views and in memos/.index for the
 * memos, written atomically:
 *
 *   {"database": "DatebookDB",
 *    "files": {"calendar.ics": ["<hash>"]},          what the view wrote
 *    "entries": [{"key": "DatebookDB-00b0c001@tidewire", "id": 11583489,
 *                 "file": "calendar.ics", "hashes": ["<hash>"], "kept": false,
 *                 "sig": "..."}],                      memos: the file's signature
 *                                                      (files.h), so an unchanged
 *                                                      file is not read again
 *    "kept": [{"id": 0, "file": "calendar.ics", "line": 40, "text": "..."}],
 *    "folders": {"Business": 1},                       memos: folder -> category
 *    "read": {"files": {...}, "kept": [...], "failed": ["calendar.ics"]}}
 *
 * "entries" is what the last export wrote, entry by entry (a memo's key is
 * its path); "hashes" holds more than one while an export is under way, so
 * that a run cut between writing files and recording them still knows
 * every file it may have written. "kept" lists the user's entries that the
 * handheld could not take and that the file keeps; "kept": true on an
 * entry means the file holds the user's version of that record, not ours.
 * "read" is what the import before this sync read (the files as read, the
 * entries it kept back, the files it could not read); the export after the
 * sync uses it and drops it.
 */
#ifndef VIEW_STATE_H
#define VIEW_STATE_H

#include <cstdint>
#include <map>
#include <unordered_map>
#include <string>
#include <vector>

#include "view/files.h"

struct view_written {
    std::string key;
    uint32_t id = 0;
    std::string file;
    std::vector<std::string> hashes;
    bool kept = false;
    std::string sig; /* memos: view_file_sig() while the file held hashes[0] */
};

struct view_kept {
    uint32_t id = 0; /* the record the entry was an edit of; 0 for a new one */
    std::string key; /* its UID (or its memo path) */
    std::string file;
    int line = 0;
    std::string text; /* the entry as the file holds it */
};

struct view_read {
    bool present = false;
    std::unordered_map<std::string, std::string> files; /* file -> hash as read */
    std::vector<view_kept> kept;
    std::vector<std::string> failed;
};

struct view_state {
    std::string database;
    std::unordered_map<std::string, std::vector<std::string>> files;
    std::vector<view_written> entries;
    std::vector<view_kept> kept;
    std::map<std::string, int> folders;
    view_read read;
    bool present = false; /* a record was found */
};

/* 1 read, 0 none, -1 there but unreadable (with `*error`); `*st` is empty
 * unless read. */
int view_load_state(const view_dir &dir, const std::string &name, view_state *st,
                    std::string *error);
int view_save_state(const view_dir &dir, const std::string &name, const view_state &st,
                    std::string *error);

/* Whether `hash` is one the state recorded for `file`. */
bool view_wrote_file(const view_state &st, const std::string &file, const std::string &hash);
/* The written entry for a key, or null. */
const view_written *view_find_written(const view_state &st, const std::string &key);

#endif
