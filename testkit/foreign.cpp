#include "testkit/foreign.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testkit {

bool have_root() {
    return geteuid() == 0;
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
