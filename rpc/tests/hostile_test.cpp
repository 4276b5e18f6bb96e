// TCP clients that try to stop a server from serving everyone else: one
// that sends the start of a call and stalls, one that sends calls and never reads
// the replies, and enough idle ones to use up the server's descriptors.
// While each attack goes on, a UDP and a TCP caller must still be answered
// promptly, and the server must not spin.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "rpc/tests/rpc_call.hpp"
#include "rpc/tests/servers.hpp"
#include "stage/portmapper.hpp"
#include "testkit/gtest.hpp"

using namespace stage;
using namespace rpcservers;
using rpccall::call;
using Clock = std::chrono::steady_clock;

namespace {

// Long enough for a sanitizer build on a busy machine; a server held up by
// the attack answers after tens of seconds or never.
constexpr long prompt_seconds = 3;

uint16_t local_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// The receive queue of a server socket, from /proc/net/tcp: for a
// connection (to client_port) the bytes the server has not read yet, for the
// listening socket (client_port 0) the connections it has not accepted yet.
// Nothing once the socket is gone.
std::optional<unsigned long> queued_at_server(uint16_t server_port, uint16_t client_port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        unsigned local, remote;
        unsigned long tx, rx;
        if (std::sscanf(line.c_str(), " %*d: %*8x:%x %*8x:%x %*x %lx:%lx", &local, &remote, &tx,
                        &rx) == 4 &&
            local == server_port && remote == client_port)
            return rx;
    }
    return std::nullopt;
}

class HostileClientTest : public ServerFixture {
   protected:
    HostileClientTest() : ServerFixture("rpc-hostile") {}

    void SetUp() override { REQUIRE_PORTMAPPER(); }

    // A UDP and a TCP caller are both answered, each within prompt_seconds.
    void expect_others_served(const char* during) {
        const Server& s = GetParam();
        for (const char* netid : {"udp", "tcp"}) {
            auto begin = Clock::now();
            auto outcome = call(s.number, netid, 1, s.argument, s.result.size(), prompt_seconds);
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
            EXPECT_EQ(outcome.status, RPC_SUCCESS) << netid << " caller " << during;
            EXPECT_EQ(outcome.result, s.result) << netid << " caller " << during;
            std::printf("%s caller %s answered in %lld ms\n", netid, during,
                        static_cast<long long>(ms.count()));
        }
    }
};

}  // namespace

// The client sends the record mark and the first words of a call, then
// trickles one more byte once the server has taken what came before. Its
// call is served once the rest arrives.
TEST_P(HostileClientTest, ClientStalledInsideACallHoldsUpNobody) {
    RecordProperty("programs", GetParam().program);
    RecordProperty("attack",
                   "a TCP client sends the record mark and the first words of a call, then one "
                   "byte more, and stalls");
    RecordProperty("checked",
                   "a UDP and a TCP caller each answered within 3 s meanwhile; the stalled call "
                   "answered right once the rest arrives; the server still running");
    const Server& s = GetParam();
    start_server();
    Fd slow = tcp_connect("127.0.0.1", port);
    ASSERT_TRUE(slow.valid());
    std::string record = call_record(7, s.number, s.argument);
    auto taken = [&] { return queued_at_server(port, local_port(slow.get())) == 0ul; };
    ASSERT_TRUE(send_bytes(slow.get(), record.substr(0, 10)));
    ASSERT_TRUE(scene.until(taken));
    ASSERT_TRUE(send_bytes(slow.get(), record.substr(10, 1)));
    ASSERT_TRUE(scene.until(taken));

    expect_others_served("while one stalls inside a call");

    ASSERT_TRUE(send_bytes(slow.get(), record.substr(11)));
    auto reply = read_reply(slow.get());
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 6 + s.result.size());
    EXPECT_EQ((*reply)[0], 7) << "xid";
    EXPECT_EQ((*reply)[5], 0) << "accept status SUCCESS";
    EXPECT_EQ(std::vector<int>(reply->begin() + 6, reply->end()), s.result);
    EXPECT_TRUE(server->running());
}

// A record mark announcing more than any call of the program can take ends
// the connection at once, before the server waits for or stores the bytes.
TEST_P(HostileClientTest, RecordLongerThanAnyCallEndsItsConnection) {
    RecordProperty("programs", GetParam().program);
    RecordProperty("attack",
                   "a TCP record mark announcing 1 MB, more than any call of the program takes");
    RecordProperty("checked",
                   "the connection closed at once, without a reply; a UDP and a TCP caller each "
                   "answered within 3 s; the server still running");
    start_server();
    Fd greedy = tcp_connect("127.0.0.1", port);
    ASSERT_TRUE(greedy.valid());
    ASSERT_TRUE(send_bytes(greedy.get(), bytes({0x80, 0x10, 0x00, 0x00})));  // 1 MB to come
    EXPECT_TRUE(closes_silently(greedy.get()));
    expect_others_served("after a record too long");
    EXPECT_TRUE(server->running());
}

// The client pipelines calls as fast as the server takes them and reads
// nothing, until the server stops taking them: its replies to us fill every
// buffer between us. The server drops the connection once a reply finds no
// room, and serves the others.
TEST_P(HostileClientTest, ClientThatNeverReadsHoldsUpNobody) {
    RecordProperty("programs", GetParam().program);
    RecordProperty("attack",
                   "a TCP client (4 KiB receive buffer) pipelining calls as fast as the server "
                   "takes them and reading no reply");
    RecordProperty("checked",
                   "the server stops taking its calls before 256 MB; a UDP and a TCP caller each "
                   "answered within 3 s; the server still running");
    const Server& s = GetParam();
    start_server();
    Fd greedy(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 4096;  // fills sooner
    ASSERT_EQ(setsockopt(greedy.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in addr = endpoint("127.0.0.1", port);
    ASSERT_EQ(connect(greedy.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    std::string calls;
    for (uint32_t xid = 1; xid <= 64; ++xid) calls += call_record(xid, s.number, s.argument);
    size_t sent = 0;
    for (;;) {
        pollfd p{greedy.get(), POLLOUT, 0};
        if (poll(&p, 1, 1000) == 0) break;  // the server has stopped taking our calls
        ssize_t n = send(greedy.get(), calls.data(), calls.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN) break;  // it dropped us
        if (n > 0) sent += static_cast<size_t>(n);
        ASSERT_LT(sent, 256u << 20) << "the server took 256 MB of calls without a reply read";
    }
    double cpu_before = server->cpu_seconds();
    expect_others_served("while one never reads");
    std::printf("%zu bytes of calls sent; server CPU meanwhile %.2f s\n", sent,
                server->cpu_seconds() - cpu_before);
    EXPECT_TRUE(server->running());
}

// Four clients pipeline calls and never read a reply, all at once, each as
// long as the server takes its calls. Had the server kept retrying a reply
// that finds no room (the library does, for 2 s each time, in a busy loop),
// honest callers would wait seconds per such client and the server would
// keep a CPU busy. It drops each such connection when a reply cannot go.
TEST_P(HostileClientTest, FourClientsThatNeverReadCostNoWaitAndNoSpin) {
    RecordProperty("programs", GetParam().program);
    RecordProperty("attack",
                   "4 TCP clients (4 KiB receive buffers) pipelining calls at once and reading "
                   "no reply");
    RecordProperty("checked",
                   "each dropped; a UDP and a TCP caller coming 1 s into the attack each "
                   "answered within 3 s; the server under half a CPU over the first 2 s or more");
    const Server& s = GetParam();
    start_server();
    constexpr int attackers = 4;
    std::string calls;
    for (uint32_t xid = 1; xid <= 64; ++xid) calls += call_record(xid, s.number, s.argument);

    std::vector<Fd> greedy;
    for (int i = 0; i < attackers; ++i) {
        greedy.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int small = 4096;
        ASSERT_EQ(setsockopt(greedy.back().get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        sockaddr_in addr = endpoint("127.0.0.1", port);
        ASSERT_EQ(connect(greedy.back().get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    auto begin = Clock::now();
    double cpu_before = server->cpu_seconds();

    // Send every client's calls as fast as the server takes them, until
    // each has been dropped (a send fails) or the deadline passes.
    std::vector<bool> dropped(attackers, false);
    std::vector<size_t> sent(attackers, 0);
    auto attack = [&](Duration limit) {
        auto until = Clock::now() + limit;
        while (Clock::now() < until && std::count(dropped.begin(), dropped.end(), false) > 0) {
            std::vector<pollfd> fds;
            for (int i = 0; i < attackers; ++i)
                fds.push_back({dropped[i] ? -1 : greedy[i].get(), POLLOUT, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (int i = 0; i < attackers; ++i) {
                if (fds[i].revents == 0) continue;
                ssize_t n =
                    send(greedy[i].get(), calls.data(), calls.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) sent[i] += static_cast<size_t>(n);
                if (n < 0 && errno != EAGAIN) dropped[i] = true;
                ASSERT_LT(sent[i], 256u << 20) << "the server took 256 MB of calls from one client";
            }
        }
    };
    attack(1s);  // the attack under way: buffers filling, or drops already made
    expect_others_served("while four never read");
    attack(default_timeout);
    for (int i = 0; i < attackers; ++i) {
        EXPECT_TRUE(dropped[i]) << "client " << i << " never dropped";
        std::printf("client %d: %zu bytes of calls sent\n", i, sent[i]);
    }
    std::printf("all dropped after %.2f s\n",
                std::chrono::duration<double>(Clock::now() - begin).count());

    // Over a window of at least 2 s from the attack's start.
    scene.until([&] { return Clock::now() - begin >= 2s; });
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    double cpu = server->cpu_seconds() - cpu_before;
    std::printf("server CPU %.2f s over %.2f s of the attack\n", cpu, seconds);
    EXPECT_LT(cpu, seconds / 2) << "the server spins";
    EXPECT_TRUE(server->running());
}

// More idle connections than the server has descriptors. Its limit is set
// low, soft and hard alike, so the test needs few of them. The server must
// accept each one, dropping the connection that has been idle longest once
// it has no descriptor left.
TEST_P(HostileClientTest, IdleConnectionsBeyondTheDescriptorLimitHoldUpNobody) {
    RecordProperty("programs", GetParam().program);
    RecordProperty("attack", "32 idle TCP connections to a server limited to 24 descriptors");
    RecordProperty("checked",
                   "each accepted, the longest idle dropped; a UDP and a TCP caller each answered "
                   "within 3 s; under 0.1 s of CPU over the next second (no spinning); at most 24 "
                   "descriptors; the server still running");
    constexpr int limit = 24;
    StartOptions options;
    options.max_open_files = limit;
    start_server(options);
    std::vector<Fd> idle;
    for (int i = 0; i < limit + 8; ++i) {
        idle.push_back(tcp_connect("127.0.0.1", port));
        ASSERT_TRUE(idle.back().valid());
        ASSERT_TRUE(scene.until([&] { return queued_at_server(port, 0) == 0ul; }))
            << "connection " << i << " is never accepted";
    }
    EXPECT_TRUE(closes_silently(idle.front().get(), 0ms)) << "the longest idle is dropped";

    expect_others_served("with the descriptors used up");

    double cpu_before = server->cpu_seconds();
    scene.pump(1s);
    double cpu = server->cpu_seconds() - cpu_before;
    std::printf("server CPU over 1 s with the descriptors used up: %.2f s\n", cpu);
    EXPECT_LT(cpu, 0.1) << "the server spins";
    EXPECT_LE(open_descriptors(server->pid()), static_cast<size_t>(limit));
    EXPECT_TRUE(server->running());
}

INSTANTIATE_TEST_SUITE_P(Servers, HostileClientTest, ::testing::ValuesIn(servers), server_name);
