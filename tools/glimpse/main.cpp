/*
 * glimpse: copies the screen shots kept in the handheld's "ScreenShotDB"
 * to the current directory, one portable pixmap per screen shot
 * (ScreenShot1.ppm, ScreenShot2.ppm, ...; an existing file is never
 * replaced: ScreenShot1_01.ppm and so on).
 *
 *   glimpse -p PORT [-t ppm]
 *
 * A picture is one record, or a first record with a header and the records
 * after it. The pixel data of a picture is joined into one area sized by
 * its header; a picture whose records would not fit that area, whose header
 * is unusable or whose further records cannot be read is skipped with a
 * warning, and the reading goes on with the next record.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "screenshot.h"
#include "support/conduit.h"
#include "support/progress.h"

namespace
{

char *type_text = nullptr;

const struct poptOption options[] = {
    CONDUIT_COMMON_OPTIONS,
    {"type", 't', POPT_ARG_STRING, &type_text, 0, "Specify picture output type (ppm or png)",
     nullptr},
    POPT_TABLEEND,
};

/* How the reading of the database ended. */
enum read_end { READ_END_OK, READ_END_LOST, READ_END_REFUSED };

struct conversion {
    int pictures = 0;   /* the picture counter */
    read_end end = READ_END_OK;
    int failed_index = 0; /* the record that could not be read */
    int result = 0;       /* its read's result */
};

/* Reads record `index` into `buffer`: its length, 0 for an empty record,
 * or the read's negative result. */
int read_record(int sd, int db, int index, hh_buffer *buffer)
{
    int attr = 0, category = 0;
    return dlp_ReadRecordByIndex(sd, db, index, buffer, nullptr, &attr, &category);
}

/* Writes one converted picture into a new file named `name`. */
void write_picture(const char *name, const screenshot_picture &pic, const unsigned char *rgb)
{
    FILE *file = create_output_file(name);
    if (!file) {
        std::fprintf(stderr, "Can't write to %s\n", name);
        return;
    }
    int written = write_pixmap(file, name, pic.width, pic.height, rgb);
    if (std::fclose(file) != 0) written = -1;
    if (written < 0) {
        std::fprintf(stderr, "Can't write to %s\n", name);
        std::remove(name);
    }
}

conversion screenshot_convert_all(int sd, int db)
{
    conversion c;
    const char *extension = ".ppm";
    hh_buffer *record = hh_buffer_new(SCREENSHOT_RECORD_DATA);
    if (!record) {
        std::fprintf(stderr, "Memory Allocation failed\n");
        return c;
    }
    /* The progress line (on a terminal): the number the next screen shot
     * will have and the records read of the database's. A picture's number
     * of records is in its first record, so how many pictures there are is
     * only known at the end; the record count is asked for only when the
     * line is shown. */
    progress_meter line;
    bool on = progress_wanted();
    int total = 0;
    if (on && dlp_ReadOpenDBInfo(sd, db, &total) < 0) total = 0;
    int index = 0;
    for (;;) {
        progress_start(&line, on, progress_title("Screen shot", c.pictures + 1, 0, nullptr));
        if (total <= 0 || index < total) progress_count(&line, index, total, "records");
        int length = read_record(sd, db, index, record);
        if (length <= 0) {
            progress_clear(&line);
            /* No more records, or an empty one: the end. A lost link or a
             * refused read is not. */
            if (length < 0 && length != -DLP_ERR_NOT_FOUND) {
                c.end = hh_link_failure(length) ? READ_END_LOST : READ_END_REFUSED;
                c.failed_index = index;
                c.result = length;
            }
            break;
        }
        int first = index++;
        progress_count(&line, index, total, "records");

        screenshot_picture pic;
        if (!screenshot_header(record->data, (size_t)length, &pic)) {
            progress_clear(&line);
            std::fprintf(stderr, "Unknown record");
            continue;
        }
        size_t area_size = screenshot_area_size(pic);
        if (area_size == 0) {
            progress_clear(&line);
            std::fprintf(stderr,
                         "   WARNING: Record %d has an unusable screen shot header (%d x %d, "
                         "depth %d, %d records); skipped.\n",
                         first, pic.width, pic.height, pic.depth, pic.records);
            continue;
        }
        /* Both areas start zeroed: pixels no record reaches are defined,
         * and an unsupported depth gives a black picture. */
        unsigned char *pixels = (unsigned char *)std::calloc(area_size, 1);
        unsigned char *rgb = (unsigned char *)std::calloc((size_t)pic.width * pic.height * 3, 1);
        if (!pixels || !rgb) {
            progress_clear(&line);
            std::fprintf(stderr, "Memory Allocation failed\n");
            std::free(pixels);
            std::free(rgb);
            break;
        }

        const char *problem = nullptr;
        size_t skip = pic.headed ? SCREENSHOT_HEADER_SIZE : 0;
        size_t size = (size_t)length - skip;
        if (size > area_size)
            problem = "its data does not fit its picture";
        else
            std::memcpy(pixels, record->data + skip, size);
        for (int k = 1; !problem && k < pic.records; k++) {
            int got = read_record(sd, db, index, record);
            if (got < 0 && hh_link_failure(got)) {
                c.end = READ_END_LOST;
                c.failed_index = index;
                c.result = got;
                break;
            }
            index++;
            progress_count(&line, index, total, "records");
            size_t offset = (size_t)SCREENSHOT_RECORD_DATA * k - SCREENSHOT_HEADER_SIZE;
            if (got <= 0)
                problem = "one of its further records could not be read";
            else if ((size_t)got > area_size || offset > area_size - (size_t)got)
                problem = "its data does not fit its picture";
            else
                std::memcpy(pixels + offset, record->data, (size_t)got);
        }
        progress_clear(&line);
        if (c.end == READ_END_LOST) {
            std::free(pixels);
            std::free(rgb);
            break;
        }
        /* The palette is the end of the last record read. */
        if (!problem && pic.depth == 8 && record->used < SCREENSHOT_PALETTE)
            problem = "its palette is missing";
        if (problem) {
            std::fprintf(stderr, "   WARNING: The screen shot in record %d was skipped: %s.\n",
                         first, problem);
            std::free(pixels);
            std::free(rgb);
            continue;
        }

        c.pictures++;
        char name[260];
        std::snprintf(name, sizeof name, "ScreenShot%d", c.pictures);
        if (make_unique_filename(name, extension, sizeof name) > 0) {
            std::printf("Generating %s...\n", name);
            std::fflush(stdout);
            std::fprintf(stderr, "height: %d width: %d records: %d bit depth: %d\n", pic.height,
                         pic.width, pic.records, pic.depth);
            const unsigned char *palette = record->data + record->used - SCREENSHOT_PALETTE;
            if (!screenshot_to_rgb(pic, pixels, pic.depth == 8 ? palette : nullptr, rgb))
                std::fprintf(stderr, "I'm out of my depth :)\n");
            write_picture(name, pic, rgb);
        }
        std::free(pixels);
        std::free(rgb);
    }
    hh_buffer_free(record);
    return c;
}

} // namespace

int main(int argc, const char **argv)
{
    popt_context_ptr context(conduit_context("glimpse", argc, argv, options, "\n\n"));
    parse_stored_options(context.get());

    check_picture_type(type_text, "   ERROR: glimpse was built without png support.\n",
                       "   ERROR: Unknown output type, defaulting to ppm\n");

    int sd = connect_handheld();
    if (sd < 0) return conduit_exit(-1);

    hh_user_info user{};
    int rc = dlp_ReadUserInfo(sd, &user);
    if (rc < 0) {
        end_failed_sync(sd, rc, "no screen shots were read");
        return conduit_exit(-1);
    }

    int db = -1;
    rc = dlp_OpenDB(sd, 0, 0x80, "ScreenShotDB", &db);
    if (rc < 0) {
        std::fprintf(stderr, "   ERROR: Unable to open Screen Shot database on Palm.\n");
        if (hh_link_failure(rc))
            report_lost_link("no screen shots were read");
        else
            dlp_AddSyncLogEntry(sd, "Unable to open Screen Shot database.\n");
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(-1);
    }

    conversion c = screenshot_convert_all(sd, db);
    if (c.end == READ_END_LOST) {
        report_lost_link("the screen shots from record %d on were not read", c.failed_index);
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(-1);
    }
    if (c.end == READ_END_REFUSED) {
        std::fprintf(stderr, "   ERROR: Record %d could not be read: %s\n", c.failed_index,
                     hh_strerror(c.result));
        dlp_CloseDB(sd, db);
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(-1);
    }

    bool lost = hh_link_failure(dlp_CloseDB(sd, db));
    lost |= hh_link_failure(dlp_AddSyncLogEntry(
        sd, "Successfully read screenshots from Palm.\nThank you for using tidewire."));
    if (!quiet) std::printf("\nList complete. %d files found.\n", c.pictures);
    if (hh_link_failure(finish_sync(sd, END_SYNC_OK, lost))) return conduit_exit(-1);
    return conduit_exit(0);
}
