// CapsFilter's throughput through a pipe, against four programs in its
// place: tr a-z A-Z (the tool users know; it reads 8 KiB at a time), two C
// filters of the same records in 64 KiB blocks (ref/caps_filter.c: the
// obvious one, and one the compiler vectorises), and cat, which converts
// nothing: the ceiling that the pipes on either side set.
//
// The input is whole 56-byte records: a 4-digit prefix, then 52 bytes of
// mixed-case text without a NUL, so that tr and CapsFilter must produce the
// very same output, which is checked byte for byte on every run. Each run
// starts the program with pipes on both sides, a thread writes the input in
// 64 KiB writes and the driver reads the output to the end; the time is from
// the start to the end of the output.
#include <unistd.h>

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

// Seconds to push `in` through the program; dies if its output differs.
static double run(const std::vector<std::string>& argv, const std::string& in,
                  const std::string& expected) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) die("pipe failed");
    double start = now();
    testkit::Process& filter =
        bench::start(argv, {.in = to[0], .out = from[1], .err = testkit::discard});
    pid_t pid = filter.pid();
    close(to[0]);
    close(from[1]);

    std::thread writer([&] {
        size_t done = 0;
        while (done < in.size()) {
            ssize_t n = write(to[1], in.data() + done, std::min<size_t>(65536, in.size() - done));
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // Everything is written and nearly all of it converted: the
        // program's peak so far is its peak.
        last_rss_kb = peak_rss_kb(pid);
        close(to[1]);
    });

    static char buf[65536];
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

int main(int argc, char** argv) {
    size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 64;
    int rounds = argc > 2 ? std::stoi(argv[2]) : 7;
    std::string in = make_input(megabytes * 1000 * 1000 / 56);
    std::string expected = upper(in);

    struct Side {
        std::vector<std::string> argv;
        std::string name;  // as the table shows it
        std::string target;
        double least;  // the target, as a ratio
    };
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
        {{"/bin/cat"}, "cat in its place: the pipe ceiling", ">= 0.7x", 0.7},
    };
    std::vector<std::vector<double>> rss(std::size(sides)), cpu(std::size(sides));
    std::vector<std::function<double()>> runs;
    for (size_t k = 0; k < std::size(sides); ++k) {
        runs.push_back([&, k] {
            // cat converts nothing: its output is its input.
            bool is_cat = sides[k].argv[0] == "/bin/cat";
            double t = run(sides[k].argv, in, is_cat ? in : expected);
            rss[k].push_back(last_rss_kb);
            cpu[k].push_back(last_cpu_seconds);
            return t;
        });
    }
    auto times = rotate(rounds, runs);

    double mb = static_cast<double>(in.size()) / 1e6;
    std::string what = "CapsFilter throughput, " + std::to_string(in.size() / 56) +
                       " records through a pipe, against ";
    for (size_t k = 1; k < std::size(sides); ++k) {
        Ratio ratio = speed_ratio({times[0], times[k]}, Figure::time);
        print({what + sides[k].name, fmt(mb / median(times[0]), "MB/s", 0),
               fmt(mb / median(times[k]), "MB/s", 0), ratio, sides[k].target,
               ratio.median >= sides[k].least});
    }
    // The filter's own CPU time, which the scheduling of the three
    // processes around the pipes does not blur as much as the throughput.
    for (size_t k : {2, 3}) {
        Ratio less = size_ratio(cpu[k], cpu[0]);
        auto per_mb = [&](size_t side) { return fmt(median(cpu[side]) * 1e3 / mb, "ms/MB", 3); };
        print({"CapsFilter CPU time (user + system) per MB, times less than the " + sides[k].name,
               per_mb(0), per_mb(k), less, "", true});
    }
    Ratio mem = size_ratio(rss[0], rss[1]);
    print({"CapsFilter peak memory while streaming", fmt(median(rss[0]), "KB", 0),
           fmt(median(rss[1]), "KB", 0) + " (tr a-z A-Z)", mem, "<= 1.2x", mem.median <= 1.2});
}
