// The scenario tour: plays every registered scenario (or the ones named) end
// to end, each in a scratch directory inside private namespaces, shows what
// each program prints as it happens, and ends with a summary table.
//
//   tour               play every scenario
//   tour NAME...       play the named ones
//   tour --list        list the scenarios
//   tour --describe NAME   the scenario's summary, folder, services, peers to
//                          link, panes and the shell's hint, one per line,
//                          fields split by tabs (for play.sh and crosstalk-trace)
//   tour --describe    every scenario so, each after a line "name<TAB>NAME"
//   tour --clean DIR   remove the System V objects keyed on DIR
//   tour --pcap DIR [NAME...]
//                      play every networked scenario (or the named ones) and
//                      record its loopback traffic into DIR/NAME.pcap
//   tour --wrap NAME -- COMMAND...
//                      play NAME once in fresh namespaces, its scene run by
//                      COMMAND... TOUR --isolated NAME, so a tool such as a
//                      system-call tracer sees the scenario and nothing else
//   tour --isolated NAME   play NAME in the namespaces it was started in
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/terminal.hpp"
#include "stage/capture.hpp"
#include "stage/isolate.hpp"
#include "stage/scene.hpp"
#include "tour/tour.hpp"

namespace {

constexpr std::chrono::seconds scenario_time_limit{180};

// A line a program printed, its control bytes shown as \xNN: the transcript
// stays readable, and no program drives the terminal it goes to.
std::string printable(std::string_view line) {
    std::string text(terminal_text_size(line.size()), '\0');
    text.resize(terminal_text(line.data(), line.size(), text.data(), text.size()));
    return text;
}

using namespace std::chrono_literals;

// Starts a capture of the scenario's own loopback; false, said, on failure.
bool start_capture(std::optional<stage::Capture>& capture, const std::string& file) {
    std::printf("\n-- tcpdump records this scenario's loopback traffic into %s\n", file.c_str());
    try {
        capture.emplace(file, scenario_time_limit + 30s);  // and no longer, should we be killed
        return true;
    } catch (const std::exception& e) {
        std::printf("!! FAILED: %s\n", e.what());
        return false;
    }
}

// Ends the capture once the scenario's last packet is in; true if nothing was lost.
bool finish_capture(stage::Capture& capture) {
    auto counts = capture.stop();
    std::printf("\n-- capture ended: %ld packets in %s, %ld dropped by the kernel\n",
                counts.captured, capture.file().c_str(), counts.dropped);
    bool whole = counts.whole();
    if (!whole)
        std::printf("!! FAILED: the capture is not whole; tcpdump said:\n%s\n",
                    counts.report.c_str());
    std::fflush(stdout);
    return whole;
}

// Ctrl-C: the scenario at hand plays to its end, which stops its programs
// and removes its scratch directory and System V objects, and no other
// scenario starts.
volatile sig_atomic_t interrupted = 0;

void on_interrupt(int) {
    if (!interrupted) {
        static const char text[] = "\ntour: interrupted; ending the scenario at hand\n";
        [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text, sizeof text - 1);
    }
    interrupted = 1;
}

// The child that plays a scenario catches it too, with a handler that does
// nothing, so as not to die there before its scene is torn down. (Programs
// it starts are in process groups of their own, out of the terminal's
// reach, and take back the default action when they exec.)
void catch_interrupt() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

// Runs in a child process of its own, so each scenario gets fresh namespaces
// (unless the caller made them already: --isolated). With a pcap file,
// tcpdump listens in those namespaces from before the first program starts
// until after the last has been stopped.
int play(const tour::Scenario& scenario, const std::string& pcap_file, bool isolate = true) {
    if (isolate) stage::isolate();
    std::optional<stage::Capture> capture;
    if (!pcap_file.empty() && !start_capture(capture, pcap_file)) return 1;
    stage::Scene scene(scenario.name);
    scene.on_line = [](const stage::Process& p, stage::Stream s, std::string_view line) {
        std::printf("  %-18s%s %s\n", p.name().c_str(), s == stage::Stream::err ? "!|" : " |",
                    printable(line).c_str());
        std::fflush(stdout);
    };
    tour::Tour t(scene);
    try {
        scenario.run(t);
    } catch (const std::exception& e) {
        t.check(false, e.what());
    }
    if (capture) {
        scene.stop_all();  // the packets of its closing sockets belong in the capture
        t.check(finish_capture(*capture), "tcpdump recorded every packet");
    }
    return t.ok() ? 0 : 1;  // the scene stops what is left as it goes
}

// The scene of --wrap: isolate, then become COMMAND... TOUR --isolated NAME.
[[noreturn]] void play_wrapped(const tour::Scenario& s, const std::vector<std::string>& command) {
    stage::isolate();
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::perror("tour: /proc/self/exe");
        _exit(127);
    }
    self[n] = '\0';
    std::vector<std::string> words = command;
    words.insert(words.end(), {self, "--isolated", s.name});
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "tour: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

// Plays one scenario in a child process (through `wrap` if given); true if it
// passed in time. A scenario that hangs is stopped and counted as failed.
bool play_in_child(const tour::Scenario& s, const std::string& pcap_dir,
                   const std::vector<std::string>& wrap = {}) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        std::printf("!! %s could not start: %s\n", s.name.c_str(), std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        signal(SIGINT, [](int) {});  // the parent says it, once
        if (!wrap.empty()) play_wrapped(s, wrap);
        _exit(play(s, pcap_dir.empty() ? "" : pcap_dir + "/" + s.name + ".pcap"));
    }
    auto deadline = std::chrono::steady_clock::now() + scenario_time_limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::printf("!! %s ran past %lld s and was stopped\n", s.name.c_str(),
                        static_cast<long long>(scenario_time_limit.count()));
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(100000);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

const tour::Scenario* find(const std::vector<const tour::Scenario*>& all, const std::string& name) {
    auto it = std::find_if(all.begin(), all.end(), [&](auto* s) { return s->name == name; });
    if (it != all.end()) return *it;
    std::fprintf(stderr, "tour: no scenario named \"%s\" (see --list)\n", name.c_str());
    return nullptr;
}

// One scenario as --describe prints it, one field a line.
void describe(const tour::Scenario& s) {
    std::printf("summary\t%s\n", s.summary.c_str());
    std::printf("folder\t%s\n", s.folder.c_str());
    for (auto& v : s.services) std::printf("service\t%s\n", v.c_str());
    for (auto& i : s.installs) std::printf("install\t%s\n", i.c_str());
    for (auto& p : s.panes)
        std::printf("pane\t%s\t%s\t%s\t%s\n", p.title.c_str(), p.command.c_str(), p.ready.c_str(),
                    p.until.c_str());
    if (!s.hint.empty()) std::printf("hint\t%s\n", s.hint.c_str());
}

struct Result {
    std::string name;
    bool passed;
    double seconds;
};

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<std::string> names(argv + 1, argv + argc);
    auto all = tour::scenarios();

    std::string pcap_dir;
    if (!names.empty() && names[0] == "--pcap") {
        if (names.size() < 2 || names[1].empty()) {
            std::fprintf(stderr, "tour: --pcap needs a directory\n");
            return 2;
        }
        std::error_code ec;
        std::filesystem::create_directories(names[1], ec);
        pcap_dir = std::filesystem::absolute(names[1], ec).lexically_normal().string();
        if (ec || !std::filesystem::is_directory(pcap_dir)) {
            std::fprintf(stderr, "tour: cannot make the directory %s\n", names[1].c_str());
            return 2;
        }
        names.erase(names.begin(), names.begin() + 2);
    }

    if (names.size() == 1 && names[0] == "--list") {
        for (auto* s : all) std::printf("%-22s %s\n", s->name.c_str(), s->summary.c_str());
        return 0;
    }
    if (names.size() == 1 && names[0] == "--describe") {
        for (auto* s : all) {
            std::printf("name\t%s\n", s->name.c_str());
            describe(*s);
        }
        return 0;
    }
    if (names.size() == 2 && names[0] == "--describe") {
        const tour::Scenario* scenario = find(all, names[1]);
        if (scenario == nullptr) return 2;
        describe(*scenario);
        return 0;
    }
    if (names.size() == 2 && names[0] == "--clean") {
        stage::remove_ipc(names[1]);
        return 0;
    }
    if (names.size() == 2 && names[0] == "--isolated") {
        const tour::Scenario* scenario = find(all, names[1]);
        return scenario == nullptr ? 2 : play(*scenario, "", false);
    }
    if (names.size() >= 4 && names[0] == "--wrap" && names[2] == "--") {
        const tour::Scenario* scenario = find(all, names[1]);
        if (scenario == nullptr) return 2;
        return play_in_child(*scenario, "", {names.begin() + 3, names.end()}) ? 0 : 1;
    }

    std::vector<const tour::Scenario*> chosen;
    if (names.empty())
        for (auto* s : all)
            if (pcap_dir.empty() || s->network) chosen.push_back(s);
    for (auto& name : names) {
        const tour::Scenario* scenario = find(all, name);
        if (scenario == nullptr) return 2;
        if (!pcap_dir.empty() && !scenario->network) {
            std::fprintf(stderr, "tour: %s sends nothing over the network: no capture to make\n",
                         name.c_str());
            return 2;
        }
        chosen.push_back(scenario);
    }
    if (chosen.empty()) {
        std::fprintf(stderr, "tour: no scenarios are registered\n");
        return 2;
    }

    catch_interrupt();
    std::vector<Result> results;
    for (auto* s : chosen) {
        if (interrupted) break;
        std::printf("\n==== %s: %s\n", s->name.c_str(), s->summary.c_str());
        std::fflush(stdout);
        auto begin = std::chrono::steady_clock::now();
        bool passed = play_in_child(*s, pcap_dir);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        std::printf("==== %s: %s\n", s->name.c_str(), passed ? "PASS" : "FAIL");
        results.push_back({s->name, passed, seconds});
    }

    int failed = 0;
    std::printf("\n%-22s %-8s %8s\n", "scenario", "verdict", "seconds");
    for (auto& r : results) {
        std::printf("%-22s %-8s %8.1f\n", r.name.c_str(), r.passed ? "PASS" : "FAIL", r.seconds);
        failed += !r.passed;
    }
    std::printf("\n%zu scenarios: %zu passed, %d failed\n", results.size(), results.size() - failed,
                failed);
    if (interrupted) {
        std::printf("interrupted: %zu of %zu scenarios played\n", results.size(), chosen.size());
        return 130;
    }
    return failed ? 1 : 0;
}
