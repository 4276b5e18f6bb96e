// What the trace tests share: running crosstalk-trace into a fresh
// directory, and reading a diagram back as arrows between named lifelines.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace tracetest {

inline const std::string build_dir = CROSSTALK_BUILD_DIR;

struct Arrow {
    std::string from, to, label;
    bool operator==(const Arrow&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Arrow& a) {
    return os << a.from << " -> " << a.to << ": " << a.label;
}

// Starts a command, its output into `log`; returns its pid (-1 if fork
// failed). The test process has no other threads, so the child may use stdio.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!std::freopen(log.c_str(), "w", stdout)) _exit(127);
        dup2(1, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// The wait status of a spawned command, once it has ended.
inline int reap(pid_t pid) {
    int status = -1;
    if (pid > 0) waitpid(pid, &status, 0);
    return status;
}

// Runs a command, its output into `log`; returns its wait status.
inline int run(const std::vector<std::string>& argv, const std::string& log) {
    return reap(spawn(argv, log));
}

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// crosstalk-trace run for the named scenarios into `out`.
inline int trace_scenarios(const std::string& out, const std::vector<std::string>& names,
                           int jobs = 0) {
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    std::vector<std::string> argv{build_dir + "/trace/crosstalk-trace",
                                  "run",
                                  "--tour",
                                  build_dir + "/tour/tour",
                                  "--out",
                                  out};
    if (jobs > 0) argv.insert(argv.end(), {"--jobs", std::to_string(jobs)});
    argv.insert(argv.end(), names.begin(), names.end());
    return run(argv, out + "/run.log");
}

// The arrows of a Mermaid sequence diagram in order, loops unrolled once,
// with lifelines by their names.
inline std::vector<Arrow> arrows(const std::string& mermaid) {
    std::map<std::string, std::string> name;
    std::vector<Arrow> out;
    std::istringstream in(mermaid);
    std::string line;
    while (std::getline(in, line)) {
        line.erase(0, line.find_first_not_of(' '));
        for (std::string kind : {"participant ", "actor "}) {
            if (line.rfind(kind, 0) != 0) continue;
            size_t as = line.find(" as ");
            name[line.substr(kind.size(), as - kind.size())] = line.substr(as + 4);
        }
        size_t colon = line.find(": ");
        if (colon == std::string::npos || line.rfind("Note", 0) == 0) continue;
        std::string head = line.substr(0, colon);
        for (std::string op : {"->>", "-)"}) {
            size_t at = head.find(op);
            if (at == std::string::npos) continue;
            out.push_back({name[head.substr(0, at)], name[head.substr(at + op.size())],
                           line.substr(colon + 2)});
            break;
        }
    }
    return out;
}

}  // namespace tracetest
