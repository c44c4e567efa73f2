/*
 * Camera pictures kept on the handheld: the Veo Traveler's picture
 * databases (type EZVI, creator ODI2: record 0 a picture header, records 1
 * onward bands of four sensor rows in a predictive bit code) and the
 * PalmPix camera's "ArchImage" database (a header record per picture
 * followed by its sensor data records). The record layouts are written
 * down in src/records/CAMERA-FORMATS.md.
 *
 * Decoding: unpack_Veo reads a Veo header (the bands are decoded by the
 * Veo reader program, row by row); unpack_PalmPixHeader and unpack_PalmPix
 * decode a PalmPix picture whole, fetching its records through a getter
 * the caller supplies, so the decoder never knows whether they come from
 * the handheld or from a database file.
 *
 * Encoding (for the simulated handheld and the tests): pack_Veo,
 * veo_pack_band and pack_PalmPix turn an RGB image into the records a
 * camera would have written, so a decode can be compared with a known
 * source. Every unpacker checks each length against the record.
 */
#ifndef HHCOMM_CAMERA_H
#define HHCOMM_CAMERA_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "buffer.h"

struct hh_file;

/* ---- Veo Traveler ---- */

enum {
    VEO_TYPE = 0x455A5649,    /* 'EZVI' */
    VEO_CREATOR = 0x4F444932, /* 'ODI2' */
    VEO_HEADER_SIZE = 16,     /* bytes of record 0 as pack_Veo writes it */
    VEO_MAX_WIDTH = 640,
    VEO_BAND_ROWS = 4,
};

/* The picture header (record 0), plus what the reader stores in it after
 * unpacking: the connection and the open database, from which the row
 * decoder fetches the bands, and the picture's (database's) name. */
struct Veo {
    uint16_t day, month, year;
    uint16_t width, height;
    uint16_t quality; /* carried, not used by the decoder */
    int sd;           /* connection descriptor (0: none) */
    int db;           /* database handle */
    char name[34];
    /* Set by the row decoder: the first failed record read's result (0
     * while every read succeeded), so the caller can tell a lost link. */
    int read_error;
};

/* Record 0 into `v` (connection fields and name left zero). The bytes
 * used, or -1 for a record shorter than the header. */
int unpack_Veo(Veo *v, const unsigned char *data, size_t len);
/* Record 0 from `v`'s date, size and quality; VEO_HEADER_SIZE or -1. */
int pack_Veo(const Veo *v, hh_buffer *out);

/* Whether a picture of this size can be decoded: an even width from 4 to
 * 640 and a height of at least 1. */
bool veo_size_ok(int width, int height);

/* One band (4 rows of `width` samples, row after row) in the band code
 * (appended to `out`). The code is lossless: decoding gives `samples`
 * back exactly. -1 for a width the code cannot hold. */
int veo_pack_band(const unsigned char *samples, int width, std::vector<unsigned char> *out);

/* The sensor samples of an RGB image (3 bytes a pixel, rows top to
 * bottom) under the Veo mosaic: even rows green, blue; odd rows red,
 * green. `samples` gets width*height bytes. */
void veo_mosaic_from_rgb(const unsigned char *rgb, int width, int height,
                         std::vector<unsigned char> *samples);

/* All records of a Veo picture database for an RGB image: record 0 from
 * `v` (its width and height are set from the image) and one band record
 * for every four rows (rows past the bottom of the last band repeat the
 * picture's last row, which the decoder takes from row 3 of its band).
 * -1 for a size veo_size_ok refuses. */
int veo_encode_picture(Veo *v, const unsigned char *rgb, int width, int height,
                       std::vector<std::vector<unsigned char>> *records);

/* ---- PalmPix ("ArchImage") ---- */

enum {
    PALMPIX_MAX_SIDE = 1024,
    PALMPIX_NAME_SIZE = 32,
    PALMPIX_HEADER_SIZE = 24 + PALMPIX_NAME_SIZE, /* a header record */
    PALMPIX_DATA_HEAD = 10,                       /* a data record before its samples */
    PALMPIX_OUTPUT_PIXMAP = 1,
    PALMPIX_COLOUR = 1,  /* flags: colour correction */
    PALMPIX_STRETCH = 2, /* flags: histogram stretch */
};

struct PalmPixHeader {
    int width, height;
    int year, month, day, hour, minute, second;
    int encoding;     /* 0: raw samples (the only code there is) */
    int data_records; /* records after the header that hold its samples */
    char name[PALMPIX_NAME_SIZE + 1];
};

struct PalmPix;
/* Fetches record `index`: 0 with the data pointer and length set (valid
 * until the next call), non-zero on failure. */
typedef int (*palmpix_record_getter)(PalmPix *picture, int index, const unsigned char **data,
                                     size_t *length);

struct PalmPix {
    palmpix_record_getter getrecord;
    char name[PALMPIX_NAME_SIZE + 1]; /* filled by the decoder */
    int last_record;                  /* filled: index of the picture's last record */
    int red_pos, green_pos, blue_pos; /* where each component goes within a pixel: 0, 1, 2 */
    int output_type;                  /* PALMPIX_OUTPUT_PIXMAP */
    unsigned char *pixels;            /* width*height*3, filled by a mode-5 decode */
    int bias;                         /* 0..100; 50 leaves the picture as it is */
    int flags;                        /* PALMPIX_COLOUR | PALMPIX_STRETCH */
    int sd;                           /* source: the connection descriptor, */
    hh_file *file;                    /* or the open database file */
    int db;                           /* database handle (handheld only) */
    void *user;                       /* free for the getter's owner */
};

/* Non-zero when the record is a picture header (then `h` is filled). */
int unpack_PalmPixHeader(PalmPixHeader *h, const unsigned char *data, size_t len);
/* Mode 1: the name and the last record index. Mode 5: those and the
 * pixels, fetching the data records through the getter and applying the
 * flags, the bias and the component positions. Non-zero on success; on
 * failure no pixels are held. */
int unpack_PalmPix(PalmPix *picture, const PalmPixHeader *h, int header_index, int mode);
void free_PalmPix_data(PalmPix *picture);

/* The sensor samples of an RGB image under the PalmPix mosaic: even rows
 * red, green; odd rows green, blue. */
void palmpix_mosaic_from_rgb(const unsigned char *rgb, int width, int height,
                             std::vector<unsigned char> *samples);
/* A header record and its data records for an RGB image (h's width,
 * height and data_records are set here). 0, or -1 for a size the layout
 * cannot hold. */
int pack_PalmPix(PalmPixHeader *h, const unsigned char *rgb,
                 std::vector<std::vector<unsigned char>> *records);

/* ---- Shared ---- */

/* Schlick's bias function over 256 levels for factor `b` (0..1): level v
 * becomes 256*f / (1 + (1/b - 2)(1 - f)) with f = v/256, truncated, and
 * held to 0..255 (factor 1 would give 256; level 0 at factor 1 gives 0).
 * Factor 0.5 is the identity. */
void camera_bias_table(double b, unsigned char table[256]);

/* A binary portable pixmap (P6, maximum value 255; comments allowed in
 * the header): 0 with the size and the pixels' place in `data`, or -1. */
int camera_parse_ppm(const unsigned char *data, size_t size, int *width, int *height,
                     const unsigned char **pixels);

#endif
