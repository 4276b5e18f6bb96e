// Real scenarios played under strace: their diagrams hold the arrows that
// make each scenario what it is.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>

#include "trace/tests/trace_files.hpp"

namespace {

using tracetest::Arrow;

// Traces one scenario (CTest runs each test as a process of its own, in
// parallel: each traces into a directory of its own) and reads its diagram.
std::vector<Arrow> traced(const std::string& name) {
    std::string out = tracetest::build_dir + "/trace-scenario-test/" + name;
    testkit::Scene scene("trace-" + name);
    int status = tracetest::trace_scenarios(scene, out, {name});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "crosstalk-trace failed:\n"
        << testkit::read_file(out + "/run.log") << testkit::read_file(out + "/" + name + ".txt");
    return tracetest::arrows(testkit::read_file(out + "/" + name + ".mmd"));
}

// Where `want` is in `arrows` at or after `from`; arrows.size() if nowhere.
size_t find(const std::vector<Arrow>& arrows, const Arrow& want, size_t from = 0) {
    return std::find(arrows.begin() + std::min(from, arrows.size()), arrows.end(), want) -
           arrows.begin();
}

TEST(TracedScenarios, Calculator) {
    auto a = traced("calculator");
    ASSERT_FALSE(a.empty());
    // The dispatcher starts calculator A with SIGUSR1.
    EXPECT_LT(find(a, {"dispatcher", "CalcPrimary", "SIGUSR1"}), a.size());
    // Four clients are answered by A in their own FIFOs; each arrow says
    // what the request asked and what the reply answered.
    const struct {
        const char* request;
        const char* result;
    } asks[] = {{"3 4 1 (add)", "7"},
                {"10 4 2 (subtract)", "6"},
                {"6 7 3 (multiply)", "42"},
                {"-7 2 4 (divide)", "-3"}};
    for (int n = 1; n <= 4; ++n) {
        std::string client = "TripleAsker " + std::to_string(n);
        std::string request = std::string(asks[n - 1].request) + " from ‹" + client + "› (24 B)";
        size_t asked = find(a, {client, "dispatcher", "write SERVER: " + request});
        size_t passed = find(a, {"dispatcher", "CalcPrimary", "pipe: " + request}, asked);
        size_t answered = find(
            a,
            {"CalcPrimary", client, "write ‹" + client + "›: = " + asks[n - 1].result + " (16 B)"},
            passed);
        EXPECT_LT(answered, a.size()) << client;
    }
    // The fifth client's request reaches B: A signals B once and forwards it.
    const std::string fifth = "100 23 1 (add) from ‹TripleAsker 5› (24 B)";
    size_t asked = find(a, {"TripleAsker 5", "dispatcher", "write SERVER: " + fifth});
    size_t woken = find(a, {"CalcPrimary", "calc-b", "SIGUSR1"}, asked);
    size_t forwarded = find(a, {"CalcPrimary", "calc-b", "write B: " + fifth}, woken);
    size_t answered =
        find(a, {"calc-b", "TripleAsker 5", "write ‹TripleAsker 5›: = 123 (16 B)"}, forwarded);
    EXPECT_LT(answered, a.size());
    EXPECT_EQ(std::count(a.begin(), a.end(), Arrow{"CalcPrimary", "calc-b", "SIGUSR1"}), 1);
    // B learns nothing but through the segment and its FIFO.
    EXPECT_LT(find(a, {"calc-b", "segment ftok 29 (12 B)", "shmat"}), a.size());
}

TEST(TracedScenarios, Duochat) {
    auto a = traced("duochat");
    ASSERT_FALSE(a.empty());
    const std::string queue = "queue ftok 29";
    // Seat 1's message waits in the queue, typed with its pid, until seat 3 takes it.
    const std::string hello = ": chat \"hello seat 3, are you there?\" (100 B)";
    size_t sent = find(a, {"DuoChat 1", queue, "msgsnd type ‹DuoChat 1›" + hello});
    EXPECT_LT(find(a, {queue, "DuoChat 3", "msgrcv type ‹DuoChat 1›" + hello}, sent), a.size());
    // Seat 3's answer reaches seat 1.
    const std::string yes = ": chat \"yes, loud and clear\" (100 B)";
    sent = find(a, {"DuoChat 3", queue, "msgsnd type ‹DuoChat 3›" + yes});
    EXPECT_LT(find(a, {queue, "DuoChat 1", "msgrcv type ‹DuoChat 3›" + yes}, sent), a.size());
    // Seat 2's message is for seat 4, who never comes: nobody takes it.
    EXPECT_LT(find(a, {"DuoChat 2", queue,
                       "msgsnd type ‹DuoChat 2›: chat \"anyone on seat 4?\" (100 B)"}),
              a.size());
    EXPECT_TRUE(std::none_of(a.begin(), a.end(), [](const Arrow& x) {
        return x.label.find("msgrcv type ‹DuoChat 2›") != std::string::npos;
    }));
    // Every seat attaches the seat table; the reset run (seat 0) too.
    for (std::string seat : {"DuoChat 1", "DuoChat 2", "DuoChat 3", "DuoChat 0"})
        EXPECT_LT(find(a, {seat, "segment ftok 29 (16 B)", "shmat"}), a.size()) << seat;
}

}  // namespace
