// What the trace tests share: running crosstalk-trace into a fresh
// directory, and reading a diagram back as arrows between named lifelines.
// Commands run in a test's scene, which stops whatever a failed test leaves.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "stage/net.hpp"
#include "stage/proc.hpp"
#include "stage/scene.hpp"

namespace tracetest {

inline const std::string build_dir = CROSSTALK_BUILD_DIR;

struct Arrow {
    std::string from, to, label;
    bool operator==(const Arrow&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Arrow& a) {
    return os << a.from << " -> " << a.to << ": " << a.label;
}

// Starts a command in `scene`, its standard output and error into `log`.
inline stage::Process& start(stage::Scene& scene, const std::vector<std::string>& argv,
                             const std::string& log) {
    stage::Fd file(open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid()) throw std::runtime_error(log + ": " + std::strerror(errno));
    return scene.start(argv[0], {argv.begin() + 1, argv.end()},
                       {.out = file.get(), .err = file.get()});
}

// Runs a command as start() does until it ends, or until `limit` passes (it
// is stopped then); returns its wait status, -1 when it did not end in time.
inline int run(stage::Scene& scene, const std::vector<std::string>& argv, const std::string& log,
               stage::Duration limit) {
    auto& command = start(scene, argv, log);
    auto status = command.wait_exit(limit);
    if (!status) command.stop();
    return status.value_or(-1);
}

// crosstalk-trace run for the named scenarios into `out`. The tour gives up
// on a scenario after 180 s, and several run side by side: 240 s is ample.
inline int trace_scenarios(stage::Scene& scene, const std::string& out,
                           const std::vector<std::string>& names, int jobs = 0) {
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
    return run(scene, argv, out + "/run.log", std::chrono::seconds(240));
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
