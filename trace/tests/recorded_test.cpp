// Diagrams drawn from traces recorded in real runs of the tour
// (`./crosstalk trace NAME`), kept in tests/traces: the reads of libraries
// and configuration files and the transcript's writes are left out, and of
// the pool's parent, which greets its last watcher thousands of times, the
// first 40 greetings are kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "trace/diagram.hpp"
#include "trace/strace.hpp"

namespace {

const std::string recordings = TRACE_RECORDINGS;

std::vector<trace::Event> events_of(const std::string& name) {
    bool opened = false;
    auto events = trace::parse_file(recordings + "/" + name + ".strace", &opened);
    EXPECT_TRUE(opened) << name;
    return events;
}

std::vector<trace::Arrow> arrows_of(const std::string& name) {
    return trace::build_diagram(events_of(name)).arrows;
}

std::string text(const trace::Arrow& a) {
    return a.from + " -> " + a.to + ": " + a.label;
}

std::string all(const std::vector<trace::Arrow>& arrows) {
    std::string s;
    for (auto& a : arrows) s += text(a) + "\n";
    return s;
}

// Where the arrow "FROM -> TO: LABEL" is among the arrows (-1: nowhere).
int position(const std::vector<trace::Arrow>& arrows, const std::string& wanted) {
    for (size_t i = 0; i < arrows.size(); ++i)
        if (text(arrows[i]) == wanted) return static_cast<int>(i);
    return -1;
}

// The arrows `wanted` are drawn, in this order.
void expect_in_order(const std::vector<trace::Arrow>& arrows,
                     const std::vector<std::string>& wanted) {
    int last = -1;
    for (const std::string& w : wanted) {
        int at = position(arrows, w);
        EXPECT_GT(at, last) << "missing or out of order: " << w << "\n" << all(arrows);
        last = std::max(last, at);
    }
}

TEST(RecordedTrace, RpcCallsOverTcpReachTheirServers) {
    // The client's socket is bound to a reserved port before it connects,
    // and strace shows it as "TCP:[0.0.0.0:NNN]" to the end: its peer comes
    // from the process's own connect.
    auto arrows = arrows_of("rpc");
    expect_in_order(
        arrows,
        {"arithplan-client 1 -> rpcbind: RPC portmapper GETADDR(MATHPROG v1 tcp) (92 B)",
         "arithplan-client 1 -> ArithPlanServer: RPC MATHPROC(25 integers) (144 B)",
         "ArithPlanServer -> arithplan-client 1: RPC MATHPROC(25 integers) → 25 integers (128 B)",
         "TriCalcConsole -> TriCalcServer: RPC OPERATE(3, 4, 1) (52 B)",
         "TriCalcServer -> TriCalcConsole: RPC OPERATE(3, 4, 1) → 7 (28 B)",
         // The plan lands at the server that took the program number over.
         "arithplan-client 2 -> TriCalcServer: connect",
         "arithplan-client 2 -> TriCalcServer: RPC MATHPROC(25 integers) (144 B)",
         "TriCalcServer -> arithplan-client 2: RPC MATHPROC(25 integers) → one integer 13: "
         "answered as OPERATE, no operations record (32 B)"});
}

TEST(RecordedTrace, EveryRpcCallOfTheTraceIsDrawnAndEveryReplyNamed) {
    // strace learns a socket's peer from the kernel, which right after a
    // connect may not know it yet; this recording has port-mapper calls
    // written on "UNIX-STREAM:[INODE]" with no peer. Each call of the trace
    // must still have its arrow, or the diagram changes from run to run.
    auto events = events_of("rpc");
    auto arrows = trace::build_diagram(events).arrows;
    size_t calls = std::count_if(events.begin(), events.end(), [](const trace::Event& e) {
        return e.kind == trace::Kind::write && e.rpc.rfind("call", 0) == 0;
    });
    size_t peerless = std::count_if(events.begin(), events.end(), [](const trace::Event& e) {
        return e.kind == trace::Kind::write && e.socket.proto == "UNIX" && e.socket.peer.empty() &&
               !e.rpc.empty();
    });
    ASSERT_GT(peerless, 0u) << "the recording no longer shows the case";
    size_t call_arrows = 0, unnamed = 0;
    for (auto& a : arrows) {
        if (a.label.rfind("RPC ", 0) == 0 && a.label.find(" → ") == std::string::npos)
            ++call_arrows;
        if (a.label.rfind("RPC reply", 0) == 0) ++unnamed;
    }
    EXPECT_EQ(call_arrows, calls) << all(arrows);
    EXPECT_EQ(unnamed, 0u) << all(arrows);
}

TEST(RecordedTrace, AConnectionNobodyAcceptedGoesToTheAddress) {
    auto arrows = arrows_of("pool");
    // Three watchers are served by the children, the fourth by the parent;
    // the fifth waits in the backlog.
    expect_in_order(arrows, {"PoolWatcher 1 -> PoolHost child 2: connect 127.0.0.1:8000",
                             "PoolHost child 2 -> PoolHost child 2: accept ‹PoolWatcher 1›",
                             "PoolWatcher 5 -> 127.0.0.1:8000: connect 127.0.0.1:8000"});
    for (auto& a : arrows)
        EXPECT_FALSE(a.from == "PoolWatcher 5" && a.to.rfind("PoolHost", 0) == 0) << text(a);
}

TEST(RecordedTrace, TheSuperServerAcceptsThenForksTheFilter) {
    expect_in_order(
        arrows_of("capsfilter"),
        {"caps-client -> superserver: connect 127.0.0.1:9000",
         "superserver -> superserver: accept ‹caps-client›",
         "superserver -> CapsFilter: fork + exec",
         "caps-client -> CapsFilter: sendto 127.0.0.1:9000: record 1 \"hello world\" (56 B)",
         "CapsFilter -> caps-client: write: record 1 \"HELLO WORLD\" (56 B)"});
}

TEST(RecordedTrace, TheTaxiReportMayGoOutBeforeTheTaxiStarts) {
    // The agent forks, posts the report, and only then does the child run
    // ./Taxi: the diagram keeps that order.
    auto arrows = arrows_of("agent");
    expect_in_order(arrows, {"Agent -> Taxi 12 3: fork",
                             "Agent -> queue ftok 37: msgsnd type 10: taxi report: taxi ‹Taxi "
                             "12 3› (20 B)",
                             "Taxi 12 3 -> Taxi 12 3: exec Taxi"});
}

}  // namespace
