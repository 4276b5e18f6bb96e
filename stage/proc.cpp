#include "stage/proc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace stage {

std::string read_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n < 0) text.clear();  // gone half-way: nothing trustworthy
            break;
        }
    }
    close(fd);
    return text;
}

// The fields of /proc/PID/stat from the third (the state) on, or an empty
// text once the process is gone. The command name before them may hold
// spaces and parentheses: they follow its last ')'.
static std::string stat_fields(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = text.rfind(')');
    return close == std::string::npos ? "" : text.substr(close + 1);
}

long blocked_in(pid_t pid) {
    // Held by a tracer ('t') at a call's entry, a process has not begun to
    // wait in the call: a signal now would find it running, not waiting.
    if (state_of(pid) == 't') return -1;
    std::string text = read_file("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    // "running" reads as no number
    return std::sscanf(text.c_str(), "%ld", &nr) == 1 ? nr : -1;
}

char state_of(pid_t pid) {
    char state = 0;
    return std::sscanf(stat_fields(pid).c_str(), " %c", &state) == 1 ? state : 0;
}

double cpu_seconds(pid_t pid) {
    // utime and stime, fields 14 and 15, in clock ticks.
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(stat_fields(pid).c_str(),
                    " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %lu %lu", &utime, &stime) != 2)
        return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> children_of(pid_t parent, bool live_only) {
    std::vector<pid_t> kids;
    // Stepped with error codes: a directory that changes under the walk
    // ends it rather than throwing.
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat_fields(pid).c_str(), " %c %d", &state, &ppid) != 2) continue;
        if (ppid != parent) continue;
        if (live_only && (state == 'Z' || state == 'X')) continue;
        kids.push_back(pid);
    }
    return kids;
}

static size_t entries(const std::string& dir) {
    size_t count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ++count;
    return ec ? 0 : count;
}

size_t open_descriptors(pid_t pid) {
    return entries("/proc/" + std::to_string(pid) + "/fd");
}

size_t threads_of(pid_t pid) {
    return entries("/proc/" + std::to_string(pid) + "/task");
}

std::string bytes(std::initializer_list<unsigned> list) {
    std::string s;
    for (unsigned b : list) s += static_cast<char>(b);
    return s;
}

}  // namespace stage
