// The pool's whole life, several times over: three children and the parent
// serve four clients, a fifth waits in the backlog; the parent's client
// leaves mid-stream (the parent reports it and ends with status 0); the
// children, orphaned, go on greeting until their own clients leave, and
// then end by SIGPIPE. After each round no process of the pool is left.
//
// The test process is a child subreaper, so the orphaned children come to
// it: it sees them end, and with what status.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <set>
#include <string>
#include <vector>

#include "pool/tests/pool_client.hpp"
#include "testkit/gtest.hpp"

using namespace stage;
using namespace pool_test;

TEST(PoolLoad, FourthClientLeavesThenTheRestAndNothingIsLeft) {
    RecordProperty("programs", "PoolHost");
    RecordProperty("attack",
                   "3 rounds: five clients, 1 MB of the parent's stream read byte for byte, the "
                   "parent's client leaving mid-stream, then the children's clients");
    RecordProperty(
        "checked",
        "the parent reports \"Sending failed\" and ends with status 0; the orphaned children greet "
        "on, then end by SIGPIPE; the unserved fifth gets no byte; no process left");
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    Scene scene("pool-load");
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Process& host = scene.start("PoolHost");
        ASSERT_TRUE(scene.until([] { return tcp_listening(8000); })) << host.err();
        ASSERT_TRUE(scene.until([&] { return children_of(host.pid(), true).size() == 3; }));
        std::vector<pid_t> pool = children_of(host.pid());

        // Three clients, one to each child.
        std::vector<Fd> clients;
        std::set<int> numbers;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(tcp_connect("127.0.0.1", 8000));
            ASSERT_TRUE(clients.back().valid());
            numbers.insert(child_number(read_exact(clients.back().get(), 19)));
        }
        EXPECT_EQ(numbers, (std::set<int>{1, 2, 3}));

        // The fourth client gets the parent's greeting back to back, a
        // megabyte of it byte for byte; the fifth gets nothing.
        Fd fourth = tcp_connect("127.0.0.1", 8000);
        std::string stream;
        while (stream.size() < 1000000) stream += parent_greeting;
        EXPECT_EQ(read_exact(fourth.get(), stream.size(), 30s), stream);
        Fd fifth = tcp_connect("127.0.0.1", 8000);
        EXPECT_TRUE(quiet(fifth.get(), 500ms));

        // The fourth leaves mid-stream, its greeting half read.
        ASSERT_TRUE(read_exact(fourth.get(), 5));
        fourth.reset();
        EXPECT_EXIT_CODE(host.wait_exit(), 0);
        EXPECT_EQ(host.err().rfind("Sending failed: ", 0), 0u) << host.err();

        // The children go on, now ours; each greets its client again.
        EXPECT_TRUE(scene.until([&] {
            std::vector<pid_t> ours = children_of(getpid());
            return std::set<pid_t>(ours.begin(), ours.end()) ==
                   std::set<pid_t>(pool.begin(), pool.end());
        })) << "the orphaned children did not come to the subreaper";
        for (auto& client : clients) {
            EXPECT_EQ(drain(client.get()).size() % 19, 0u);
            EXPECT_NE(child_number(read_exact(client.get(), 19)), 0);
        }
        EXPECT_TRUE(quiet(fifth.get(), 100ms));

        // Their clients leave: each child ends by SIGPIPE at a following send.
        clients.clear();
        for (pid_t child : pool) {
            int status = 0;
            bool ended =
                scene.until([&] { return waitpid(child, &status, WNOHANG) == child; }, 15s);
            ASSERT_TRUE(ended) << "child " << child << " still runs";
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE)
                << describe_status(status);
        }
        // The listening socket went with the last child: the fifth client,
        // never served, is turned away without a byte.
        char c;
        EXPECT_TRUE(scene.until([&] { return !quiet(fifth.get(), 0ms); }));
        EXPECT_LE(recv(fifth.get(), &c, 1, 0), 0);
        EXPECT_TRUE(children_of(getpid()).empty()) << "a process of the pool is left";
    }
}
