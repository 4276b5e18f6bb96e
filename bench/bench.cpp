/*
 * Runs measured programs in alternating order, reduces their figures to per-round ratios and
 * prints those as table rows. The measuring path goes from beside(), which fills one Pair per
 * reference, through speed_ratio() or size_ratio() into spread(), whose result a driver puts in a
 * Row for print(). Around it are helpers that start programs in one shared scene, read their
 * memory and CPU time from /proc, and tie them to CPUs. The scene, the chosen placement and the
 * set of usable CPUs are each set up on first use and then kept for the life of the process.
 * Failures that make a run pointless end in die().
 */
#include "bench/bench.hpp"

#include <rpc/pmap_clnt.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "stage/isolate.hpp"
#include "stage/proc.hpp"

namespace bench {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sorts its own copy, so the caller's values stay in round order, which the per-round ratios
// depend on. An even count averages the middle two: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

std::vector<Pair> beside(int rounds, size_t refs, int tries,
                         const std::function<Figures(size_t side)>& run) {
    std::vector<Pair> pairs(refs);
    // Keeps the least of each figure over a round's tries.
    auto keep = [](std::vector<std::vector<double>>& into, const Figures& figures, bool first) {
        // The number of figures is known only once a run has returned, so the outer vector grows
        // here.
        into.resize(std::max(into.size(), figures.size()));
        for (size_t f = 0; f < figures.size(); ++f) {
            // The first try opens the round's slot and later tries lower it. A later try must not
            // return more figures than the first did, since back() needs an existing entry.
            if (first)
                into[f].push_back(figures[f]);
            else
                into[f].back() = std::min(into[f].back(), figures[f]);
        }
    };
    for (int i = 0; i < rounds; ++i) {
        for (size_t k = 1; k <= refs; ++k) {
            Pair& pair = pairs[k - 1];
            for (int t = 0; t < tries; ++t) {
                // In round 0 against reference 1 the sums for tries 0 and 1 are 1 and 2, so the
                // order is ours, ref, ref, ours. Reference 2 starts at 2 and so begins with the
                // reference.
                bool ours_first = (static_cast<size_t>(i) + k + static_cast<size_t>(t)) % 2 == 1;
                for (size_t side : {ours_first ? size_t{0} : k, ours_first ? k : size_t{0}})
                    keep(side == 0 ? pair.ours : pair.ref, run(side), t == 0);
            }
        }
    }
    return pairs;
}

Rounds alternate(int rounds, const std::function<double()>& ours,
                 const std::function<double()>& ref) {
    Pair p =
        beside(rounds, 1, 1, [&](size_t side) { return Figures{side == 0 ? ours() : ref()}; })[0];
    // Index 0 exists only after at least one run, so rounds must be 1 or more.
    return {p.ours[0], p.ref[0]};
}

Ratio spread(const std::vector<double>& per_round) {
    if (per_round.empty()) return {};
    auto [lo, hi] = std::minmax_element(per_round.begin(), per_round.end());
    return {median(per_round), *lo, *hi};
}

// Times are divided the other way round from rates, so that above 1 means faster for both: 2 s for
// ours against 3 s gives 1.5. Rounds without a partner on the other side are left out.
Ratio speed_ratio(const Rounds& r, Figure figure) {
    std::vector<double> ratios;
    for (size_t i = 0; i < r.ours.size() && i < r.ref.size(); ++i)
        ratios.push_back(figure == Figure::rate ? r.ours[i] / r.ref[i] : r.ref[i] / r.ours[i]);
    return spread(ratios);
}

Ratio size_ratio(const std::vector<double>& ours, const std::vector<double>& ref) {
    std::vector<double> ratios;
    // A reference of 0, which peak_rss_kb() returns for an unknown size, would give an infinite
    // ratio, so that round is dropped.
    for (size_t i = 0; i < ours.size() && i < ref.size(); ++i)
        if (ref[i] > 0) ratios.push_back(ours[i] / ref[i]);
    return spread(ratios);
}

void print(const Row& row) {
    const char* verdict = row.target.empty() ? "recorded" : row.met ? "met" : "MISSED";
    std::printf("| %s | %s | %s | %.2fx [%.2f..%.2f] | %s | %s |\n", row.what.c_str(),
                row.ours.c_str(), row.ref.c_str(), row.ratio.median, row.ratio.min, row.ratio.max,
                row.target.empty() ? "-" : row.target.c_str(), verdict);
    // Output to a pipe or file is buffered in blocks; flushing lets each row out as soon as it is
    // measured.
    std::fflush(stdout);
}

std::string fmt(double value, const char* unit, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
    return text;
}

stage::Scene& scene() {
    try {
        static stage::Scene scene("bench");
        return scene;
    } catch (const std::exception& e) {
        die(e.what());
    }
}

stage::Process& start(const std::vector<std::string>& argv, stage::StartOptions options) {
    try {
        return scene().start(argv[0], {argv.begin() + 1, argv.end()}, std::move(options));
    } catch (const std::exception& e) {
        die(e.what());
    }
}

double peak_rss_kb(pid_t pid) {
    std::string status = stage::read_file("/proc/" + std::to_string(pid) + "/status");
    // The leading newline ties the match to the start of a line, and at + 1 then steps over it.
    size_t at = status.find("\nVmHWM:");
    double kb = 0;
    if (at == std::string::npos || std::sscanf(status.c_str() + at + 1, "VmHWM: %lf kB", &kb) != 1)
        return 0;
    return kb;
}

double cpu_seconds_fine(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double ns = 0;
    // Stepped with error codes, as stage's children_of: a thread that ends
    // during the walk ends it rather than throwing.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string stat = stage::read_file(it->path().string() + "/schedstat");
        // strtod stops after the first field, the nanoseconds spent on a CPU. Threads that have
        // ended are no longer listed, so their time is not in the sum.
        ns += std::strtod(stat.c_str(), nullptr);
    }
    return ns / 1e9;
}

std::string bin(const std::string& program) {
    return stage::bin_dir() + "/" + program;
}

std::string here(const std::string& program) {
    char self[4096];
    // readlink adds no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) die("cannot find the bench directory");
    self[n] = '\0';
    std::string dir(self);
    return dir.substr(0, dir.rfind('/')) + "/" + program;
}

bool wait_until(const std::function<bool()>& ready, double seconds,
                std::chrono::microseconds pause) {
    double deadline = now() + seconds;
    // The condition is tested before the deadline, so it is asked at least once even with 0
    // seconds. A slow check or a long pause can overrun the deadline.
    while (!ready()) {
        if (now() > deadline) return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

bool rpc_registered(unsigned long program, unsigned long version) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // pmap_getport gives 0 both for an unregistered program and for a failed call, so a port
    // mapper that is not up yet reads as false and can be polled.
    return pmap_getport(&local, program, version, IPPROTO_UDP) != 0;
}

Placement placement() {
    // The environment is read once, so every process of a driver gets the same placement. An
    // unknown name ends the driver.
    static const Placement chosen = [] {
        const char* env = std::getenv("BENCH_PLACEMENT");
        std::string name = env ? env : "together";
        if (name == "together") return Placement::together;
        if (name == "apart") return Placement::apart;
        if (name == "free") return Placement::free;
        die("BENCH_PLACEMENT is together, apart or free, not " + name);
    }();
    return chosen;
}

std::string placement_said() {
    switch (placement()) {
        case Placement::together:
            return "on one CPU";
        case Placement::apart:
            return "each on a CPU of its own";
        case Placement::free:
            return "where the scheduler put them";
    }
    return "";
}

// Keep a process on the nth CPU among those the driver may use.
static void pin(pid_t pid, int nth) {
    // Taken once, before the driver may have pinned itself.
    static const cpu_set_t allowed = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        // If the set cannot be read it is left empty, and pin() then does nothing.
        if (sched_getaffinity(0, sizeof set, &set) != 0) CPU_ZERO(&set);
        return set;
    }();
    int count = CPU_COUNT(&allowed);
    if (count == 0) return;
    // With fewer CPUs than roles the numbers wrap round: role 5 on 4 CPUs takes index 1, sharing
    // it with role 1.
    int want = nth % count;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        // CPUs outside the set are skipped before want is touched, so it counts allowed ones only.
        // With CPUs 2, 3 and 6 allowed and want at 1, CPU 2 uses up the count and CPU 3 is chosen.
        if (!CPU_ISSET(cpu, &allowed) || want-- > 0) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(pid, sizeof one, &one);
        return;
    }
}

// Under "together" the role is ignored and every process goes to the first allowed CPU.
void place(pid_t pid, int role) {
    if (placement() != Placement::free) pin(pid, placement() == Placement::apart ? role : 0);
}

void isolate_or_die() {
    if (!stage::isolate())
        die("needs root: whole programs run in private namespaces (they bind fixed ports)");
}

void die(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    // Through exit(), so that the scene's destructor stops the programs:
    // left running, they would hold their ports, and the namespaces with
    // them, past the driver's end.
    std::exit(1);
}

}  // namespace bench
