// CaseFolder against clients that try to keep others from being served.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "services/tests/casefolder_client.hpp"
#include "testkit/gtest.hpp"

using namespace stage;
using namespace casefolder_client;

// Control connections that never send their address record, each given the
// full time limit for it, must not hold up a client that does: it is
// connected back and answered at once, long before the idle ones time out.
TEST_F(CaseFolderTest, IdleControlConnectionsDoNotDelayOthers) {
    RecordProperty("programs", "CaseFolder");
    RecordProperty("attack",
                   "6 control connections that never send their address record, each given the "
                   "full time limit for it");
    RecordProperty("checked",
                   "a client behind them connected back within 2 s and answered byte-exact; the "
                   "idle ones let go after their own time limit");
    std::vector<Fd> idle;
    for (int i = 0; i < 6; ++i) {
        idle.push_back(control_from("127.0.0.1"));
        ASSERT_TRUE(idle.back().valid()) << std::strerror(errno);
    }
    ASSERT_TRUE(
        folder->expect("Accepted..\nAccepted..\nAccepted..\nAccepted..\nAccepted..\n"
                       "Accepted..\n"));

    Client c = announce("127.0.0.1", false);
    c.data = accept_within(c.listener.get(), 2s);
    ASSERT_TRUE(c.data.valid()) << "not connected back within 2 s, behind 6 idle clients";
    EXPECT_EQ(fold(c, "SERVED AT ONCE"), "served at once");

    // The idle ones are still open, and are let go after their own time limit.
    for (auto& fd : idle) EXPECT_TRUE(closes_silently(fd.get(), 15s));
}

// A client that sends and sends and never reads the answers: once every
// buffer between it and the service is full, the service's send waits for
// it. After the send time limit that client is ended, with a report; others
// are served meanwhile and afterwards.
TEST_F(CaseFolderTest, ClientThatNeverReadsIsEndedAfterTheSendLimit) {
    RecordProperty("programs", "CaseFolder");
    RecordProperty("attack",
                   "a connect-back client sending capitals as fast as it can and reading no "
                   "answer");
    RecordProperty("checked",
                   "another client answered meanwhile; that client's connection ended after the "
                   "10 s send limit with \"Could not send: the client read nothing for 10 s\"; a "
                   "client after it answered");
    Client greedy = announce();
    int fd = greedy.data.get();
    const std::string block(65536, 'A');
    size_t sent = 0;
    for (;;) {  // until the service stops taking our bytes
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 500) == 0) break;
        ssize_t n = send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        ASSERT_TRUE(n > 0 || errno == EAGAIN) << std::strerror(errno);
        if (n > 0) sent += static_cast<size_t>(n);
        ASSERT_LT(sent, 256u << 20) << "the service took 256 MB without its answers being read";
    }

    Client other = announce();
    EXPECT_EQ(fold(other, "SERVED MEANWHILE"), "served meanwhile");

    EXPECT_TRUE(folder->expect_err("Could not send: the client read nothing for 10 s\n", 25s))
        << folder->err();
    // What was answered before can still be read; then the connection ends.
    auto ended = [&] {
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN);
    };
    EXPECT_TRUE(scene.until(ended)) << "the connection is still open";

    Client next = announce();
    EXPECT_EQ(fold(next, "SERVED AFTER"), "served after");
}

// With as many clients as it serves at once (the descriptor limit sets how
// many: 20 descriptors leave room for 4), the service says so and takes no
// new client until one leaves; the waiting one is then served.
TEST(CaseFolderHostile, ClientsBeyondTheCapWaitUntilOneLeaves) {
    RecordProperty("programs", "CaseFolder");
    RecordProperty("attack",
                   "5 connect-back clients that stay, against a service limited to 20 "
                   "descriptors (4 clients at once)");
    RecordProperty("checked",
                   "the report \"Serving 4 clients, the most at once ...\"; the fifth neither "
                   "accepted nor connected back until one leaves, then served");
    Scene scene{"casefolder-cap"};
    auto& folder = scene.start("CaseFolder", {}, {.max_open_files = 20});
    ASSERT_TRUE(scene.until([] { return tcp_listening(casefolder_port); })) << folder.err();

    std::vector<Client> staying;
    for (int i = 0; i < 4; ++i) {
        staying.push_back(announce());
        EXPECT_EQ(fold(staying.back(), "STAYING"), "staying");
    }
    EXPECT_TRUE(folder.expect("Accepted..\nAccepted..\nAccepted..\nAccepted..\n"));
    Client fifth = announce("127.0.0.1", false);
    EXPECT_TRUE(folder.expect_err(
        "Serving 4 clients, the most at once: new clients wait until one leaves\n"))
        << folder.err();
    EXPECT_FALSE(accept_within(fifth.listener.get(), 0ms).valid()) << "served beyond the cap";
    EXPECT_EQ(folder.unread(), "") << "accepted beyond the cap";

    ASSERT_TRUE(send_bytes(staying.front().data.get(), "end"));
    fifth.data = accept_within(fifth.listener.get());
    ASSERT_TRUE(fifth.data.valid()) << "not served once a client left";
    EXPECT_EQ(fold(fifth, "MY TURN"), "my turn");
    EXPECT_TRUE(folder.running());
}
