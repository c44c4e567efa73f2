/*
 * Note Pad notes and screen shots for quillsim: building their records from
 * a `quillsim build` description, describing them in `quillsim dump`, and
 * the demo store's "npadDB" (the five real notes) and "ScreenShotDB" (a
 * screen shot of every kind).
 */
#ifndef QUILLSIM_NOTES_SCREENS_H
#define QUILLSIM_NOTES_SCREENS_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hhcomm/file.h"

/* The records of one screen shot: a raw 160 x 160 screen (headed false,
 * depth 1, 2, 4, 8 or 16) or a headed picture of any size, its data split
 * over as many records as it needs. Pixel i is pixels[i], or `fill` past
 * the list; depth 8 adds the 1024-byte palette (entries past the list
 * are grey: index i is i, i, i) at the end of the last record. */
struct qs_screenshot {
    int width = 160, height = 160, depth = 1;
    bool headed = false;
    unsigned char mark[4] = {0xFE, 0xDE, 0xCE, 0xBE};
    int header_records = -1; /* the header's record count; -1: as many as needed */
    std::vector<unsigned> pixels;
    unsigned fill = 0;
    std::vector<std::vector<unsigned char>> palette; /* [r, g, b] entries */
    size_t extra = 0; /* zero bytes after the pixel data (and palette) */
};
std::vector<std::vector<unsigned char>> qs_screenshot_records(const qs_screenshot &shot);

/* From a description's record object (keys at the top of build.cpp): one
 * Note Pad record, or the records of one screen shot. false with a message
 * in `error` ("where: what"). */
bool qs_build_notepad(const nlohmann::json &r, const std::string &where,
                      std::vector<unsigned char> *out, std::string *error);
bool qs_build_screenshot(const nlohmann::json &r, const std::string &where,
                         std::vector<std::vector<unsigned char>> *out, std::string *error);

/* The decoded fields of a record, for `quillsim dump`. */
std::string qs_describe_notepad(const unsigned char *data, size_t size);
std::string qs_describe_screenshot(const unsigned char *data, size_t size);

/* Adds npadDB.pdb and ScreenShotDB.pdb to the demo store's files. */
bool qs_add_demo_pictures(std::vector<std::pair<std::string, hh_db_image>> *files,
                          hh_db_image (*new_image)(const char *name, const char *creator));

#endif
