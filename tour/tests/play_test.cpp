// ./crosstalk play, detached: every program of a scenario comes up in its
// own tmux pane, a shell pane lets the user act inside the scenario, and
// ending the session leaves no process, no namespace (and so no System V
// object) and no directory behind.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testkit/gtest.hpp"

namespace {

// Standard output of a shell command, and whether it succeeded.
struct Output {
    std::string text;
    bool ok = false;
};

Output run(const std::string& command) {
    Output out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.text.append(buf, n);
    out.ok = pclose(pipe) == 0;
    return out;
}

// A detached play session, ended when it goes out of scope if the test has
// not ended it itself: an assertion that cuts the test short leaves no tmux
// server, namespace holder or directory behind.
class Session {
   public:
    Session(std::string play, std::string dir) : play_(std::move(play)), dir_(std::move(dir)) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (!ended_) end();
    }
    Output end() {
        ended_ = true;
        return run(play_ + " --end " + dir_ + " 2>&1");
    }

   private:
    std::string play_, dir_;
    bool ended_ = false;
};

std::vector<std::vector<std::string>> tab_lines(const std::string& text) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
        lines.push_back(fields);
    }
    return lines;
}

std::string link_of(const std::string& path) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    return ec ? "" : target.string();
}

// Host pids of the processes in the IPC namespace `ns` ("ipc:[...]").
std::vector<int> members_of(const std::string& ns) {
    std::vector<int> pids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (link_of("/proc/" + name + "/ns/ipc") == ns) pids.push_back(std::stoi(name));
    }
    return pids;
}

// Each process as "PID NAME STATE", one a line: what a failure shows of
// the processes left behind.
std::string listed(const std::vector<int>& pids) {
    std::string text;
    for (int pid : pids) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string name, state;
        // "Field:\tvalue" -> value
        auto value = [](const std::string& line) {
            size_t at = line.find_first_not_of(" \t", line.find(':') + 1);
            return at == std::string::npos ? std::string() : line.substr(at);
        };
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Name:", 0) == 0) name = value(line);
            if (line.rfind("State:", 0) == 0) state = value(line);
        }
        text += std::to_string(pid) + " " + name + " " + state + "\n";
    }
    return text;
}

// The child of `parent`: the init of the namespaces play.sh made.
int child_of(int parent) {
    auto kids = stage::children_of(parent);
    return kids.empty() ? 0 : kids.front();
}

struct Played {
    const char* scenario;
    bool makes_ipc_objects;  // System V objects, seen in the scenario's namespace
};
void PrintTo(const Played& p, std::ostream* os) {
    *os << p.scenario;
}
class Play : public ::testing::TestWithParam<Played> {};

}  // namespace

TEST_P(Play, EveryProgramComesUpAndTeardownLeavesNothing) {
    ASSERT_EQ(geteuid(), 0u) << "play's namespaces need root";
    const std::string scenario = GetParam().scenario;
    const std::string build = CROSSTALK_BUILD_DIR;
    const std::string play = std::string(CROSSTALK_SOURCE_DIR) + "/tour/play.sh";

    auto described = run(build + "/tour/tour --describe " + scenario);
    ASSERT_TRUE(described.ok);
    std::vector<std::vector<std::string>> expected;  // title, command, ready
    for (auto& fields : tab_lines(described.text))
        if (fields.size() >= 3 && fields[0] == "pane")
            expected.push_back({fields[1], fields[2], fields.size() > 3 ? fields[3] : ""});
    ASSERT_FALSE(expected.empty());
    // A scenario with a port mapper among its panes needs rpcbind to run.
    for (const auto& pane : expected)
        if (pane[1].rfind("rpcbind", 0) == 0) REQUIRE_PORTMAPPER();

    auto started = run(play + " " + build + " " + scenario + " --detached 2>&1");
    ASSERT_TRUE(started.ok) << started.text;
    // Every pane got ready in time: its text shown, or its check (the port
    // mapper answering, a server registered) passed.
    EXPECT_EQ(started.text.find("did not get ready"), std::string::npos) << started.text;
    const std::string dir = started.text.substr(0, started.text.find('\n'));
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << started.text;
    Session session(play, dir);
    const std::string tmux = "tmux -S " + dir + "/.tmux ";

    // Every pane, in order, titled with its program, showing its first
    // words; then the shell.
    auto panes = tab_lines(run(tmux + "list-panes -t play -F '#{pane_id}\t#{pane_title}'").text);
    ASSERT_EQ(panes.size(), expected.size() + 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(panes[i].size(), 2u);
        EXPECT_EQ(panes[i][1], expected[i][0]);
        std::string screen = run(tmux + "capture-pane -p -t " + panes[i][0]).text;
        if (!expected[i][2].empty()) {
            EXPECT_NE(screen.find(expected[i][2]), std::string::npos)
                << expected[i][0] << " shows:\n"
                << screen;
        }
        EXPECT_EQ(screen.find("ended: 127"), std::string::npos) << expected[i][1] << " not found";
    }

    // The scenario lives in namespaces of its own, held by play's holder.
    std::ifstream state(dir + "/.play");
    std::string line;
    int holder = 0;
    while (std::getline(state, line))
        if (line.rfind("holder=", 0) == 0) holder = std::stoi(line.substr(7));
    ASSERT_GT(holder, 0);
    int init = child_of(holder);
    ASSERT_GT(init, 0);
    const std::string ns = link_of("/proc/" + std::to_string(init) + "/ns/ipc");
    ASSERT_FALSE(ns.empty());
    EXPECT_NE(ns, link_of("/proc/self/ns/ipc"));
    EXPECT_GT(members_of(ns).size(), expected.size()) << "the programs run in the namespace";

    // The shell pane shows its hint; a command typed there runs in the
    // scenario's namespaces and directory, and finds the programs.
    ASSERT_EQ(panes.back().size(), 2u);
    EXPECT_EQ(panes.back()[1], "shell (in the scenario)");
    const std::string shell = panes.back()[0];
    std::string program;  // the first pane's that is one of ours
    for (auto& pane : expected) {
        program = pane[1].substr(0, pane[1].find(' '));
        if (std::filesystem::exists(build + "/bin/" + program)) break;
    }
    stage::Scene waiter("play-shell");
    std::string screen;
    auto shows = [&](const std::string& text) {
        return waiter.until([&] {
            screen = run(tmux + "capture-pane -p -J -S - -t " + shell).text;
            return screen.find(text) != std::string::npos;
        });
    };
    EXPECT_TRUE(shows("Try: ")) << screen;
    ASSERT_TRUE(run(tmux + "send-keys -t " + shell +
                    " 'echo \"in:$PWD:$(readlink /proc/self/ns/ipc):$(command -v " + program +
                    ")\"' Enter")
                    .ok);
    EXPECT_TRUE(shows("in:" + dir + ":" + ns + ":" + build + "/bin/" + program)) << screen;
    if (GetParam().makes_ipc_objects) {
        // The programs made their System V objects in there.
        auto objects = run("nsenter -t " + std::to_string(init) + " --ipc ipcs");
        EXPECT_NE(objects.text.find("0x"), std::string::npos) << objects.text;
    }

    auto ended = session.end();
    EXPECT_TRUE(ended.ok) << ended.text;
    EXPECT_FALSE(std::filesystem::exists(dir));
    // No process is left in the namespace, so the kernel has dropped it with
    // every queue, segment and semaphore set the programs made there.
    // Killed processes can take a while to go on a busy machine (a sanitizer
    // build unmaps a lot): the deadline is generous, what counts is that they go.
    stage::Scene scene("play");
    EXPECT_TRUE(scene.until([&] { return members_of(ns).empty(); }, std::chrono::seconds(30)))
        << "processes left:\n"
        << listed(members_of(ns));
    EXPECT_NE(kill(holder, 0), 0) << "play's holder is still running";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Play,
                         ::testing::Values(Played{"calculator", true}, Played{"duochat", true},
                                           Played{"rpc", false}),
                         [](const auto& info) { return std::string(info.param.scenario); });
