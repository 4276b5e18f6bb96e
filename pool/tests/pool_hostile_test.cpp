// The pool against merged report signals and a server sending control bytes.
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "pool/tests/pool_client.hpp"
#include "testkit/gtest.hpp"

using namespace stage;
using namespace pool_test;

// Three watchers started together (as one does by hand) report while the
// parent cannot take a signal: standard signals merge, so the parent gets
// one pending SIGUSR1 for three reports. It must still print one "Signal
// Received" per report, all three before it serves the fourth client.
// Stopping the parent makes the merge certain instead of likely.
TEST(PoolHostile, ThreeMergedReportsPrintThreeLines) {
    RecordProperty("programs", "PoolHost");
    RecordProperty("attack",
                   "three children report while the parent is stopped: one merged SIGUSR1");
    RecordProperty("checked",
                   "three \"Signal Received\" lines, all before the fourth client is served");
    Scene scene{"pool-hostile"};
    auto& host = scene.start("PoolHost");
    ASSERT_TRUE(scene.until([] { return tcp_listening(8000); })) << host.unread_err();
    ASSERT_TRUE(scene.until([&] { return children_of(host.pid(), true).size() == 3; }));
    host.signal(SIGSTOP);
    ASSERT_TRUE(scene.until([&] { return state_of(host.pid()) == 'T'; }));

    std::set<int> numbers;
    std::vector<Fd> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(tcp_connect("127.0.0.1", 8000));
        ASSERT_TRUE(clients.back().valid());
        numbers.insert(child_number(read_exact(clients.back().get(), 19)));
    }
    EXPECT_EQ(numbers, (std::set<int>{1, 2, 3}));

    host.signal(SIGCONT);
    Fd fourth = tcp_connect("127.0.0.1", 8000);
    ASSERT_TRUE(fourth.valid());
    EXPECT_EQ(read_exact(fourth.get(), parent_greeting.size()), parent_greeting);
    // The lines were written before the parent's accept; give the pipe a
    // moment to deliver them, then make sure no fourth line follows.
    EXPECT_TRUE(host.expect("Signal Received\nSignal Received\nSignal Received\n"));
    EXPECT_TRUE(host.silent_for(300ms));
    EXPECT_EQ(host.out(), "Signal Received\nSignal Received\nSignal Received\n");
}

// Whatever server the watcher reaches chooses the bytes it prints: ESC ] 0 ;
// ... BEL ESC [ 2 J shows escaped, UTF-8 as it came.
TEST(PoolHostile, WatcherPrintsControlBytesEscaped) {
    RecordProperty("programs", "PoolWatcher");
    RecordProperty("attack", "a server sending ESC ] 0 ; ... BEL ESC [ 2 J");
    RecordProperty("checked", "printed escaped");
    Scene scene{"pool-hostile"};
    Fd listener = tcp_listen("127.0.0.1", 8000);
    ASSERT_TRUE(listener.valid()) << std::strerror(errno);
    auto& watcher = scene.start("PoolWatcher");
    Fd server = accept_within(listener.get(), default_timeout);
    ASSERT_TRUE(server.valid());
    const std::string hostile = "\x1b]0;owned\x07\x1b[2Jhi \xc3\xa9";
    ASSERT_EQ(send(server.get(), hostile.data(), hostile.size(), 0),
              static_cast<ssize_t>(hostile.size()));
    EXPECT_TRUE(watcher.expect("Reading: \\x1B]0;owned\\x07\\x1B[2Jhi \xc3\xa9\n"))
        << watcher.out();
}
