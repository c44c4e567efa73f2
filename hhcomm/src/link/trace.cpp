/*
 * The trace of TIDEWIRE_TRACE (hhcomm/trace.h). The level is read from the
 * environment once, at the first trace call, and kept: every frame asks for
 * it, and a scan of the environment per frame cost a quarter of a backup's
 * own CPU time. hh_trace_reload reads it again for whoever sets it late.
 * Lines go to standard error unbuffered, so they interleave with the
 * programs' own messages in the order things happened.
 */
#include "hhcomm/trace.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace
{

/* -1 until the environment was read. */
std::atomic<int> trace_level{-1};

int level_from_environment()
{
    const char *v = getenv("TIDEWIRE_TRACE");
    if (!v || !*v) return 0;
    char *end = nullptr;
    long n = strtol(v, &end, 10);
    if (end == v || n <= 0) return 0;
    return n > 3 ? 3 : (int)n;
}

} // namespace

int hh_trace_reload(void)
{
    int level = level_from_environment();
    trace_level.store(level, std::memory_order_relaxed);
    return level;
}

int hh_trace_level(void)
{
    int level = trace_level.load(std::memory_order_relaxed);
    return level >= 0 ? level : hh_trace_reload();
}

void hh_trace(int level, const char *format, ...)
{
    if (level > hh_trace_level()) return;
    int saved = errno; /* a trace never changes what the caller sees */
    char line[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    fprintf(stderr, "trace: %s\n", line);
    errno = saved;
}

void hh_trace_bytes(const char *what, const unsigned char *data, size_t size)
{
    if (hh_trace_level() < 3) return;
    int saved = errno;
    fprintf(stderr, "trace: %s, %zu bytes:\n", what, size);
    for (size_t at = 0; at < size; at += 16) {
        char line[16 * 3 + 1];
        size_t used = 0;
        for (size_t i = at; i < size && i < at + 16; i++)
            used += (size_t)snprintf(line + used, sizeof line - used, " %02x", data[i]);
        line[used] = '\0';
        fprintf(stderr, "trace:  %04zx%s\n", at, line);
    }
    errno = saved;
}

std::string hh_trace_why(int err)
{
    std::string text = strerror(err);
    switch (err) {
    case ENOENT:
        return text + " (no such device: is the cradle or adapter plugged in, and the name right?)";
    case EACCES:
    case EPERM:
        return text + " (no permission: the user needs access to the device, for a serial line "
                      "membership of its group such as dialout, for USB the udev rule)";
    case EBUSY:
        return text + " (in use: another program has the port open)";
    case EADDRINUSE:
        return text + " (in use: another program listens on this port)";
    case EADDRNOTAVAIL:
        return text + " (not an address of this machine)";
    case ENOTTY:
        return text + " (not a serial line)";
    case ECONNREFUSED:
        return text + " (nobody listens there)";
    default:
        return text;
    }
}
