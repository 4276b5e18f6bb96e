/*
 * Answers tests' questions about other processes from Linux's /proc. Whole files are read into a
 * string and parsed for a system call number, a state letter or a parent, while descriptors and
 * threads are counted as directory entries. A process may vanish at any moment, so failure comes
 * back as an ordinary value (empty, -1 or 0) and nothing is retried: an answer is a snapshot.
 */
#include "testkit/proc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace testkit {

std::string read_proc_file(const std::string& path) {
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

// -1 stands for running, gone, unreadable and blocked outside a system call alike, so it does not
// prove that the process is alive.
long blocked_in(pid_t pid) {
    std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    // "running" reads as no number
    return std::sscanf(text.c_str(), "%ld", &nr) == 1 ? nr : -1;
}

char state_of(pid_t pid) {
    std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    // From "42 (a) b) S 1" the last ')' leads to S; the first would give b.
    size_t close = text.rfind(')');
    char state = 0;
    if (close == std::string::npos || std::sscanf(text.c_str() + close + 1, " %c", &state) != 1)
        return 0;
    return state;
}

std::vector<pid_t> children_of(pid_t parent, bool live_only) {
    std::vector<pid_t> kids;
    // Stepped with error codes: a directory that changes under the walk
    // ends it rather than throwing.
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::filesystem::directory_entry& entry = *it;
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string text = read_proc_file(entry.path() / "stat");
        // The command name may hold spaces and parentheses: fields follow its last ')'.
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        if (ppid != parent) continue;
        if (live_only && (state == 'Z' || state == 'X')) continue;
        kids.push_back(std::stoi(name));
    }
    return kids;
}

static size_t entries(const std::string& dir) {
    size_t count = 0;
    std::error_code ec;
    // An error part-way gives 0, not the count so far.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        ++count;
    return ec ? 0 : count;
}

// Asked about the calling process, the count includes the descriptor that the directory walk
// itself holds open.
size_t open_descriptors(pid_t pid) {
    return entries("/proc/" + std::to_string(pid) + "/fd");
}

size_t threads_of(pid_t pid) {
    return entries("/proc/" + std::to_string(pid) + "/task");
}

std::string bytes(std::initializer_list<unsigned> list) {
    std::string s;
    // Values above 255 keep their low byte: 0x141 becomes 0x41.
    for (unsigned b : list) s += static_cast<char>(b);
    return s;
}

}  // namespace testkit
