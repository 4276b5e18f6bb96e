// Tour scenario of the travel agent: Agent claims two tourist spots in the
// spot table, customers post trip requests on the agent queue, a taxi is
// started for each, and a damaged car (SIGUSR1) interrupts the agent's wait.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>

#include <string>

#include "agent/agent.hpp"
#include "stage/proc.hpp"
#include "tour/tour.hpp"

namespace {

// True once Agent waits in msgrcv.
bool waiting_in_msgrcv(pid_t pid) {
    return stage::blocked_in(pid) == SYS_msgrcv;
}

// The pid in a spot's slot of the spot table of `dir`, or 0.
int spot_owner(const std::string& dir, int spot) {
    // Size 0 and no IPC_CREAT only look the segment up, so polling can never make the table before
    // the agent does. ftok goes by the directory's inode and device, not its spelling, so this
    // path gives the key the agent gets from ".".
    int id = shmget(ftok(dir.c_str(), agent_project_id), 0, 0);
    if (id == -1) return 0;
    void* at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) return 0;
    int pid = static_cast<const volatile spot_table*>(at)->agent[spot];
    // Callers poll this function, and without the detach each round would leave one more mapping
    // behind.
    shmdt(at);
    return pid;
}

// Books one trip and follows it to the end. The taxi inherits the agent's stdout through fork and
// exec, so its line is looked for in the agent's output, after the "Received" line printed before
// the fork. Waiting for the customer to exit keeps bookings apart, since any customer could take
// any report of type 10.
void book(tour::Tour& t, stage::Process& agent, const std::string& location,
          const std::string& spot) {
    auto& customer = t.scene.start("customer", {location, spot}, {.name = "customer to " + spot});
    t.expect(agent, "Received: location: " + location + " Spot: " + spot + "\n");
    t.expect(agent, "to spot " + spot + "\n");  // the taxi's line
    t.expect(customer, " is on its way\n");
    t.check(stage::exited_with(customer.wait_exit(), 0), "the customer ends with status 0");
}

}  // namespace

static tour::Register agent{{
    .name = "agent",
    .order = 4,
    .summary = "shared-memory spot table, typed message-queue requests, fork+exec of ./Taxi",
    .installs = {"Taxi"},
    .panes =
        {{"Agent (spots 3 and 7)", "Agent 3 7", ""},
         {"customer (to spot 3)", "customer 12 3", "is on its way"},
         {"customer (to spot 7)", "customer 40 7", "is on its way"},
         {"a car gets damaged (press Enter)",
          "while echo 'Press Enter to damage a car'; read answer; do kill -USR1 $(pidof Agent); "
          "done",
          "Press Enter"}},
    .hint = "customer 5 3   # one more trip (one customer at a time); "
            "kill -USR1 $(pidof Agent) damages a car",
    .run =
        [](tour::Tour& t) {
            t.say(
                "Agent claims spots 3 and 7: it writes its pid into their slots of the spot "
                "table (shared memory, ftok(\".\", 37))");
            t.scene.install("Taxi");  // Agent runs it as ./Taxi
            auto& agent = t.scene.start("Agent", {"3", "7"});
            // The slots are filled one after the other, so both are checked. The agent makes its
            // queue before it claims spots, so the queue exists too once this holds.
            t.check(t.scene.until([&] {
                return spot_owner(t.scene.dir(), 3) == agent.pid() &&
                       spot_owner(t.scene.dir(), 7) == agent.pid();
            }),
                    "spots 3 and 7 carry the agent's pid");

            t.say(
                "A customer going from location 12 to spot 3 finds the agent's pid in slot 3 "
                "and posts a trip request typed with it; the agent forks and runs "
                "\"./Taxi 12 3\", then posts a taxi report of type 10 with the taxi's pid");
            book(t, agent, "12", "3");

            t.say("Another customer, from location 40 to spot 7");
            book(t, agent, "40", "7");

            t.say(
                "A car gets damaged: SIGUSR1 reaches the agent while it waits on the queue. "
                "The handler prints its line; the wait is not restarted, so the receive "
                "fails with EINTR and the agent waits again");
            // The signal must land during msgrcv. Sent while the agent was still busy with the
            // last trip, it would print the handler's line but might cause no failed receive, and
            // the stderr check below would find nothing.
            t.check(t.scene.until([&] { return waiting_in_msgrcv(agent.pid()); }),
                    "the agent waits for a request");
            agent.signal(SIGUSR1);
            t.expect(agent, "One car got damaged! :( \n");
            // msgrcv is never restarted after a handler, even one installed with SA_RESTART, so
            // this line is certain once the wait was interrupted.
            t.expect_err(agent, "Could not receive: Interrupted system call\n");

            t.say("The agent goes on: a customer from location -5 to spot 3");
            // Only the spot is an index into the table and has a range; a location may be any
            // 32-bit number, so -5 passes through to the taxi unchanged.
            book(t, agent, "-5", "3");
            t.check(agent.running(), "the agent keeps serving");
        },
}};
