/*
 * travelcam: copies the pictures of a Veo Traveler camera from the
 * handheld. Every picture is a database of its own (type EZVI, creator
 * ODI2); the program walks the handheld's RAM databases and lists them
 * (--list), converts every one (the default) or only the one named
 * (--name), each into a binary pixmap NAME.ppm in the current directory,
 * written row by row as the decoder delivers them. The list is read whole
 * before the first picture, so that the progress line (on a terminal) can
 * say "picture i of n".
 *
 *   travelcam -p PORT [-l | -n NAME] [-b BIAS] [-c] [-t ppm]
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/conduit.h"
#include "support/progress.h"
#include "veo_decoder.h"

namespace
{

enum { MODE_ALL = 1, MODE_LIST = 2, MODE_NAME = 4 };
enum { PICTURE_WRITTEN = 0, PICTURE_SKIPPED = -1, PICTURE_LINK_LOST = -2 };

int mode = MODE_ALL;
char *picture_name = nullptr;
int bias = 50;
int conversion_flags = 0;
char *type_text = nullptr;
std::string wanted_name; /* --name's value, kept past popt */

const struct poptOption options[] = {
    CONDUIT_COMMON_OPTIONS,
    {"name", 'n', POPT_ARG_STRING, &picture_name, 110, "Specify output picture by name", "name"},
    {"list", 'l', POPT_ARG_VAL, &mode, MODE_LIST, "List Photos on device", nullptr},
    {"bias", 'b', POPT_ARG_INT, &bias, 98,
     "lighten or darken the image (0..50 darken, 50..100 lighten)", "bias"},
    {"colour", 'c', POPT_ARG_VAL | POPT_ARGFLAG_OR, &conversion_flags, VEO_COLOUR,
     "colour correct the output colours", nullptr},
    {"type", 't', POPT_ARG_STRING, &type_text, 116, "Specify picture output type (ppm or png)",
     "[ppm|png]"},
    POPT_TABLEEND,
};

const char help[] = "\n\n   Synchronize your Veo Traveler databases with your desktop machine.\n"
                    "   Output defaults to ppm.\n\n";

/* Writes one picture, the `index`th of `total`; PICTURE_LINK_LOST when the
 * link failed on the way (the incomplete file is removed). */
int veo_write_picture(int sd, int db, const char *dbname, const char *progname, int flags,
                      int index, int total)
{
    /* The header first: a picture that cannot be decoded leaves no file. */
    Veo header{};
    hh_buffer *buf = hh_buffer_new(2560);
    if (!buf) return PICTURE_SKIPPED;
    int rc = dlp_ReadRecordByIndex(sd, db, 0, buf, nullptr, nullptr, nullptr);
    int unpacked = rc >= 0 ? unpack_Veo(&header, buf->data, buf->used) : -1;
    hh_buffer_free(buf);
    if (rc < 0 && hh_link_failure(rc)) return PICTURE_LINK_LOST;
    if (unpacked < 0) {
        std::fprintf(stderr, "   ERROR: %s: the picture header cannot be read; picture skipped.\n",
                     printable_name(dbname).c_str());
        return PICTURE_SKIPPED;
    }
    if (!veo_size_ok(header.width, header.height)) {
        std::fprintf(stderr,
                     "   ERROR: %s: a picture of %u x %u pixels cannot be decoded; picture "
                     "skipped.\n",
                     printable_name(dbname).c_str(), header.width, header.height);
        return PICTURE_SKIPPED;
    }

    char fname[260];
    make_safe_filename(fname, sizeof fname - 8, dbname);
    if (make_unique_filename(fname, ".ppm", sizeof fname) <= 0) return PICTURE_SKIPPED;
    std::string shown = printable_name(fname);
    std::printf("Generating %s...\n", shown.c_str());
    std::fflush(stdout);
    FILE *out = create_output_file(fname);
    if (!out) {
        std::fprintf(stderr, "%s: can't write to %s\n", progname, shown.c_str());
        return PICTURE_SKIPPED;
    }

    header.sd = sd;
    header.db = db;
    std::snprintf(header.name, sizeof header.name, "%s", dbname);
    veo_build_tables(&header, veo_red_table, veo_green_table, veo_blue_table);

    char comment[96];
    std::snprintf(comment, sizeof comment, "%s (created on %d-%02d-%02d)", header.name,
                  header.year, header.month, header.day);
    bool written = write_pixmap_header(out, comment, header.width, header.height);
    std::vector<unsigned char> row((size_t)header.width * 3);
    /* The rows cross the link as the decoder asks for them. */
    progress_meter line;
    progress_start(&line, progress_wanted(), progress_title("Picture", index, total, dbname));
    progress_count(&line, 0, header.height, "rows");
    for (int y = 0; y < header.height && written; y++) {
        /* A row is written even when its conversion failed. */
        veo_convert_row(flags, y, &header, row.data());
        if (hh_link_failure(header.read_error)) break;
        written = std::fwrite(row.data(), 1, row.size(), out) == row.size();
        progress_count(&line, y + 1, header.height, "rows");
    }
    progress_clear(&line);
    written = std::fclose(out) == 0 && written;
    if (hh_link_failure(header.read_error)) {
        unlink(fname);
        return PICTURE_LINK_LOST;
    }
    if (!written) {
        std::fprintf(stderr, "%s: can't write to %s\n", progname, shown.c_str());
        unlink(fname);
        return PICTURE_SKIPPED;
    }
    return PICTURE_WRITTEN;
}

bool is_picture(const hh_db_info &info)
{
    return info.type == VEO_TYPE && info.creator == VEO_CREATOR;
}

} // namespace

int main(int argc, const char **argv)
{
    popt_context_ptr context(conduit_context("travelcam", argc, argv, options, help));
    poptContext con = context.get();

    int rc;
    while ((rc = poptGetNextOpt(con)) >= 0) {
        switch (rc) {
        case 98:
            if ((unsigned)bias > 100) {
                std::fprintf(stderr, "   ERROR: Bad bias value %d, using 50.\n", bias);
                bias = 50;
            }
            conversion_flags |= VEO_BIAS;
            veo_bias_factor = bias / 100.0;
            break;
        case 110:
            mode = MODE_NAME;
            wanted_name = picture_name;
            std::free(picture_name);
            picture_name = nullptr;
            break;
        case 116:
            check_picture_type(type_text, "   ERROR: travelcam was built without png support\n",
                               "   ERROR: Unknown output type, defaulting to ppm\n");
            /* popt does not free an earlier value when the option comes again. */
            std::free(type_text);
            type_text = nullptr;
            break;
        default: break;
        }
    }
    if (rc < -1) report_bad_option(con, rc);

    int sd = connect_handheld();
    if (sd < 0) return conduit_exit(-1);

    hh_user_info user{};
    rc = dlp_ReadUserInfo(sd, &user);
    if (rc < 0) {
        end_failed_sync(sd, rc, "no pictures were read");
        return conduit_exit(-1);
    }

    int count = 0;
    hh_buffer *list = hh_buffer_new(sizeof(hh_db_info));
    if (!list) {
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(-1);
    }
    /* The whole list first (ReadDBList answers one database at a time):
     * the pictures to convert, and how many there are. */
    std::vector<hh_db_info> wanted;
    int start = 0;
    for (;;) {
        rc = dlp_ReadDBList(sd, 0, DLP_DBLIST_RAM, start, list);
        if (rc < 0) break;
        if (list->used < sizeof(hh_db_info)) break;
        hh_db_info info;
        std::memcpy(&info, list->data, sizeof info);
        info.name[sizeof info.name - 1] = '\0';
        if (info.index < start) break; /* a list that does not move on */
        start = info.index + 1;
        if (!is_picture(info)) continue;
        count++;
        if (mode == MODE_LIST) {
            std::printf("%s\n", printable_name(info.name, sizeof info.name).c_str());
            std::fflush(stdout);
            continue;
        }
        if (mode == MODE_NAME && wanted_name != info.name) continue;
        wanted.push_back(info);
    }
    hh_buffer_free(list);
    if (hh_link_failure(rc)) {
        report_lost_link("the handheld's list of databases was not read to its end, and no "
                         "pictures were converted");
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(-1);
    }

    int total = (int)wanted.size();
    for (int i = 0; i < total; i++) {
        const hh_db_info &info = wanted[(size_t)i];
        int db = -1;
        rc = dlp_OpenDB(sd, 0, 0xC0, info.name, &db);
        if (rc < 0) {
            std::fprintf(stderr, "   ERROR:Unable to open Veo database on Palm.\n");
            if (hh_link_failure(rc))
                report_lost_link("%s and the pictures after it were not read",
                                 printable_name(info.name).c_str());
            else
                dlp_AddSyncLogEntry(sd, "Unable to open Veo database.\n");
            end_sync(sd, END_SYNC_FAILED);
            return conduit_exit(-1);
        }
        int result =
            veo_write_picture(sd, db, info.name, "travelcam", conversion_flags, i + 1, total);
        if (result == PICTURE_LINK_LOST) {
            report_lost_link("%s and the pictures after it were not read",
                             printable_name(info.name).c_str());
            end_sync(sd, END_SYNC_FAILED);
            return conduit_exit(-1);
        }
        dlp_CloseDB(sd, db);
    }

    bool lost = hh_link_failure(dlp_AddSyncLogEntry(sd, "Successfully read Veo photos from Palm.\n"
                                                        "Thank you for using tidewire."));
    if (!quiet) std::printf("\nList complete. %d files found.\n", count);
    if (hh_link_failure(finish_sync(sd, END_SYNC_OK, lost))) return conduit_exit(-1);
    return conduit_exit(0);
}
