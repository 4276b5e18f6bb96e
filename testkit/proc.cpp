#include "testkit/proc.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace testkit {

long blocked_in(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    return in >> nr ? nr : -1;  // "running" reads as no number
}

char state_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t close = text.rfind(')');
    char state = 0;
    if (close == std::string::npos || std::sscanf(text.c_str() + close + 1, " %c", &state) != 1)
        return 0;
    return state;
}

std::vector<pid_t> children_of(pid_t parent, bool live_only) {
    std::vector<pid_t> kids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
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
    std::error_code ec;
    auto it = std::filesystem::directory_iterator(dir, ec);
    return ec ? 0 : static_cast<size_t>(std::distance(it, {}));
}

size_t open_descriptors(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/fd"); }

size_t threads_of(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/task"); }

std::string bytes(std::initializer_list<unsigned> list) {
    std::string s;
    for (unsigned b : list) s += static_cast<char>(b);
    return s;
}

}  // namespace testkit
