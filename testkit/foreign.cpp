#include "testkit/foreign.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

bool plant_foreign_script(const std::string& dir, const std::string& name,
                          const std::string& marker) {
    if (chmod(dir.c_str(), 01777) != 0) return false;
    const std::string path = dir + "/" + name;
    const std::string script = "#!/bin/sh\necho ran > '" + marker + "'\n";
    return as_foreign_user([&] {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (fd < 0) return false;
        bool written =
            write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
        return close(fd) == 0 && written && chmod(path.c_str(), 0755) == 0;
    });
}

}  // namespace testkit
