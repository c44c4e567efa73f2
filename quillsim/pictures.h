/*
 * Camera pictures for the simulated handheld: generated images (a colour
 * test card, a gradient, a textured test card), pixmap files, and the Veo
 * and PalmPix records made from them, for `quillsim build` ("veo" and
 * "palmpix" keys) and the demo store.
 */
#ifndef QUILLSIM_PICTURES_H
#define QUILLSIM_PICTURES_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hhcomm/file.h"

/* An RGB image, 3 bytes a pixel, rows top to bottom. */
struct qs_image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

/* "testcard": colour bars over a grey ramp with a ring in the middle;
 * "gradient": red across, green down, blue along the diagonal;
 * "texture": the test card with a fixed pseudo-random grain, as a camera's
 * noise would give (up to 6 levels either way). False for another name or a size outside 1..1024. */
bool qs_pattern_image(const std::string &pattern, int width, int height, qs_image *out);

/* A P6 pixmap file. False with a message. */
bool qs_load_ppm(const std::string &path, qs_image *out, std::string *error);

/* The records of a Veo picture database ("veo": {...} of a build
 * description) or of an ArchImage database ("palmpix": [...]), appended to
 * db->entries with IDs from 1. False with a message (`where: what`). */
bool qs_build_veo(const nlohmann::json &spec, hh_db_image *db, std::string *error);
bool qs_build_palmpix(const nlohmann::json &spec, hh_db_image *db, std::string *error);

/* The demo's pictures: "Photo 1" (640 x 480 test card, 2026-12-01) and
 * "Photo 2" (320 x 240 gradient, 2026-12-02) as Veo databases, and
 * ArchImage with "Testcard" (320 x 240) and "Gradient" (160 x 120).
 * Appended to `files` as (file name, image). */
bool qs_demo_pictures(std::vector<std::pair<std::string, hh_db_image>> *files);

#endif
