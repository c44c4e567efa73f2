/*
 * camroll: converts the pictures of a PalmPix camera into binary pixmaps.
 * The pictures come from the handheld's "ArchImage" database over a
 * HotSync connection or, when file names are given, from database files.
 * The link library decodes each picture (interpolation, histogram stretch,
 * colour correction, bias); this program finds the pictures, hands the
 * decoder its settings and a way to fetch records, and writes one
 * NAME_pp.ppm per picture, or one picture (--name) to standard output.
 * --list prints one line per picture instead of converting.
 *
 *   camroll [-s] [-c] [-b BIAS] [-l | -n NAME] (-p PORT | FILE.pdb...)
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/conduit.h"
#include "support/progress.h"

namespace
{

char *type_text = nullptr;
int bias = 50;
int picture_flags = 0;
char *picture_name = nullptr;
bool list_mode = false;
std::string wanted_name; /* --name's value, kept past popt */
bool have_name = false;

const struct poptOption options[] = {
    CONDUIT_COMMON_OPTIONS,
    {"stretch", 's', POPT_ARG_VAL | POPT_ARGFLAG_OR, &picture_flags, PALMPIX_STRETCH,
     "Do a histogram stretch on the colour planes", nullptr},
    {"colour", 'c', POPT_ARG_VAL | POPT_ARGFLAG_OR, &picture_flags, PALMPIX_COLOUR,
     "Do a simple colour correction", nullptr},
    {"type", 't', POPT_ARG_STRING, &type_text, 116, "Specify picture output type (ppm or png)",
     "[ppm|png]"},
    {"bias", 'b', POPT_ARG_INT, &bias, 0,
     "lighten or darken the image (0..49 darken, 51..100 lighten)", "bias"},
    {"list", 'l', POPT_ARG_NONE, nullptr, 108, "List picture information instead of converting",
     nullptr},
    {"name", 'n', POPT_ARG_STRING, &picture_name, 110,
     "Convert only <name>, and output to STDOUT as type", "name"},
    POPT_TABLEEND,
};

const char help[] =
    "[file] ...\n\n"
    "   Convert all pictures in the files given, or found via connecting to a\n"
    "   Palm handheld if no files are given, writing each to <pixname>.ppm\n\n";

/* Handheld mode: the record buffer kept for the whole run, the first read
 * that failed because the link did, and the reads the handheld refused
 * (with the last refusal's result). */
hh_buffer *record_buffer = nullptr;
int link_error = 0;
int reads = 0, refused_reads = 0, refusal = 0;
/* The progress line while a picture's records cross the link (handheld
 * mode, on a terminal): the picture's number and name, and the records of
 * ArchImage read so far of `record_total`. How many pictures there are is
 * only known once every record has been read. */
progress_meter picture_line;
int record_total = 0;
int pictures_begun = 0;

typedef int (*picture_step)(const PalmPixHeader *, PalmPix *, int, const char *);

void time_text(const PalmPixHeader *h, char *out, size_t size)
{
    std::snprintf(out, size, "%d-%02d-%02d %02d:%02d:%02d", h->year, h->month, h->day, h->hour,
                  h->minute, h->second);
}

/* One decoded picture as a pixmap, its name and time in the comment. */
bool write_picture(FILE *out, const PalmPixHeader *h, const PalmPix *pic)
{
    char when[64];
    time_text(h, when, sizeof when);
    char comment[128];
    std::snprintf(comment, sizeof comment, "%s (taken at %s)", pic->name, when);
    return write_pixmap(out, comment, h->width, h->height, pic->pixels) == 0;
}

int palmpix_read_handheld_record(PalmPix *pic, int index, const unsigned char **data, size_t *len);

int palmpix_convert_picture(const PalmPixHeader *h, PalmPix *pic, int i, const char *)
{
    pic->red_pos = 0;
    pic->green_pos = 1;
    pic->blue_pos = 2;
    bool handheld = pic->getrecord == palmpix_read_handheld_record;
    progress_start(&picture_line, handheld && progress_wanted(),
                   progress_title("Picture", ++pictures_begun, 0, h->name));
    progress_count(&picture_line, i + 1, record_total, "records");
    int decoded = unpack_PalmPix(pic, h, i, 5);
    progress_clear(&picture_line);
    picture_line.on = false; /* the scan's reads between pictures show nothing */
    if (!decoded) return i;

    char fname[260];
    make_safe_filename(fname, sizeof fname - 12, pic->name);
    if (make_unique_filename(fname, "_pp.ppm", sizeof fname) <= 0) {
        free_PalmPix_data(pic);
        return i;
    }
    std::string shown = printable_name(fname);
    std::printf("Generating %s...\n", shown.c_str());
    std::fflush(stdout);
    FILE *out = create_output_file(fname);
    if (!out) {
        std::fprintf(stderr, "%s: can't write to %s\n", "camroll", shown.c_str());
        free_PalmPix_data(pic);
        return pic->last_record;
    }
    bool written = write_picture(out, h, pic);
    written = std::fclose(out) == 0 && written;
    if (!written) {
        std::fprintf(stderr, "%s: can't write to %s\n", "camroll", shown.c_str());
        std::remove(fname);
    }
    free_PalmPix_data(pic);
    return pic->last_record;
}

int palmpix_select_picture(const PalmPixHeader *h, PalmPix *pic, int i, const char *name)
{
    if (!unpack_PalmPix(pic, h, i, 1)) return i;
    pic->red_pos = 0;
    pic->green_pos = 1;
    pic->blue_pos = 2;
    /* --list names every picture (or the one --name gives) and converts
     * nothing. */
    if (list_mode) {
        if (!name || std::strcmp(pic->name, name) == 0) {
            char when[64];
            time_text(h, when, sizeof when);
            std::printf("%s: %d x %d, taken at %s\n", printable_name(pic->name).c_str(), h->width,
                        h->height, when);
        }
        return pic->last_record;
    }
    if (!name || std::strcmp(pic->name, name) != 0) return pic->last_record;
    if (!unpack_PalmPix(pic, h, i, 5)) return pic->last_record;
    write_picture(stdout, h, pic);
    free_PalmPix_data(pic);
    return pic->last_record;
}

int palmpix_read_file_record(PalmPix *pic, int index, const unsigned char **data, size_t *len)
{
    const void *p = nullptr;
    size_t size = 0;
    if (hh_file_read_record(pic->file, index, &p, &size, nullptr, nullptr, nullptr) < 0) return 1;
    *data = static_cast<const unsigned char *>(p);
    *len = size;
    return 0;
}

int palmpix_read_handheld_record(PalmPix *pic, int index, const unsigned char **data,
                                 size_t *len)
{
    if (link_error) return 1; /* a dead link answers nothing more */
    hh_buffer_clear(record_buffer);
    reads++;
    int rc = dlp_ReadRecordByIndex(pic->sd, pic->db, index, record_buffer, nullptr, nullptr,
                                   nullptr);
    if (rc < 0) {
        if (hh_link_failure(rc)) {
            link_error = rc;
        } else {
            refused_reads++;
            refusal = rc;
        }
        return 1;
    }
    *data = record_buffer->data;
    *len = record_buffer->used;
    progress_count(&picture_line, index + 1, record_total, "records");
    return 0;
}

void scan(PalmPix *pic, int count, picture_step step)
{
    for (int i = 0; i < count; i++) {
        const unsigned char *data = nullptr;
        size_t len = 0;
        PalmPixHeader header;
        if (pic->getrecord(pic, i, &data, &len) == 0 && unpack_PalmPixHeader(&header, data, len)) {
            int next = step(&header, pic, i, have_name ? wanted_name.c_str() : nullptr);
            /* A picture never sends the scan backwards. */
            if (next > i) i = next;
        }
        if (link_error) return;
    }
}

PalmPix new_picture(palmpix_record_getter getter)
{
    PalmPix pic{};
    pic.getrecord = getter;
    pic.output_type = PALMPIX_OUTPUT_PIXMAP;
    pic.bias = bias;
    pic.flags = picture_flags;
    return pic;
}

int file_mode(const char **files, int nfiles, picture_step step)
{
    for (int n = 0; n < nfiles; n++) {
        const char *name = files[n];
        hh_file *file = hh_file_open(name);
        if (!file) {
            std::fprintf(stderr, "   ERROR: can't open %s\n", name);
            continue;
        }
        if (nfiles > 1 && step == palmpix_convert_picture) {
            std::printf("%s:\n", name);
            std::fflush(stdout); /* before any error about the file */
        }
        hh_db_info info{};
        hh_file_get_info(file, &info);
        if (info.flags & 0x0001) {
            std::fprintf(stderr, "   ERROR: %s is not a valid record database\n", name);
            hh_file_close(file);
            continue;
        }
        int count = 0;
        hh_file_get_entries(file, &count);
        PalmPix pic = new_picture(palmpix_read_file_record);
        pic.file = file;
        scan(&pic, count, step);
        hh_file_close(file);
    }
    return 0;
}

int handheld_mode(picture_step step)
{
    /* connect_handheld says itself what failed; errno would tell nothing
     * about it (nor about a DLP call's failure: its text is hh_strerror's). */
    int sd = connect_handheld();
    if (sd < 0) return -1;
    hh_user_info user{};
    int rc = dlp_ReadUserInfo(sd, &user);
    if (rc < 0) {
        std::fprintf(stderr, "Read user info: %s\n", hh_strerror(rc));
        end_failed_sync(sd, rc, "no pictures were read");
        return -1;
    }
    dlp_OpenConduit(sd);
    dlp_ReadUserInfo(sd, &user);

    int db = -1;
    rc = dlp_OpenDB(sd, 0, 0x80, "ArchImage", &db);
    if (rc < 0) {
        std::fprintf(stderr, "   ERROR: can't open database %s\n", "ArchImage");
        if (hh_link_failure(rc)) {
            report_lost_link("no pictures were read");
            end_sync(sd, END_SYNC_FAILED);
            return -1;
        }
        end_sync(sd, END_SYNC_OK);
        return 0;
    }
    record_buffer = hh_buffer_new(65536);
    if (!record_buffer) {
        end_sync(sd, END_SYNC_FAILED);
        return -1;
    }
    PalmPix pic = new_picture(palmpix_read_handheld_record);
    pic.sd = sd;
    pic.db = db;
    int count = 0;
    rc = dlp_ReadOpenDBInfo(sd, db, &count);
    if (rc < 0) {
        if (hh_link_failure(rc)) {
            link_error = rc;
        } else {
            std::fprintf(stderr,
                         "   ERROR: The handheld refused to tell how many records %s "
                         "holds (%s); no pictures were read.\n",
                         "ArchImage", hh_strerror(rc));
            hh_buffer_free(record_buffer);
            record_buffer = nullptr;
            end_sync(sd, END_SYNC_FAILED);
            return -1;
        }
        count = 0;
    }
    record_total = count;
    scan(&pic, count, step);
    hh_buffer_free(record_buffer);
    record_buffer = nullptr;
    if (link_error) {
        report_lost_link("not all pictures of %s were read", "ArchImage");
        end_sync(sd, END_SYNC_FAILED);
        return -1;
    }
    /* A read the handheld refused is a picture (or part of one) not
     * converted: the run failed, whatever else it did. */
    if (refused_reads > 0) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "   ERROR: The handheld refused %d of %d record reads of %s (%s); not all "
                     "pictures were read.\n",
                     refused_reads, reads, "ArchImage", hh_strerror(refusal));
        dlp_CloseDB(sd, db);
        end_sync(sd, END_SYNC_FAILED);
        return -1;
    }

    bool lost = hh_link_failure(dlp_CloseDB(sd, db));
    lost |= hh_link_failure(dlp_AddSyncLogEntry(sd, "Read PalmPix images from Palm.\n"));
    lost |= hh_link_failure(write_back_user_info(sd, &user, true));
    return hh_link_failure(finish_sync(sd, END_SYNC_OK, lost)) ? -1 : 0;
}

} // namespace

int main(int argc, const char **argv)
{
    popt_context_ptr context(conduit_context("camroll", argc, argv, options, help));
    poptContext con = context.get();

    picture_step step = palmpix_convert_picture;
    int rc;
    while ((rc = poptGetNextOpt(con)) >= 0) {
        switch (rc) {
        case 108:
            list_mode = true;
            step = palmpix_select_picture;
            break;
        case 110:
            step = palmpix_select_picture;
            wanted_name = picture_name;
            have_name = true;
            std::free(picture_name);
            picture_name = nullptr;
            break;
        case 116:
            check_picture_type(type_text, "   ERROR: camroll was built without png support\n",
                               "   ERROR: Unknown output type defaulting to ppm\n");
            /* popt does not free an earlier value when the option comes again. */
            std::free(type_text);
            type_text = nullptr;
            break;
        default: std::fprintf(stderr, "   ERROR: Unhandled option %d.\n", rc); return 1;
        }
    }
    if (rc < -1) report_bad_option(con, rc);
    if ((unsigned)bias > 100) {
        std::fprintf(stderr, "   ERROR: Bad bias valud %d, defaulting to 50.\n", bias);
        bias = 50;
    }

    const char **files = poptGetArgs(con);
    int nfiles = 0;
    while (files && files[nfiles]) nfiles++;
    if (nfiles > 0) {
        file_mode(files, nfiles, step);
        return conduit_exit(0);
    }
    return conduit_exit(handheld_mode(step));
}
