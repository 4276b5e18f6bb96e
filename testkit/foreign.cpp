#include "testkit/foreign.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace testkit {

bool have_root() {
    return geteuid() == 0;
}

namespace {

// Whether `id` is one of the ids a map file of /proc/self (uid_map,
// gid_map) lists as this namespace's: each line maps `count` ids from
// `first` on.
bool id_mapped(const char* map_file, unsigned id) {
    std::ifstream map(map_file);
    unsigned long first = 0, outside = 0, count = 0;
    while (map >> first >> outside >> count)
        if (id >= first && id - first < count) return true;
    return false;
}

}  // namespace

bool foreign_user_mapped() {
    return id_mapped("/proc/self/uid_map", foreign_uid) &&
           id_mapped("/proc/self/gid_map", foreign_uid);
}

bool become_foreign_user() {
    // Groups first: once the user is dropped, they can no longer be.
    return setgroups(0, nullptr) == 0 && setresgid(foreign_uid, foreign_uid, foreign_uid) == 0 &&
           setresuid(foreign_uid, foreign_uid, foreign_uid) == 0;
}

bool as_foreign_user(const std::function<bool()>& work) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) _exit(become_foreign_user() && work() ? 0 : 1);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testkit
