// The travel agent and its customer against objects another user made.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>

#include <cstring>
#include <string>

#include "agent/agent.hpp"
#include "testkit/gtest.hpp"

using namespace testkit;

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
