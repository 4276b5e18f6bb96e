// The travel agent and its customer against objects another user made.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/syscall.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "agent/agent.hpp"
#include "stage/pidns.hpp"
#include "testkit/gtest.hpp"

using namespace stage;

namespace {}  // namespace

// User nobody makes the agent queue first, open to all: through it one can
// read every trip request and forge taxi reports. The agent must refuse it
// and stop with its own set-up message.
TEST(AgentHostile, AgentRefusesAQueueMadeByAnotherUser) {
    RecordProperty("programs", "Agent");
    RecordProperty("attack", "user nobody makes the agent queue first (mode 0666)");
    RecordProperty("checked",
                   "refused with key and owner, then \"Could not createmessage queue: Permission "
                   "denied\", status 0");
    REQUIRE_ROOT();
    Scene scene{"agent-hostile"};
    key_t key = ftok(scene.dir().c_str(), agent_project_id);
    ASSERT_TRUE(as_foreign_user([&] { return msgget(key, IPC_CREAT | 0666) >= 0; }));

    auto& agent = scene.start("Agent", {"3"});
    EXPECT_EXIT_CODE(agent.wait_exit(), 0);
    EXPECT_NE(agent.err().find("refused the message queue with key " + key_text(key) +
                               ": it belongs to uid 65534"),
              std::string::npos)
        << agent.err();
    EXPECT_NE(agent.err().find("Could not createmessage queue: Permission denied\n"),
              std::string::npos)
        << agent.err();
}

// A spot table and queue that nobody made, naming a process as the agent of
// spot 3: the customer must not send its request there. It says why once
// and ends, rather than asking again and again.
TEST(AgentHostile, CustomerRefusesObjectsMadeByAnotherUser) {
    RecordProperty("programs", "customer");
    RecordProperty("attack",
                   "user nobody makes the spot table and queue first, spot 3 naming a process");
    RecordProperty("checked", "refused once, status 1; no request put in the foreign queue");
    REQUIRE_ROOT();
    Scene scene{"agent-hostile"};
    key_t key = ftok(scene.dir().c_str(), agent_project_id);
    pid_t self = getpid();
    ASSERT_TRUE(as_foreign_user([&] {
        int shm = shmget(key, sizeof(spot_table), IPC_CREAT | 0666);
        void* at = shm < 0 ? reinterpret_cast<void*>(-1) : shmat(shm, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) return false;
        static_cast<spot_table*>(at)->agent[3] = self;
        return shmdt(at) == 0 && msgget(key, IPC_CREAT | 0666) >= 0;
    }));

    auto& customer = scene.start("customer", {"1", "3"});
    EXPECT_EXIT_CODE(customer.wait_exit(2s), 1);
    const std::string refusal = "refused the shared memory with key " + key_text(key);
    size_t at = customer.err().find(refusal);
    EXPECT_NE(at, std::string::npos) << customer.err();
    EXPECT_EQ(customer.err().find(refusal, at + 1), std::string::npos) << "said once";
    msqid_ds ds{};
    ASSERT_EQ(msgctl(msgget(key, 0), IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 0u) << "a request went into the foreign queue";
}

// In a directory all may write to (as /tmp), user nobody writes a script as
// ./Taxi before root starts the agent; a customer then asks for a trip. Run,
// the script would run as root. The agent's child refuses it, naming it and
// its owner, and fails as with no Taxi; the agent serves on.
TEST(AgentHostile, AgentRefusesATaxiPlantedByAnotherUser) {
    RecordProperty("programs", "Agent");
    RecordProperty("attack", "user nobody plants a script as ./Taxi in a mode-1777 directory");
    RecordProperty("checked",
                   "refused, naming ./Taxi and uid 65534, then \"Could not start ./Taxi: "
                   "Permission denied\"; the script never ran");
    REQUIRE_ROOT();
    Scene scene{"agent-hostile"};
    const std::string marker = scene.path("planted-taxi-ran");
    ASSERT_TRUE(plant_foreign_script(scene.dir(), "Taxi", marker));

    auto& agent = scene.start("Agent", {"3"});
    auto& customer = scene.start("customer", {"12", "3"});
    EXPECT_EXIT_CODE(customer.wait_exit(), 0) << customer.err();
    EXPECT_TRUE(agent.expect("Received: location: 12 Spot: 3\n"));
    EXPECT_TRUE(agent.expect_err("Could not start ./Taxi: Permission denied\n")) << agent.err();
    EXPECT_NE(
        agent.err().find(
            "Agent: ./Taxi refused: not ours or root's (mode 0755); it belongs to uid 65534\n"),
        std::string::npos)
        << agent.err();
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the planted Taxi ran as root";
    EXPECT_TRUE(agent.running());
}

// Taxi reports are typed 10 and the agent's requests with its pid, and in a
// fresh pid namespace (a container) 10 is a real pid: an agent with pid 10
// would take its own taxi report as the next request, and the customer
// would wait for it in vain. The agent steps off that pid at start and
// serves as ever.
TEST(AgentHostile, AgentWithPidTenStillServes) {
    RecordProperty("programs", "Agent");
    RecordProperty("attack", "an Agent started with pid 10 in a fresh pid namespace");
    RecordProperty("checked",
                   "the customer gets its taxi report; one request received, no taxi report "
                   "taken as a request");
    REQUIRE_CHOSEN_PIDS();
    FreshPidNamespace fresh;
    ASSERT_TRUE(fresh.entered()) << std::strerror(errno);
    Scene scene{"agent-pid-ten"};
    scene.install("Taxi");
    ASSERT_TRUE(fill_pids_before(scene, 10));
    auto& agent = scene.start("Agent", {"3"});
    ASSERT_EQ(inner_pid(agent.pid()), 10);
    // The agent waits for requests in the one child it went on in.
    ASSERT_TRUE(scene.until([&] {
        auto children = children_of(agent.pid(), true);
        return children.size() == 1 && blocked_in(children[0]) == SYS_msgrcv;
    })) << agent.err();

    auto& customer = scene.start("customer", {"12", "3"});
    EXPECT_EXIT_CODE(customer.wait_exit(), 0) << customer.err();
    EXPECT_TRUE(customer.expect("Customer: taxi ")) << customer.out() << customer.err();
    EXPECT_TRUE(agent.expect("Received: location: 12 Spot: 3\n"));
    EXPECT_TRUE(agent.expect(": driving from location 12 to spot 3\n")) << "the taxi ran";
    EXPECT_TRUE(agent.silent_for(500ms));
    EXPECT_EQ(agent.out().find("Received:", 1), std::string::npos)
        << "a taxi report taken as a request: " << agent.out();
    EXPECT_EQ(agent.err(), "");
}
