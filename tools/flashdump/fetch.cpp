/*
 * ROM and RAM image downloads. Both ask the handheld where the area starts
 * (HwrMemReadable(0xFFFFFFFF) for the ROM, HwrMemWritable(0xFFFFFFFE) for
 * the RAM) and how long it is (the same trap with the start), then have it
 * MemMove the area into the reply 256 bytes at a time. The ROM and RAM jobs
 * differ only in the table below.
 *
 * All-zero blocks are not written, so empty stretches become holes; but
 * over bytes an earlier run left in the file they are, so a resumed image
 * holds only what the handheld sent.
 *
 * The area queries' answers are the traps' D0, which a handheld does not
 * bring back over NetSync framing; there the jobs stop before asking. A
 * block is written only once its call has succeeded, so after any failure
 * the file's length still tells the next run where to resume.
 */
#include "fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/conduit.h"

volatile sig_atomic_t fetch_cancelled = 0;

void on_interrupt(int signal_number)
{
    (void)signal_number;
    fetch_cancelled = 1;
}

namespace
{

struct area_job {
    const char *area;    /* "ROM" or "RAM", for messages */
    int failure;         /* result when the job cannot be done */
    int query_trap;      /* HwrMemReadable or HwrMemWritable */
    uint32_t query_start;
    bool correct_30;     /* Palm OS 3.0 reports half of a 2 MB ROM */
    const char *format;  /* file name */
    unsigned keep_alive; /* blocks between keep-alives */
    unsigned redraw;     /* blocks between screen updates */
    const char *log_text;
    const char *complete;
    const char *took;
};

const area_job rom_job = {
    "ROM",
    -1,
    0xA23E,
    0xFFFFFFFF,
    true,
    "%s%s.rom",
    8,
    16,
    "\nflashdump ended unexpectedly.\nEntire ROM was not fetched.\n",
    "\n   ROM fetch complete\n",
    "   ROM fetched in: %d:%02d:%02d\n",
};

const area_job ram_job = {
    "RAM",
    1,
    0xA23D,
    0xFFFFFFFE,
    false,
    "%s%s.ram",
    4,
    8,
    "\nflashdump ended unexpectedly.\nEntire RAM was not fetched.\n",
    "   RAM fetch complete\n",
    "   RAM fetched in: %d:%02d:%02d\n",
};

const char refusal[] =
    "   Unfortunately, Palm changed the underlying protocol used to fetch ROM\n"
    "   images from the handheld in a fatal way, and accessing them with these\n"
    "   tools will cause the Palm to crash.\n\n"
    "   Future versions of these tools may be updated to work around these\n"
    "   problems. For now, we'd like to avoid crashing your device.\n";

constexpr uint32_t BLOCK = 256;

/* The area query: start or size, from the trap's result. */
int query_area(int sd, RPC_params *p, const area_job &job, uint32_t address, uint32_t *answer)
{
    PackRPC(p, job.query_trap, 2, -4, (unsigned)htonl(address), 0);
    return dlp_RPC(sd, p, answer);
}

void draw_text(int sd, RPC_params *p, const char *text, int x, int y)
{
    size_t length = std::strlen(text);
    PackRPC(p, 0xA220, 2, (int)length, const_cast<char *>(text), 0, -2,
            (unsigned)htons((uint16_t)length), -2, (unsigned)htons((uint16_t)x), -2,
            (unsigned)htons((uint16_t)y), 0);
    dlp_RPC(sd, p, nullptr);
}

bool all_zero(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i]) return false;
    return true;
}

bool write_all(int fd, const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w == 0) errno = EIO; /* no progress, and no error to tell */
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

/* How the block loop ended. */
enum loop_end { LOOP_DONE, LOOP_CANCELLED, LOOP_FAILED, LOOP_LINK_LOST };

int fetch_image(int sd, const char *prefix, const area_job &job)
{
    time_t started = std::time(nullptr);
    dlp_OpenConduit(sd);

    struct rom_version version;
    if (read_rom_version(sd, &version) < 0) {
        std::fputs("   ERROR: Could not retrieve ROM version.\n", stderr);
        return job.failure;
    }
    if (version.major > 4) {
        std::printf("%s\n", refusal);
        return job.failure;
    }
    if (hh_descriptor_framing(sd) == HH_FRAMING_NETSYNC) {
        std::fputs("   ERROR: The handheld's memory can only be read over a serial connection.\n",
                   stderr);
        return job.failure;
    }

    char name[256];
    std::snprintf(name, sizeof name, job.format, prefix ? prefix : "quill-", version.name);
    if (!quiet) {
        std::printf("   Generating %s\n", name);
        std::fflush(stdout); /* before any error about the file */
    }
    /* Opened before any remote call, and never truncated: its length is
     * where a download resumes. A file made here is removed again when the
     * run fails before anything went into it. */
    int fd = open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    bool created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = open(name, O_RDWR | O_CLOEXEC);
    auto close_failed = [&] {
        struct stat st;
        if (created && fstat(fd, &st) == 0 && st.st_size == 0) unlink(name);
        close(fd);
    };
    if (fd < 0) {
        std::fprintf(stderr, "   ERROR: Could not open %s: %s\n", name, std::strerror(errno));
        return job.failure;
    }
    off_t length = lseek(fd, 0, SEEK_END);
    if (length < 0) {
        /* Not a file a download can resume in (a pipe, a terminal). */
        std::fprintf(stderr, "   ERROR: Could not open %s: %s\n", name, std::strerror(errno));
        close(fd);
        return job.failure;
    }

    RPC_params p;
    uint32_t start = 0, size = 0;
    int rc = query_area(sd, &p, job, job.query_start, &start);
    if (rc >= 0) rc = query_area(sd, &p, job, start, &size);
    if (rc < 0) {
        close_failed();
        if (hh_link_failure(rc))
            report_lost_link("the %s was not fetched", job.area);
        else
            std::fprintf(stderr, "   ERROR: Could not find the handheld's %s: %s\n", job.area,
                         hh_strerror(rc));
        return job.failure;
    }
    if (job.correct_30 && version.major == 3 && version.minor == 0 && size == 0x100000)
        size = 0x200000;
    /* An area of no bytes is no image: the handheld answered wrongly. */
    if (size == 0) {
        close_failed();
        std::fprintf(stderr,
                     "   ERROR: The handheld reports a %s of 0 bytes; nothing was fetched.\n",
                     job.area);
        return job.failure;
    }

    uint32_t offset;
    if ((uint64_t)length > size) {
        /* Not this area's image, or more than it: left as it is, and
         * nothing past the area is asked for. */
        std::fprintf(stderr,
                     "   WARNING: %s is longer than the handheld's %s (%lu bytes); it is left as "
                     "it is.\n",
                     name, job.area, (unsigned long)size);
        offset = size;
    } else {
        offset = (uint32_t)(length / BLOCK * BLOCK);
    }
    lseek(fd, offset, SEEK_SET);
    /* A zero block is skipped (left as a hole) only past the file's end:
     * over old bytes of a resumed file it is written, or they would stay. */
    uint64_t file_end = (uint64_t)length;

    PackRPC(&p, 0xA164, 2, -2, (unsigned)htons(1 * 256), 0); /* FntSetFont(1) */
    dlp_RPC(sd, &p, nullptr);
    char screen[256];
    std::snprintf(screen, sizeof screen, "Downloading byte %ld", (long)offset);
    draw_text(sd, &p, screen, 0, 28);

    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);

    uint32_t remaining = size - offset;
    const uint32_t first_offset = offset;
    unsigned counter = 0;
    unsigned char block[BLOCK];
    loop_end end = LOOP_DONE;
    while (remaining != 0) {
        uint32_t n = remaining < BLOCK ? remaining : BLOCK;
        if (!quiet)
            std::printf("\r   %ld of %ld bytes (%.2f%%)", (long)offset, (long)size,
                        (double)offset / (double)size * 100.0);
        std::fflush(stdout);
        remaining -= n;

        std::memset(block, 0, sizeof block);
        uint32_t error = 0;
        PackRPC(&p, 0xA026, 2, (int)n, block, 0, -4, (unsigned)htonl(start + offset), -4,
                (unsigned)htonl(n), 0);
        rc = dlp_RPC(sd, &p, &error);
        if (rc >= 0 && (error & 0xFFFF) != 0) rc = -DLP_ERR_SYSTEM; /* MemMove's Err */
        if (rc < 0) {
            if (hh_link_failure(rc)) {
                end = LOOP_LINK_LOST;
            } else {
                std::fprintf(stderr, "\n   ERROR: Could not read the %s at byte %lu: %s\n",
                             job.area, (unsigned long)offset, hh_strerror(rc));
                end = LOOP_FAILED;
            }
            break;
        }
        bool hole = offset >= file_end && all_zero(block, n);
        bool written = hole ? lseek(fd, n, SEEK_CUR) >= 0 : write_all(fd, block, n);
        if (!written) {
            std::fprintf(stderr, "\n   ERROR: Could not write %s: %s\n", name,
                         std::strerror(errno));
            end = LOOP_FAILED;
            break;
        }
        offset += n;
        if (!hole && offset > file_end) file_end = offset;

        if (fetch_cancelled) {
            end = LOOP_CANCELLED;
            break;
        }
        if (counter % job.keep_alive == 0) {
            rc = dlp_OpenConduit(sd);
            if (rc < 0) {
                end = hh_link_failure(rc) ? LOOP_LINK_LOST : LOOP_CANCELLED;
                break;
            }
        }
        counter++;
        if (counter % job.redraw == 0) {
            std::snprintf(screen, sizeof screen, "%ld", (long)offset);
            draw_text(sd, &p, screen, 92, 28);
        }
    }

    /* Each line shows the offset before its block; once the last block is
     * in, the line shows the whole area, so a complete download ends at
     * 100 %. */
    if (end == LOOP_DONE && size > first_offset && !quiet) {
        std::printf("\r   %ld of %ld bytes (%.2f%%)", (long)offset, (long)size,
                    (double)offset / (double)size * 100.0);
        std::fflush(stdout);
    }

    if (end != LOOP_DONE) {
        std::printf("\n   Operation cancelled!\n");
        std::fflush(stdout);
        if (end != LOOP_LINK_LOST) dlp_AddSyncLogEntry(sd, job.log_text);
        if (end == LOOP_CANCELLED)
            close(fd);
        else
            close_failed();
        if (end == LOOP_LINK_LOST)
            report_lost_link("the %s image %s holds %lu of %lu bytes; a later run resumes it",
                             job.area, name, (unsigned long)offset, (unsigned long)size);
        return end == LOOP_CANCELLED ? 0 : job.failure;
    }

    if (close(fd) != 0) {
        std::fprintf(stderr, "   ERROR: Could not write %s: %s\n", name, std::strerror(errno));
        return job.failure;
    }
    long took = (long)(std::time(nullptr) - started);
    if (!quiet) {
        std::fputs(job.complete, stdout);
        char line[80];
        format_elapsed(line, sizeof line, job.took, took);
        std::fputs(line, stdout);
    }
    return 0;
}

} // namespace

void format_elapsed(char *out, size_t size, const char *format, long seconds)
{
    std::snprintf(out, size, format, (int)(seconds / 3600), (int)(seconds / 60 % 60),
                  (int)(seconds % 60));
}

int fetch_rom_image(int sd, const char *prefix)
{
    return fetch_image(sd, prefix, rom_job);
}

int fetch_ram_image(int sd, const char *prefix)
{
    return fetch_image(sd, prefix, ram_job);
}
