// The scene's own promises where the programs' tests lean on them without
// looking: where a program's streams go, what it cost once it has ended,
// and which processes a stop reaches; and which program a tool name finds.
// The programs here are /bin/sh lines.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "stage/capture.hpp"
#include "stage/proc.hpp"
#include "testkit/gtest.hpp"

using namespace stage;

namespace {

// What arrives on `fd` until its writers close it, or until `timeout`.
std::string read_to_end(int fd, Duration timeout = default_timeout) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left =
            std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
            return text + "<timeout>";
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return text;
        text.append(buf, static_cast<size_t>(n));
    }
}

// Whether a process is gone (or dead and waiting to be reaped by init).
bool ended(pid_t pid) {
    char state = state_of(pid);
    return state == 0 || state == 'Z';
}

}  // namespace

TEST(Scene, StreamsGoToTheCallersDescriptorsOrNowhere) {
    Scene scene("scene-streams");
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(write(in[1], "hello\n", 6), 6);
    close(in[1]);
    auto& sh = scene.start("/bin/sh", {"-c", "read line; echo \"out:$line\"; echo err >&2"},
                           {.in = in[0], .out = out[1], .err = discard});
    // The caller's descriptors stay the caller's.
    EXPECT_NE(fcntl(in[0], F_GETFD), -1);
    EXPECT_NE(fcntl(out[1], F_GETFD), -1);
    close(in[0]);
    close(out[1]);
    // The end comes once the program is gone: no copy of the write end
    // leaked into it beyond its standard output.
    EXPECT_EQ(read_to_end(out[0]), "out:hello\n");
    close(out[0]);
    EXPECT_EXIT_CODE(sh.wait_exit(), 0);
    EXPECT_EQ(sh.out(), "") << "not the scene's to keep";
    EXPECT_EQ(sh.err(), "");
    EXPECT_FALSE(sh.write("more\n")) << "standard input was not the scene's pipe";
}

TEST(Scene, ACallersStandardStreamBesideThePipes) {
    // The program's error goes to what is this process's standard output,
    // while its own standard output is the scene's pipe: 1 is taken over by
    // the pipe in the child first, and must not be what error is copied from.
    Scene scene("scene-inherit");
    int caught[2];
    ASSERT_EQ(pipe2(caught, O_CLOEXEC), 0);
    int saved = dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(caught[1], STDOUT_FILENO), STDOUT_FILENO);
    close(caught[1]);
    Process* sh = nullptr;
    try {
        sh =
            &scene.start("/bin/sh", {"-c", "echo to-out; echo to-err >&2"}, {.err = STDOUT_FILENO});
    } catch (...) {
    }
    dup2(saved, STDOUT_FILENO);
    close(saved);
    ASSERT_NE(sh, nullptr);
    EXPECT_EQ(read_to_end(caught[0]), "to-err\n");
    close(caught[0]);
    EXPECT_EXIT_CODE(sh->wait_exit(), 0);
    EXPECT_EQ(sh->out(), "to-out\n");
    EXPECT_EQ(sh->err(), "");
}

TEST(Scene, CpuSecondsOfAnEndedProgramAreWhatItUsed) {
    Scene scene("scene-cpu");
    auto& sh =
        scene.start("/bin/sh", {"-c", "i=0; while [ $i -lt 300000 ]; do i=$((i + 1)); done"});
    EXPECT_EXIT_CODE(sh.wait_exit(60s), 0);
    // Reaped: its pid names no process of ours any more, yet what it used is
    // known (its /proc entry is gone: this used to say 0).
    EXPECT_GT(sh.cpu_seconds(), 0.05);
}

TEST(Scene, StopsReachTheWholeGroup) {
    Scene scene("scene-stop");
    // A leader that waits for its child, stopped while both run.
    auto& waiting = scene.start("/bin/sh", {"-c", "sleep 100 >/dev/null & echo $!; wait"});
    ASSERT_TRUE(waiting.expect("\n"));
    pid_t child = std::stoi(waiting.out());
    // A leader that ends at once, leaving its child in the group.
    auto& leaving = scene.start("/bin/sh", {"-c", "sleep 100 >/dev/null & echo $!"});
    EXPECT_EXIT_CODE(leaving.wait_exit(), 0);
    pid_t orphan = std::stoi(leaving.out());

    waiting.stop();
    EXPECT_FALSE(waiting.running());
    EXPECT_TRUE(scene.until([&] { return ended(child); })) << "the leader's child outlived stop()";
    EXPECT_FALSE(ended(orphan)) << "another process's group was reached";

    // The group of a reaped leader is still killed while a child holds it.
    scene.stop_all();
    EXPECT_TRUE(scene.until([&] { return ended(orphan); }));
}

// A directory named like the tool earlier on PATH is no program: the tool
// found is the real one further on, as the shell would run it.
TEST(FindTool, PassesOverADirectoryOfTheSameName) {
    Scene scene("find-tool");
    ASSERT_EQ(mkdir(scene.path("env").c_str(), 0755), 0);
    const char* old = std::getenv("PATH");
    std::string saved = old ? old : "";
    setenv("PATH", (scene.dir() + ":" + saved).c_str(), 1);
    std::string found = find_tool("env");
    setenv("PATH", saved.c_str(), 1);
    EXPECT_NE(found, scene.path("env"));
    EXPECT_FALSE(found.empty());
    EXPECT_EQ(find_tool("no-such-tool-here"), "");
}
