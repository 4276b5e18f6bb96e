/*
 * Sends the caller's later children into a new pid namespace until destruction, and uses up its
 * low pids with short-lived processes so that a chosen number comes next.
 */
#include "stage/pidns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <sstream>
#include <string>

#include "stage/proc.hpp"

namespace stage {

// Pid 1 of the namespace: reaps whatever is left to it, until killed.
[[noreturn]] static void init_loop() {
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // Blocked, a SIGCHLD that arrives between the last waitpid and sigwait stays pending, so no
    // orphan is missed.
    sigprocmask(SIG_BLOCK, &chld, nullptr);
    for (;;) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        int sig = 0;
        sigwait(&chld, &sig);
    }
}

FreshPidNamespace::FreshPidNamespace() : ours_(open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC)) {
    // unshare moves only later children, so the fork below becomes pid 1; on failure init_ stays
    // -1.
    if (ours_ < 0 || unshare(CLONE_NEWPID) != 0) return;
    init_ = fork();
    if (init_ == 0) init_loop();
}

FreshPidNamespace::~FreshPidNamespace() {
    if (init_ > 0) {
        kill(init_, SIGKILL);
        while (waitpid(init_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (ours_ >= 0) {
        setns(ours_, CLONE_NEWPID);
        close(ours_);
    }
}

pid_t inner_pid(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    // Outermost pid comes first: "NSpid: 4242 10" gives 10.
    while (std::getline(status, line))
        if (line.rfind("NSpid:", 0) == 0) return std::stoi(line.substr(line.find_last_of(" \t")));
    return 0;
}

bool fill_pids_before(Scene& scene, pid_t next) {
    for (;;) {
        auto& filler = scene.start("/bin/true");
        // Read before wait_exit reaps the filler, while its /proc entry still exists.
        pid_t got = inner_pid(filler.pid());
        if (!filler.wait_exit()) return false;
        if (got <= 0 || got >= next) return false;
        // For next = 10, stops once a filler got 9.
        if (got == next - 1) return true;
    }
}

}  // namespace stage
