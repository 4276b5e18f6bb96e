// Where the engine's own safety rests on what it finds on the machine:
// the lock the tests take turns on, and whether user nobody exists in the
// user namespace a test runs in.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "testkit/gtest.hpp"

using namespace stage;

namespace {

// A lock file someone made first in a directory everyone may write to.
struct LockCase {
    const char* what;
    uid_t owner;
    bool symlink;
    bool ours;
};

TEST(TurnLock, OnlyAPlainFileOfOursIsTaken) {
    REQUIRE_ROOT();  // makes files owned by another user
    ScratchDir dir("turn-lock");
    chmod(dir.path().c_str(), 0777);  // not sticky: nothing else guards the file
    const LockCase cases[] = {
        {"made by us", 0, false, true},
        {"made first by nobody, open to all", foreign_uid, false, false},
        {"a link made by nobody to a file of ours", foreign_uid, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir.path() + "/lock";
        unlink(path.c_str());
        if (c.symlink) {
            std::string target = dir.path() + "/ours";
            close(open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
            ASSERT_EQ(lchown(path.c_str(), c.owner, c.owner), 0);
        } else if (c.owner != 0) {
            int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(fchown(fd, c.owner, c.owner), 0);
            ASSERT_EQ(fchmod(fd, 0666), 0);
            close(fd);
        }
        int fd = open_turn_lock(path);
        EXPECT_EQ(fd >= 0, c.ours);
        if (fd >= 0) close(fd);
    }
}

TEST(TurnLock, LivesInTheRuntimeDirectoryWhenThereIsOne) {
    ScratchDir runtime("runtime");
    chmod(runtime.path().c_str(), 0700);
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    std::string before = saved ? saved : "";
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    std::string inside = turn_lock_path();
    setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
    std::string fallback = turn_lock_path();
    if (saved)
        setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(inside, runtime.path() + "/crosstalk-tests.lock");
    EXPECT_EQ(fallback, "/tmp/crosstalk-tests-" + std::to_string(geteuid()) + ".lock");
}

// Writes `text` to the file at `path`; true if all of it went.
bool put(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (fd >= 0) close(fd);
    return ok;
}

// Whether foreign_user_mapped() holds in a child that enters a user
// namespace whose uid and gid maps are `map` ("INSIDE OUTSIDE COUNT"
// lines). Only a process outside the namespace may write a map of more
// than its own id: the child waits for us to write it.
std::optional<bool> mapped_in_child(const std::string& map) {
    int entered[2], written[2];
    if (pipe2(entered, O_CLOEXEC) != 0) return std::nullopt;
    if (pipe2(written, O_CLOEXEC) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        char byte = unshare(CLONE_NEWUSER) == 0 ? 'y' : 'n';
        if (write(entered[1], &byte, 1) != 1 || byte != 'y') _exit(2);
        if (read(written[0], &byte, 1) != 1 || byte != 'y') _exit(2);
        _exit(foreign_user_mapped() ? 0 : 1);
    }
    close(entered[1]);
    close(written[0]);
    char byte = 'n';
    if (pid > 0 && read(entered[0], &byte, 1) == 1 && byte == 'y') {
        std::string proc = "/proc/" + std::to_string(pid);
        bool ok = put(proc + "/uid_map", map) && put(proc + "/gid_map", map);
        byte = ok ? 'y' : 'n';
        if (write(written[1], &byte, 1) != 1) byte = 'n';
    }
    close(entered[0]);
    close(written[1]);
    int status = 0;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pid <= 0 || byte != 'y' || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
        return std::nullopt;
    return WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(ForeignUser, MappedOnlyWhenTheNamespaceReachesNobody) {
    REQUIRE_ROOT();  // and where nobody exists, to map it into the child's namespace
    // Outer ids that exist wherever the test runs: nobody's and those below.
    // (Each line stays within one range of our own map, as the kernel asks.)
    struct {
        const char* map;
        bool mapped;
    } cases[] = {
        {"0 0 1\n", false},                // only root: a user without subordinate ids
        {"0 0 1\n1 1 65533\n", false},     // up to nobody's id, not including it
        {"0 0 1\n65534 65534 1\n", true},  // nobody itself, on a line of its own
        {"0 0 1\n1 1 65534\n", true},      // a subordinate range that reaches it
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.map);
        EXPECT_EQ(mapped_in_child(c.map), c.mapped);
    }
}
