/*
 * The two downloads of flashdump: the handheld's whole ROM or RAM copied
 * into a file by remote procedure calls, 256 bytes a call. A download
 * resumes from the file's length (rounded down to 256), leaves all-zero
 * blocks as holes, and stops cleanly on an interrupt from the keyboard.
 */
#ifndef FLASHDUMP_FETCH_H
#define FLASHDUMP_FETCH_H

#include <csignal>
#include <cstddef>

/* Set by on_interrupt; the download loop reads it after every block. */
extern volatile sig_atomic_t fetch_cancelled;
void on_interrupt(int signal_number);

/* 0 when the image is complete or the download was cancelled from the
 * keyboard; otherwise the job's failure result (-1 for the ROM, 1 for the
 * RAM): the version could not be read, the handheld is refused (ROM major
 * version 5 and later, or a link that cannot bring back the area queries'
 * results), the file could not be opened or written, or the handheld's
 * memory could not be read (the file then stays resumable). */
int fetch_rom_image(int sd, const char *prefix);
int fetch_ram_image(int sd, const char *prefix);

/* The time line: `format` (three %d: hours, minutes, seconds) filled from
 * whole seconds, e.g. 3725 as 1:02:05. */
void format_elapsed(char *out, size_t size, const char *format, long seconds);

#endif
