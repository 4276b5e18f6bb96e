// CapsFilter against other programs in its place, measured two ways.
//
// Through pipes: tr a-z A-Z (the tool users know; it reads 8 KiB at a time),
// C filters of the same records (ref/caps_filter.c: the obvious one and one
// the compiler vectorises, in 64 KiB blocks; the vectorised one in 1 MiB
// blocks with pipes as wide, built -O3 -march=native), cat, and the 1 MiB C
// filter copying without converting: the ceiling that pipes with 1 MiB
// blocks set. The input is whole 56-byte records: a 4-digit prefix, then 52
// bytes of mixed-case text without a NUL, so that tr and CapsFilter must
// produce the very same output, which is checked byte for byte on every run.
// Each run starts the program with pipes on both sides, a thread writes the
// input in 1 MiB writes and the driver reads the output to the end; the time
// is from the start to the end of the output. The writer, the filter and the
// reader run on one CPU (see main); the filter's own CPU time (wait4's user
// + system) is taken too. Each round takes the quickest of three runs of
// each program.
//
//   caps_filter_bench [MB] [ROUNDS] [FILE_MB] [FILE_ROUNDS]
//
// Alone: the filter reads a file of the same records (from the page cache)
// and writes to /dev/null, and the figure is its own CPU time from wait4
// (the least of three runs in a row, in each round): nothing but the reads
// and the conversion, the pipeline left out.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "bench/bench.hpp"

using namespace bench;

static std::string make_input(size_t records) {
    static const char words[] = "The quick Brown fox JUMPS over the lazy dog, 42 times! ";
    std::string in;
    in.reserve(records * 56);
    for (size_t i = 0; i < records; ++i) {
        char prefix[8];
        std::snprintf(prefix, sizeof prefix, "%04zu", i % 10000);
        in.append(prefix, 4);
        for (size_t k = 0; k < 52; ++k) in += words[(i + k) % (sizeof words - 1)];
    }
    return in;
}

static std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return s;
}

// Peak resident size of the last run, in KB, and the CPU time it took.
static double last_rss_kb, last_cpu_seconds;

// The driver's side of the pipes writes and reads this much at a time.
static constexpr size_t chunk = 1 << 20;

// Seconds to push `in` through the program; dies if its output differs.
static double run_once(const std::vector<std::string>& argv, const std::string& in,
                       const std::string& expected) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) die("pipe failed");
    double start = now();
    stage::Process& filter =
        bench::start(argv, {.in = to[0], .out = from[1], .err = stage::discard});
    pid_t pid = filter.pid();
    // The writer, the filter and the reader (this thread) each on a CPU of
    // their own.
    place(pid, 1);
    close(to[0]);
    close(from[1]);

    std::thread writer([&] {
        place(0, 2);
        size_t done = 0;
        while (done < in.size()) {
            ssize_t n = write(to[1], in.data() + done, std::min(chunk, in.size() - done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // Everything is written and nearly all of it converted: the
        // program's peak so far is its peak.
        last_rss_kb = peak_rss_kb(pid);
        close(to[1]);
    });

    static char buf[chunk];
    size_t got = 0;
    bool same = true;
    for (;;) {
        ssize_t n = read(from[0], buf, sizeof buf);
        if (n <= 0) break;
        size_t len = static_cast<size_t>(n);
        if (got + len > expected.size() || std::memcmp(buf, expected.data() + got, len) != 0)
            same = false;
        got += len;
    }
    double elapsed = now() - start;
    writer.join();
    close(from[0]);
    if (!filter.wait_exit()) die(argv[0] + " did not end after its input");
    last_cpu_seconds = filter.cpu_seconds();
    if (!same || got != expected.size())
        die(argv[0] + ": output differs from the expected conversion (" + std::to_string(got) +
            " bytes)");
    return elapsed;
}

// The same three times back to back: the least time, and the least CPU time
// and peak memory of the three (see alone_cpu for why the least).
static double run(const std::vector<std::string>& argv, const std::string& in,
                  const std::string& expected) {
    double least = 0, cpu = 0, rss = 0;
    for (int k = 0; k < 3; ++k) {
        double t = run_once(argv, in, expected);
        least = k == 0 ? t : std::min(least, t);
        cpu = k == 0 ? last_cpu_seconds : std::min(cpu, last_cpu_seconds);
        rss = k == 0 ? last_rss_kb : std::min(rss, last_rss_kb);
    }
    last_cpu_seconds = cpu;
    last_rss_kb = rss;
    return least;
}

// CPU seconds (user + system, from wait4) the program takes to read the
// file `path` to its end and write to /dev/null: the least of three runs
// back to back. Other work on the machine only ever adds to a run's CPU time
// (caches and the core's other thread shared, the clock lowered), so the
// least of a few comes closest to the program's own cost.
static double alone_cpu(const std::vector<std::string>& argv, const std::string& path) {
    double least = 0;
    for (int run = 0; run < 3; ++run) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) die("cannot open " + path);
        stage::Process& filter =
            bench::start(argv, {.in = fd, .out = stage::discard, .err = stage::discard});
        close(fd);
        if (!filter.wait_exit(std::chrono::seconds(300)))
            die(argv[0] + " did not end after its file");
        double cpu = filter.cpu_seconds();
        least = run == 0 ? cpu : std::min(least, cpu);
    }
    return least;
}

// A file of `megabytes` of the records of `pattern`, repeated, in the
// scene's directory.
static std::string write_file(const std::string& pattern, size_t megabytes) {
    std::string path = scene().dir() + "/records";
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) die("cannot create " + path);
    size_t want = megabytes * 1000 * 1000 / 56 * 56, done = 0;
    while (done < want) {
        size_t n = std::min(pattern.size(), want - done);
        if (std::fwrite(pattern.data(), 1, n, f) != n) die("cannot write " + path);
        done += n;
    }
    if (std::fclose(f) != 0) die("cannot write " + path);
    return path;
}

int main(int argc, char** argv) {
    size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 64;
    int rounds = argc > 2 ? std::stoi(argv[2]) : 7;
    size_t file_megabytes = argc > 3 ? std::stoul(argv[3]) : 1000;
    int file_rounds = argc > 4 ? std::stoi(argv[4]) : 11;
    // The reader (this thread), the filter and the writer on one CPU: the
    // time through the pipes is then the work of the three and the pipes'
    // copies, handed from one to the next, which other work on the machine
    // can delay but not reorder. Each on a CPU of its own, on a shared
    // machine, the rounds of one row spread from 0.36 to 1.26 (and up to
    // 7x for another); left to the scheduler, from 0.66 to 1.06; on one CPU,
    // from 0.89 to 1.04 against the 1 MiB C filter (16 MB, five rounds).
    place(0, 0);
    std::string in = make_input(megabytes * 1000 * 1000 / 56);
    std::string expected = upper(in);

    struct Side {
        std::vector<std::string> argv;
        std::string name;  // as the table shows it
        std::string target;
        double least;  // the target, as a ratio
    };
    const std::string vector_1m = "C filter, 1 MiB blocks and pipes, vectorised, -O3 -march=native";
    const Side sides[] = {
        {{bin("CapsFilter")}, "CapsFilter", "", 0},
        {{"/usr/bin/tr", "a-z", "A-Z"}, "tr a-z A-Z", ">= 1.0x", 1.0},
        {{here("ref-caps-filter"), "plain"},
         "C filter, 64 KiB blocks, strnlen and a test per byte",
         "",
         0},
        {{here("ref-caps-filter"), "vector"},
         "C filter, 64 KiB blocks, vectorised conversion",
         ">= 1.0x",
         1.0},
        {{here("ref-caps-filter-1m"), "vector"}, vector_1m, ">= 1.0x", 1.0},
        {{"/bin/cat"}, "cat (128 KiB reads, converts nothing)", "", 0},
        {{here("ref-caps-filter-1m"), "copy"},
         "the ceiling: C copy, 1 MiB blocks and pipes, converts nothing",
         "",
         0},
    };
    const size_t vector_64k = 3, vector_1m_side = 4;
    std::vector<std::vector<double>> rss(std::size(sides)), cpu(std::size(sides));
    std::vector<std::function<double()>> runs;
    for (size_t k = 0; k < std::size(sides); ++k) {
        runs.push_back([&, k] {
            // cat and the copy convert nothing: their output is their input.
            bool copies = sides[k].argv[0] == "/bin/cat" || sides[k].argv.back() == "copy";
            double t = run(sides[k].argv, in, copies ? in : expected);
            rss[k].push_back(last_rss_kb);
            cpu[k].push_back(last_cpu_seconds);
            return t;
        });
    }
    auto times = rotate(rounds, runs);

    double mb = static_cast<double>(in.size()) / 1e6;
    std::string what = "CapsFilter throughput (wall clock, writer, filter and reader " +
                       placement_said() + ", best of three per round), " +
                       std::to_string(in.size() / 56) + " records through pipes, against ";
    for (size_t k = 1; k < std::size(sides); ++k) {
        Ratio ratio = speed_ratio({times[0], times[k]}, Figure::time);
        print({what + sides[k].name, fmt(mb / median(times[0]), "MB/s", 0),
               fmt(mb / median(times[k]), "MB/s", 0), ratio, sides[k].target,
               ratio.median >= sides[k].least});
    }
    // The filter's own CPU time, which the scheduling of the three
    // processes around the pipes does not blur as much as the throughput.
    for (size_t k : {size_t{2}, vector_64k, vector_1m_side}) {
        Ratio less = size_ratio(cpu[k], cpu[0]);
        auto per_mb = [&](size_t side) { return fmt(median(cpu[side]) * 1e3 / mb, "ms/MB", 3); };
        print(
            {"CapsFilter CPU time through pipes (user + system, wait4, least of three) per MB, "
             "times less than "
             "the " +
                 sides[k].name,
             per_mb(0), per_mb(k), less, k == vector_1m_side ? ">= 1.0x" : "",
             k != vector_1m_side || less.median >= 1.0});
    }
    // The target is set against the C filter holding the same 1 MiB block:
    // the block is the price of the throughput, and tr's 8 KiB blocks would
    // weigh that choice rather than the program.
    Ratio mem = size_ratio(rss[0], rss[vector_1m_side]);
    print({"CapsFilter peak memory while streaming (VmHWM), against the " + vector_1m +
               ", the same block",
           fmt(median(rss[0]), "KB", 0), fmt(median(rss[vector_1m_side]), "KB", 0), mem, "<= 1.2x",
           mem.median <= 1.2});
    Ratio tr_mem = size_ratio(rss[0], rss[1]);
    print({"CapsFilter peak memory while streaming (VmHWM), against tr a-z A-Z (8 KiB blocks)",
           fmt(median(rss[0]), "KB", 0), fmt(median(rss[1]), "KB", 0), tr_mem, "", true});

    // The filter alone: a file in, /dev/null out, its own CPU time.
    expected.clear();
    expected.shrink_to_fit();
    in.resize(std::min(in.size(), size_t{56} << 20));  // whole records
    std::string path = write_file(in, file_megabytes);
    const Side alone[] = {sides[0], sides[vector_64k], sides[vector_1m_side]};
    std::vector<std::function<double()>> alone_runs;
    for (const Side& side : alone) alone_runs.push_back([&] { return alone_cpu(side.argv, path); });
    auto alone_cpus = rotate(file_rounds, alone_runs);
    for (size_t k = 1; k < std::size(alone); ++k) {
        Ratio ratio = speed_ratio({alone_cpus[0], alone_cpus[k]}, Figure::time);
        auto per_mb = [&](size_t side) {
            return fmt(median(alone_cpus[side]) * 1e3 / static_cast<double>(file_megabytes),
                       "ms/MB", 3);
        };
        print({"CapsFilter alone, " + std::to_string(file_megabytes) +
                   " MB file in, /dev/null out, its own CPU time (wait4, least of three) per MB, "
                   "speed against "
                   "the " +
                   alone[k].name,
               per_mb(0), per_mb(k), ratio, alone[k].target, ratio.median >= alone[k].least});
    }
}
