/*
 * sketchpull: reads the handheld's Note Pad database ("npadDB"). By default
 * every note's picture goes into a file in the current directory: bitmaps
 * as portable pixmaps (NAME.ppm, or NNNN_np.ppm for a note without a name),
 * PNG data unchanged (.png). With --list it only describes every note.
 * Deleted and archived notes are left alone.
 *
 *   sketchpull -p PORT [-l] [-t ppm|png]
 *
 * A note's name becomes a file name in the current directory through
 * make_safe_filename ('/', control characters and a leading '-' become '_',
 * a name "." or ".." has its dots replaced), and no existing file, nor a
 * symbolic link, is ever written over or through.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "note_picture.h"
#include "support/conduit.h"
#include "support/progress.h"

namespace
{

enum { MODE_WRITE = 1, MODE_LIST = 2 };
int run_mode = MODE_WRITE; /* MODE_LIST: --list, the notes are only listed */
char *output_type = nullptr;
int picture_counter = 1;

const struct poptOption options[] = {
    CONDUIT_COMMON_OPTIONS,
    {"list", 'l', POPT_ARG_VAL, &run_mode, MODE_LIST, "List Notes on device", nullptr},
    {"type", 't', POPT_ARG_STRING, &output_type, 0,
     "Specify picture output type, either \"ppm\" or \"png\"", "type"},
    POPT_TABLEEND,
};

const char help[] = "\n\n   Copy or list your NotePad database.\n\n";

/* "%d-%02d-%02d %02d:%02d:%02d", each field as the note holds it. */
struct date_text {
    char text[64];
    explicit date_text(const NotePadDate &d)
    {
        std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", d.year, d.month, d.day,
                      d.hour, d.min, d.sec);
    }
};

void print_note(const NotePad &note, const NotePadAppInfo &info, int category)
{
    if (note.flags & NOTEPAD_FLAG_NAME)
        std::printf("Name: %s\n", printable_name(note.name).c_str());
    std::printf(
        "Category: %s\n",
        category >= 0 && category < 16
            ? printable_name(info.category.name[category], sizeof info.category.name[0]).c_str()
            : "");
    std::printf("Created: %s\n", date_text(note.created).text);
    std::printf("Changed: %s\n", date_text(note.changed).text);
    if (note.flags & NOTEPAD_FLAG_ALARM)
        std::printf("Alarm set for: %s\n", date_text(note.alarm).text);
    else
        std::printf("Alarm set for: none\n");
    std::printf("Picture: %s\n", note.flags & NOTEPAD_FLAG_PICTURE ? "yes" : "no");
    std::printf("Picture version: %ld\n", (long)note.version);
}

/* 0, or -1 when the file could not be written. */
int write_note_ppm(FILE *file, const NotePad &note)
{
    char comment[600];
    if (note.flags & NOTEPAD_FLAG_NAME)
        std::snprintf(comment, sizeof comment, "%s (created on %s)", note.name ? note.name : "",
                      date_text(note.created).text);
    else
        std::snprintf(comment, sizeof comment, "%s", date_text(note.created).text);
    std::vector<unsigned char> rgb = note_rgb(note);
    return write_pixmap(file, comment, (long)note.width, (long)note.height,
                        rgb.empty() ? nullptr : rgb.data());
}

/* Chooses the file name and writes one note's picture; the note's decoded
 * storage is released on every path. */
void write_note_picture(picture_type type, NotePad *note)
{
    bool png = note_is_png(*note);
    if (png) type = PICTURE_PNG;
    if (!png && !note_picture_fits(*note)) {
        std::fprintf(stderr, "   WARNING: A picture of %lu x %lu pixels is too large; "
                             "the note was skipped.\n",
                     (unsigned long)note->width, (unsigned long)note->height);
        free_NotePad(note);
        return;
    }

    char name[260];
    const char *extension;
    if (note->flags & NOTEPAD_FLAG_NAME) {
        make_safe_filename(name, sizeof name, note->name ? note->name : "");
        extension = type == PICTURE_PNG ? ".png" : ".ppm";
    } else {
        /* The number goes before the "_np", so a taken name gets its _01
         * at the end: 0001_np_01.ppm. */
        std::snprintf(name, sizeof name, "%4.4d_np", picture_counter++);
        extension = type == PICTURE_PNG ? ".png" : ".ppm";
    }
    if (make_unique_filename(name, extension, sizeof name) != 1) {
        free_NotePad(note);
        return;
    }

    std::string shown = printable_name(name);
    std::printf("Generating %s...\n", shown.c_str());
    std::fflush(stdout);
    FILE *file = create_output_file(name);
    if (!file) {
        std::fprintf(stderr, "Can't write to %s\n", shown.c_str());
        free_NotePad(note);
        return;
    }
    int written;
    if (png) {
        std::fprintf(stderr, "Notepad data version 2 defaulting to png output.\n");
        written = std::fwrite(note->data, 1, note->data_length, file) == note->data_length &&
                          std::fflush(file) == 0
                      ? 0
                      : -1;
    } else {
        written = write_note_ppm(file, *note);
    }
    if (std::fclose(file) != 0) written = -1;
    if (written < 0) {
        /* A part of a picture is no picture: nothing is left behind. */
        std::fprintf(stderr, "Can't write to %s\n", shown.c_str());
        std::remove(name);
    }
    free_NotePad(note);
}

} // namespace

int main(int argc, const char **argv)
{
    popt_context_ptr context(conduit_context("sketchpull", argc, argv, options, help));
    parse_stored_options(context.get());

    const picture_type type =
        check_picture_type(output_type,
                           "   WARNING: sketchpull was built without png support,\n"
                           "            using ppm instead.\n",
                           "   WARNING: Unknown output type defaulting to ppm\n");

    int sd = connect_handheld();
    if (sd < 0) return conduit_exit(-1);

    hh_user_info user{};
    int rc = dlp_ReadUserInfo(sd, &user);
    if (rc < 0) {
        end_failed_sync(sd, rc, "no notes were read");
        return conduit_exit(-1);
    }

    int db = -1;
    rc = dlp_OpenDB(sd, 0, 0xC0, "npadDB", &db);
    if (rc < 0) {
        std::fprintf(stderr, "   ERROR: Unable to open NotePadDB on Palm.\n");
        if (hh_link_failure(rc))
            report_lost_link("no notes were read");
        else
            dlp_AddSyncLogEntry(sd, "Unable to open NotePadDB.\n");
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(1);
    }

    hh_buffer *buffer = hh_buffer_new(0xFFFF);
    if (!buffer) {
        std::fprintf(stderr, "   ERROR: Out of memory.\n");
        dlp_CloseDB(sd, db);
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(1);
    }
    NotePadAppInfo info{};
    rc = dlp_ReadAppBlock(sd, db, 0, 0xFFFF, buffer);
    if (rc < 0 && hh_link_failure(rc)) {
        report_lost_link("no notes were read");
        end_sync(sd, END_SYNC_FAILED);
        hh_buffer_free(buffer);
        return conduit_exit(-1);
    }
    if (rc < 0 || unpack_NotePadAppInfo(&info, buffer->data, buffer->used) < 0) info = {};

    /* The progress line (on a terminal) while a note crosses the link: its
     * number of the database's records, which are asked for only then. */
    progress_meter line;
    bool on = progress_wanted();
    int total = 0;
    if (on && dlp_ReadOpenDBInfo(sd, db, &total) < 0) total = 0;
    int index = 0;
    for (;; index++) {
        int attr = 0, category = 0;
        progress_start(&line, on, progress_title("Note", index + 1, total, nullptr));
        if (total <= 0 || index < total) progress_show(&line, "reading");
        rc = dlp_ReadRecordByIndex(sd, db, index, buffer, nullptr, &attr, &category);
        progress_clear(&line);
        if (rc < 0) break;
        if (attr & (DLP_ATTR_DELETED | DLP_ATTR_ARCHIVED)) continue;

        NotePad note;
        if (unpack_NotePad(&note, buffer->data, buffer->used) < 0) {
            free_NotePad(&note);
            std::fprintf(stderr, "   WARNING: Note %d could not be decoded; it was skipped.\n",
                         index + 1);
            continue;
        }
        if (run_mode == MODE_LIST) {
            print_note(note, info, category);
            std::printf("\n");
            free_NotePad(&note);
        } else {
            if (!quiet) print_note(note, info, category);
            std::fflush(stdout); /* before write_note_picture's warnings */
            write_note_picture(type, &note);
            if (!quiet) std::printf("\n");
        }
        std::fflush(stdout); /* before the next note's warnings */
    }
    hh_buffer_free(buffer);

    /* Not found is the end of the database; anything else left notes unread
     * and fails the run (status -1, as every failure after the database was
     * opened). */
    if (hh_link_failure(rc)) {
        report_lost_link("the notes from note %d on were not read", index + 1);
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(-1);
    }
    if (rc != -DLP_ERR_NOT_FOUND) {
        std::fprintf(stderr, "   ERROR: Note %d could not be read: %s\n", index + 1,
                     hh_strerror(rc));
        dlp_CloseDB(sd, db);
        end_sync(sd, END_SYNC_FAILED);
        return conduit_exit(-1);
    }
    bool lost = hh_link_failure(dlp_CloseDB(sd, db));
    lost |= hh_link_failure(dlp_AddSyncLogEntry(sd, "Successfully read NotePad from Palm.\n\n"
                                                    "Thank you for using tidewire."));
    if (hh_link_failure(finish_sync(sd, END_SYNC_OK, lost))) return conduit_exit(-1);
    return conduit_exit(0);
}
