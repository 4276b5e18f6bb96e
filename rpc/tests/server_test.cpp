// The three servers as real processes behind a port mapper of the test's
// own: registration, the null procedure, unknown procedures, arguments that
// do not decode, clients that hang up, the takeover of MATHPROG and life
// without a port mapper.
// Calls are made with rpcinfo and with the test's own XDR integer lists,
// independent of our stubs and codecs.
#include <unistd.h>

#include <string>
#include <vector>

#include "rpc/mathprog.hpp"
#include "rpc/portmapper.hpp"
#include "rpc/power/power.hpp"
#include "rpc/tests/rpc_call.hpp"
#include "rpc/tests/servers.hpp"
#include "testkit/gtest.hpp"

using namespace testkit;
using rpccall::call;
using namespace rpcservers;

namespace {

class ServerTest : public ::testing::TestWithParam<Server> {
   protected:
    Scene scene{"rpc-server"};
};

}  // namespace

TEST_P(ServerTest, RegistersOnUdpAndTcpAndAnswersTheNullProcedure) {
    const Server& s = GetParam();
    ASSERT_TRUE(portmapper::start(scene));
    auto& server = scene.start(s.program);
    ASSERT_TRUE(portmapper::wait_registered(scene, s.number, 1)) << server.unread_err();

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
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.err(), "");
    EXPECT_EQ(server.out(), "");
}

// Wrong procedures and short arguments get error replies and leave the
// server serving. The well-formed call first fills the UDP transport's
// buffer, so a short datagram that was completed from what it left there
// would show.
TEST_P(ServerTest, RefusesUnknownProceduresAndShortArguments) {
    const Server& s = GetParam();
    ASSERT_TRUE(portmapper::start(scene));
    auto& server = scene.start(s.program);
    ASSERT_TRUE(portmapper::wait_registered(scene, s.number, 1)) << server.unread_err();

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
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.err(), "");
}

// A TCP client that sends two calls and hangs up without reading: the
// second reply meets a closed connection, which must not end the server.
TEST_P(ServerTest, OutlivesAClientThatHangsUp) {
    const Server& s = GetParam();
    ASSERT_TRUE(portmapper::start(scene));
    auto& server = scene.start(s.program);
    ASSERT_TRUE(portmapper::wait_registered(scene, s.number, 1)) << server.unread_err();
    auto entries = portmapper::table(scene);
    ASSERT_TRUE(entries);
    uint16_t port = static_cast<uint16_t>(portmapper::port_of(*entries, s.number, 1, "tcp"));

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
    EXPECT_TRUE(server.running()) << describe_status(server.wait_exit(0ms));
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
