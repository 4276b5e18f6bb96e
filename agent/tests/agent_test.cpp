// The travel agent against a spot table and queue the test reads and writes
// itself, with the real ./Taxi, and the customer peer.
#include "agent/agent.hpp"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "testkit/gtest.hpp"

using namespace stage;

namespace {

// A message of up to 64 payload bytes, for hostile requests.
struct raw_message {
    long type;
    char payload[64];
};

class AgentTest : public ::testing::Test {
   protected:
    void SetUp() override {
        key = ftok(scene.dir().c_str(), agent_project_id);
        ASSERT_NE(key, -1);
        scene.install("Taxi");
    }
    void TearDown() override {
        if (spots) shmdt(const_cast<spot_table*>(spots));
    }

    // Start an agent and wait until it has claimed `claimed` (its first spot
    // that is in range) and so made its table and queue.
    Process& start_agent(std::vector<std::string> args, int claimed) {
        auto& agent = scene.start("Agent", args);
        EXPECT_TRUE(scene.until([&] { return attach(); })) << agent.err();
        EXPECT_TRUE(scene.until([&] { return spots && spots->agent[claimed] == agent.pid(); }))
            << agent.err();
        queue = msgget(key, 0);
        EXPECT_NE(queue, -1);
        return agent;
    }
    bool attach() {
        if (spots) return true;
        int id = shmget(key, 0, 0);
        if (id == -1) return false;
        void* at = shmat(id, nullptr, SHM_RDONLY);
        if (at == reinterpret_cast<void*>(-1)) return false;
        spots = static_cast<volatile spot_table*>(at);
        return true;
    }
    void request(long type, int32_t location, int32_t spot) {
        trip_request req{type, location, spot};
        ASSERT_EQ(msgsnd(queue, &req, trip_request_size, IPC_NOWAIT), 0) << std::strerror(errno);
    }
    // The next taxi report, checked for its size and zero reserved bytes.
    pid_t taxi_report_pid() {
        raw_message m{};
        // Wait with a deadline: the receive is retried without blocking.
        ssize_t got = -1;
        scene.until([&] {
            got = msgrcv(queue, &m, sizeof m.payload, taxi_report_type, IPC_NOWAIT);
            return got != -1;
        });
        EXPECT_EQ(got, static_cast<ssize_t>(taxi_report_size));
        EXPECT_EQ(std::string(m.payload, 16), std::string(16, '\0'));
        int32_t pid;
        std::memcpy(&pid, m.payload + 16, 4);
        return pid;
    }
    size_t queued() {
        msqid_ds info{};
        msgctl(queue, IPC_STAT, &info);
        return info.msg_qnum;
    }
    bool waiting_for_request(Process& agent) {
        return scene.until([&] { return blocked_in(agent.pid()) == SYS_msgrcv; });
    }

    Scene scene{"agent"};
    key_t key = -1;
    int queue = -1;
    volatile spot_table* spots = nullptr;
};

}  // namespace

TEST_F(AgentTest, WithoutSpotsPrintsUsage) {
    auto& agent = scene.start("Agent");
    EXPECT_EXIT_CODE(agent.wait_exit(), 0);
    EXPECT_EQ(agent.out(), "Usage: Agent [LIST_OF_TOURIST_SPOTS]\n");
    EXPECT_EQ(shmget(key, 0, 0), -1) << "nothing is made without spots";
}

// Only the spots named are claimed; numbers outside the table are refused
// with a message and write nothing; the objects are owner-only.
TEST_F(AgentTest, ClaimsItsSpotsAndNoOther) {
    auto& agent = start_agent({"3", "-1", "255", "7", "99999999999"}, 3);
    ASSERT_TRUE(scene.until([&] { return spots->agent[7] == agent.pid(); }));
    for (int i = 0; i < spot_count; ++i) {
        if (i != 3 && i != 7) {
            EXPECT_EQ(spots->agent[i], 0) << "slot " << i;
        }
    }
    EXPECT_TRUE(agent.expect_err("Spot -1 is outside 0 to 254: not claimed\n"));
    EXPECT_TRUE(agent.expect_err("Spot 255 is outside 0 to 254: not claimed\n"));
    EXPECT_TRUE(agent.expect_err("Spot 99999999999 is outside 0 to 254: not claimed\n"));
    EXPECT_TRUE(agent.running());

    shmid_ds shm{};
    ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &shm), 0);
    EXPECT_EQ(shm.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(shm.shm_segsz, 1020u);
    msqid_ds q{};
    ASSERT_EQ(msgctl(queue, IPC_STAT, &q), 0);
    EXPECT_EQ(q.msg_perm.mode & 0777, 0600u);
}

// Each request of the agent's type, for any spot, is printed, runs ./Taxi
// with the numbers as decimal text, and is followed by a report of type 10
// that carries the taxi's pid. Ended taxis leave no zombies behind.
TEST_F(AgentTest, EachRequestStartsATaxiAndReportsIt) {
    struct Case {
        int32_t location, spot;
        const char* received;
        const char* taxi;  // what the taxi printed after its pid
    };
    const Case cases[] = {
        {12, 3, "Received: location: 12 Spot: 3\n", ": driving from location 12 to spot 3\n"},
        {-5, -7, "Received: location: -5 Spot: -7\n", ": driving from location -5 to spot -7\n"},
        {0, 200, "Received: location: 0 Spot: 200\n", ": driving from location 0 to spot 200\n"},
        {2147483647, -2147483647 - 1, "Received: location: 2147483647 Spot: -2147483648\n",
         ": driving from location 2147483647 to spot -2147483648\n"},
    };
    auto& agent = start_agent({"3", "7"}, 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.received);
        request(agent.pid(), c.location, c.spot);
        EXPECT_TRUE(agent.expect(c.received));
        pid_t taxi = taxi_report_pid();
        EXPECT_GT(taxi, 0);
        EXPECT_TRUE(agent.expect("Taxi " + std::to_string(taxi) + c.taxi));
    }
    EXPECT_TRUE(scene.until([&] { return children_of(agent.pid()).empty(); }))
        << "ended taxis must be collected";
    EXPECT_EQ(agent.err(), "") << "a taxi ending must not disturb the queue wait";
    EXPECT_EQ(queued(), 0u);
}

// A request typed with another agent's pid is not the agent's business.
TEST_F(AgentTest, RequestForAnotherAgentStaysQueued) {
    auto& agent = start_agent({"3"}, 3);
    request(agent.pid() + 1, 1, 3);
    request(agent.pid(), 2, 3);
    EXPECT_TRUE(agent.expect("Received: location: 2 Spot: 3\n"));
    taxi_report_pid();
    EXPECT_TRUE(agent.expect("driving from location 2 to spot 3\n"));
    EXPECT_TRUE(agent.silent_for(500ms));
    EXPECT_EQ(agent.out().find("location: 1 "), std::string::npos);
    EXPECT_EQ(queued(), 1u);
    trip_request left{};
    EXPECT_EQ(msgrcv(queue, &left, trip_request_size, agent.pid() + 1, IPC_NOWAIT),
              static_cast<ssize_t>(trip_request_size));
    EXPECT_EQ(left.location, 1);
}

// A damaged car while the agent waits: the line, then the interrupted receive
// reported, and the agent serves the next request.
TEST_F(AgentTest, DamagedCarInterruptsTheWaitAndTheAgentGoesOn) {
    auto& agent = start_agent({"3"}, 3);
    ASSERT_TRUE(waiting_for_request(agent));
    agent.signal(SIGUSR1);
    EXPECT_TRUE(agent.expect("One car got damaged! :( \n"));
    EXPECT_TRUE(agent.expect_err("Could not receive: Interrupted system call\n"));
    ASSERT_TRUE(waiting_for_request(agent));
    agent.signal(SIGUSR1);
    EXPECT_TRUE(agent.expect("One car got damaged! :( \n"));
    EXPECT_TRUE(agent.expect_err("Could not receive: Interrupted system call\n"));

    request(agent.pid(), 4, 3);
    EXPECT_TRUE(agent.expect("Received: location: 4 Spot: 3\n"));
    taxi_report_pid();
    EXPECT_TRUE(agent.running());
}

// Requests of the wrong size are taken off the queue and reported, once
// each, and the agent neither spins nor stalls behind them.
TEST_F(AgentTest, MalformedRequestsAreDroppedAndReported) {
    auto& agent = start_agent({"3"}, 3);
    raw_message big{agent.pid(), {}};
    ASSERT_EQ(msgsnd(queue, &big, 12, 0), 0);
    raw_message small{agent.pid(), {}};
    ASSERT_EQ(msgsnd(queue, &small, 4, 0), 0);
    request(agent.pid(), 9, 3);

    EXPECT_TRUE(agent.expect("Received: location: 9 Spot: 3\n"));
    taxi_report_pid();
    EXPECT_TRUE(agent.expect("driving from location 9 to spot 3\n"));
    EXPECT_EQ(agent.err(),
              "Dropped a malformed trip request (more than 8 bytes)\n"
              "Dropped a malformed trip request (4 of 8 bytes)\n");
    EXPECT_EQ(queued(), 0u);
    EXPECT_TRUE(agent.silent_for(500ms));
    EXPECT_LT(agent.cpu_seconds(), 0.2);
}

// Without ./Taxi the child says so and ends; it never takes requests as a
// second agent, and every request is still reported.
TEST_F(AgentTest, MissingTaxiEndsTheChild) {
    std::filesystem::remove(scene.path("Taxi"));
    auto& agent = start_agent({"3"}, 3);
    for (int i = 1; i <= 3; ++i) request(agent.pid(), i, 3);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(agent.expect("Received: location: " + std::to_string(i) + " Spot: 3\n"));
        EXPECT_TRUE(agent.expect_err("Could not start ./Taxi: No such file or directory\n"));
        EXPECT_GT(taxi_report_pid(), 0);
    }
    EXPECT_TRUE(scene.until([&] { return children_of(agent.pid()).empty(); }))
        << "a child that cannot become the taxi must end";
    EXPECT_TRUE(agent.silent_for(300ms));
    EXPECT_EQ(agent.out(),
              "Received: location: 1 Spot: 3\nReceived: location: 2 Spot: 3\n"
              "Received: location: 3 Spot: 3\n");
}

// The station master's 24-byte table under the same key keeps the agent from
// getting its spot table.
TEST_F(AgentTest, StationTableUnderTheSameKeyStopsTheAgent) {
    ASSERT_NE(shmget(key, 24, IPC_CREAT | 0600), -1);
    auto& agent = scene.start("Agent", {"3"});
    EXPECT_EXIT_CODE(agent.wait_exit(), 0);
    EXPECT_EQ(agent.err(), "Could not create shared memory: Invalid argument\n");
    EXPECT_EQ(msgget(key, 0), -1) << "it stops before making the queue";
}

// The spot table or the agent queue made first by a peer, IPC_CREAT | 0666
// as the same user: the agent narrows it to owner-only, says so, and a
// customer books a taxi through it.
TEST_F(AgentTest, NarrowsObjectsOfOurOwnThatAreOpenToAll) {
    struct Case {
        ipc_kind kind;
        size_t count;
        const char* object;
    };
    for (const Case& c : {Case{ipc_kind::segment, sizeof(spot_table), "shared memory"},
                          Case{ipc_kind::queue, 0, "message queue"}}) {
        SCOPED_TRACE(c.object);
        scene.stop_all();
        if (spots) shmdt(const_cast<spot_table*>(spots));
        spots = nullptr;
        remove_ipc(scene.dir());
        ASSERT_TRUE(make_ipc(c.kind, key, c.count, 0666)) << std::strerror(errno);
        auto& agent = start_agent({"3"}, 3);
        auto& customer = scene.start("customer", {"12", "3"});
        EXPECT_EXIT_CODE(customer.wait_exit(), 0);
        EXPECT_TRUE(customer.expect("is on its way\n")) << customer.err();
        EXPECT_EQ(customer.err(), "");
        // The line goes to stderr before the first line on stdout, but the
        // two pipes are read apart: wait for it before comparing.
        EXPECT_TRUE(agent.expect_err("to owner-only (it was mode 666)\n")) << agent.err();
        EXPECT_EQ(agent.err(), "Agent: narrowed the " + std::string(c.object) + " with key " +
                                   key_text(key) + " to owner-only (it was mode 666)\n");
        EXPECT_EQ(ipc_mode(c.kind, key), 0600);
    }
}

// The customer peer books through the spot table and reports the taxi's pid;
// it gives an agent that is just starting time to claim its spot.
TEST_F(AgentTest, CustomerBooksATaxi) {
    auto& customer = scene.start("customer", {"12", "3"});
    auto& agent = start_agent({"3", "7"}, 3);
    EXPECT_TRUE(customer.expect("Customer: asking agent " + std::to_string(agent.pid()) +
                                " for a trip from location 12 to spot 3\n"));
    EXPECT_EXIT_CODE(customer.wait_exit(), 0);
    EXPECT_TRUE(agent.expect("Received: location: 12 Spot: 3\n"));
    EXPECT_TRUE(agent.expect("Taxi "));
    std::string taxi = agent.unread().substr(0, agent.unread().find(':'));
    EXPECT_TRUE(customer.expect("Customer: taxi " + taxi + " is on its way\n"));

    auto& lost = scene.start("customer", {"1", "8"});
    EXPECT_EXIT_CODE(lost.wait_exit(), 1);
    EXPECT_EQ(lost.err(), "customer: no agent serves spot 8\n");
    auto& bad = scene.start("customer", {"1", "255"});
    EXPECT_EXIT_CODE(bad.wait_exit(), 2);
}

// The spot table keeps an ended agent's pid: the customer says the agent is
// not running instead of posting to nobody and waiting for ever; an agent
// that ends while the customer waits is noticed too.
TEST_F(AgentTest, CustomerNoticesAnAgentThatIsGone) {
    auto& agent = start_agent({"3"}, 3);
    const std::string pid = std::to_string(agent.pid());
    // Stopped, it takes no request: the customer waits for its report.
    agent.signal(SIGSTOP);
    auto& waiting = scene.start("customer", {"12", "3"});
    EXPECT_TRUE(waiting.expect("Customer: asking agent " + pid +
                               " for a trip from location 12 to spot 3\n"));
    agent.signal(SIGKILL);
    agent.wait_exit();  // reaped, as its shell would: a zombie still counts as running
    EXPECT_EXIT_CODE(waiting.wait_exit(), 1);
    EXPECT_EQ(waiting.err(), "customer: agent " + pid + " ended before sending a taxi\n");

    EXPECT_EQ(spots->agent[3], agent.pid()) << "the slot keeps the pid";
    auto& late = scene.start("customer", {"12", "3"});
    EXPECT_EXIT_CODE(late.wait_exit(), 1);
    EXPECT_EQ(late.err(),
              "customer: agent " + pid + " of spot 3 is not running (start Agent again)\n");
    EXPECT_EQ(late.out(), "");
}

TEST_F(AgentTest, CustomerWithoutAgentGivesUp) {
    auto& customer = scene.start("customer", {"12", "3"});
    EXPECT_EXIT_CODE(customer.wait_exit(), 1);
    EXPECT_EQ(customer.err(), "customer: no travel agent here (start Agent in this directory)\n");
    EXPECT_EQ(shmget(key, 0, 0), -1) << "a customer makes nothing";
}

// A full queue holds the report back until a damaged car interrupts the
// send: "Could not send", and the agent takes the next request.
TEST_F(AgentTest, ReportWaitsForRoomAndADamagedCarAbandonsIt) {
    auto& agent = start_agent({"3"}, 3);
    msqid_ds info{};
    ASSERT_EQ(msgctl(queue, IPC_STAT, &info), 0);
    info.msg_qbytes = 16;  // room for two requests, never for a report
    ASSERT_EQ(msgctl(queue, IPC_SET, &info), 0) << std::strerror(errno);
    request(agent.pid() + 1, 0, 0);  // someone else's, keeps 8 bytes taken
    request(agent.pid(), 5, 3);
    EXPECT_TRUE(agent.expect("Received: location: 5 Spot: 3\n"));
    ASSERT_TRUE(scene.until([&] { return blocked_in(agent.pid()) == SYS_msgsnd; }))
        << "the report should wait for room";
    agent.signal(SIGUSR1);
    EXPECT_TRUE(agent.expect("One car got damaged! :( \n"));
    EXPECT_TRUE(agent.expect_err("Could not send: Interrupted system call\n"));

    ASSERT_TRUE(waiting_for_request(agent));
    request(agent.pid(), 6, 3);
    EXPECT_TRUE(agent.expect("Received: location: 6 Spot: 3\n"));
}

// With its queue gone the agent reports each failed receive, without
// spinning on them.
TEST_F(AgentTest, RemovedQueueIsReportedWithoutSpinning) {
    auto& agent = start_agent({"3"}, 3);
    ASSERT_TRUE(waiting_for_request(agent));
    ASSERT_EQ(msgctl(queue, IPC_RMID, nullptr), 0);
    EXPECT_TRUE(agent.expect_err("Could not receive: Identifier removed\n"));
    EXPECT_TRUE(agent.expect_err("Could not receive: Invalid argument\n"));
    EXPECT_TRUE(agent.running());
    scene.pump(1500ms);
    EXPECT_LE(std::count(agent.err().begin(), agent.err().end(), '\n'), 4);
    EXPECT_LT(agent.cpu_seconds(), 0.2);
}
