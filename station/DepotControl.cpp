// DepotControl: the station master.
//
// Trains are TCP clients of 127.0.0.1 port 8000. Each admitted train gets one
// 16-byte reply, the socket address of the first free platform (127.0.0.1,
// port 8001, 8002 or 8003), and the station master prints that platform's
// number. Which platforms are free stands in the platform table, a shared
// memory segment that the platform processes write; the station master only
// reads it, and after each reply wakes the three platform processes with
// SIGUSR1 so that they look at the table again. It admits at most one train
// a second, and none while every platform is busy.
//
// Run each in a terminal of its own, all in one directory:
//
//   platform 1      platform 2 -b      platform 3 -b    (the platform processes)
//   DepotControl
//   train A           (prints "Train A: platform at 127.0.0.1 port 8001")
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "lib/fail.hpp"
#include "lib/signal.hpp"
#include "lib/sysv.hpp"
#include "station/station.hpp"

// The port of each platform, in platform order.
int ports[platform_count] = {8001, 8002, 8003};

int shmid;
// The platform processes change the table at any time: every read must go to
// the segment itself, never to a copy the compiler kept in a register.
volatile platform_table* p;

// Number (1..3) of the first free platform, or 0 when all are busy.
static int first_free() {
    for (int i = 0; i < platform_count; ++i)
        if (p->platform[i] != 0) return i + 1;
    return 0;
}

// Wake the platform processes. A word of 0 names no process, and kill() of 0
// or of a negative number would signal a whole process group (our own, for
// 0, and we do not handle SIGUSR1), so only real process ids are signalled.
static void wake_platforms() {
    for (int i = 0; i < platform_count; ++i) {
        pid_t pid = p->pid[i];
        // A slot may outlive its platform (the table keeps pids): look first.
        if (pid > 0) signal_checked(pid, SIGUSR1, false);
    }
}

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);

    key_t key = ftok(".", station_project_id);
    if (key == -1) fail("Could not create key", 0);
    shmid = owned_shmget(key, sizeof(platform_table), IPC_CREAT | 0600);
    if (shmid == -1) fail("Could not create shared memory", 0);
    void* at = shmat(shmid, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) fail("Could not attach", 0);
    p = static_cast<volatile platform_table*>(at);

    int sfd = socket(AF_INET, SOCK_STREAM, 0);
    if (sfd == -1) fail("Could not create socket", 0);
    // Station masters may share the port; the kernel spreads the trains.
    int on = 1;
    setsockopt(sfd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);

    sockaddr_in station;
    std::memset(&station, 0, sizeof station);
    station.sin_family = AF_INET;
    station.sin_port = htons(station_port);
    station.sin_addr.s_addr = inet_addr("127.0.0.1");
    if (bind(sfd, reinterpret_cast<sockaddr*>(&station), sizeof station) == -1)
        fail("Could not bind", 0);
    if (listen(sfd, 10) == -1) fail("Could not listen", 0);

    // One reply record serves every train; only the port changes.
    sockaddr_in reply;
    std::memset(&reply, 0, sizeof reply);
    reply.sin_family = AF_INET;
    reply.sin_addr.s_addr = inet_addr("127.0.0.1");
    static_assert(sizeof reply == 16);

    for (;;) {
        // While every platform is busy, trains wait in the listen backlog.
        if (first_free() != 0) {
            int nsfd = accept(sfd, nullptr, nullptr);
            if (nsfd == -1) fail("Could not accept", 0);

            // The platforms may all have filled up while we waited in accept.
            // The train is ours now, so it waits until one is free again.
            int platform;
            while ((platform = first_free()) == 0) sleep(1);

            printf("%d\n", platform);
            reply.sin_port = htons(static_cast<uint16_t>(ports[platform - 1]));
            if (send(nsfd, &reply, sizeof reply, 0) == -1)
                perror("Could not send");
            else
                wake_platforms();
            // The train has all it needs; keeping its connection open would
            // cost a descriptor per train for ever.
            close(nsfd);
        }
        sleep(1);
    }
}
