/*
 * Paired measurements for the benchmarks. Each benchmark compares two sides
 * (our stack and a baseline, or our stack and the time its bytes need on the
 * wire); taking them one after the other on a shared, unpinned machine gave
 * ratios that moved by a factor of two between runs. So the sides run
 * interleaved in one process (A, B, B, A, A, B, ... so that a drift in the
 * machine's speed hits both alike), and the result is the median of the
 * per-pair ratios with their spread.
 *
 * Where the two ends of a link sit matters as much as the code: on two CPUs
 * every message is a cross-CPU wake-up, which costs the real and the raw
 * side alike and so hides what our code adds; on one CPU each message is a
 * plain switch, the way a desktop with a handheld on a cradle mostly runs.
 * The link benchmarks therefore measure both placements (placements(),
 * report_placements()): one CPU, which the target is held to, and two CPUs,
 * reported beside it.
 *
 * Every benchmark ends with exactly one line
 *   summary: NAME: WHAT: median R (spread LO..HI over N pairs), target OP T: met
 * ("MISSED" when the median misses the target) and exits with status 1 when it
 * missed, so `make bench` can print the summaries and fail. A benchmark with
 * two placements prints a "placement: " line for each before it.
 */
#ifndef BENCH_PAIRED_H
#define BENCH_PAIRED_H

#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace paired
{

/* Two CPUs for the two ends of a link, or -1 when the process may use only
 * one (then nothing is pinned). */
struct cpus {
    int desktop = -1, handheld = -1;
};

inline cpus choose_cpus()
{
    cpus c;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return c;
    std::vector<int> allowed;
    for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &set)) allowed.push_back(i);
    if (allowed.size() < 2) return c;
    /* Away from CPU 0, which takes most interrupts, when there is room. */
    size_t first = allowed.size() >= 4 ? 1 : 0;
    c.desktop = allowed[first];
    c.handheld = allowed[first + 1];
    return c;
}

/* Pins a process (0: the calling thread) to one CPU; false if it could not. */
inline bool pin(pid_t pid, int cpu)
{
    if (cpu < 0) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(pid, sizeof set, &set) == 0;
}

inline void say_pinning(const cpus &c)
{
    if (c.desktop < 0)
        std::printf("cpus: not pinned (this process may use only one CPU)\n");
    else
        std::printf("cpus: desktop side pinned to CPU %d, handheld side to CPU %d\n", c.desktop,
                    c.handheld);
}

/* Chooses the CPUs, says which, and pins the calling thread (the desktop
 * side) to its own. */
inline cpus pin_desktop()
{
    cpus c = choose_cpus();
    say_pinning(c);
    pin(0, c.desktop);
    return c;
}

/* Where the two ends of a link run: both on one CPU (first: the target is
 * held to it) and, where the process may use two, on two of their own. */
struct placement {
    const char *name;
    cpus where;
};

inline std::vector<placement> placements()
{
    cpus two = choose_cpus();
    if (two.desktop < 0) return {{"one CPU (not pinned: only one may be used)", two}};
    return {{"one CPU", {two.desktop, two.desktop}}, {"two CPUs", two}};
}

inline void say_placement(const placement &p)
{
    if (p.where.desktop < 0)
        std::printf("placement: %s\n", p.name);
    else
        std::printf("placement: %s: desktop side on CPU %d, handheld side on CPU %d\n", p.name,
                    p.where.desktop, p.where.handheld);
    std::fflush(stdout);
}

struct stats {
    double median = 0, lo = 0, hi = 0;
    size_t n = 0;
};

inline stats summarize(std::vector<double> v)
{
    stats s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.lo = v.front();
    s.hi = v.back();
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return s;
}

/* Runs `pairs` rounds of both sides, alternating which goes first, and
 * returns ratio(a, b) of each round. A side returns its cost (seconds) or a
 * negative value on failure, which ends the runs. */
inline std::vector<double> interleave(int pairs, const std::function<double()> &a,
                                      const std::function<double()> &b,
                                      const std::function<double(double, double)> &ratio)
{
    std::vector<double> out;
    for (int i = 0; i < pairs; i++) {
        double x, y;
        if (i % 2 == 0) {
            x = a();
            y = x < 0 ? -1 : b();
        } else {
            y = b();
            x = y < 0 ? -1 : a();
        }
        if (x < 0 || y < 0) break;
        out.push_back(ratio(x, y));
        std::printf("pair %d: %.4f vs %.4f -> %.3f\n", i + 1, x, y, out.back());
        std::fflush(stdout);
    }
    return out;
}

/* The summary line; 0 when the median meets the target, 1 when it does not
 * (or nothing was measured). `at_most`: the ratio must not exceed the
 * target; otherwise it must reach it. */
inline int report(const char *name, const char *what, const stats &s, bool at_most, double target,
                  const char *unit = "x")
{
    bool met = s.n > 0 && (at_most ? s.median <= target : s.median >= target);
    std::printf("summary: %s: %s: median %.3f%s (spread %.3f..%.3f over %zu pairs), target %s "
                "%.3f%s: %s\n",
                name, what, s.median, unit, s.lo, s.hi, s.n, at_most ? "<=" : ">=", target, unit,
                met ? "met" : "MISSED");
    std::fflush(stdout);
    return met ? 0 : 1;
}

/* Measures in every placement (`measure` gets the CPUs, with the calling
 * thread already pinned to the desktop's, and returns the per-pair ratios),
 * prints one "placement: " line with the median and spread of each, and
 * then the summary line of the one-CPU figure, which the target is held to.
 * The report's status. */
inline int report_placements(const char *name, const char *what, bool at_most, double target,
                             const std::function<std::vector<double>(const cpus &)> &measure,
                             const char *unit = "x")
{
    stats held{};
    bool first = true;
    for (const placement &p : placements()) {
        say_placement(p);
        pin(0, p.where.desktop);
        stats s = summarize(measure(p.where));
        std::printf("placement: %s: median %.3f%s (spread %.3f..%.3f over %zu pairs)\n", p.name,
                    s.median, unit, s.lo, s.hi, s.n);
        if (first) held = s;
        first = false;
    }
    std::string held_what = std::string(what) + ", both sides on one CPU";
    return report(name, held_what.c_str(), held, at_most, target, unit);
}

/* A decoder against the rate a 115,200-baud link (10 bits a byte) delivers
 * its input of `bytes`: `decode` (seconds, or 0 or less when the input does
 * not decode) runs `repeats` times and the median speed-up must reach 10. */
inline int report_decoder_speed(const char *name, const char *what, size_t records, size_t bytes,
                                int repeats, const std::function<double()> &decode)
{
    const double wire = (double)bytes * 10.0 / 115200.0;
    std::printf("input: %zu records, %zu bytes: %.2f s at 115,200 baud\n", records, bytes, wire);
    std::vector<double> speedups;
    for (int i = 0; i < repeats; i++) {
        double t = decode();
        if (t <= 0) {
            std::fprintf(stderr, "%s: the picture does not decode\n", name);
            break;
        }
        speedups.push_back(wire / t);
        std::printf("run %d: %.4f s: %.0fx\n", i + 1, t, speedups.back());
    }
    return report(name, what, summarize(speedups), false, 10.0);
}

} // namespace paired

#endif
