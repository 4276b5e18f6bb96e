// The pre-forked greeting pool, run for real: PoolHost against clients the
// tests hold (so they can read exact bytes and time them), PoolWatcher
// against a server the tests hold, and the two together.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "pool/tests/pool_client.hpp"
#include "testkit/gtest.hpp"

using namespace stage;
using namespace pool_test;

namespace {

// The children of `parent` that are still alive (not zombies).
int live_children_count(pid_t parent) {
    return static_cast<int>(children_of(parent, true).size());
}

class PoolTest : public ::testing::Test {
   protected:
    Scene scene{"pool"};
    Process* host = nullptr;

    void start_host() {
        host = &scene.start("PoolHost");
        ASSERT_TRUE(scene.until([] { return tcp_listening(8000); })) << host->unread_err();
    }

    Fd connect_client() {
        Fd fd = tcp_connect("127.0.0.1", 8000);
        EXPECT_TRUE(fd.valid()) << std::strerror(errno);
        return fd;
    }

    // Three clients, one after the other, each waiting for its first
    // greeting and its child's report: the pool is then used up.
    std::vector<Fd> fill_pool(std::set<int>& numbers) {
        std::vector<Fd> clients;
        for (int i = 1; i <= 3; ++i) {
            clients.push_back(connect_client());
            int number = child_number(read_exact(clients.back().get(), 19));
            EXPECT_NE(number, 0) << "client " << i << " got no child greeting";
            numbers.insert(number);
            EXPECT_TRUE(host->expect("Signal Received\n")) << "no report for client " << i;
        }
        return clients;
    }

    // The next greeting on a child's connection is its own again.
    void expect_greeting(int fd, int number) {
        EXPECT_EQ(child_number(read_exact(fd, 19)), number);
    }
};

}  // namespace

// Each child serves one client, with its own number, once a second; the
// parent reports each of them once.
TEST_F(PoolTest, ChildrenServeTheFirstThreeClientsOnceASecond) {
    start_host();
    std::set<int> numbers;
    auto clients = fill_pool(numbers);
    EXPECT_EQ(numbers, (std::set<int>{1, 2, 3}));
    EXPECT_EQ(host->out(), "Signal Received\nSignal Received\nSignal Received\n");

    // Not faster than about once a second, and on and on with the same number.
    for (auto& client : clients) {
        drain(client.get());  // greetings sent while the others connected
        int number = child_number(read_exact(client.get(), 19));
        EXPECT_NE(number, 0);
        EXPECT_TRUE(quiet(client.get(), 400ms)) << "child " << number << " greets too fast";
        expect_greeting(client.get(), number);
    }
    EXPECT_TRUE(host->running());
    EXPECT_EQ(host->err(), "");
}

// The fourth client gets the parent's greeting back to back, the fifth
// nothing; when the fourth leaves, the parent reports it and ends, while
// the children go on serving theirs.
TEST_F(PoolTest, ParentServesTheFourthClientUntilItLeaves) {
    start_host();
    std::set<int> numbers;
    auto clients = fill_pool(numbers);
    ASSERT_EQ(numbers.size(), 3u);

    Fd fourth = connect_client();
    std::string stream;
    for (int i = 0; i < 6000; ++i) stream += parent_greeting;
    EXPECT_EQ(read_exact(fourth.get(), stream.size()), stream) << "no pause, no separator";

    Fd fifth = connect_client();
    EXPECT_TRUE(quiet(fifth.get(), 1500ms)) << "the fifth connection must get nothing";

    fourth.reset();
    EXPECT_EXIT_CODE(host->wait_exit(), 0);
    EXPECT_EQ(host->err().rfind("Sending failed: ", 0), 0u) << host->err();
    EXPECT_EQ(host->out(), "Signal Received\nSignal Received\nSignal Received\n");

    // The children were neither signalled nor waited for: past what they
    // sent before, each greets its client again.
    for (auto& client : clients) {
        EXPECT_EQ(drain(client.get()).size() % 19, 0u);
        EXPECT_NE(child_number(read_exact(client.get(), 19)), 0);
    }
    EXPECT_TRUE(quiet(fifth.get(), 200ms));
}

// Clients that connect the moment the port listens, while the parent may
// still be forking, are served by the children and counted all the same.
TEST_F(PoolTest, ClientsConnectingDuringTheForksAreServedAndCounted) {
    host = &scene.start("PoolHost");
    std::vector<Fd> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(connect_client());  // retries until it listens
    std::set<int> numbers;
    for (auto& client : clients) numbers.insert(child_number(read_exact(client.get(), 19)));
    EXPECT_EQ(numbers, (std::set<int>{1, 2, 3}));

    Fd fourth = connect_client();
    EXPECT_EQ(read_exact(fourth.get(), parent_greeting.size()), parent_greeting);
    // One line per report, however the signals merged. All of them were
    // written before the parent's accept, so they are in the pipe by now.
    EXPECT_TRUE(host->expect("Signal Received\nSignal Received\nSignal Received\n")) << host->out();
    EXPECT_EQ(host->out(), "Signal Received\nSignal Received\nSignal Received\n");
}

// A SIGUSR1 that no child sent prints a line of its own, while the parent
// waits for reports and while it serves its client; a child's report still
// prints exactly one.
TEST_F(PoolTest, HandSentSignalPrintsOneLine) {
    start_host();
    ASSERT_TRUE(scene.until([&] { return live_children_count(host->pid()) == 3; }));
    host->signal(SIGUSR1);
    EXPECT_TRUE(host->expect("Signal Received\n"));
    EXPECT_EQ(host->out(), "Signal Received\n");

    std::set<int> numbers;
    auto clients = fill_pool(numbers);
    Fd fourth = connect_client();
    EXPECT_EQ(read_exact(fourth.get(), parent_greeting.size()), parent_greeting);
    host->signal(SIGUSR1);
    EXPECT_TRUE(host->expect("Signal Received\n"));
    std::string five;
    for (int i = 0; i < 5; ++i) five += "Signal Received\n";
    EXPECT_EQ(host->out(), five) << "a line for each report and each hand-sent signal";
}

// A child whose client has gone ends at a following send (SIGPIPE); the
// other children and the parent are not touched.
TEST_F(PoolTest, ChildEndsWhenItsClientLeaves) {
    start_host();
    std::set<int> numbers;
    auto clients = fill_pool(numbers);
    ASSERT_EQ(live_children_count(host->pid()), 3);

    clients[0].reset();
    EXPECT_TRUE(scene.until([&] { return live_children_count(host->pid()) == 2; }, 10s))
        << "the child of the client that left is still running";
    for (size_t i = 1; i < clients.size(); ++i)
        EXPECT_NE(child_number(read_exact(clients[i].get(), 19)), 0);
    EXPECT_TRUE(host->running());
    EXPECT_EQ(host->err(), "");
}

// Without descriptors to accept into, every child reports its failure and
// ends, and so does the parent at its first send: nobody waits for ever.
TEST_F(PoolTest, FailedAcceptsEndTheChildrenAndTheParent) {
    // One place beside the standard streams: the dynamic loader borrows it
    // for a moment, then the listening socket takes it for good.
    host = &scene.start("PoolHost", {}, {.max_open_files = 4});
    auto failed_accepts = [&] {
        const std::string& err = host->err();
        size_t count = 0;
        const std::string report = "Accept failed: Too many open files\n";
        for (size_t at = err.find(report); at != std::string::npos; at = err.find(report, at + 1))
            ++count;
        return count;
    };
    EXPECT_TRUE(scene.until([&] { return failed_accepts() == 3; })) << host->err();
    EXPECT_EXIT_CODE(host->wait_exit(), 0);
    EXPECT_TRUE(host->expect_err("Sending failed: Bad file descriptor\n")) << host->err();
    EXPECT_EQ(failed_accepts(), 3u);
}

TEST(PoolFailures, SetUpFailuresAreReportedWithStatusZero) {
    struct Case {
        const char* program;
        bool hold_port;  // the test listens on 127.0.0.1:8000 first
        const char* report;
    };
    const Case cases[] = {
        {"PoolHost", true, "Could not bind: Address already in use\n"},
        {"PoolWatcher", false, "Connect failed: Connection refused\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        Scene scene("pool-failure");
        Fd holder;
        if (c.hold_port) {
            holder = tcp_listen("127.0.0.1", 8000);
            ASSERT_TRUE(holder.valid()) << std::strerror(errno);
        }
        auto& p = scene.start(c.program);
        EXPECT_EXIT_CODE(p.wait_exit(), 0);
        EXPECT_EQ(p.err(), c.report);
        EXPECT_EQ(p.out(), "");
    }
}

// PoolWatcher against a server the test holds: one line per receive, at
// most 50 bytes each, then empty readings once the server has gone.
TEST(PoolWatcher, PrintsEachChunkThenEmptyReadingsOnceTheServerHasGone) {
    Scene scene("pool-watcher");
    Fd listener = tcp_listen("127.0.0.1", 8000);
    ASSERT_TRUE(listener.valid()) << std::strerror(errno);
    auto& watcher = scene.start("PoolWatcher");
    Fd server = accept_within(listener.get(), default_timeout);
    ASSERT_TRUE(server.valid());

    auto say = [&](const std::string& bytes) {
        ASSERT_EQ(send(server.get(), bytes.data(), bytes.size(), 0),
                  static_cast<ssize_t>(bytes.size()));
    };
    say("Hello from child: 2");
    ASSERT_TRUE(watcher.expect("Reading: Hello from child: 2\n"));

    std::string burst;
    for (int i = 0; i < 120; ++i) burst += static_cast<char>('A' + i % 26);
    say(burst);  // arrives while the watcher sleeps: read as 50, 50, 20
    EXPECT_TRUE(watcher.expect("Reading: " + burst.substr(0, 50) + "\n"));
    EXPECT_TRUE(watcher.silent_for(300ms)) << "one reading a second";
    EXPECT_TRUE(watcher.expect("Reading: " + burst.substr(50, 50) + "\n"));
    EXPECT_TRUE(watcher.expect("Reading: " + burst.substr(100) + "\n"));

    server.reset();
    EXPECT_TRUE(watcher.expect("Reading: \nReading: \n"));
    EXPECT_TRUE(watcher.running()) << "it never ends by itself";
    EXPECT_LT(watcher.cpu_seconds(), 0.3);
    EXPECT_EQ(watcher.out(),
              "Reading: Hello from child: 2\n"
              "Reading: " +
                  burst.substr(0, 50) +
                  "\n"
                  "Reading: " +
                  burst.substr(50, 50) +
                  "\n"
                  "Reading: " +
                  burst.substr(100) +
                  "\n"
                  "Reading: \nReading: \n");
    EXPECT_EQ(watcher.err(), "");
}

// Five watchers against the pool: three children, the parent, and nobody.
TEST_F(PoolTest, WatchersSeeChildrenThenParentThenNothing) {
    start_host();
    std::set<std::string> firsts;
    for (int i = 1; i <= 3; ++i) {
        auto& watcher = scene.start("PoolWatcher", {}, {.name = "watcher " + std::to_string(i)});
        ASSERT_TRUE(watcher.expect("Reading: Hello from child: "));
        auto number = watcher.read_bytes(2);  // the digit and the line end
        ASSERT_TRUE(number);
        firsts.insert(*number);
        ASSERT_TRUE(host->expect("Signal Received\n"));
    }
    EXPECT_EQ(firsts, (std::set<std::string>{"1\n", "2\n", "3\n"}));

    auto& fourth = scene.start("PoolWatcher", {}, {.name = "watcher 4"});
    // Its first receive may wake before 50 bytes are in; the later ones are
    // full, 50 bytes of the parent's stream cut anywhere.
    std::string stream;
    for (int i = 0; i < 5; ++i) stream += parent_greeting;
    ASSERT_TRUE(fourth.expect("Reading: Hello from parent"));
    for (int line = 2; line <= 3; ++line) {
        ASSERT_TRUE(fourth.expect("\nReading: "));
        auto chunk = fourth.read_bytes(51);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->back(), '\n') << *chunk;
        EXPECT_NE(stream.find(chunk->substr(0, 50)), std::string::npos) << *chunk;
    }

    auto& fifth = scene.start("PoolWatcher", {}, {.name = "watcher 5"});
    EXPECT_TRUE(fifth.silent_for(1500ms));
    EXPECT_TRUE(fifth.running());
}

// Reports that arrive while the parent looks at the counter, before it
// waits, must not be lost: SIGUSR1 is held off until the wait, which then
// returns at once. Here every wait starts late (a preloaded sigsuspend), and
// the second and third reports arrive in that gap; the parent must still go
// on to serve the fourth client.
TEST(PoolHostReports, ReportsDuringTheLookAreNotLost) {
    Scene scene("pool-reports");
    // Through env(1), which replaces the variables rather than adding second
    // copies; a sanitizer runtime would otherwise refuse a library loaded
    // ahead of it.
    auto& host = scene.start(
        "/usr/bin/env",
        {"LD_PRELOAD=" LATE_SIGSUSPEND_LIBRARY,
         "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0", bin_dir() + "/PoolHost"},
        {.name = "PoolHost"});
    ASSERT_TRUE(scene.until([] { return tcp_listening(8000); })) << host.err();
    ASSERT_TRUE(scene.until([&] { return live_children_count(host.pid()) == 3; }));

    std::vector<Fd> clients;
    clients.push_back(tcp_connect("127.0.0.1", 8000));
    EXPECT_NE(child_number(read_exact(clients.back().get(), 19)), 0);
    // The first report is handled; the second and third come while the
    // parent is in the gap before its wait (its late start sleeps).
    ASSERT_TRUE(host.expect("Signal Received\n"));
    ASSERT_TRUE(scene.until([&] {
        long nr = blocked_in(host.pid());
        return nr == SYS_clock_nanosleep || nr == SYS_nanosleep;
    }));
    for (int i = 0; i < 2; ++i) {
        clients.push_back(tcp_connect("127.0.0.1", 8000));
        EXPECT_NE(child_number(read_exact(clients.back().get(), 19)), 0);
    }
    Fd fourth = tcp_connect("127.0.0.1", 8000);
    EXPECT_EQ(read_exact(fourth.get(), parent_greeting.size()), parent_greeting)
        << "the parent missed a report and waits for ever";
    EXPECT_EQ(host.err(), "");
}
