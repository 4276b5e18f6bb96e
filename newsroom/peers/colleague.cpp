// colleague: the newsroom's colleague, held while a live telecast runs.
//
// Publishes its pid in slot 3 of the pid table. A reader that begins a live
// telecast sends it SIGUSR1 (hold) and, when the telecast is over, SIGUSR2
// (release); the colleague prints each, with the sender's pid. SIGINT or
// SIGTERM (or SIGHUP, its terminal closing) ends it, clearing slot 3 if it
// still holds our pid.
//
//   colleague
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "lib/sysv.hpp"
#include "newsroom/newsroom.hpp"

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // The signals are taken one by one with sigwaitinfo, in main: no
    // handler, so printing and the pid table are safe to use.
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGUSR1);
    sigaddset(&wanted, SIGUSR2);
    sigaddset(&wanted, SIGINT);
    sigaddset(&wanted, SIGTERM);
    sigaddset(&wanted, SIGHUP);  // its terminal closed
    sigprocmask(SIG_BLOCK, &wanted, nullptr);

    key_t key = ftok(".", newsroom_project);
    if (key == -1) {
        perror("colleague: ftok");
        return 1;
    }
    int shmid = owned_shmget(key, pid_table_size, IPC_CREAT | 0600);
    if (shmid == -1) {
        perror("colleague: shmget");
        return 1;
    }
    void* table = shmat(shmid, nullptr, 0);
    if (table == reinterpret_cast<void*>(-1)) {
        perror("colleague: shmat");
        return 1;
    }
    auto* slots = static_cast<int32_t*>(table);
    slots[colleague_slot] = getpid();
    printf("Colleague %d in slot %d, at work\n", static_cast<int>(getpid()), colleague_slot);

    bool on_hold = false;
    for (;;) {
        siginfo_t info;
        int sig = sigwaitinfo(&wanted, &info);
        if (sig == -1) continue;  // EINTR: a signal we do not wait for
        int from = static_cast<int>(info.si_pid);
        if (sig == SIGUSR1) {
            printf(on_hold ? "SIGUSR1 from %d: still on hold\n"
                           : "SIGUSR1 from %d: on hold, a live telecast is on\n",
                   from);
            on_hold = true;
        } else if (sig == SIGUSR2) {
            printf(on_hold ? "SIGUSR2 from %d: released, back at work\n"
                           : "SIGUSR2 from %d: not on hold\n",
                   from);
            on_hold = false;
        } else {
            if (slots[colleague_slot] == getpid()) slots[colleague_slot] = 0;
            puts("Colleague leaves slot 3");
            return 0;
        }
    }
}
