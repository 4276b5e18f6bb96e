#include "lib/signal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Through syscall(2): this C library's <sys/pidfd.h> declares its wrapper
// without C linkage, so C++ cannot link against it.
static int pidfd_open_(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// A pidfd turns readable once its process has ended.
static bool ended(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

static int refuse(pid_t pid, const char* why, int err) {
    fprintf(stderr, "%s: pid %d not signalled: %s\n", program_invocation_short_name,
            static_cast<int>(pid), why);
    errno = err;
    return -1;
}

// The value after `field` ("State:", "Uid:") in /proc/PID/status text.
static const char* field_of(const char* status, const char* field) {
    const char* at = strstr(status, field);
    if (at == nullptr) return nullptr;
    at += strlen(field);
    while (*at == ' ' || *at == '\t') ++at;
    return at;
}

int signal_checked(pid_t pid, int sig, bool same_program) {
    // 0 and negative numbers name process groups, never one process.
    if (pid <= 0) return refuse(pid, "no process", ESRCH);

    // Held from here on, the pidfd names this process and no later one.
    int pidfd = pidfd_open_(pid);
    if (pidfd < 0) return refuse(pid, "no such process", ESRCH);

    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
    char status[4096];
    ssize_t got = -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        got = read(fd, status, sizeof status - 1);
        close(fd);
    }
    const char* why = nullptr;
    char owner[64];
    int err = EPERM;
    if (got <= 0) {
        why = "no such process";
        err = ESRCH;
    } else {
        status[got] = '\0';
        const char* state = field_of(status, "State:");
        const char* uids = field_of(status, "Uid:");
        if (state == nullptr || *state == 'Z' || *state == 'X') {
            why = "it has ended";
            err = ESRCH;
        } else {
            char* end = nullptr;
            unsigned long real = uids ? strtoul(uids, &end, 10) : ~0ul;
            unsigned long effective = end ? strtoul(end, nullptr, 10) : ~0ul;
            uid_t self = geteuid();
            if (real != self && effective != self) {
                snprintf(owner, sizeof owner, "it belongs to uid %lu", effective);
                why = owner;
            }
        }
    }
    if (why == nullptr && same_program) {
        struct stat ours, theirs;
        snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(pid));
        if (stat("/proc/self/exe", &ours) < 0 || stat(path, &theirs) < 0 ||
            ours.st_dev != theirs.st_dev || ours.st_ino != theirs.st_ino)
            why = "it is not a copy of this program";
    }
    if (why != nullptr) {
        close(pidfd);
        return refuse(pid, why, err);
    }
    // The process looked at has not ended, so its number is still its own:
    // no other process can have been given it. The signal goes by kill(2),
    // which traces show with its target.
    bool gone = ended(pidfd);
    close(pidfd);
    if (gone) return refuse(pid, "it has ended", ESRCH);
    if (kill(pid, sig) < 0) {
        err = errno;
        return refuse(pid, err == ESRCH ? "it has ended" : "the signal was refused", err);
    }
    return 0;
}
