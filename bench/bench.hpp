// What the benchmark drivers share: a clock, medians, the scene their
// programs run in, and the one format every figure is reported in.
//
// Every figure is a ratio between our program and a reference that runs in
// the same invocation, round after round in alternating order, so that the
// noise of a shared machine falls on both sides alike. A driver prints one
// Markdown table row per figure on standard output; scripts/bench.sh gathers
// the rows into the table and docs/BENCHMARKS.md.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "stage/scene.hpp"

namespace bench {

// Seconds on a monotonic clock.
double now();

double median(std::vector<double> values);

// Ours and a reference, one figure each a round.
struct Rounds {
    std::vector<double> ours, ref;
};

// What one run measured: one figure or several (a time, a CPU time, a
// size), in an order the driver chooses. Where runs are tried more than
// once (beside), each must be a figure where less is better.
using Figures = std::vector<double>;

// Ours and one reference, run beside each other: for each figure (in the
// order run() gives them), its value in each round.
struct Pair {
    std::vector<std::vector<double>> ours, ref;  // [figure][round]
};

// Runs ours beside each reference in turn, `rounds` times over: in round i,
// for each reference k (1 .. refs), run(0) and run(k) alternate `tries`
// times (A B B A ..., which of the two first changing from pair to pair and
// from round to round), and each figure of the round is the least of its
// tries: other work on the machine only ever adds to a run's time. Every
// per-round ratio then compares runs a moment apart, on which a slow spell
// of a shared machine falls alike. (One run of ours a round for all the
// references let a single slow run, of ours or of a reference seconds away,
// move a round's ratio by a fifth or more.) Returns one Pair per reference.
std::vector<Pair> beside(int rounds, size_t refs, int tries,
                         const std::function<Figures(size_t side)>& run);

// beside() with one reference, one run of each a round and one figure a
// run: ours() and ref() `rounds` times each, which goes first alternating
// (A B B A ...).
Rounds alternate(int rounds, const std::function<double()>& ours,
                 const std::function<double()>& ref);

// What each round measured: a rate (more is faster) or a time (less is
// faster).
enum class Figure { rate, time };

// A ratio over the rounds: the median of the per-round ratios, and the
// smallest and largest of them.
struct Ratio {
    double median = 0, min = 0, max = 0;
};
Ratio spread(const std::vector<double>& per_round);

// Speed, ours against the reference of the same round: above 1, ours was
// faster.
Ratio speed_ratio(const Rounds& r, Figure figure);

// Ours over the reference of the same round, for sizes and times where less
// is better: below 1, ours was smaller or quicker.
Ratio size_ratio(const std::vector<double>& ours, const std::vector<double>& ref);

// One row of the results table. `ratio` is ours against the reference as
// the target states it; `met` says whether the target holds for its median.
struct Row {
    std::string what;  // what was measured
    std::string ours;  // our figure, with its unit
    std::string ref;   // the reference's figure, with its unit
    Ratio ratio;
    std::string target;  // e.g. ">= 0.9x"; empty: recorded, no target
    bool met = true;
};
void print(const Row& row);

// Figures rendered with a unit ("12.3 MB/s", "41.0 us").
std::string fmt(double value, const char* unit, int decimals = 1);

// The scene every program of the driver runs in, with its scratch directory
// as their working directory. A static: exit(), die()'s included, stops the
// programs still running and removes the directory.
stage::Scene& scene();

// Start argv[0] (a path) with the arguments after it in the scene. Its
// standard streams go where `options` say, by default all to /dev/null: a
// driver reads what it measures itself, from descriptors of its own, so that
// no transcript is kept on the side of what it times. Ends the driver if the
// program cannot start.
stage::Process& start(const std::vector<std::string>& argv,
                      stage::StartOptions options = {
                          .in = stage::discard, .out = stage::discard, .err = stage::discard});

// The peak resident size (VmHWM) of a running program, in KB; 0 if unknown.
// Taken from /proc rather than from wait4's ru_maxrss, which also counts
// what the forking driver held before the exec.
double peak_rss_kb(pid_t pid);

// The CPU time a running program's threads have had so far, in seconds,
// to the nanosecond (/proc/PID/task/*/schedstat): fine enough for a few
// thousand calls, where the clock ticks of /proc/PID/stat are 10 ms.
double cpu_seconds_fine(pid_t pid);

// The directory of the built programs (bin/ beside bench/).
std::string bin(const std::string& program);
// A program built into bench/ itself (the references).
std::string here(const std::string& program);

// Wait, sleeping `pause` between checks, until ready() holds; false after
// `seconds`.
bool wait_until(const std::function<bool()>& ready, double seconds = 10,
                std::chrono::microseconds pause = std::chrono::milliseconds(1));

// Whether the port mapper on 127.0.0.1 has program and version on UDP: one
// question within this process, quick enough to be asked every few hundred
// microseconds while a start-up is timed (stage/portmapper.hpp asks rpcinfo,
// a process per question).
bool rpc_registered(unsigned long program, unsigned long version);

// Where the processes of a round trip or a pipeline run, as the
// environment's BENCH_PLACEMENT says: "together" (the default), all on one
// CPU; "apart", each on a CPU of its own; "free", wherever the scheduler
// puts them. Their work is handed from one to the next: on one CPU each
// hands it over directly, and a run is the sum of their work, which other
// work on the machine can delay but not reorder. On CPUs of their own (or
// moved about by the scheduler) every hand-over wakes another CPU, busy
// with other work or asleep, and the time is that of the wake-ups: on a
// shared machine it spread several times wider (see each driver's notes).
// The other two placements are there to repeat that comparison.
enum class Placement { together, apart, free };
Placement placement();
// The placement as a row says it, e.g. "on one CPU".
std::string placement_said();
// Place a process (0: the calling thread, and the threads it starts later)
// as the placement says; `role` numbers the processes of one run (0, 1,
// 2 ...), which "apart" puts on CPUs of their own.
void place(pid_t pid, int role);

// Move into private network, IPC and mount namespaces (root only), or end
// the driver saying why: whole programs bind fixed ports.
void isolate_or_die();

// Report why on standard error and end the driver with status 1 (the scene
// then stops the programs still running).
[[noreturn]] void die(const std::string& why);

}  // namespace bench
