// The clients: TriCalcConsole against TriCalcServer and against a stand-in
// server the test plays itself (to see the bytes sent and to answer with
// errors or not at all), the two peers, and the stubs called in this
// process.
#include <arpa/inet.h>
#include <rpc/pmap_clnt.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "rpc/arithplan/arithplan.hpp"
#include "rpc/power/power.hpp"
#include "rpc/tests/xdr_bytes.hpp"
#include "rpc/tricalc/tricalc.hpp"
#include "stage/portmapper.hpp"
#include "testkit/gtest.hpp"

using namespace stage;
using xdrtest::hex;

namespace {

const std::string prompt = "Enter two operans and one operator";
const std::string bad_input =
    "TriCalcConsole: expected three integers: two operands and an operator code\n";

// Run TriCalcConsole against `host` with `input`; returns it ended.
Process& console(Scene& scene, const std::string& host, const std::string& input) {
    auto& p = scene.start("TriCalcConsole", {host});
    p.write(input);
    p.close_stdin();
    return p;
}

// A stand-in TriCalc server: a UDP socket of the test's, registered with the
// port mapper as MATHPROG, INITIAL.
struct StandIn {
    Fd sock;
    explicit StandIn() : sock(udp_socket("127.0.0.1", 0)) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        registered = pmap_set(MATHPROG, INITIAL, IPPROTO_UDP, ntohs(addr.sin_port));
    }
    bool registered = false;

    // Answer a call datagram with an accepted reply of status `accept_stat`.
    void answer(const Datagram& call, uint32_t accept_stat) {
        uint32_t reply[6];
        std::memcpy(&reply[0], call.bytes.data(), 4);  // the caller's xid
        reply[1] = htonl(1);                           // REPLY
        reply[2] = htonl(0);                           // MSG_ACCEPTED
        reply[3] = reply[4] = 0;                       // AUTH_NONE verifier
        reply[5] = htonl(accept_stat);
        sendto(sock.get(), reply, sizeof reply, 0, reinterpret_cast<const sockaddr*>(&call.from),
               sizeof call.from);
    }
};

}  // namespace

TEST(TriCalcConsole, WithoutHostShowsUsage) {
    Scene scene("rpc-console");
    auto& p = scene.start("TriCalcConsole");
    EXPECT_EXIT_CODE(p.wait_exit(), 1);
    EXPECT_EQ(p.out(), "usage: TriCalcConsole server_host\n");
    EXPECT_EQ(p.err(), "");
}

TEST(TriCalcConsole, CalculatesOnTriCalcServer) {
    Scene scene("rpc-console");
    REQUIRE_PORTMAPPER();
    ASSERT_TRUE(portmapper::start(scene));
    auto& server = scene.start("TriCalcServer");
    ASSERT_TRUE(portmapper::wait_registered(scene, MATHPROG, INITIAL));
    struct Case {
        const char* input;
        const char* result;
    };
    const Case cases[] = {
        {"3 4 1\n", "7"},
        {"3\n4\n\n1", "7"},  // "%d" skips line ends; no line end needed at the end
        {"-7 2 4\n", "-3"},
        {"7 0 4\n", "0"},
        {"2147483647 1 1\n", "-2147483648"},
        {"6 7 3 extra words are never read\n", "42"},
    };
    for (const Case& c : cases) {
        auto& p = console(scene, "127.0.0.1", c.input);
        EXPECT_EXIT_CODE(p.wait_exit(), 0);
        EXPECT_EQ(p.out(), prompt + "Result is: " + c.result + "\n") << c.input;
        EXPECT_EQ(p.err(), "") << c.input;
    }
    auto& by_name = console(scene, "localhost", "3 4 1\n");
    EXPECT_EXIT_CODE(by_name.wait_exit(), 0);
    EXPECT_EQ(by_name.out(), prompt + "Result is: 7\n");
    EXPECT_TRUE(server.running());
}

// What goes on the wire: one call of procedure 1 carrying 3, 4 and 1; an
// error reply is reported with "call failed" and still ends with status 0.
TEST(TriCalcConsole, SendsOneOperationAndReportsAnErrorReply) {
    Scene scene("rpc-console");
    REQUIRE_PORTMAPPER();
    ASSERT_TRUE(portmapper::start(scene));
    StandIn server;
    ASSERT_TRUE(server.registered);
    auto& p = console(scene, "127.0.0.1", "3 4 1\n");
    auto call = receive(server.sock.get());
    ASSERT_TRUE(call);
    // xid, CALL, RPC version 2, program, version, procedure, two empty
    // AUTH_NONE fields, then the argument.
    ASSERT_EQ(call->bytes.size(), 52u);
    EXPECT_EQ(hex(call->bytes.data() + 4, 20), "00000000 00000002 21111111 00000001 00000001");
    EXPECT_EQ(hex(call->bytes.data() + 40, 12), "00000003 00000004 00000001");

    server.answer(*call, SYSTEM_ERR);
    EXPECT_EXIT_CODE(p.wait_exit(), 0);
    EXPECT_EQ(p.out(), prompt);
    EXPECT_EQ(p.err().rfind("call failed: RPC: Remote system error", 0), 0u) << p.err();
}

// Input that is not three integers is reported and nothing is sent.
TEST(TriCalcConsole, RefusesInputThatIsNotThreeIntegers) {
    Scene scene("rpc-console");
    REQUIRE_PORTMAPPER();
    ASSERT_TRUE(portmapper::start(scene));
    StandIn server;
    ASSERT_TRUE(server.registered);
    const char* inputs[] = {
        "",
        "3 4\n",
        "3 x 1\n",
        "3 4 1x\n",
        "1.5 2 1\n",
        "99999999999 1 1\n",
        "3 4 123456789012345678901234567890123456789\n",
    };
    for (const char* input : inputs) {
        auto& p = console(scene, "127.0.0.1", input);
        EXPECT_EXIT_CODE(p.wait_exit(), 1);
        EXPECT_EQ(p.out(), prompt) << input;
        EXPECT_EQ(p.err(), bad_input) << input;
    }
    EXPECT_FALSE(receive(server.sock.get(), 200ms)) << "nothing may be sent";
}

// A host it cannot reach, or one without the program, is reported by the
// library behind the host name; no prompt, status 1.
TEST(TriCalcConsole, ReportsAHostItCannotUse) {
    Scene scene("rpc-console");
    struct Case {
        const char* host;
        const char* report;
    };
    auto& none = console(scene, "127.0.0.1", "3 4 1\n");  // before any port mapper runs
    EXPECT_EXIT_CODE(none.wait_exit(), 1);
    EXPECT_EQ(none.out(), "");
    EXPECT_EQ(none.err().rfind("127.0.0.1: RPC: ", 0), 0u) << none.err();

    REQUIRE_PORTMAPPER();

    ASSERT_TRUE(portmapper::start(scene));
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1: RPC: Program not registered\n"},
        {"no-such-host.invalid", "no-such-host.invalid: RPC: Unknown host\n"},
        {"%s%n%x", "%s%n%x: RPC: Unknown host\n"},
    };
    for (const Case& c : cases) {
        auto& p = console(scene, c.host, "3 4 1\n");
        EXPECT_EXIT_CODE(p.wait_exit(), 1);
        EXPECT_EQ(p.out(), "") << c.host;
        EXPECT_EQ(p.err(), c.report) << c.host;
    }
}

// A server that never answers: the stub gives up after its 25 seconds.
TEST(TriCalcConsole, GivesUpAfterTwentyFiveSeconds) {
    Scene scene("rpc-console");
    REQUIRE_PORTMAPPER();
    ASSERT_TRUE(portmapper::start(scene));
    StandIn server;
    ASSERT_TRUE(server.registered);
    auto begin = std::chrono::steady_clock::now();
    auto& p = console(scene, "127.0.0.1", "3 4 1\n");
    ASSERT_TRUE(receive(server.sock.get()));
    EXPECT_EXIT_CODE(p.wait_exit(60s), 0);
    auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, 24s);
    EXPECT_EQ(p.out(), prompt);
    EXPECT_EQ(p.err(), "call failed: RPC: Timed out\n");
}

TEST(Peers, PowerClientSquares) {
    Scene scene("rpc-peers");
    REQUIRE_PORTMAPPER();
    ASSERT_TRUE(portmapper::start(scene));
    scene.start("PowerServer");
    ASSERT_TRUE(portmapper::wait_registered(scene, SQUARE_PROG, SQUARE_VERS));
    struct Case {
        const char* value;
        int status;
        const char* out;
        const char* err;
    };
    const char* range = "power-client: VALUE must be an integer from -46340 to 46340\n";
    const Case cases[] = {
        {"12", 0, "12 squared is 144\n", ""},
        {"-3", 0, "-3 squared is 9\n", ""},
        {"0", 0, "0 squared is 0\n", ""},
        {"46340", 0, "46340 squared is 2147395600\n", ""},
        {"-46340", 0, "-46340 squared is 2147395600\n", ""},
        {"46341", 2, "", range},
        {"twelve", 2, "", range},
        {"", 2, "", range},
        {"99999999999999999999", 2, "", range},
    };
    for (const Case& c : cases) {
        auto& p = scene.start("power-client", {"127.0.0.1", c.value});
        EXPECT_EXIT_CODE(p.wait_exit(), c.status);
        EXPECT_EQ(p.out(), c.out) << c.value;
        EXPECT_EQ(p.err(), c.err) << c.value;
    }
    auto& usage = scene.start("power-client", {"127.0.0.1"});
    EXPECT_EXIT_CODE(usage.wait_exit(), 2);
    EXPECT_EQ(usage.err(), "usage: power-client HOST VALUE\n");
}

TEST(Peers, ArithPlanClientShowsTheRunningResults) {
    Scene scene("rpc-peers");
    REQUIRE_PORTMAPPER();
    ASSERT_TRUE(portmapper::start(scene));
    scene.start("ArithPlanServer");
    ASSERT_TRUE(portmapper::wait_registered(scene, MATHPROG, INITIAL));

    auto& factorials = scene.start("arithplan-client", {"127.0.0.1"});
    EXPECT_EXIT_CODE(factorials.wait_exit(), 0);
    EXPECT_EQ(factorials.out(),
              "Plan: operator 3 (multiply) over 10 values\n"
              "step       value     running\n"
              "   1           1           1\n"
              "   2           2           2\n"
              "   3           3           6\n"
              "   4           4          24\n"
              "   5           5         120\n"
              "   6           6         720\n"
              "   7           7        5040\n"
              "   8           8       40320\n"
              "   9           9      362880\n"
              "  10          10     3628800\n"
              "Result: 3628800 (steps without a result: 0, steps that wrapped: 0)\n");

    auto& divide = scene.start("arithplan-client", {"127.0.0.1", "4", "100", "0", "7"});
    EXPECT_EXIT_CODE(divide.wait_exit(), 0);
    EXPECT_EQ(divide.out(),
              "Plan: operator 4 (divide) over 3 values\n"
              "step       value     running\n"
              "   1         100         100\n"
              "   2           0           0\n"
              "   3           7           0\n"
              "Result: 0 (steps without a result: 1, steps that wrapped: 0)\n");

    for (std::vector<std::string> args :
         {std::vector<std::string>{},
          {"127.0.0.1", "1"},
          {"127.0.0.1", "1", "2", "x"},
          {"127.0.0.1", "1",  "1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9", "10",
           "11",        "12", "13", "14", "15", "16", "17", "18", "19", "20", "21"}}) {
        auto& p = scene.start("arithplan-client", args);
        EXPECT_EXIT_CODE(p.wait_exit(), 2);
        EXPECT_EQ(p.out(), "");
        EXPECT_NE(p.err().find("usage: arithplan-client HOST [OPERATOR VALUE...]\n"),
                  std::string::npos);
    }
}

// The stubs in this process: one result storage per stub, reused by every
// call; a failed call gives null and the reason through clnt_perror.
TEST(Stubs, EachStubReturnsItsOneResult) {
    Scene scene("rpc-stubs");
    REQUIRE_PORTMAPPER();
    ASSERT_TRUE(portmapper::start(scene));
    scene.start("PowerServer");
    ASSERT_TRUE(portmapper::wait_registered(scene, SQUARE_PROG, SQUARE_VERS));
    CLIENT* power = clnt_create("127.0.0.1", SQUARE_PROG, SQUARE_VERS, "udp");
    ASSERT_NE(power, nullptr) << clnt_spcreateerror("power");
    square_in twelve{12}, minus_five{-5};
    square_out* first = squareproc_1(&twelve, power);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->result, 144);
    square_out* second = squareproc_1(&minus_five, power);
    EXPECT_EQ(second, first);
    EXPECT_EQ(first->result, 25);
    clnt_destroy(power);

    scene.start("ArithPlanServer");
    ASSERT_TRUE(portmapper::wait_registered(scene, MATHPROG, INITIAL));
    CLIENT* arithplan = clnt_create("127.0.0.1", MATHPROG, INITIAL, "tcp");
    ASSERT_NE(arithplan, nullptr) << clnt_spcreateerror("arithplan");
    operations plan{};
    plan.head1 = 1;
    plan.head2 = 2;
    plan.items[0] = 40;
    plan.items[1] = 2;
    operations* sum = mathproc_1(&plan, arithplan);
    ASSERT_NE(sum, nullptr);
    EXPECT_EQ(sum->tail1, 42);
    plan.head1 = 3;
    EXPECT_EQ(mathproc_1(&plan, arithplan), sum);
    EXPECT_EQ(sum->tail1, 80);

    // TriCalcServer takes MATHPROG over; a new handle reaches it, and its
    // 4-byte answer does not decode as an operations record.
    auto before = portmapper::table(scene);
    ASSERT_TRUE(before);
    scene.start("TriCalcServer");
    ASSERT_TRUE(
        portmapper::wait_registered(scene, MATHPROG, INITIAL,
                                    {portmapper::port_of(*before, MATHPROG, INITIAL, "udp"),
                                     portmapper::port_of(*before, MATHPROG, INITIAL, "tcp")}));
    CLIENT* tricalc = clnt_create("127.0.0.1", MATHPROG, INITIAL, "udp");
    ASSERT_NE(tricalc, nullptr) << clnt_spcreateerror("tricalc");
    Operation op{3, 4, 1};
    int* result = operate_1(&op, tricalc);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(*result, 7);
    op.opcode = 3;
    EXPECT_EQ(operate_1(&op, tricalc), result);
    EXPECT_EQ(*result, 12);

    EXPECT_EQ(mathproc_1(&plan, tricalc), nullptr);
    EXPECT_STREQ(clnt_sperror(tricalc, "call failed"), "call failed: RPC: Can't decode result");
    EXPECT_EQ(sum->tail1, 0) << "cleared before the call";
    clnt_destroy(tricalc);

    // The old handle still talks to ArithPlanServer, which only lost its
    // registration.
    plan.head1 = 1;
    EXPECT_NE(mathproc_1(&plan, arithplan), nullptr);
    EXPECT_EQ(sum->tail1, 42);
    clnt_destroy(arithplan);
}
