#include "stage/capture.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace stage {

namespace {

using Clock = std::chrono::steady_clock;

long long file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The number on the line of tcpdump's closing report that ends in `words`
// ("3 packets captured", "1 packet captured"), or -1.
long count_of(const std::string& report, const std::string& words) {
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        long n;
        char rest[64];
        if (std::sscanf(line.c_str(), "%ld %63[^\n]", &n, rest) != 2) continue;
        if (std::string_view(rest).ends_with(words)) return n;
    }
    return -1;
}

}  // namespace

std::string find_tool(const std::string& name) {
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/usr/bin:/sbin:/bin";
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        if (dir.empty()) continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0)
            return path;
    }
    return "";
}

Capture::Capture(std::string file, Duration limit) : file_(std::move(file)) {
    std::string tcpdump = find_tool("tcpdump");
    if (tcpdump.empty())
        throw std::runtime_error("tcpdump is not installed (apt-get install tcpdump)");
    std::string timeout = find_tool("timeout");
    if (timeout.empty()) throw std::runtime_error("timeout (coreutils) is not installed");
    // timeout(1) passes our SIGINT on to tcpdump and ends with its status;
    // after `limit` it interrupts tcpdump itself. -U and --immediate-mode:
    // each packet reaches the file as it comes, so stop() can tell when the
    // traffic is over. -B: 32 MiB of kernel buffer, so a burst (the pool's
    // parent sends without pause) is not dropped. -Z root: tcpdump keeps
    // the user it runs as, instead of writing the file as user tcpdump (in an
    // ordinary user's namespace, a subordinate id that is not the user's).
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    tcpdump_ = &scene_.start(
        timeout,
        {"--signal=INT", std::to_string(std::max<long long>(seconds, 1)), tcpdump, "-i", "lo", "-n",
         "-U", "--immediate-mode", "-B", "32768", "-Z", "root", "-w", file_},
        {.name = "tcpdump"});
    if (!tcpdump_->expect_err("listening on lo")) {
        std::string said = tcpdump_->err();
        scene_.stop_all();
        stopped_ = true;
        throw std::runtime_error("tcpdump did not start capturing: " +
                                 (said.empty() ? std::string("it said nothing") : said));
    }
}

Capture::~Capture() {
    if (!stopped_) stop(0ms);
}

Capture::Counts Capture::stop(Duration quiet) {
    Counts counts;
    if (stopped_) return counts;
    stopped_ = true;

    long long last = file_size(file_);
    auto changed = Clock::now();
    scene_.until(
        [&] {
            long long now = file_size(file_);
            if (now != last) {
                last = now;
                changed = Clock::now();
            }
            return Clock::now() - changed >= quiet;
        },
        default_timeout);

    // On SIGINT tcpdump leaves its loop, writes out what it holds, prints its
    // counts and ends with status 0.
    tcpdump_->signal(SIGINT);
    auto status = tcpdump_->wait_exit();
    counts.ended = exited_with(status, 0);
    scene_.stop_all();

    std::string said = tcpdump_->err();
    size_t end_of_first = said.find('\n');
    counts.report = end_of_first == std::string::npos ? "" : said.substr(end_of_first + 1);
    counts.captured = count_of(counts.report, " captured");
    counts.received = count_of(counts.report, " received by filter");
    counts.dropped = count_of(counts.report, " dropped by kernel");
    return counts;
}

}  // namespace stage
