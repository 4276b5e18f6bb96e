// The calculator, run for real: CalcPrimary with requests written to its
// standard input and reply FIFOs the test reads, the test itself standing in
// for calculator B (its pid in the handover segment, SIGUSR1 counted through
// a signalfd, "B" read); TripleAsker against a "SERVER" the test reads; and
// dispatcher, CalcPrimary, calc-b and TripleAsker together. One test drives
// calculator A's request handling in-process to see its slots.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "calculator/calc.hpp"
#include "calculator/calc_requests.hpp"
#include "calculator/tests/calc_client.hpp"
#include "testkit/gtest.hpp"

using namespace stage;
using namespace calc_test;
using namespace std::string_literals;

namespace {

calc_request record(std::string_view name, int32_t a, int32_t b, int32_t c) {
    calc_request r;
    memcpy(&r, request(name, a, b, c).data(), sizeof r);
    return r;
}

// What `p` has printed, once it has printed as much as `expected` (or the
// deadline passed): output arrives apart from the FIFOs the test reads.
std::string printed_by(Scene& scene, Process& p, const std::string& expected) {
    scene.until([&] { return p.out().size() >= expected.size(); });
    return p.out();
}

// The test process as calculator B: it counts the SIGUSR1 it gets and
// reads what calculator A forwards on "B".
class StandInB : public Usr1Catcher {
   public:
    explicit StandInB(const Scene& scene) {
        // Our own write end: A closing "B" between episodes is no end of file.
        from_a = fifo_reader(scene.path("B"));
        keep_open.reset(open(scene.path("B").c_str(), O_WRONLY | O_CLOEXEC));
    }
    bool ok() const { return Usr1Catcher::ok() && from_a.valid() && keep_open.valid(); }

    std::optional<std::string> forwarded(Duration timeout = default_timeout) {
        return read_exact(from_a.get(), sizeof(calc_request), timeout);
    }

    Fd from_a, keep_open;
};

class CalcPrimaryTest : public ::testing::Test {
   protected:
    // Calculator A, started and past its first SIGUSR1.
    Process& start_a() { return start_calculator_a(scene); }
    // A client: its reply FIFO, open for reading.
    Fd client(const std::string& name) {
        Fd fd = fifo_reader(scene.path(name));
        EXPECT_TRUE(fd.valid()) << name << ": " << strerror(errno);
        return fd;
    }

    Scene scene{"calculator"};
};

}  // namespace

// Before its first SIGUSR1 calculator A reads and prints nothing; the
// request waiting on its input is then handled once.
TEST_F(CalcPrimaryTest, WaitsForTheFirstSigusr1) {
    Process& a = scene.start("CalcPrimary");
    ASSERT_TRUE(scene.until([&] { return catches(a.pid(), SIGUSR1); }));
    ASSERT_TRUE(a.write(request("early", 1, 2, 1)));
    EXPECT_TRUE(a.silent_for(500ms));
    EXPECT_FALSE(std::filesystem::exists(scene.path("early"))) << "no request may be read yet";

    a.signal(SIGUSR1);
    ASSERT_TRUE(scene.until([&] { return std::filesystem::exists(scene.path("early")); }));
    Fd early = client("early");
    EXPECT_EQ(read_exact(early.get(), 16), reply("A", 3));
    EXPECT_EQ(printed_by(scene, a, "Now A will start\n" + printed(1, 2, 1)),
              "Now A will start\n" + printed(1, 2, 1));
    EXPECT_TRUE(a.running());
}

// The operations, in 32 bits, as one known client sees them; a division
// that cannot be done gives 0 and the service goes on.
TEST_F(CalcPrimaryTest, ComputesByOperationCode) {
    struct Case {
        int32_t a, b, c, result;
    };
    const Case cases[] = {
        {7, 3, 2, 4},
        {-7, 2, 4, -3},
        {7, 3, 9, 9},
        {7, -2, 4, -3},
        {-6, 7, 3, -42},
        {1, 2, 0, 0},
        {1, 2, -1, -1},
        {INT_MAX, 1, 1, INT_MIN},
        {INT_MIN, 1, 2, INT_MAX},
        {65536, 65536, 3, 0},
        {7, 0, 4, 0},
        {INT_MIN, -1, 4, 0},
        {INT_MIN, 1, 4, INT_MIN},
    };
    Process& a = start_a();
    Fd calc = client("calc");
    std::string expected_out = "Now A will start\n";
    for (const Case& k : cases) {
        ASSERT_TRUE(a.write(request("calc", k.a, k.b, k.c)));
        EXPECT_EQ(read_exact(calc.get(), 16), reply("A", k.result))
            << k.a << " " << k.b << " " << k.c;
        expected_out += printed(k.a, k.b, k.c);
    }
    EXPECT_TRUE(a.running());
    EXPECT_EQ(printed_by(scene, a, expected_out), expected_out);
}

// Code 5 in a new client's first request admits it and answers 5; from a
// known client it closes the reply FIFO without a reply, and the name is
// then a new client again.
TEST_F(CalcPrimaryTest, CodeFiveClosesAKnownClient) {
    Process& a = start_a();
    Fd five = client("five");
    ASSERT_TRUE(a.write(request("five", 0, 0, 5)));
    EXPECT_EQ(read_exact(five.get(), 16), reply("A", 5));
    ASSERT_TRUE(a.write(request("five", 8, 9, 5)));
    EXPECT_EQ(read_to_eof(five.get()), "") << "closed, with no reply";

    Fd again = client("five");
    ASSERT_TRUE(a.write(request("five", 8, 9, 1)));
    EXPECT_EQ(read_exact(again.get(), 16), reply("A", 17));
    const std::string expected_out =
        "Now A will start\n" + printed(0, 0, 5) + printed(8, 9, 5) + printed(8, 9, 1);
    EXPECT_EQ(printed_by(scene, a, expected_out), expected_out);
}

// Four clients fill the table; the fifth wakes calculator B with exactly one
// SIGUSR1 and goes to "B" unchanged; later new names follow without a
// signal, even a name whose slot was freed, while known clients are still
// answered. A recount lets a new client into the freed slot; the next
// overflow is a new episode with a new signal.
TEST_F(CalcPrimaryTest, OverflowGoesToCalculatorB) {
    Handover handover(scene);
    StandInB b(scene);
    ASSERT_TRUE(handover.ok() && b.ok()) << strerror(errno);
    handover.publish(getpid());
    Process& a = start_a();

    std::vector<Fd> clients;
    for (int i = 1; i <= 4; ++i) {
        std::string name = "c" + std::to_string(i);
        clients.push_back(client(name));
        ASSERT_TRUE(a.write(request(name, i, 10, 1)));
        EXPECT_EQ(read_exact(clients.back().get(), 16), reply("A", i + 10)) << name;
    }
    EXPECT_FALSE(b.signalled(0ms));

    Fd c5 = client("c5");
    ASSERT_TRUE(a.write(request("c5", 5, 10, 1)));
    pid_t sender = 0;
    EXPECT_TRUE(b.signalled(default_timeout, &sender));
    EXPECT_EQ(sender, a.pid());
    EXPECT_EQ(b.forwarded(), request("c5", 5, 10, 1));

    const std::string odd = request("c6", -1, INT_MIN, 77);
    ASSERT_TRUE(a.write(odd));
    EXPECT_EQ(b.forwarded(), odd);
    ASSERT_TRUE(a.write(request("c1", 6, 7, 3)));
    EXPECT_EQ(read_exact(clients[0].get(), 16), reply("A", 42)) << "known clients stay with A";

    ASSERT_TRUE(a.write(request("c1", 0, 0, 5)));
    EXPECT_EQ(read_to_eof(clients[0].get()), "");
    ASSERT_TRUE(a.write(request("c1", 1, 1, 1)));
    EXPECT_EQ(b.forwarded(), request("c1", 1, 1, 1)) << "a freed slot waits for a recount";
    EXPECT_FALSE(b.signalled(200ms)) << "one SIGUSR1 per episode";
    EXPECT_FALSE(read_exact(c5.get(), 16, 100ms)) << "A never answers a forwarded request";

    a.signal(SIGUSR1);
    ASSERT_TRUE(a.expect("Now A will start\n"));
    Fd c7 = client("c7");
    ASSERT_TRUE(a.write(request("c7", 2, 3, 3)));
    EXPECT_EQ(read_exact(c7.get(), 16), reply("A", 6)) << "the recount frees a place";

    ASSERT_TRUE(a.write(request("c8", 1, 1, 2)));
    EXPECT_TRUE(b.signalled(default_timeout)) << "a new episode signals again";
    EXPECT_EQ(b.forwarded(), request("c8", 1, 1, 2));

    const std::string expected_out = "Now A will start\n" + printed(1, 10, 1) + printed(2, 10, 1) +
                                     printed(3, 10, 1) + printed(4, 10, 1) + printed(5, 10, 1) +
                                     printed(-1, INT_MIN, 77) + printed(6, 7, 3) +
                                     printed(0, 0, 5) + printed(1, 1, 1) + "Now A will start\n" +
                                     printed(2, 3, 3) + printed(1, 1, 2);
    EXPECT_EQ(printed_by(scene, a, expected_out), expected_out);
    EXPECT_EQ(a.err(), "");
}

// With no calculator B to hand over to (none published, or one that is
// gone) an overflowing request is reported and dropped, and A serves on;
// once a B is there, the next overflow reaches it.
TEST_F(CalcPrimaryTest, OverflowWithoutCalculatorBIsDropped) {
    Handover handover(scene);
    ASSERT_TRUE(handover.ok()) << strerror(errno);
    Process& a = start_a();
    std::vector<Fd> clients;
    for (int i = 1; i <= 4; ++i) {
        clients.push_back(client("c" + std::to_string(i)));
        ASSERT_TRUE(a.write(request("c" + std::to_string(i), i, 0, 1)));
        EXPECT_EQ(read_exact(clients.back().get(), 16), reply("A", i));
    }

    ASSERT_TRUE(a.write(request("c5", 1, 1, 1)));
    EXPECT_TRUE(
        a.expect_err("CalcPrimary: no calculator B has published its pid; "
                     "request dropped\n"));

    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    waitpid(gone, nullptr, 0);
    handover.publish(gone);
    ASSERT_TRUE(a.write(request("c6", 1, 1, 1)));
    EXPECT_TRUE(a.expect_err("CalcPrimary: cannot signal calculator B (pid " +
                             std::to_string(gone) + "): No such process; request dropped\n"));

    ASSERT_TRUE(a.write(request("c2", 5, 5, 3)));
    EXPECT_EQ(read_exact(clients[1].get(), 16), reply("A", 25));

    StandInB b(scene);
    ASSERT_TRUE(b.ok());
    handover.publish(getpid());
    ASSERT_TRUE(a.write(request("c7", 1, 1, 1)));
    EXPECT_TRUE(b.signalled(default_timeout));
    EXPECT_EQ(b.forwarded(), request("c7", 1, 1, 1));
    EXPECT_TRUE(a.running());
}

// A name is taken up to its first NUL, or all 12 bytes; only a plain file
// name in the current directory is a reply FIFO. Anything else is refused
// with a report and touches nothing; like a failed open it counts as an
// admission but leaves its slot free, so a recount gives its place back.
TEST_F(CalcPrimaryTest, ReplyFifoNames) {
    ScratchDir outside("calc-outside");
    const std::string target = outside.path() + "/fifo";
    Fd outside_reader = fifo_reader(target);
    ASSERT_TRUE(outside_reader.valid());
    std::filesystem::create_directory(scene.path("sub"));
    { std::ofstream(scene.path("plain")) << "keep"; }
    std::filesystem::create_symlink(target, scene.path("link"));
    std::filesystem::create_symlink(outside.path() + "/made", scene.path("dangling"));

    struct Case {
        std::string name, shown, why;
    };
    const Case refused[] = {
        {"", "", "not a plain file name"},
        {".", ".", "not a plain file name"},
        {"..", "..", "not a plain file name"},
        {"../x", "../x", "not a plain file name"},
        {"/tmp/evil", "/tmp/evil", "not a plain file name"},
        {"sub/x", "sub/x", "not a plain file name"},
        {"\x1b[2J/x", "\\x1B[2J/x", "not a plain file name"},
        {"sub", "sub", "not a FIFO"},
        {"plain", "plain", "not a FIFO"},
        {"link", "link", "a symbolic link"},
        {"dangling", "dangling", "a symbolic link"},
    };
    Process& a = start_a();
    std::string expected_out = "Now A will start\n";
    for (const Case& k : refused) {
        ASSERT_TRUE(a.write(request(k.name, 1, 2, 1)));
        EXPECT_TRUE(
            a.expect_err("CalcPrimary: reply FIFO \"" + k.shown + "\" refused: " + k.why + "\n"))
            << k.shown;
        a.signal(SIGUSR1);
        ASSERT_TRUE(a.expect("Now A will start\n"));
        expected_out += printed(1, 2, 1) + "Now A will start\n";
    }

    // Four clients get in, one with a name of all 12 bytes and no NUL.
    for (const std::string name : {"abcdefghijkl", "one", "two", "three"}) {
        Fd fd = client(name);
        ASSERT_TRUE(a.write(request(name, 4, 4, 3)));
        EXPECT_EQ(read_exact(fd.get(), 16), reply("A", 16)) << name;
        expected_out += printed(4, 4, 3);
    }
    EXPECT_EQ(printed_by(scene, a, expected_out), expected_out);

    std::string plain;
    std::getline(std::ifstream(scene.path("plain")), plain);
    EXPECT_EQ(plain, "keep");
    EXPECT_FALSE(std::filesystem::exists(outside.path() + "/made"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/evil"));
    EXPECT_FALSE(std::filesystem::exists(scene.dir() + "/../x"));
    EXPECT_FALSE(read_exact(outside_reader.get(), 1, 100ms)) << "nothing written outside";
}

// A SIGUSR1 that comes while a request is being handled (here: while A waits
// for a client to open its reply FIFO) takes effect right after it, and so
// counts that client as live.
TEST_F(CalcPrimaryTest, RecountWaitsForTheRequestInHand) {
    Handover handover(scene);  // no calculator B published
    ASSERT_TRUE(handover.ok());
    Process& a = start_a();
    mkfifo(scene.path("slow").c_str(), 0600);
    ASSERT_TRUE(a.write(request("slow", 1, 1, 1)));
    ASSERT_TRUE(a.expect(printed(1, 1, 1)));  // now in the open of "slow"
    a.signal(SIGUSR1);
    EXPECT_TRUE(a.silent_for(300ms)) << "no recount inside a request";

    Fd slow = client("slow");
    EXPECT_EQ(read_exact(slow.get(), 16), reply("A", 2));
    EXPECT_TRUE(a.expect("Now A will start\n"));

    // The recount found one live client: three more get in, the next is
    // overflow.
    std::vector<Fd> clients;
    for (const std::string name : {"x", "y", "z"}) {
        clients.push_back(client(name));
        ASSERT_TRUE(a.write(request(name, 0, 0, 1)));
        EXPECT_EQ(read_exact(clients.back().get(), 16), reply("A", 0)) << name;
    }
    ASSERT_TRUE(a.write(request("w", 0, 0, 1)));
    EXPECT_TRUE(a.expect_err("no calculator B has published its pid; request dropped\n"));
}

// Standard input is a stream: a record that arrives in pieces is one
// request, handled once; a piece left at the end of input is none, and the
// end of input ends calculator A with status 0.
TEST_F(CalcPrimaryTest, ReadsWholeRecords) {
    Process& a = start_a();
    Fd split = client("split");
    const std::string req = request("split", 20, 22, 1);
    ASSERT_TRUE(a.write(req.substr(0, 10)));
    EXPECT_TRUE(a.silent_for(300ms));
    ASSERT_TRUE(a.write(req.substr(10)));
    EXPECT_EQ(read_exact(split.get(), 16), reply("A", 42));

    ASSERT_TRUE(a.write(request("split", 1, 2, 2) + "tail!"));
    EXPECT_EQ(read_exact(split.get(), 16), reply("A", -1));
    a.close_stdin();
    EXPECT_EXIT_CODE(a.wait_exit(), 0);
    EXPECT_EQ(a.out(), "Now A will start\n" + printed(20, 22, 1) + printed(1, 2, 2));
    EXPECT_EQ(a.err(), "CalcPrimary: 5 bytes at the end of input are no request\n");
    EXPECT_EQ(read_to_eof(split.get()), "");
}

// A request's three lines leave calculator A in one write, so nothing
// another process prints on the same terminal or pipe can land between
// them. Its standard output here is a socket that keeps the bounds of every
// write: each write arrives as one message.
TEST_F(CalcPrimaryTest, PrintsEachRequestInOneWrite) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    Fd messages(ends[0]), theirs(ends[1]);
    Process& a = scene.start("CalcPrimary", {}, {.out = theirs.get()});
    theirs.reset();  // calculator A holds the only copy
    auto message = [&]() -> std::string {
        pollfd p{messages.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(default_timeout.count())) != 1) return "(nothing)";
        char buf[256];
        ssize_t n = recv(messages.get(), buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "(end)";
    };

    ASSERT_TRUE(scene.until([&] { return catches(a.pid(), SIGUSR1); }));
    a.signal(SIGUSR1);
    EXPECT_EQ(message(), "Now A will start\n");
    Fd one = client("one");
    for (const std::string& req : {request("one", 1, 2, 1), request("one", INT_MIN, -1, 4)}) {
        ASSERT_TRUE(a.write(req));
        calc_request r;
        memcpy(&r, req.data(), sizeof r);
        EXPECT_EQ(message(), printed(r.a, r.b, r.c));
        EXPECT_TRUE(read_exact(one.get(), 16));
    }
}

// read_full, which the calculator processes read their records with: a
// short count at the end of input (then 0), and -1 for a read that fails,
// so that a failure is never taken for the end.
TEST(ReadFull, EndOfInputAndFailureAreToldApart) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    Fd in(fds[0]);
    {
        Fd out(fds[1]);
        const std::string bytes = request("whole", 1, 2, 3) + "tail!";
        ASSERT_EQ(write(out.get(), bytes.data(), bytes.size()), 29);
    }
    calc_request req;
    EXPECT_EQ(read_full(in.get(), &req, sizeof req), 24);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&req), sizeof req),
              request("whole", 1, 2, 3));
    char buf[24];
    EXPECT_EQ(read_full(in.get(), buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "tail!");
    EXPECT_EQ(read_full(in.get(), buf, sizeof buf), 0);

    errno = 0;
    EXPECT_EQ(read_full(-1, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
}

// The table and its cursor, seen from inside: after slots 0 to 3 fill, the
// cursor stands at 3; when slot 0 frees and a recount lets a new client in,
// the search goes on past slot 3 to slot 0.
TEST_F(CalcPrimaryTest, SlotSearchWrapsAround) {
    ASSERT_EQ(chdir(scene.dir().c_str()), 0);
    std::vector<Fd> clients;
    for (const char* name : {"s0", "s1", "s2", "s3", "s4"}) clients.push_back(client(name));
    sig_handler(SIGUSR1);

    for (const char* name : {"s0", "s1", "s2", "s3"}) handle_request(record(name, 1, 1, 1));
    for (int slot = 0; slot < max_clients; ++slot)
        EXPECT_STREQ(client_list[slot], ("s" + std::to_string(slot)).c_str());
    EXPECT_EQ(ind, 3);
    EXPECT_EQ(is_in("s2"), 3);
    EXPECT_EQ(is_in("s9"), 0);

    handle_request(record("s0", 0, 0, op_close));
    EXPECT_EQ(client_fd[0], -1);
    EXPECT_EQ(is_in("s0"), 0);
    EXPECT_EQ(num, 4) << "closing does not lower the count";

    handle_request(record("late", 0, 0, 1));  // overflow: no segment, dropped
    EXPECT_EQ(num, 5);
    EXPECT_EQ(is_in("late"), 0);

    sig_handler(SIGUSR1);
    EXPECT_EQ(num, 3);
    EXPECT_EQ(f, 0);
    handle_request(record("s4", 2, 2, 3));
    EXPECT_EQ(ind, 0);
    EXPECT_STREQ(client_list[0], "s4");
    EXPECT_EQ(read_exact(clients[4].get(), 16), reply("A", 4));
    for (int slot = 0; slot < max_clients; ++slot) close_fd(slot);
}

// ---------------------------------------------------------------- TripleAsker

class TripleAskerTest : public ::testing::Test {
   protected:
    // The test as the dispatcher: the read end of "SERVER".
    Fd server_reader() {
        Fd fd = fifo_reader(scene.path("SERVER"));
        EXPECT_TRUE(fd.valid()) << strerror(errno);
        return fd;
    }
    // The test as the calculator that admits client `p`: the write end of
    // its reply FIFO, held from then on.
    Fd admit(const Process& p) {
        Fd fd(open(scene.path(std::to_string(p.pid())).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        EXPECT_TRUE(fd.valid()) << strerror(errno);
        return fd;
    }
    static void answer(const Fd& to_client, const std::string& bytes) {
        ASSERT_EQ(write(to_client.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    Scene scene{"tripleasker"};
};

// The client waits silently for a dispatcher, then sends each request with
// its pid as the name, also after a reply that carries another name; it
// waits for as long as a reply takes without using the CPU. A close (code
// 5) is done when the calculator hangs up the reply FIFO, or answers it as
// a new client's first request; either way the client asks again.
TEST_F(TripleAskerTest, RequestsAndReplies) {
    Process& client = scene.start("TripleAsker");
    EXPECT_TRUE(client.silent_for(500ms)) << "no prompt before SERVER has a reader";
    Fd server = server_reader();
    ASSERT_TRUE(client.expect("Enter values\n"));
    const std::string name = std::to_string(client.pid());

    ASSERT_TRUE(client.write("3 4\n1\n"));
    EXPECT_EQ(read_exact(server.get(), 24), request(name, 3, 4, 1));
    Fd to_client = admit(client);
    answer(to_client, reply("XXXXXXXXXXXX", 7));
    EXPECT_TRUE(client.expect("Result = 7\nEnter values\n"));

    ASSERT_TRUE(client.write("-10\t2 4 "));
    EXPECT_EQ(read_exact(server.get(), 24), request(name, -10, 2, 4))
        << "the reply's name never reaches a request";
    double cpu_before = client.cpu_seconds();
    EXPECT_TRUE(client.silent_for(1500ms));
    EXPECT_LT(client.cpu_seconds() - cpu_before, 0.3) << "waiting burns no CPU";
    answer(to_client, reply("A", -5));
    EXPECT_TRUE(client.expect("Result = -5\nEnter values\n"));

    ASSERT_TRUE(client.write("0 0 5\n"));
    EXPECT_EQ(read_exact(server.get(), 24), request(name, 0, 0, 5));
    to_client.reset();  // the calculator lets it go: no reply
    EXPECT_TRUE(client.expect("Enter values\n")) << "a close with no reply: ask again";

    ASSERT_TRUE(client.write("0 0 5\n"));
    EXPECT_EQ(read_exact(server.get(), 24), request(name, 0, 0, 5));
    to_client = admit(client);  // taken for a new client: answered
    answer(to_client, reply("A", 5));
    EXPECT_TRUE(client.expect("Result = 5\nEnter values\n"));
    ASSERT_TRUE(client.write("0 0 5\n"));
    EXPECT_EQ(read_exact(server.get(), 24), request(name, 0, 0, 5));
    to_client.reset();
    EXPECT_TRUE(client.expect("Enter values\n"));

    client.close_stdin();
    EXPECT_EXIT_CODE(client.wait_exit(), 0);
    EXPECT_EQ(read_to_eof(server.get()), "") << "nothing sent at the end of input";
    EXPECT_EQ(client.out(),
              "Enter values\nResult = 7\nEnter values\nResult = -5\n"
              "Enter values\nEnter values\nResult = 5\nEnter values\nEnter values\n");
    EXPECT_EQ(client.err(), "");
}

// Bytes that come into the reply FIFO between requests answer none of
// them: the client drops them with a word before it sends, and the answer
// it prints is the one to its request.
TEST_F(TripleAskerTest, StrayRepliesAreDropped) {
    Fd server = server_reader();
    Process& client = scene.start("TripleAsker");
    ASSERT_TRUE(client.expect("Enter values\n"));
    const std::string name = std::to_string(client.pid());
    ASSERT_TRUE(client.write("3 4 1\n"));
    EXPECT_EQ(read_exact(server.get(), 24), request(name, 3, 4, 1));
    Fd to_client = admit(client);
    answer(to_client, reply("A", 7));
    ASSERT_TRUE(client.expect("Result = 7\nEnter values\n"));

    answer(to_client, reply("A", 666));  // 16 bytes nobody asked for
    ASSERT_TRUE(client.write("2 3 3\n"));
    EXPECT_EQ(read_exact(server.get(), 24), request(name, 2, 3, 3));
    answer(to_client, reply("A", 6));
    EXPECT_TRUE(client.expect("Result = 6\nEnter values\n"));
    EXPECT_EQ(client.err(), "TripleAsker: 16 bytes that answer no request dropped\n");
    EXPECT_EQ(client.out().find("666"), std::string::npos);
}

// Input that is not three integers ends the client, with a word, before it
// sends anything.
TEST_F(TripleAskerTest, BadInputSendsNothing) {
    Fd server = server_reader();
    for (const char* input : {"3 x 4\n", "1 2\n", "99999999999 1 1\n", "+-3 1 1\n", "7 7 -\n"}) {
        Process& client = scene.start("TripleAsker");
        ASSERT_TRUE(client.expect("Enter values\n")) << input;
        ASSERT_TRUE(client.write(input));
        client.close_stdin();
        EXPECT_EXIT_CODE(client.wait_exit(), 0);
        EXPECT_EQ(client.err(), "TripleAsker: three integers expected\n") << input;
        EXPECT_EQ(client.out(), "Enter values\n");
    }
    EXPECT_EQ(read_to_eof(server.get(), 1s), "");
}

TEST_F(TripleAskerTest, UnopenableServerIsReported) {
    std::filesystem::create_directory(scene.path("SERVER"));
    Process& client = scene.start("TripleAsker");
    EXPECT_EXIT_CODE(client.wait_exit(), 0);
    EXPECT_EQ(client.err(), "TripleAsker: FIFO \"SERVER\" refused: not a FIFO\n");
    EXPECT_EQ(client.out(), "");
}

// ------------------------------------------------------------------- calc-b

// calc-b publishes its pid, opens "B" on SIGUSR1 and answers with replies
// tagged "B"; code 5 closes a known client; names follow A's rules.
TEST(CalcB, AnswersWhatIsForwarded) {
    Scene scene("calc-b");
    Process& b = scene.start("calc-b");
    ASSERT_TRUE(b.expect("Calculator B (pid " + std::to_string(b.pid()) + ") waits for SIGUSR1\n"));
    Handover handover(scene);
    ASSERT_TRUE(handover.ok());
    EXPECT_EQ(handover.published(), b.pid());

    b.signal(SIGUSR1);
    ASSERT_TRUE(b.expect("Now B will start\n"));
    Fd to_b = fifo_writer(scene, scene.path("B"));
    ASSERT_TRUE(to_b.valid()) << "calc-b does not read \"B\"";
    Fd r1 = fifo_reader(scene.path("r1"));
    auto send = [&](const std::string& bytes) {
        ASSERT_EQ(write(to_b.get(), bytes.data(), bytes.size()), 24);
    };
    send(request("r1", 6, 7, 3));
    EXPECT_EQ(read_exact(r1.get(), 16), reply("B", 42));
    send(request("r1", 9, 0, 4));
    EXPECT_EQ(read_exact(r1.get(), 16), reply("B", 0));
    send(request("r1", 0, 0, 5));
    EXPECT_EQ(read_to_eof(r1.get()), "");
    send(request("../r2", 1, 1, 1));
    EXPECT_TRUE(b.expect_err("calc-b: reply FIFO \"../r2\" refused: not a plain file name\n"));
    b.signal(SIGUSR1);  // a second episode: "B" stays open
    EXPECT_TRUE(b.expect("Now B will start\n"));
    Fd r3 = fifo_reader(scene.path("r3"));
    send(request("r3", 1, 1, 2));
    EXPECT_EQ(read_exact(r3.get(), 16), reply("B", 0));
    EXPECT_TRUE(b.running());
}

// The handover segment made first by a peer, IPC_CREAT | 0666 as the same
// user (as calculator B may make it): each calculator narrows it to
// owner-only, says so, and works through it.
TEST(Calculator, NarrowsAHandoverSegmentOfOurOwnThatIsOpenToAll) {
    for (const char* program : {"CalcPrimary", "calc-b"}) {
        SCOPED_TRACE(program);
        Scene scene("calculator");
        key_t key = ftok(scene.dir().c_str(), calc_project_id);
        ASSERT_TRUE(make_ipc(ipc_kind::segment, key, handover_size, 0666)) << strerror(errno);
        Process* p;
        if (std::string(program) == "CalcPrimary") {
            p = &start_calculator_a(scene);
            Fd r1 = fifo_reader(scene.path("r1"));
            ASSERT_TRUE(p->write(request("r1", 6, 7, 3)));
            EXPECT_EQ(read_exact(r1.get(), 16), reply("A", 42));
        } else {
            p = &scene.start(program);
            ASSERT_TRUE(p->expect("waits for SIGUSR1\n"));
            Handover handover(scene);
            ASSERT_TRUE(handover.ok());
            EXPECT_EQ(handover.published(), p->pid());
        }
        // The line goes to stderr before the first line on stdout, but the
        // two pipes are read apart: wait for it before comparing.
        EXPECT_TRUE(p->expect_err("to owner-only (it was mode 666)\n")) << p->err();
        EXPECT_EQ(p->err(), std::string(program) + ": narrowed the shared memory with key " +
                                key_text(key) + " to owner-only (it was mode 666)\n");
        EXPECT_EQ(ipc_mode(ipc_kind::segment, key), 0600);
    }
}

// ------------------------------------------------------------- all together

// Clients through the dispatcher: answered by A while it has room, by B
// afterwards, without knowing the difference.
TEST(Calculator, ClientsThroughDispatcherAndBothCalculators) {
    Scene scene("calculator");
    Process& b = scene.start("calc-b");
    ASSERT_TRUE(b.expect("waits for SIGUSR1\n"));
    Process& dispatcher = scene.start("dispatcher");
    ASSERT_TRUE(dispatcher.expect("Dispatching requests from SERVER to CalcPrimary"));
    ASSERT_TRUE(dispatcher.expect("Now A will start\n"));

    const char* results[] = {"Result = 7\n", "Result = -1\n", "Result = 12\n", "Result = 0\n",
                             "Result = 5\n"};
    std::vector<Process*> clients;
    for (int i = 1; i <= 5; ++i) {
        Process& c = scene.start("TripleAsker", {}, {.name = "client" + std::to_string(i)});
        clients.push_back(&c);
        ASSERT_TRUE(c.expect("Enter values\n"));
        ASSERT_TRUE(c.write("3 4 " + std::to_string(i) + "\n"));
        ASSERT_TRUE(c.expect(results[i - 1])) << i;
    }
    EXPECT_TRUE(b.expect("Now B will start\n" + printed(3, 4, 5)));

    ASSERT_TRUE(clients[4]->write("20 2 4\n"));
    EXPECT_TRUE(clients[4]->expect("Result = 10\n"));
    EXPECT_TRUE(b.expect(printed(20, 2, 4)));
    ASSERT_TRUE(clients[0]->write("20 2 3\n"));
    EXPECT_TRUE(clients[0]->expect("Result = 40\n"));
    EXPECT_TRUE(dispatcher.expect(printed(20, 2, 3)));
    for (Process* c : clients) {
        c->close_stdin();
        EXPECT_EXIT_CODE(c->wait_exit(), 0);
    }
    EXPECT_EQ(dispatcher.err(), "");
    EXPECT_EQ(b.err(), "");
}
