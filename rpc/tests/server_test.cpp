// The three servers as real processes behind a port mapper of the test's
// own: registration, the null procedure, unknown procedures, arguments that
// do not decode, clients that hang up, the takeover of MATHPROG and life
// without a port mapper.
// Calls are made with rpcinfo and with the test's own XDR integer lists,
// independent of our stubs and codecs.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rpc/mathprog.hpp"
#include "rpc/power/power.hpp"
#include "rpc/tests/rpc_call.hpp"
#include "rpc/tests/servers.hpp"
#include "stage/portmapper.hpp"
#include "testkit/gtest.hpp"

using namespace stage;
using rpccall::call;
using namespace rpcservers;

namespace {

// VmRSS of a process, in KiB (0 if it cannot be read).
long resident_kib(pid_t pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

class ServerTest : public ServerFixture {
   protected:
    ServerTest() : ServerFixture("rpc-server") {}
};

}  // namespace

TEST_P(ServerTest, RegistersOnUdpAndTcpAndAnswersTheNullProcedure) {
    const Server& s = GetParam();
    REQUIRE_PORTMAPPER();
    ASSERT_NO_FATAL_FAILURE(start_server());

    // rpcinfo's null calls, one per transport.
    std::string number = std::to_string(s.number);
    for (const char* transport : {"-u", "-t"}) {
        auto& rpcinfo = scene.start("/usr/sbin/rpcinfo", {transport, "127.0.0.1", number, "1"});
        EXPECT_EXIT_CODE(rpcinfo.wait_exit(), 0);
        EXPECT_EQ(rpcinfo.out(), "program " + number + " version 1 ready and waiting\n")
            << transport << rpcinfo.err();
    }
    for (const char* netid : {"udp", "tcp"}) {
        auto outcome = call(s.number, netid, 1, s.argument, s.result.size());
        EXPECT_EQ(outcome.status, RPC_SUCCESS) << netid;
        EXPECT_EQ(outcome.result, s.result) << netid;
    }
    EXPECT_TRUE(server->running());
    EXPECT_EQ(server->err(), "");
    EXPECT_EQ(server->out(), "");
}

// Wrong procedures and short arguments get error replies and leave the
// server serving. The well-formed call first fills the UDP transport's
// buffer, so a short datagram that was completed from what it left there
// would show.
TEST_P(ServerTest, RefusesUnknownProceduresAndShortArguments) {
    const Server& s = GetParam();
    REQUIRE_PORTMAPPER();
    ASSERT_NO_FATAL_FAILURE(start_server());

    for (const char* netid : {"udp", "tcp"}) {
        ASSERT_EQ(call(s.number, netid, 1, s.argument, s.result.size()).status, RPC_SUCCESS);
        EXPECT_EQ(call(s.number, netid, 1, s.too_short, s.result.size()).status, RPC_CANTDECODEARGS)
            << netid;
        EXPECT_EQ(call(s.number, netid, 2, s.argument, s.result.size()).status, RPC_PROCUNAVAIL)
            << netid;
        EXPECT_EQ(call(s.number, netid, 1000, {}, 0).status, RPC_PROCUNAVAIL) << netid;
        auto again = call(s.number, netid, 1, s.argument, s.result.size());
        EXPECT_EQ(again.status, RPC_SUCCESS) << netid;
        EXPECT_EQ(again.result, s.result) << netid;
    }
    EXPECT_TRUE(server->running());
    EXPECT_EQ(server->err(), "");
}

// A TCP client that sends two calls and hangs up without reading: the
// second reply meets a closed connection, which must not end the server.
TEST_P(ServerTest, OutlivesAClientThatHangsUp) {
    const Server& s = GetParam();
    REQUIRE_PORTMAPPER();
    ASSERT_NO_FATAL_FAILURE(start_server());

    for (int round = 0; round < 5; ++round) {
        std::string calls;
        for (uint32_t xid = 1; xid <= 2; ++xid) calls += call_record(xid, s.number, s.argument);
        Fd conn = tcp_connect("127.0.0.1", port);
        ASSERT_TRUE(conn.valid());
        ASSERT_EQ(::write(conn.get(), calls.data(), calls.size()),
                  static_cast<ssize_t>(calls.size()));
    }  // each connection closes here, its replies unread
    auto& rpcinfo =
        scene.start("/usr/sbin/rpcinfo", {"-t", "127.0.0.1", std::to_string(s.number), "1"});
    EXPECT_EXIT_CODE(rpcinfo.wait_exit(), 0);
    EXPECT_TRUE(server->running()) << describe_status(server->wait_exit(0ms));
}

// The longest call the server takes is its argument behind credentials and
// a verifier of the largest size the protocol allows (400 bytes each): that
// call is answered. A record one word longer ends its connection unanswered.
TEST_P(ServerTest, TakesTheLargestCallAndNoLongerRecord) {
    const Server& s = GetParam();
    REQUIRE_PORTMAPPER();
    ASSERT_NO_FATAL_FAILURE(start_server());

    std::string largest = call_record(9, s.number, s.argument, 400);
    ASSERT_EQ(largest.size() - 4, s.max_record) << "the call is not at the bound";
    Fd conn = tcp_connect("127.0.0.1", port);
    ASSERT_TRUE(conn.valid());
    ASSERT_TRUE(send_bytes(conn.get(), largest));
    auto reply = read_reply(conn.get());
    ASSERT_TRUE(reply) << "the largest call was not answered";
    ASSERT_EQ(reply->size(), 6 + s.result.size());
    EXPECT_EQ((*reply)[0], 9) << "xid";
    EXPECT_EQ((*reply)[5], 0) << "accept status SUCCESS";
    EXPECT_EQ(std::vector<int>(reply->begin() + 6, reply->end()), s.result);

    std::vector<int> longer_argument = s.argument;
    longer_argument.push_back(0);
    std::string longer = call_record(10, s.number, longer_argument, 400);
    ASSERT_TRUE(send_bytes(conn.get(), longer));
    // Closed with our record unread: a reset, or an end if it came first.
    pollfd p{conn.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "the connection stays open";
    char byte;
    ssize_t n = recv(conn.get(), &byte, 1, 0);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET))
        << "a record one word too long was taken: "
        << (n > 0 ? "a reply came" : std::strerror(errno));
    EXPECT_TRUE(server->running());
}

// Each TCP connection's buffers hold one record of the program: 200 idle
// connections cost the server far less than the library's default of two
// 64 KiB buffers each (25 MB): under a quarter of it, with room for what a
// sanitizer's allocator adds (measured: 0.4 MB, 3.6 MB under ASan).
TEST_P(ServerTest, IdleConnectionsCostLittleMemory) {
    const Server& s = GetParam();
    REQUIRE_PORTMAPPER();
    ASSERT_NO_FATAL_FAILURE(start_server());
    // One call first, so that what the first connection brings in once (the
    // library's tables, the code paths) is not counted per connection. Its
    // connection is closed by the time all the others are in.
    size_t descriptors = open_descriptors(server->pid());
    ASSERT_EQ(call(s.number, "tcp", 1, s.argument, s.result.size()).status, RPC_SUCCESS);
    long before = resident_kib(server->pid());
    ASSERT_GT(before, 0);
    constexpr size_t connections = 200;
    std::vector<Fd> idle;
    for (size_t i = 0; i < connections; ++i) {
        idle.push_back(tcp_connect("127.0.0.1", port));
        ASSERT_TRUE(idle.back().valid());
    }
    ASSERT_TRUE(scene.until([&] {
        return open_descriptors(server->pid()) >= descriptors + connections;
    })) << "not every connection accepted";
    long grown = resident_kib(server->pid()) - before;
    std::printf("%s: resident memory grew by %ld KiB for %zu idle connections\n", s.program, grown,
                connections);
    EXPECT_LT(grown, static_cast<long>(connections * 128 / 4))
        << "more than a quarter of two 64 KiB buffers per connection";
}

TEST_P(ServerTest, WithoutPortMapperItCannotRegister) {
    const Server& s = GetParam();
    auto& server = scene.start(s.program);
    EXPECT_EXIT_CODE(server.wait_exit(), 1);
    EXPECT_EQ(server.err(), std::string("unable to register (") + s.names + ", udp).");
    EXPECT_EQ(server.out(), "");
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerTest, ::testing::ValuesIn(servers), server_name);

// ArithPlan and TriCalc share MATHPROG, INITIAL: the server started last
// takes both registrations, and calls found through the port mapper reach
// it. An ArithPlan record that reaches TriCalcServer is read as far as an
// Operation goes.
TEST(ServerTakeover, TriCalcServerTakesMathprogFromArithPlanServer) {
    Scene scene("rpc-takeover");
    REQUIRE_PORTMAPPER();
    ASSERT_TRUE(portmapper::start(scene));
    auto& arithplan = scene.start("ArithPlanServer");
    ASSERT_TRUE(portmapper::wait_registered(scene, MATHPROG, 1));
    auto before = portmapper::table(scene);
    ASSERT_TRUE(before);
    unsigned udp = portmapper::port_of(*before, MATHPROG, 1, "udp");
    unsigned tcp = portmapper::port_of(*before, MATHPROG, 1, "tcp");
    EXPECT_EQ(call(MATHPROG, "udp", 1, {3, 4, 1}, 25).status, RPC_CANTDECODEARGS);

    auto& tricalc = scene.start("TriCalcServer");
    ASSERT_TRUE(portmapper::wait_registered(scene, MATHPROG, 1, {udp, tcp}))
        << tricalc.unread_err();
    for (const char* netid : {"udp", "tcp"}) {
        auto sum = call(MATHPROG, netid, 1, {3, 4, 1}, 1);
        EXPECT_EQ(sum.status, RPC_SUCCESS) << netid;
        EXPECT_EQ(sum.result, std::vector<int>{7}) << netid;
        auto record = call(MATHPROG, netid, 1, plan({3, 4, 1, 9, 9}), 1);
        EXPECT_EQ(record.status, RPC_SUCCESS) << netid;
        EXPECT_EQ(record.result, std::vector<int>{7}) << netid;
    }
    EXPECT_TRUE(arithplan.running()) << "unregistered, not stopped";
    EXPECT_TRUE(tricalc.running());
    EXPECT_EQ(arithplan.err() + tricalc.err(), "");
}
