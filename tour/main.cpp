// The scenario tour: plays every registered scenario (or the ones named) end
// to end, each in a scratch directory inside private namespaces, shows what
// each program prints as it happens, and ends with a summary table.
//
//   tour               play every scenario
//   tour NAME...       play the named ones
//   tour --list        list the scenarios
//   tour --describe NAME   the scenario's services, peers to link and panes,
//                          one per line, fields split by tabs (for play.sh)
//   tour --clean DIR   remove the System V objects keyed on DIR
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "testkit/isolate.hpp"
#include "testkit/scene.hpp"
#include "tour/tour.hpp"

namespace {

constexpr int scenario_time_limit = 180;  // seconds

// Non-printing bytes shown as \xNN so a transcript stays readable.
std::string printable(std::string_view line) {
    std::string text;
    for (unsigned char c : line) {
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else if (c != '\r') {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            text += esc;
        }
    }
    return text;
}

// Runs in a child process of its own, so each scenario gets fresh namespaces.
int play(const tour::Scenario& scenario) {
    testkit::isolate();
    testkit::Scene scene(scenario.name);
    scene.on_line = [](const testkit::Process& p, testkit::Stream s, std::string_view line) {
        std::printf("  %-18s%s %s\n", p.name().c_str(), s == testkit::Stream::err ? "!|" : " |",
                    printable(line).c_str());
        std::fflush(stdout);
    };
    tour::Tour t(scene);
    try {
        scenario.run(t);
    } catch (const std::exception& e) {
        t.check(false, e.what());
    }
    scene.stop_all();
    return t.ok() ? 0 : 1;
}

struct Result {
    std::string name;
    std::string verdict;
    double seconds;
};

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> names(argv + 1, argv + argc);
    auto all = tour::scenarios();

    if (names.size() == 1 && names[0] == "--list") {
        for (auto* s : all) std::printf("%-22s %s\n", s->name.c_str(), s->summary.c_str());
        return 0;
    }
    if (names.size() == 2 && names[0] == "--describe") {
        auto it = std::find_if(all.begin(), all.end(), [&](auto* s) { return s->name == names[1]; });
        if (it == all.end()) {
            std::fprintf(stderr, "tour: no scenario named \"%s\" (see --list)\n", names[1].c_str());
            return 2;
        }
        std::printf("summary\t%s\n", (*it)->summary.c_str());
        for (auto& s : (*it)->services) std::printf("service\t%s\n", s.c_str());
        for (auto& i : (*it)->installs) std::printf("install\t%s\n", i.c_str());
        for (auto& p : (*it)->panes)
            std::printf("pane\t%s\t%s\t%s\n", p.title.c_str(), p.command.c_str(), p.ready.c_str());
        return 0;
    }
    if (names.size() == 2 && names[0] == "--clean") {
        testkit::remove_ipc(names[1]);
        return 0;
    }

    std::vector<const tour::Scenario*> chosen;
    if (names.empty()) chosen = all;
    for (auto& name : names) {
        auto it = std::find_if(all.begin(), all.end(), [&](auto* s) { return s->name == name; });
        if (it == all.end()) {
            std::fprintf(stderr, "tour: no scenario named \"%s\" (see --list)\n", name.c_str());
            return 2;
        }
        chosen.push_back(*it);
    }
    if (chosen.empty()) {
        std::fprintf(stderr, "tour: no scenarios are registered\n");
        return 2;
    }

    std::vector<Result> results;
    for (auto* s : chosen) {
        std::printf("\n==== %s: %s\n", s->name.c_str(), s->summary.c_str());
        std::fflush(stdout);
        auto begin = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) _exit(play(*s));
        // A scenario that hangs is stopped and counted as failed.
        int status = 0;
        int waited = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (waited++ == scenario_time_limit * 10) {
                std::printf("!! %s ran past %d s and was stopped\n", s->name.c_str(),
                            scenario_time_limit);
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            usleep(100000);
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::printf("==== %s: %s\n", s->name.c_str(), passed ? "PASS" : "FAIL");
        results.push_back({s->name, passed ? "PASS" : "FAIL", seconds});
    }

    int failed = 0;
    std::printf("\n%-22s %-8s %8s\n", "scenario", "verdict", "seconds");
    for (auto& r : results) {
        std::printf("%-22s %-8s %8.1f\n", r.name.c_str(), r.verdict.c_str(), r.seconds);
        failed += r.verdict != "PASS";
    }
    std::printf("\n%zu scenarios: %zu passed, %d failed\n", results.size(),
                results.size() - failed, failed);
    return failed ? 1 : 0;
}
