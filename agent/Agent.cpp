// Agent: a travel agent that starts a taxi for every trip request.
//
// At start the agent claims the tourist spots named on its command line by
// writing its process id into their slots of the spot table (shared memory,
// ftok(".", 37)). Customers look up the agent of a spot there and post trip
// requests to the agent queue typed with that process id. For each request
// the agent prints it, starts "./Taxi LOCATION SPOT" in a child process and
// posts a taxi report of type 10 that carries the taxi's pid. SIGUSR1 tells
// the agent that a car got damaged.
//
//   Agent 3 7 &          # serve spots 3 and 7 (Taxi must be in this directory)
//   customer 12 3        # a trip from location 12 to spot 3
//   kill -USR1 <pid of Agent>
#include "agent/agent.hpp"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/exec.hpp"
#include "lib/fail.hpp"
#include "lib/pid.hpp"
#include "lib/sysv.hpp"

volatile spot_table* ptr;
int shmid;
int msqid;

static void sig_handler(int) {
    // printf is not safe in a handler; the text is fixed, so write(2) will do.
    // stdout is line-buffered and every line we print ends with its newline,
    // so nothing of ours sits in the buffer to be overtaken.
    static const char text[] = "One car got damaged! :( \n";
    ssize_t ignored = write(STDOUT_FILENO, text, sizeof text - 1);
    (void)ignored;
}

// An argument as atoi() reads it (no number counts as 0), but without its
// undefined behaviour for numbers beyond an int.
static long spot_number(const char* text) {
    errno = 0;
    long n = strtol(text, nullptr, 10);
    if (errno == ERANGE || n > INT_MAX || n < INT_MIN) return -1;
    return n;
}

static void claim_spots(int argc, char** argv) {
    pid_t self = getpid();
    for (int i = 1; i < argc; ++i) {
        long spot = spot_number(argv[i]);
        if (spot < 0 || spot >= spot_count) {
            fprintf(stderr, "Spot %s is outside 0 to %d: not claimed\n", argv[i], spot_count - 1);
            continue;
        }
        ptr->agent[spot] = self;
    }
}

// The child: become the taxi. Should ./Taxi be missing, the child must not go
// back to the agent's loop, where it would take requests as a second agent.
static void start_taxi(const trip_request& req) {
    char location[16], spot[16];
    snprintf(location, sizeof location, "%d", req.location);
    snprintf(spot, sizeof spot, "%d", req.spot);
    char taxi[] = "./Taxi";
    char* args[] = {taxi, location, spot, nullptr};
    // Only a ./Taxi of ours or root's: the directory may be one others can
    // write to. A refusal says why and fails as a missing Taxi does.
    exec_program(taxi, args);
    perror("Could not start ./Taxi");
    _exit(127);
}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Our requests are typed with our pid: as pid 10 we would also take the
    // taxi reports (type 10).
    step_off_pid(taxi_report_type);
    if (argc < 2) {
        printf("Usage: %s [LIST_OF_TOURIST_SPOTS]\n", argc > 0 ? argv[0] : "Agent");
        return 0;
    }
    signal(SIGUSR1, sig_handler);

    // Ended taxis are not turned into zombies, and no SIGCHLD is caught, so
    // the queue waits below are never interrupted by a taxi ending. The flag
    // rides on the default action, and exec resets it: the taxi is unaffected.
    struct sigaction no_zombies;
    std::memset(&no_zombies, 0, sizeof no_zombies);
    no_zombies.sa_handler = SIG_DFL;
    no_zombies.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &no_zombies, nullptr);

    key_t key = ftok(".", agent_project_id);
    if (key == -1) fail("Could not create key", 0);
    shmid = owned_shmget(key, sizeof(spot_table), IPC_CREAT | 0600);
    if (shmid == -1) fail("Could not create shared memory", 0);
    msqid = owned_msgget(key, IPC_CREAT | 0600);
    if (msqid == -1) fail("Could not createmessage queue", 0);
    void* at = shmat(shmid, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) fail("Could not attach", 0);
    ptr = static_cast<volatile spot_table*>(at);

    claim_spots(argc, argv);
    const long self = getpid();

    for (;;) {
        trip_request req;
        std::memset(&req, 0, sizeof req);
        ssize_t got = msgrcv(msqid, &req, trip_request_size, self, 0);
        if (got == -1) {
            if (errno == E2BIG) {
                // Too long for a trip request: left alone it would stay first
                // in line for ever. Take it off the queue, cut short.
                msgrcv(msqid, &req, trip_request_size, self, IPC_NOWAIT | MSG_NOERROR);
                fprintf(stderr, "Dropped a malformed trip request (more than %zu bytes)\n",
                        trip_request_size);
                continue;
            }
            int err = errno;  // perror may change it
            perror("Could not receive");
            // A signal (a damaged car) ends the wait: wait again at once. Any
            // other failure (the queue removed, say) would only repeat, so do
            // not spin on it.
            if (err != EINTR) sleep(1);
            continue;
        }
        if (got != static_cast<ssize_t>(trip_request_size)) {
            fprintf(stderr, "Dropped a malformed trip request (%zd of %zu bytes)\n", got,
                    trip_request_size);
            continue;
        }
        printf("Received: location: %d Spot: %d\n", req.location, req.spot);

        pid_t taxi = fork();
        if (taxi == -1) {
            perror("Forking error");
            continue;
        }
        if (taxi == 0) start_taxi(req);

        taxi_report report;
        std::memset(&report, 0, sizeof report);
        report.type = taxi_report_type;
        report.taxi = taxi;
        if (msgsnd(msqid, &report, taxi_report_size, 0) == -1) perror("Could not send");
    }
}
