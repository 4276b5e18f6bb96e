#include "stage/isolate.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace stage {

namespace {

bool done = false;

bool loopback_up() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(fd);
    return ok;
}

bool write_file(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// For an ordinary user: a user namespace of its own in which it is root,
// with only its own ids mapped. The launcher does better (it maps the
// user's subordinate ids too, so that user nobody exists for the tests that
// play a second user); this serves a test run by hand.
bool become_namespace_root() {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0) return false;
    // An unprivileged map of our own group needs setgroups refused first.
    return write_file("/proc/self/setgroups", "deny") &&
           write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
           write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

}  // namespace

bool isolate() {
    if (done) return true;
    if (geteuid() != 0 && !become_namespace_root()) {
        std::fprintf(stderr,
                     "stage: not root and no user namespace (%s), so no private namespaces: "
                     "tests share the host's network and IPC, and those that need raw sockets "
                     "will fail\n",
                     std::strerror(errno));
        return false;
    }
    if (unshare(CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "stage: unshare: %s\n", std::strerror(errno));
        return false;
    }
    // Our mounts must not leak back to the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "stage: making mounts private: %s\n", std::strerror(errno));
        return false;
    }
    if (!loopback_up()) {
        std::fprintf(stderr, "stage: bringing up loopback: %s\n", std::strerror(errno));
        return false;
    }
    // rpcbind keeps its socket and lock under /run; give it a /run of its own.
    if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        std::fprintf(stderr, "stage: private /run: %s\n", std::strerror(errno));
        return false;
    }
    done = true;
    return true;
}

std::string turn_lock_path() {
    // The user's runtime directory is the user's alone; /tmp is everybody's,
    // so there the file is checked on opening.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtime != nullptr && *runtime == '/' && lstat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == geteuid())
        return std::string(runtime) + "/crosstalk-tests.lock";
    return "/tmp/crosstalk-tests-" + std::to_string(geteuid()) + ".lock";
}

int open_turn_lock(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "stage: %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    // Another user may have made it first, and hold it for ever: only a
    // plain file of our own is a lock of ours.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        std::fprintf(stderr, "stage: %s is not a file of ours (it belongs to uid %u)\n",
                     path.c_str(), static_cast<unsigned>(st.st_uid));
        close(fd);
        return -1;
    }
    return fd;
}

void take_turn() {
    std::string path = turn_lock_path();
    int fd = open_turn_lock(path);
    if (fd < 0) {
        std::fprintf(stderr, "stage: running without waiting for a turn\n");
        return;
    }
    std::fprintf(stderr, "stage: no private namespaces: waiting for other tests to finish\n");
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // The descriptor stays open: the turn ends with the process.
}

}  // namespace stage
