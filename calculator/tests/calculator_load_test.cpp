// The calculator under churn and faults: clients that come and go while
// SIGUSR1 recounts arrive, a client that leaves between its request and its
// reply, and the dispatcher killed under calculator A. Each run ends with a
// look at what is left: calculator A's descriptors, and no process of the
// scenario still running or unreaped.
//
// The test process becomes a child subreaper, so a calculator A orphaned by
// its dispatcher comes to us to be reaped and its exit status can be read.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "calculator/calc.hpp"
#include "calculator/tests/calc_client.hpp"
#include "testkit/gtest.hpp"

using namespace stage;
using namespace calc_test;

namespace {

// Small operands, so the expected result is plain arithmetic.
int32_t expected(int32_t a, int32_t b, int32_t c) {
    switch (c) {
        case 1:
            return a + b;
        case 2:
            return a - b;
        case 3:
            return a * b;
        default:
            return a / b;  // b is never 0 here
    }
}

// The scene's calculator: calc-b, the dispatcher with calculator A, and a
// write end of "SERVER" for the clients the test plays itself.
class Calculator {
   public:
    explicit Calculator(Scene& scene) {
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        b = &scene.start("calc-b");
        EXPECT_TRUE(b->expect("waits for SIGUSR1\n"));
        dispatcher = &scene.start("dispatcher");
        a_pid = calculator_a_pid(*dispatcher);
        EXPECT_TRUE(dispatcher->expect("Now A will start\n"));
        // Writing does not wait: the dispatcher reads "SERVER" already.
        server = fifo_writer(scene, scene.path("SERVER"));
        EXPECT_TRUE(server.valid());
        if (server.valid()) fcntl(server.get(), F_SETFL, 0);
    }

    bool send(const std::string& bytes) {
        return write(server.get(), bytes.data(), bytes.size()) ==
               static_cast<ssize_t>(bytes.size());
    }

    // One SIGUSR1 to calculator A and its "Now A will start", which comes
    // once the request in hand is done.
    bool recount() {
        if (a_pid <= 0 || kill(a_pid, SIGUSR1) != 0) return false;
        return dispatcher->expect("Now A will start\n");
    }

    Process* b = nullptr;
    Process* dispatcher = nullptr;
    pid_t a_pid = -1;
    Fd server;
};

// A client the test plays: its reply FIFO, open for reading.
struct Asker {
    std::string name;
    Fd replies;
};

Asker open_asker(Scene& scene, const std::string& name) {
    return {name, fifo_reader(scene.path(name))};
}

// Reaps an orphan that came to us; its status, or nothing by the deadline.
std::optional<int> reap(Scene& scene, pid_t pid, Duration timeout = default_timeout) {
    int status = 0;
    bool ended = scene.until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    return ended ? std::optional<int>(status) : std::nullopt;
}

}  // namespace

// Clients open and close all the time (some are real TripleAsker processes,
// some played by the test), a recount comes in every round while requests
// are on their way, and every request gets its one right answer from
// calculator A. At the end A's table is as good as new: four fresh clients
// fit, the fifth goes to calculator B, and A holds no descriptor of a client
// that has closed.
TEST(CalculatorLoad, ClientsComeAndGoWhileRecountsArrive) {
    RecordProperty("programs", "CalcPrimary");
    RecordProperty("attack",
                   "40 rounds of clients closing (code 5) and new ones arriving, a SIGUSR1 recount "
                   "in every round with requests in flight; 10 TripleAsker processes starting, "
                   "asking, closing and ending");
    RecordProperty(
        "checked",
        "every reply right and from calculator A; the table as new at the end (four fit, the fifth "
        "goes to B); no reply FIFO of a closed client kept; every client process reaped");
    Scene scene("calc-load");
    Calculator calc(scene);
    ASSERT_GT(calc.a_pid, 0);
    const size_t fds_before = open_descriptors(calc.a_pid);
    ASSERT_GT(fds_before, 0u);

    std::mt19937 rng(12);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<Asker> live;
    int next_name = 0;
    constexpr int rounds = 40;
    for (int round = 0; round < rounds; ++round) {
        // Every fourth round a real client starts, asks, closes (code 5:
        // calculator A hangs up its reply FIFO) and ends at the end of its
        // input, with nothing left to say goodbye to.
        if (round % 4 == 0) {
            Process& asker = scene.start("TripleAsker", {}, {.name = "asker"});
            int32_t a = pick(-500, 500), b = pick(1, 40), c = pick(1, 4);
            ASSERT_TRUE(asker.write(std::to_string(a) + " " + std::to_string(b) + " " +
                                    std::to_string(c) + "\n0 0 5\n"));
            asker.close_stdin();
            ASSERT_TRUE(asker.expect("Result = " + std::to_string(expected(a, b, c)) + "\n"))
                << "round " << round << ": " << asker.out() << asker.err();
            ASSERT_EXIT_CODE(asker.wait_exit(), 0);
            EXPECT_EQ(asker.err(), "");
        }

        // Some of the test's clients leave (code 5: no reply); one stays, and
        // its answer shows that A has handled the closes before the recount.
        if (!live.empty()) {
            for (int leaving = pick(0, static_cast<int>(live.size()) - 1); leaving > 0; --leaving) {
                size_t i = static_cast<size_t>(pick(0, static_cast<int>(live.size()) - 1));
                ASSERT_TRUE(calc.send(request(live[i].name, 0, 0, op_close)));
                unlink(scene.path(live[i].name).c_str());
                live.erase(live.begin() + static_cast<long>(i));
            }
            ASSERT_TRUE(calc.send(request(live[0].name, 5, 5, 3)));
            EXPECT_EQ(read_exact(live[0].replies.get(), 16), reply("A", 25)) << live[0].name;
        }
        // Requests from those who stay, and the recount while they travel.
        std::vector<std::string> owed;
        for (auto& k : live) {
            int32_t x = pick(-500, 500), y = pick(1, 40), op = pick(1, 4);
            ASSERT_TRUE(calc.send(request(k.name, x, y, op)));
            owed.push_back(reply("A", expected(x, y, op)));
        }
        ASSERT_TRUE(calc.recount()) << "round " << round;
        for (size_t i = 0; i < live.size(); ++i) {
            EXPECT_EQ(read_exact(live[i].replies.get(), 16), owed[i]) << live[i].name;
        }
        // Newcomers fill the free places: after the recount A has room for
        // every one of them, and for the next round's TripleAsker.
        while (live.size() < 3) {
            live.push_back(open_asker(scene, "k" + std::to_string(next_name++)));
            ASSERT_TRUE(live.back().replies.valid());
        }
        for (int burst = 0; burst < 3; ++burst) {
            owed.clear();
            for (auto& k : live) {
                int32_t x = pick(-500, 500), y = pick(1, 40), op = pick(1, 4);
                ASSERT_TRUE(calc.send(request(k.name, x, y, op)));
                owed.push_back(reply("A", expected(x, y, op)));
            }
            for (size_t i = 0; i < live.size(); ++i) {
                EXPECT_EQ(read_exact(live[i].replies.get(), 16), owed[i])
                    << "round " << round << ", " << live[i].name;
            }
        }
    }
    for (auto& k : live) ASSERT_TRUE(calc.send(request(k.name, 0, 0, op_close)));
    live.clear();
    // The closes are handled once A has closed every reply FIFO; only then
    // does a recount find no live client.
    EXPECT_TRUE(scene.until([&] { return open_descriptors(calc.a_pid) == fds_before; }))
        << "calculator A kept a closed client's FIFO: " << open_descriptors(calc.a_pid)
        << " descriptors, " << fds_before << " before";
    ASSERT_TRUE(calc.recount());

    // Four new clients all fit into A; the fifth is handed over to B.
    for (int i = 0; i < 5; ++i) {
        live.push_back(open_asker(scene, "z" + std::to_string(i)));
        ASSERT_TRUE(calc.send(request(live.back().name, i, 10, 1)));
        EXPECT_EQ(read_exact(live.back().replies.get(), 16), reply(i < 4 ? "A" : "B", i + 10))
            << live.back().name;
    }
    EXPECT_TRUE(calc.b->expect("Now B will start\n"));
    for (auto& k : live) ASSERT_TRUE(calc.send(request(k.name, 0, 0, op_close)));
    // A keeps only its write end of "B" open between hand-overs.
    EXPECT_TRUE(scene.until([&] { return open_descriptors(calc.a_pid) == fds_before + 1; }))
        << open_descriptors(calc.a_pid) << " descriptors, " << fds_before << " before";

    EXPECT_EQ(calc.dispatcher->err(), "");
    EXPECT_TRUE(calc.dispatcher->running());
    EXPECT_EQ(calc.b->err(), "");
    EXPECT_TRUE(children_of(calc.a_pid).empty());
    // Every TripleAsker ended and was reaped; only the peers are our children.
    EXPECT_EQ(children_of(getpid()).size(), 2u);
}

// A client that leaves between its request and its reply never opens its
// reply FIFO. Calculator A gives up on it, says so, and goes on answering
// the others.
TEST(CalculatorLoad, ClientGoneBeforeItsReplyDoesNotStallTheOthers) {
    RecordProperty("programs", "CalcPrimary");
    RecordProperty(
        "attack",
        "a TripleAsker killed right after its request: its reply FIFO is never opened for reading");
    RecordProperty("checked",
                   "A gives up on it after 5 s with a report and answers the next client; the gone "
                   "client takes no place; descriptors back to their count");
    Scene scene("calc-gone");
    Calculator calc(scene);
    ASSERT_GT(calc.a_pid, 0);
    const size_t fds_before = open_descriptors(calc.a_pid);

    // A client killed right after sending: its FIFO stays, nobody reads it.
    Process& victim = scene.start("TripleAsker", {}, {.name = "victim"});
    ASSERT_TRUE(victim.expect("Enter values\n"));
    std::string fifo = std::to_string(victim.pid());
    victim.signal(SIGKILL);
    ASSERT_TRUE(victim.wait_exit());
    ASSERT_TRUE(calc.send(request(fifo, 1, 2, 1)));

    Asker next = open_asker(scene, "next");
    ASSERT_TRUE(calc.send(request("next", 6, 7, 3)));
    EXPECT_EQ(read_exact(next.replies.get(), 16, 30s), reply("A", 42))
        << "calculator A is stuck on the client that left";
    EXPECT_TRUE(calc.dispatcher->expect_err("CalcPrimary: reply FIFO \"" + fifo +
                                            "\" refused: nobody reads it\n"));

    // The gone client took no place: after a recount three more fit
    // beside "next".
    ASSERT_TRUE(calc.recount());
    for (const std::string name : {"n1", "n2", "n3"}) {
        Asker k = open_asker(scene, name);
        ASSERT_TRUE(calc.send(request(name, 1, 1, 1)));
        EXPECT_EQ(read_exact(k.replies.get(), 16), reply("A", 2)) << name;
        ASSERT_TRUE(calc.send(request(name, 0, 0, op_close)));
    }
    ASSERT_TRUE(calc.send(request("next", 0, 0, op_close)));
    EXPECT_TRUE(scene.until([&] { return open_descriptors(calc.a_pid) == fds_before; }));
}

// The dispatcher killed with clients in mid-exchange: calculator A sees the
// end of its input and ends with status 0; a client's next request fails
// with a report and status 0; nothing of the scenario is left running.
TEST(CalculatorLoad, DispatcherKilledUnderCalculatorA) {
    RecordProperty("programs", "CalcPrimary");
    RecordProperty("attack",
                   "the dispatcher killed (SIGKILL) with 50 requests on their way and a "
                   "TripleAsker mid-session");
    RecordProperty("checked",
                   "A ends with status 0 at the end of its input; every answer it gave whole and "
                   "right; the client reports the broken FIFO and ends with status 0; nothing of "
                   "the scenario left running or unreaped");
    Scene scene("calc-dispatcher");
    Calculator calc(scene);
    ASSERT_GT(calc.a_pid, 0);

    Process& asker = scene.start("TripleAsker", {}, {.name = "asker"});
    ASSERT_TRUE(asker.write("20 22 1\n"));
    ASSERT_TRUE(asker.expect("Result = 42\nEnter values\n"));
    Asker mine = open_asker(scene, "mine");
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(calc.send(request("mine", i, 1, 1)));

    calc.dispatcher->signal(SIGKILL);
    ASSERT_TRUE(calc.dispatcher->wait_exit());
    auto a_status = reap(scene, calc.a_pid);
    EXPECT_EXIT_CODE(a_status, 0);

    // Whatever A answered before its input ended came whole and right.
    std::string got;
    while (auto r = read_exact(mine.replies.get(), 16, 200ms)) got += *r;
    ASSERT_EQ(got.size() % 16, 0u);
    for (size_t i = 0; i < got.size() / 16; ++i)
        EXPECT_EQ(got.substr(i * 16, 16), reply("A", static_cast<int32_t>(i) + 1));

    ASSERT_TRUE(asker.write("1 1 1\n"));
    EXPECT_EXIT_CODE(asker.wait_exit(), 0);
    EXPECT_EQ(asker.err(), "SERVER: Broken pipe\n");

    calc.b->signal(SIGTERM);
    ASSERT_TRUE(calc.b->wait_exit());
    EXPECT_TRUE(children_of(getpid()).empty()) << "a process of the scenario is left";
}
