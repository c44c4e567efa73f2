/*
 * A Note Pad note's picture as sketchpull converts it: plain and
 * run-length bitmaps expanded into RGB, and PNG data recognised by its
 * signature.
 */
#ifndef SKETCHPULL_NOTE_PICTURE_H
#define SKETCHPULL_NOTE_PICTURE_H

#include <cstddef>
#include <vector>

#include "hhcomm/notepad.h"

/* The largest picture converted: the handheld's notes are 152 x 352. A
 * record may claim any 32-bit size; one beyond this is not written. */
enum { NOTE_PICTURE_MAX_SIDE = 0xFFFF, NOTE_PICTURE_MAX_PIXELS = 1 << 24 };
bool note_picture_fits(const NotePad &note);

/* Whether the data is PNG data to be written unchanged: version 2 with the
 * PNG signature. (Note Pad 1.6 shows any other non-zero version, version 2
 * included, as run-length data.) */
bool note_is_png(const NotePad &note);

/* The bitmap rows, height rows of NOTEPAD_ROW_BYTES(width) bytes: version 0
 * as plain rows, any other version as run-length pairs ending at a count of
 * 0 or at the data's end. An odd last byte is not used. Rows the data does
 * not reach stay white; data beyond the last row is not used. */
std::vector<unsigned char> note_bitmap(const NotePad &note);

/* The picture as width x height RGB triples: black for a 1 bit, white for a
 * 0 bit; the padding bits after the width in each row are not part of it. */
std::vector<unsigned char> note_rgb(const NotePad &note);

#endif
