/*
 * The Veo picture decoder: band records to RGB rows. veo_build_tables
 * derives the colour-correction tables from three sample bands at the
 * start of a picture; veo_convert_row then gives one interpolated,
 * optionally colour-corrected and bias-adjusted row at a time, fetching
 * the bands it needs through the connection and database handle stored in
 * the picture header.
 *
 * The rows above and below a row come from the same or the neighbouring
 * band, so consecutive rows need the same records again; the last two
 * decoded bands are kept in the picture's header (Veo::bands), keyed by
 * record index (the two band buffers the conversion needs anyway), and
 * every band record crosses the link once for the rows of a picture.
 */
#ifndef TRAVELCAM_VEO_DECODER_H
#define TRAVELCAM_VEO_DECODER_H

#include <cstddef>

#include "hhcomm/hhcomm.h"

enum {
    VEO_BAND_SIZE = 2560,     /* 4 rows of at most 640 samples */
    VEO_COLOUR = 1,           /* conversion flags: colour correction */
    VEO_BIAS = 0x12,          /* either bit: the bias step */
};

/* Program-wide: the colour tables (rebuilt for every picture) and the bias
 * factor (the bias option / 100; 0.5 leaves the picture unchanged). */
extern unsigned char veo_red_table[256], veo_green_table[256], veo_blue_table[256];
extern double veo_bias_factor;

/* How records are fetched: record `index` of the header's open database
 * into `buf`; negative on failure. dlp_ReadRecordByIndex by default; the
 * tests put a reader of their own here. */
typedef int (*veo_record_reader)(const Veo *v, int index, hh_buffer *buf);
extern veo_record_reader veo_read_record;

/* Decodes one band record (`length` bytes) into `band` (4 x width
 * samples). Never reads past the record: a band whose data ends early is
 * completed with zeros. Returns 1. */
int veo_unpack_band(const unsigned char *data, size_t length, unsigned char *band, int width);

/* Clears the tables and fills them from records 1, the middle band and the
 * last band (read only when the header has a connection). Also forgets the
 * bands kept from an earlier picture. Returns 1. */
int veo_build_tables(Veo *v, unsigned char *red, unsigned char *green, unsigned char *blue);

/* Row `y` into `row` (3 x width bytes, red, green, blue). 1, or -1 (row
 * untouched) when the header has no connection. A record that cannot be
 * read gives a band of zeros; the first failure's result is kept in
 * v->read_error. */
int veo_convert_row(int flags, int y, Veo *v, unsigned char *row);

/* Forgets the picture's kept bands (the next rows read their records
 * again). */
void veo_forget_bands(Veo *v);

#endif
