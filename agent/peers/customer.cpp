// customer: a tourist who books a trip with the travel agent.
//
// Looks up the agent that serves SPOT in the spot table (ftok(".", 37)),
// posts a trip request typed with that agent's pid to the agent queue, waits
// for a taxi report (type 10) and prints the taxi's pid. It gives an agent
// that is just starting a few seconds to claim the spot. Every agent's
// reports carry type 10, so customers who book at the same moment may take
// each other's report: book one after the other. The spot table keeps the
// pid of an agent that has ended, so the customer checks that the agent
// still runs, before it posts and once a second while it waits, and says so
// when it does not.
//
//   customer LOCATION SPOT      (SPOT is 0..254)
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "agent/agent.hpp"
#include "lib/number.hpp"
#include "lib/sysv.hpp"

static void usage() {
    fprintf(stderr, "usage: customer LOCATION SPOT   (SPOT is 0 to %d)\n", spot_count - 1);
    exit(2);
}

static bool parse_int(const char* text, int32_t* value) {
    long n = 0;
    if (!whole_number(text, INT32_MIN, INT32_MAX, &n)) return false;
    *value = static_cast<int32_t>(n);
    return true;
}

// An object under the agent key that another user made was refused (and
// reported) by the owned get; waiting for it to change would not help.
static int mine(int id) {
    if (id == -1 && errno == EACCES) exit(1);
    return id;
}

// The pid of the agent of `spot` (0 if none claimed it, -1 if no agent has
// made the spot table and queue here yet); *queue gets the agent queue. Only
// an agent makes them: a customer that made them would wait for ever.
static pid_t find_agent(int32_t spot, int* queue) {
    key_t key = ftok(".", agent_project_id);
    int shm = key == -1 ? -1 : mine(owned_shmget(key, sizeof(spot_table), 0));
    *queue = key == -1 ? -1 : mine(owned_msgget(key, 0));
    if (shm == -1 || *queue == -1) return -1;
    void* at = shmat(shm, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) return -1;
    pid_t agent = static_cast<const volatile spot_table*>(at)->agent[spot];
    shmdt(at);
    return agent < 0 ? 0 : agent;
}

// True while process `pid` exists (EPERM: it does, as another user's).
static bool alive(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

// Only interrupts the wait for the report, so the agent can be looked at.
static void on_alarm(int) {}

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int32_t location, spot;
    if (argc != 3 || !parse_int(argv[1], &location) || !parse_int(argv[2], &spot) || spot < 0 ||
        spot >= spot_count)
        usage();

    // An agent just started may not have claimed its spots yet: give it a
    // few seconds before giving up.
    int queue = -1;
    pid_t agent = 0;
    for (int tries = 0; (agent = find_agent(spot, &queue)) <= 0 && tries < 25; ++tries)
        usleep(200000);
    if (agent == -1) {
        fprintf(stderr, "customer: no travel agent here (start Agent in this directory)\n");
        return 1;
    }
    if (agent == 0) {
        fprintf(stderr, "customer: no agent serves spot %d\n", spot);
        return 1;
    }

    if (!alive(agent)) {
        fprintf(stderr, "customer: agent %d of spot %d is not running (start Agent again)\n",
                static_cast<int>(agent), spot);
        return 1;
    }

    trip_request req{};
    req.type = agent;
    req.location = location;
    req.spot = spot;
    printf("Customer: asking agent %d for a trip from location %d to spot %d\n",
           static_cast<int>(agent), location, spot);
    if (msgsnd(queue, &req, trip_request_size, 0) == -1) {
        perror("customer: msgsnd");
        return 1;
    }

    // No SA_RESTART: the alarm ends the receive with EINTR once a second.
    struct sigaction tick {};
    tick.sa_handler = on_alarm;
    sigaction(SIGALRM, &tick, nullptr);
    taxi_report report{};
    for (;;) {
        alarm(1);
        ssize_t got = msgrcv(queue, &report, taxi_report_size, taxi_report_type, MSG_NOERROR);
        alarm(0);
        if (got != -1) break;
        if (errno != EINTR) {
            perror("customer: msgrcv");
            return 1;
        }
        if (!alive(agent)) {
            fprintf(stderr, "customer: agent %d ended before sending a taxi\n",
                    static_cast<int>(agent));
            return 1;
        }
    }
    printf("Customer: taxi %d is on its way\n", static_cast<int>(report.taxi));
    return 0;
}
