#include "testkit/isolate.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace testkit {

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

}  // namespace

bool isolate() {
    if (done) return true;
    if (geteuid() != 0) {
        std::fprintf(stderr,
                     "testkit: not root, so no private namespaces: tests share the host's "
                     "network and IPC, and those that need raw sockets will fail\n");
        return false;
    }
    if (unshare(CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWNS) != 0) {
        std::fprintf(stderr, "testkit: unshare: %s\n", std::strerror(errno));
        return false;
    }
    // Our mounts must not leak back to the host's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "testkit: making mounts private: %s\n", std::strerror(errno));
        return false;
    }
    if (!loopback_up()) {
        std::fprintf(stderr, "testkit: bringing up loopback: %s\n", std::strerror(errno));
        return false;
    }
    // rpcbind keeps its socket and lock under /run; give it a /run of its own.
    if (mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        std::fprintf(stderr, "testkit: private /run: %s\n", std::strerror(errno));
        return false;
    }
    done = true;
    return true;
}

void take_turn() {
    // One lock per user: another user's tests could not open ours anyway.
    std::string path = "/tmp/crosstalk-tests-" + std::to_string(geteuid()) + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "testkit: %s: %s; running without waiting for a turn\n", path.c_str(),
                     std::strerror(errno));
        return;
    }
    std::fprintf(stderr, "testkit: no private namespaces: waiting for other tests to finish\n");
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    // The descriptor stays open: the turn ends with the process.
}

}  // namespace testkit
