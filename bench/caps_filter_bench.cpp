// CapsFilter's throughput through a pipe, against tr a-z A-Z over the same
// bytes.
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

// Peak resident size of the last run, in KB.
static double last_rss_kb;

// Seconds to push `in` through the program; dies if its output differs.
static double run(const std::vector<std::string>& argv, const std::string& in,
                  const std::string& expected) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) die("pipe failed");
    double start = now();
    pid_t pid = spawn(argv, to[0], from[1]);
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
    wait_for(pid);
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

    std::vector<std::string> ours = {bin("CapsFilter")};
    std::vector<std::string> tr = {"/usr/bin/tr", "a-z", "A-Z"};
    std::vector<double> rss_ours, rss_tr;
    auto r = alternate(
        rounds,
        [&] {
            double t = run(ours, in, expected);
            rss_ours.push_back(last_rss_kb);
            return t;
        },
        [&] {
            double t = run(tr, in, expected);
            rss_tr.push_back(last_rss_kb);
            return t;
        });

    double mb = static_cast<double>(in.size()) / 1e6;
    double ratio = median_ratio(r, Figure::time);
    print({"CapsFilter throughput, " + std::to_string(in.size() / 56) + " records through a pipe",
           fmt(mb / median(r.ours), "MB/s", 0),
           fmt(mb / median(r.ref), "MB/s", 0) + " (tr a-z A-Z)", ratio, ">= 1.0x", ratio >= 1.0});
    double mem = median(rss_ours) / median(rss_tr);
    print({"CapsFilter peak memory while streaming", fmt(median(rss_ours), "KB", 0),
           fmt(median(rss_tr), "KB", 0) + " (tr a-z A-Z)", mem, "<= 1.2x", mem <= 1.2});
}
