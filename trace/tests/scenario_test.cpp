// Real scenarios played under strace: their diagrams hold the arrows that
// make each scenario what it is.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "trace/tests/trace_files.hpp"

namespace {

using tracetest::Arrow;
using namespace std::chrono_literals;

// Traces one scenario (CTest runs each test as a process of its own, in
// parallel: each traces into a directory of its own) and reads its diagram.
std::vector<Arrow> traced(const std::string& name) {
    std::string out = tracetest::build_dir + "/trace-scenario-test/" + name;
    stage::Scene scene("trace-" + name);
    int status = tracetest::trace_scenarios(scene, out, {name});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "crosstalk-trace failed:\n"
        << stage::read_file(out + "/run.log") << stage::read_file(out + "/" + name + ".txt");
    return tracetest::arrows(stage::read_file(out + "/" + name + ".mmd"));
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

namespace {

const std::string trace_program = tracetest::build_dir + "/trace/crosstalk-trace";
const std::string tour = tracetest::build_dir + "/tour/tour";

std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& entry : std::filesystem::recursive_directory_iterator(dir))
        names.push_back(entry.path().lexically_relative(dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A name the tour does not know is refused before anything is written,
// whatever it points at: the report's folder (out/report) and the folder
// around it hold only the log.
TEST(TraceProgram, RefusesUnknownScenarioNamesAndWritesNothing) {
    const std::string base = tracetest::build_dir + "/trace-program-test/names";
    const std::string out = base + "/report";
    for (std::string name : {"nosuch", "../escape", "..", "calculator/../../escape", "/tmp/x"}) {
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(out);
        stage::Scene scene("trace-names");
        int status = tracetest::run(
            scene, {trace_program, "run", "--tour", tour, "--out", out, "calculator", name},
            base + "/log", 30s);
        std::string log = stage::read_file(base + "/log");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << name << ": " << log;
        EXPECT_NE(log.find("no scenario named \"" + name + "\""), std::string::npos)
            << name << ": " << log;
        EXPECT_EQ(files_in(base), (std::vector<std::string>{"log", "report"})) << name;
    }
}

// The page is made from files anyone can edit (the status file, the
// transcript, the trace): what they hold is shown, never run.
TEST(TraceProgram, PagesEscapeWhatTheFilesHold) {
    const std::string out = tracetest::build_dir + "/trace-program-test/html";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    const std::string evil = "<script>alert(1)</script>";
    auto write = [&](const std::string& file, const std::string& text) {
        std::ofstream(out + "/" + file) << text;
    };
    write("calculator.status", "PASS\"><img/src=x/onerror=alert(1)> 1.0\n");
    write("calculator.txt", evil + "\n");
    write("calculator.strace",
          "10  1.0 execve(\"/b/tour/tour\", [\"tour\"], 0x1 /* 1 vars */) = 0 <0.0001>\n"
          "10  1.1 clone(child_stack=NULL, flags=SIGCHLD) = 11 <0.0001>\n"
          "11  1.2 execve(\"/b/bin/" +
              evil +
              "\", [\"x\"], 0x1 /* 1 vars */) = 0 <0.0001>\n"
              "10  1.3 kill(11, SIGUSR1) = 0 <0.0001>\n");
    stage::Scene scene("trace-html");
    ASSERT_EQ(tracetest::run(scene, {trace_program, "html", "--tour", tour, "--out", out},
                             out + "/log", 30s),
              0)
        << stage::read_file(out + "/log");
    for (std::string page : {"index.html", "calculator.html", "calculator.trace.html"}) {
        std::string html = stage::read_file(out + "/" + page);
        EXPECT_EQ(html.find("<script>alert"), std::string::npos) << page;
        EXPECT_EQ(html.find("<img"), std::string::npos) << page;
    }
    // The verdict class is escaped, not cut off at the quote.
    EXPECT_NE(stage::read_file(out + "/index.html")
                  .find("verdict-PASS&quot;&gt;&lt;img/src=x/onerror=alert(1)&gt;"),
              std::string::npos);
    // Each message links to the line of the trace its call began on.
    std::string page = stage::read_file(out + "/calculator.html");
    EXPECT_NE(page.find("href=\"calculator.trace.html#L4\">line 4</a>"), std::string::npos) << page;
    EXPECT_NE(stage::read_file(out + "/calculator.trace.html").find("<span id=\"L4\">"),
              std::string::npos);
}

}  // namespace
