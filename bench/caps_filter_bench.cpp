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
// + system) is taken too. Each round runs CapsFilter beside each other
// program in turn, five times each, taking turns (bench::beside), and
// keeps the best of each side's five.
//
//   caps_filter_bench [MB] [ROUNDS] [FILE_MB] [FILE_ROUNDS]
//
// Alone: the filter reads a file of the same records (from the page cache)
// and writes to /dev/null, and the figure is its own CPU time from wait4
// (the least of three runs, taking turns with the reference's, in each
// round): nothing but the reads and the conversion, the pipeline left out.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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

// The driver's side of the pipes writes and reads this much at a time.
static constexpr size_t chunk = 1 << 20;

// What run() measures, in this order.
enum { time_taken, cpu_time, peak_memory };

// Pushes `in` through the program once: seconds from its start to the end
// of its output, its own CPU time, and its peak resident size in KB. Dies if
// the output differs from `expected`.
static Figures run(const std::vector<std::string>& argv, const std::string& in,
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

    double rss_kb = 0;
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
        rss_kb = peak_rss_kb(pid);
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
    if (!same || got != expected.size())
        die(argv[0] + ": output differs from the expected conversion (" + std::to_string(got) +
            " bytes)");
    return {elapsed, filter.cpu_seconds(), rss_kb};
}

// CPU seconds (user + system, from wait4) the program takes to read the
// file `path` to its end and write to /dev/null.
static double alone_cpu(const std::vector<std::string>& argv, const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot open " + path);
    stage::Process& filter =
        bench::start(argv, {.in = fd, .out = stage::discard, .err = stage::discard});
    close(fd);
    if (!filter.wait_exit(std::chrono::seconds(300))) die(argv[0] + " did not end after its file");
    return filter.cpu_seconds();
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
    auto run_side = [&](size_t side) {
        // cat and the copy convert nothing: their output is their input.
        bool copies = sides[side].argv[0] == "/bin/cat" || sides[side].argv.back() == "copy";
        return run(sides[side].argv, in, copies ? in : expected);
    };
    // A first run of each, not counted: the first runs of the driver meet
    // cold caches and page tables, and a CPU coming out of idle, and came
    // out up to a fifth off the rounds after them.
    for (size_t side = 0; side < std::size(sides); ++side) run_side(side);
    // Each round runs CapsFilter beside each other side in turn, five
    // times each, taking turns; pairs[k - 1] is CapsFilter beside side k.
    auto pairs = beside(rounds, std::size(sides) - 1, 5, run_side);

    double mb = static_cast<double>(in.size()) / 1e6;
    std::string what = "CapsFilter throughput (wall clock, writer, filter and reader " +
                       placement_said() +
                       ", best of five per round, taking turns with its reference), " +
                       std::to_string(in.size() / 56) + " records through pipes, against ";
    for (size_t k = 1; k < std::size(sides); ++k) {
        const Pair& p = pairs[k - 1];
        Ratio ratio = speed_ratio({p.ours[time_taken], p.ref[time_taken]}, Figure::time);
        print({what + sides[k].name, fmt(mb / median(p.ours[time_taken]), "MB/s", 0),
               fmt(mb / median(p.ref[time_taken]), "MB/s", 0), ratio, sides[k].target,
               ratio.median >= sides[k].least});
    }
    // The filter's own CPU time, which the scheduling of the three
    // processes around the pipes does not blur as much as the throughput.
    auto per_mb = [&](const std::vector<double>& cpu, double megabytes) {
        return fmt(median(cpu) * 1e3 / megabytes, "ms/MB", 3);
    };
    for (size_t k : {size_t{2}, vector_64k, vector_1m_side}) {
        const Pair& p = pairs[k - 1];
        Ratio less = size_ratio(p.ref[cpu_time], p.ours[cpu_time]);
        print(
            {"CapsFilter CPU time through pipes (user + system, wait4, least of five) per MB, "
             "times less than the " +
                 sides[k].name,
             per_mb(p.ours[cpu_time], mb), per_mb(p.ref[cpu_time], mb), less,
             k == vector_1m_side ? ">= 1.0x" : "", k != vector_1m_side || less.median >= 1.0});
    }
    // The target is set against the C filter holding the same 1 MiB block:
    // the block is the price of the throughput, and tr's 8 KiB blocks would
    // weigh that choice rather than the program.
    for (size_t k : {vector_1m_side, size_t{1}}) {
        const Pair& p = pairs[k - 1];
        Ratio mem = size_ratio(p.ours[peak_memory], p.ref[peak_memory]);
        bool same_block = k == vector_1m_side;
        print({"CapsFilter peak memory while streaming (VmHWM), against " +
                   (same_block ? "the " + vector_1m + ", the same block"
                               : sides[k].name + " (8 KiB blocks)"),
               fmt(median(p.ours[peak_memory]), "KB", 0), fmt(median(p.ref[peak_memory]), "KB", 0),
               mem, same_block ? "<= 1.2x" : "", !same_block || mem.median <= 1.2});
    }

    // The filter alone: a file in, /dev/null out, its own CPU time.
    expected.clear();
    expected.shrink_to_fit();
    in.resize(std::min(in.size(), size_t{56} << 20));  // whole records
    std::string path = write_file(in, file_megabytes);
    const Side alone[] = {sides[0], sides[vector_64k], sides[vector_1m_side]};
    auto alone_pairs = beside(file_rounds, std::size(alone) - 1, 3, [&](size_t side) {
        return Figures{alone_cpu(alone[side].argv, path)};
    });
    for (size_t k = 1; k < std::size(alone); ++k) {
        const Pair& p = alone_pairs[k - 1];
        Ratio ratio = speed_ratio({p.ours[0], p.ref[0]}, Figure::time);
        auto mb = static_cast<double>(file_megabytes);
        print({"CapsFilter alone, " + std::to_string(file_megabytes) +
                   " MB file in, /dev/null out, its own CPU time (wait4, least of three, taking "
                   "turns with its reference) per MB, speed against the " +
                   alone[k].name,
               per_mb(p.ours[0], mb), per_mb(p.ref[0], mb), ratio, alone[k].target,
               ratio.median >= alone[k].least});
    }
}
