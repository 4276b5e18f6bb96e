// platform: one platform process of the station.
//
// Publishes its process id in the platform table (the 24-byte segment keyed
// with ftok(".", 37) that DepotControl reads) and keeps its platform's word
// there: 1 while the platform is free, 0 while it is busy. Type "free" or
// "busy" on standard input to change it. Each time the station master sends
// a train somewhere it wakes every platform with SIGUSR1; the platform then
// reads the table again and says which platforms are free. End of input (or
// SIGINT, SIGTERM, or SIGHUP as its terminal closes) closes the platform: its
// word and pid slot are cleared.
//
//   platform N [-b]
//     N   the platform number: 1, 2 or 3
//     -b  open busy (default: free)
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/sysv.hpp"
#include "station/station.hpp"

static void usage() {
    fprintf(stderr, "usage: platform N [-b]   (N is 1, 2 or 3)\n");
    exit(2);
}

static volatile platform_table* attach_table() {
    key_t key = ftok(".", station_project_id);
    if (key == -1) {
        perror("platform: ftok");
        exit(1);
    }
    int id = owned_shmget(key, sizeof(platform_table), IPC_CREAT | 0600);
    if (id == -1) {
        perror("platform: shmget");
        exit(1);
    }
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        perror("platform: shmat");
        exit(1);
    }
    return static_cast<volatile platform_table*>(at);
}

static void report_free(int n, volatile platform_table* table) {
    std::string list;
    for (int i = 0; i < platform_count; ++i)
        if (table->platform[i] != 0) list += " " + std::to_string(i + 1);
    printf("Platform %d: woken; free platforms:%s\n", n, list.empty() ? " none" : list.c_str());
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bool busy = false;
    for (int opt; (opt = getopt(argc, argv, "b")) != -1;) {
        if (opt != 'b') usage();
        busy = true;
    }
    if (optind + 1 != argc) usage();
    const char* arg = argv[optind];
    if (std::strlen(arg) != 1 || arg[0] < '1' || arg[0] > '0' + platform_count) usage();
    int n = arg[0] - '0';

    // The signals arrive through a descriptor, so one poll() waits for them
    // and for typed commands alike, and none is lost between the two.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGHUP);  // its terminal closed
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
    if (sfd == -1) {
        perror("platform: signalfd");
        return 1;
    }

    volatile platform_table* table = attach_table();
    pid_t self = getpid();
    table->platform[n - 1] = busy ? 0 : 1;
    table->pid[n - 1] = self;
    printf("Platform %d open (%s), pid %d\n", n, busy ? "busy" : "free", static_cast<int>(self));

    std::string pending;  // a command line not yet complete
    bool open = true;
    while (open) {
        pollfd fds[2] = {{0, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(fds, 2, -1) == -1) {
            perror("platform: poll");
            break;
        }
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info;
            if (read(sfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                if (info.ssi_signo == SIGUSR1)
                    report_free(n, table);
                else
                    open = false;
            }
        }
        if (open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[256];
            ssize_t got = read(0, buf, sizeof buf);
            if (got <= 0) break;  // end of input closes the platform
            pending.append(buf, static_cast<size_t>(got));
            for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line == "free" || line == "busy") {
                    table->platform[n - 1] = line == "free" ? 1 : 0;
                    printf("Platform %d is %s\n", n, line.c_str());
                } else if (!line.empty()) {
                    printf("Platform %d: type free or busy\n", n);
                }
            }
            if (pending.size() > 4096) pending.clear();  // no command is that long
        }
    }

    table->platform[n - 1] = 0;
    if (table->pid[n - 1] == self) table->pid[n - 1] = 0;
    printf("Platform %d closed\n", n);
    return 0;
}
