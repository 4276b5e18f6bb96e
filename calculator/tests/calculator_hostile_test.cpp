// The calculator among hostile neighbours and careless peers: a pid in the
// handover segment that is not calculator B's, a calculator B that ends, a
// late answer to a close, clients that leave without a close, links
// planted under the FIFO names every calculator process knows, and a
// handover segment another user made first.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "calculator/calc.hpp"
#include "calculator/tests/calc_client.hpp"
#include "testkit/gtest.hpp"

using namespace stage;
using namespace calc_test;

namespace {

// Calculator A with its table full of four clients the test plays.
struct FullCalculatorA {
    explicit FullCalculatorA(Scene& scene) : a(start_calculator_a(scene)) {
        for (int i = 1; i <= 4; ++i) {
            std::string name = "c" + std::to_string(i);
            clients.push_back(fifo_reader(scene.path(name)));
            EXPECT_TRUE(a.write(request(name, i, 1, 1)));
            EXPECT_EQ(read_exact(clients.back().get(), 16), reply("A", i + 1)) << name;
        }
    }
    Process& a;
    std::vector<Fd> clients;  // c1 to c4
};

// What makes each program open its FIFO: TripleAsker a typed triple,
// calc-b the SIGUSR1 it waits for; the dispatcher opens SERVER at start.
void type_triple(Process& p) {
    (void)p.write("1 2 3\n");
}
void send_usr1(Process& p) {
    ASSERT_TRUE(p.expect("waits for SIGUSR1\n"));
    p.signal(SIGUSR1);
}
void no_prompt(Process&) {}

}  // namespace

// The pid at offset 4 belongs to a live process that is not calculator B
// (here the test, which takes the signal and never reads "B"). Calculator A
// signals it once, gives up on "B" within its bound, drops the request with
// a report and goes on serving; later overflows of the episode are dropped
// at once, without a second signal, until "B" has a reader.
TEST(CalculatorHostile, PidThatIsNotCalculatorB) {
    RecordProperty("programs", "CalcPrimary");
    RecordProperty("attack",
                   "the handover segment names a live process that is not calculator B (it catches "
                   "SIGUSR1 and never reads \"B\"); A's table full, then overflows");
    RecordProperty(
        "checked",
        "one SIGUSR1 in the episode; the request dropped with a report once opening \"B\" times "
        "out, later ones at once; A serves on, and hands over again once \"B\" has a reader");
    Scene scene("calc-not-b");
    Handover handover(scene);
    Usr1Catcher stranger;
    ASSERT_TRUE(handover.ok() && stranger.ok());
    handover.publish(getpid());
    FullCalculatorA full(scene);
    Process& a = full.a;

    const std::string dropped = "CalcPrimary: cannot open \"B\" (calculator B, pid " +
                                std::to_string(getpid()) + "): nobody reads it; request dropped\n";
    ASSERT_TRUE(a.write(request("c5", 1, 1, 1)));
    EXPECT_TRUE(stranger.signalled(default_timeout));
    EXPECT_TRUE(a.expect_err(dropped)) << a.err();
    ASSERT_TRUE(a.write(request("c1", 6, 7, 3)));
    EXPECT_EQ(read_exact(full.clients[0].get(), 16), reply("A", 42)) << "A serves on";

    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(a.write(request("c6", 1, 1, 1)));
    EXPECT_TRUE(a.expect_err(dropped));
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(fifo_open_wait_ms / 2))
        << "no second wait for a reader of \"B\" in the same episode";
    EXPECT_FALSE(stranger.signalled(0ms)) << "one SIGUSR1 per episode";

    Fd from_a = fifo_reader(scene.path("B"));
    ASSERT_TRUE(from_a.valid());
    ASSERT_TRUE(a.write(request("c7", 2, 2, 1)));
    EXPECT_EQ(read_exact(from_a.get(), 24), request("c7", 2, 2, 1));
    EXPECT_FALSE(stranger.signalled(0ms));
    EXPECT_EQ(a.unread_err(), "");
    EXPECT_TRUE(a.running());
}

// A calculator B killed outright (SIGKILL) leaves its pid behind, and the
// number goes to the next process started, here user nobody's sleep.
// Calculator A signals only a live process of its own user: the sleep is
// reported, not signalled (SIGUSR1 would end it), and the request dropped.
TEST(CalculatorHostile, PidOfAnotherUsersProcessIsNotSignalled) {
    RecordProperty("programs", "CalcPrimary");
    RecordProperty("attack", "the handover segment names a process of user nobody");
    RecordProperty("checked",
                   "\"pid N not signalled\" naming uid 65534, the request dropped with a report; "
                   "the process lives on and A serves on");
    REQUIRE_ROOT();
    Scene scene("calc-foreign-b");
    Handover handover(scene);
    ASSERT_TRUE(handover.ok());
    Process& stranger = scene.start("/bin/sleep", {"60"}, {.drop_privileges = true});
    handover.publish(stranger.pid());
    FullCalculatorA full(scene);
    Process& a = full.a;

    const std::string pid = std::to_string(stranger.pid());
    ASSERT_TRUE(a.write(request("c5", 1, 1, 1)));
    EXPECT_TRUE(a.expect_err("CalcPrimary: pid " + pid +
                             " not signalled: it belongs to uid 65534\n"
                             "CalcPrimary: cannot signal calculator B (pid " +
                             pid + "): Operation not permitted; request dropped\n"))
        << a.err();
    ASSERT_TRUE(a.write(request("c1", 6, 7, 3)));
    EXPECT_EQ(read_exact(full.clients[0].get(), 16), reply("A", 42)) << "A serves on";
    EXPECT_TRUE(stranger.running()) << "calculator A signalled another user's process";
}

// calc-b takes its pid back out of the segment whenever it ends by itself
// or by a signal it handles, unless another calculator B has published its
// own since.
TEST(CalculatorHostile, CalculatorBWithdrawsItsPidWhenItEnds) {
    RecordProperty("programs", "calc-b");
    RecordProperty("attack",
                   "calc-b ended by SIGTERM, SIGINT and SIGHUP, after a newer calc-b published its "
                   "pid, and by a plain file planted as \"B\"");
    RecordProperty("checked",
                   "its pid taken out of the handover segment each time, unless the newer one's "
                   "stands there; the file refused (\"not a FIFO\"), status 1");
    Scene scene("calc-b-ends");
    Handover handover(scene);
    ASSERT_TRUE(handover.ok());
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        Process& b = scene.start("calc-b");
        ASSERT_TRUE(b.expect("waits for SIGUSR1\n"));
        ASSERT_EQ(handover.published(), b.pid());
        b.signal(sig);
        auto status = b.wait_exit();
        ASSERT_TRUE(status);
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << describe_status(status);
        EXPECT_EQ(handover.published(), 0) << strsignal(sig);
    }

    Process& first = scene.start("calc-b", {}, {.name = "first"});
    ASSERT_TRUE(first.expect("waits for SIGUSR1\n"));
    Process& second = scene.start("calc-b", {}, {.name = "second"});
    ASSERT_TRUE(second.expect("waits for SIGUSR1\n"));
    first.signal(SIGTERM);
    ASSERT_TRUE(first.wait_exit());
    EXPECT_EQ(handover.published(), second.pid()) << "the newer calculator B stays published";

    // An end at a failure: "B" is no FIFO.
    { std::ofstream(scene.path("B")) << "plain"; }
    second.signal(SIGUSR1);
    EXPECT_EXIT_CODE(second.wait_exit(), 1);
    EXPECT_EQ(second.err(), "calc-b: FIFO \"B\" refused: not a FIFO\n");
    EXPECT_EQ(handover.published(), 0);
}

// A close (code 5) sent before calculator A has started (the dispatcher
// waits 3 s before its start signal) is answered long after the client
// stopped waiting for it. That answer must not pass for the answer to the
// client's next request: the client, with no word on its close, ends.
TEST(CalculatorHostile, LateAnswerToACloseIsNotTheNextAnswer) {
    RecordProperty("programs", "TripleAsker, dispatcher");
    RecordProperty("attack",
                   "a close (code 5) and a request sent while the dispatcher holds calculator A "
                   "back for 3 s, so the answer to the close comes late");
    RecordProperty("checked",
                   "the late answer is not taken for the next one: the client reports the "
                   "unconfirmed close and ends with status 0, printing no result");
    Scene scene("calc-late");
    Process& dispatcher = scene.start("dispatcher", {"-d", "3"});
    ASSERT_TRUE(dispatcher.expect("Dispatching requests from SERVER to CalcPrimary"));
    Process& client = scene.start("TripleAsker");
    ASSERT_TRUE(client.expect("Enter values\n"));
    ASSERT_TRUE(client.write("0 0 5\n3 4 1\n"));
    client.close_stdin();

    // A starts and handles the close; the client, if still there, would get 5.
    EXPECT_TRUE(dispatcher.expect("Now A will start\n"));
    EXPECT_TRUE(dispatcher.expect(printed(0, 0, 5)));
    EXPECT_EXIT_CODE(client.wait_exit(), 0);
    EXPECT_EQ(client.out(), "Enter values\n");
    EXPECT_EQ(client.err(), "TripleAsker: the close was not confirmed in time; ending\n");
}

// Clients that leave without a close (code 5), as a TripleAsker does at the
// end of its input: once nobody reads a client's reply FIFO any more, its
// place is free again. Calculator A frees it at the next recount, calc-b
// when a new client needs a place.
TEST(CalculatorHostile, ClientsThatLeaveFreeTheirPlaces) {
    RecordProperty("programs", "CalcPrimary, calc-b");
    RecordProperty("attack",
                   "TripleAskers that ask once and leave without a close (code 5); 17 clients of "
                   "calc-b that leave their places behind");
    RecordProperty(
        "checked",
        "A frees their places at the next recount (three new clients admitted, the one that stayed "
        "still counted); calc-b frees one when a new client needs it, without a report");
    {
        Scene scene("calc-gone-a");
        Process& dispatcher = scene.start("dispatcher");  // no calculator B
        const pid_t a = calculator_a_pid(dispatcher);
        ASSERT_GT(a, 0);
        ASSERT_TRUE(dispatcher.expect("Now A will start\n"));
        auto ask = [&](int i) -> Process& {
            Process& c = scene.start("TripleAsker", {}, {.name = "client" + std::to_string(i)});
            EXPECT_TRUE(c.write(std::to_string(i) + " 10 1\n"));
            EXPECT_TRUE(c.expect("Result = " + std::to_string(i + 10) + "\n")) << c.name();
            return c;
        };
        for (int i = 1; i <= 3; ++i) {  // they ask once and leave
            Process& c = ask(i);
            c.close_stdin();
            EXPECT_EXIT_CODE(c.wait_exit(), 0);
        }
        Process& stays = ask(4);
        ASSERT_EQ(kill(a, SIGUSR1), 0);
        ASSERT_TRUE(dispatcher.expect("Now A will start\n"));
        for (int i = 5; i <= 7; ++i) ask(i);  // admitted by A into the freed places
        Process& late = scene.start("TripleAsker", {}, {.name = "client8"});
        ASSERT_TRUE(late.write("1 1 1\n"));
        EXPECT_TRUE(
            dispatcher.expect_err("no calculator B has published its pid; request dropped\n"))
            << "the client that stayed is still counted";
        EXPECT_TRUE(stays.running());
    }
    {
        Scene scene("calc-gone-b");
        Process& b = scene.start("calc-b");
        ASSERT_TRUE(b.expect("waits for SIGUSR1\n"));
        b.signal(SIGUSR1);
        Fd to_b = fifo_writer(scene, scene.path("B"));
        ASSERT_TRUE(to_b.valid());
        for (int i = 0; i <= 16; ++i) {  // 16 places, all left behind; then one more
            std::string name = "g" + std::to_string(i);
            Fd fd = fifo_reader(scene.path(name));
            std::string req = request(name, i, 1, 1);
            ASSERT_EQ(write(to_b.get(), req.data(), req.size()), 24);
            EXPECT_EQ(read_exact(fd.get(), 16), reply("B", i + 1)) << name;
        }
        EXPECT_EQ(b.err(), "");
    }
}

// A link planted under a FIFO name every calculator process knows ("SERVER",
// "B") is refused, as is a plain file there: nothing is written into, or
// read from, what the link points at.
TEST(CalculatorHostile, FixedFifoNamesRefuseLinksAndFiles) {
    RecordProperty("programs", "TripleAsker, dispatcher, calc-b, CalcPrimary");
    RecordProperty(
        "attack",
        "a symbolic link to a file elsewhere, or a plain file, planted as \"SERVER\" or \"B\"");
    RecordProperty("checked",
                   "each refuses it with its report and status (CalcPrimary drops the request); "
                   "neither the file nor what the link points at changes");
    struct Case {
        std::string program, fifo;
        bool link;                             // a link to a file outside, or a plain file
        std::function<void(Process&)> prompt;  // what makes the program open the FIFO
        std::string err;
        int status;
    };
    const Case cases[] = {
        {"TripleAsker", "SERVER", true, type_triple,
         "TripleAsker: FIFO \"SERVER\" refused: a symbolic link\n", 0},
        {"TripleAsker", "SERVER", false, type_triple,
         "TripleAsker: FIFO \"SERVER\" refused: not a FIFO\n", 0},
        {"dispatcher", "SERVER", true, no_prompt,
         "dispatcher: FIFO \"SERVER\" refused: a symbolic link\n", 1},
        {"calc-b", "B", true, send_usr1, "calc-b: FIFO \"B\" refused: a symbolic link\n", 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.program + (k.link ? " with a link" : " with a file"));
        Scene scene("calc-links");
        ScratchDir outside("calc-outside");
        const std::string victim = outside.path() + "/victim";
        { std::ofstream(victim) << "keep this"; }
        if (k.link)
            std::filesystem::create_symlink(victim, scene.path(k.fifo));
        else
            std::ofstream(scene.path(k.fifo)) << "keep this";

        Process& p = scene.start(k.program);
        k.prompt(p);
        EXPECT_EXIT_CODE(p.wait_exit(), k.status);
        EXPECT_TRUE(p.err().ends_with(k.err)) << p.err();
        EXPECT_EQ(read_file(victim), "keep this");
        EXPECT_EQ(read_file(scene.path(k.fifo)), "keep this");
    }

    // Calculator A's "B", at its first overflow.
    Scene scene("calc-link-b");
    ScratchDir outside("calc-outside");
    const std::string victim = outside.path() + "/victim";
    { std::ofstream(victim) << "keep this"; }
    std::filesystem::create_symlink(victim, scene.path("B"));
    Handover handover(scene);
    Usr1Catcher b;
    ASSERT_TRUE(handover.ok() && b.ok());
    handover.publish(getpid());
    FullCalculatorA full(scene);
    ASSERT_TRUE(full.a.write(request("c5", 1, 1, 1)));
    EXPECT_TRUE(full.a.expect_err("CalcPrimary: cannot open \"B\" (calculator B, pid " +
                                  std::to_string(getpid()) +
                                  "): a symbolic link; request dropped\n"));
    EXPECT_EQ(read_file(victim), "keep this");
    EXPECT_TRUE(full.a.running());
}

// User nobody makes a FIFO the calculator uses first, open to all, in a
// directory anyone may write to: "SERVER" (nobody would read every request,
// or write requests of its own), "B", or the reply FIFO named by the pid a
// client is about to use (nobody would feed it answers). Each is refused,
// naming the owner, and nothing is written into it.
TEST(CalculatorHostile, FifosMadeByAnotherUserAreRefused) {
    RecordProperty("programs", "TripleAsker, dispatcher, calc-b");
    RecordProperty("attack",
                   "user nobody makes \"SERVER\", \"B\" or a client's reply FIFO first "
                   "(mode 0666) in a mode-1777 directory");
    RecordProperty("checked",
                   "each refused naming the owner, with the program's status; "
                   "nothing written into it");
    REQUIRE_ROOT();
    struct Case {
        std::string program, fifo;
        std::function<void(Process&)> prompt;  // what makes the program open the FIFO
        int status;
    };
    for (const Case& k :
         {Case{"TripleAsker", "SERVER", type_triple, 0}, Case{"dispatcher", "SERVER", no_prompt, 1},
          Case{"calc-b", "B", send_usr1, 1}}) {
        SCOPED_TRACE(k.program);
        Scene scene("calc-foreign");
        ASSERT_TRUE(plant_foreign_fifo(scene.dir(), k.fifo));
        // nobody's reading end: a program that took the FIFO would not wait.
        Fd nobody(open(scene.path(k.fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(nobody.valid());
        Process& p = scene.start(k.program);
        k.prompt(p);
        EXPECT_EXIT_CODE(p.wait_exit(), k.status);
        EXPECT_TRUE(p.err().ends_with(k.program + ": FIFO \"" + k.fifo +
                                      "\" refused: owned by uid 65534\n"))
            << p.err();
        char byte;
        EXPECT_LE(read(nobody.get(), &byte, 1), 0) << "something was written into nobody's FIFO";
    }

    // The reply FIFO: TripleAsker names it by its pid, and makes it only
    // once "SERVER" is open. Held in that open, its pid is known, and nobody
    // makes the FIFO first.
    Scene scene("calc-foreign");
    ASSERT_EQ(mkfifo(scene.path("SERVER").c_str(), 0600), 0);
    Process& client = scene.start("TripleAsker");
    ASSERT_TRUE(scene.until([&] { return blocked_in(client.pid()) == SYS_openat; }));
    const std::string reply_fifo = std::to_string(client.pid());
    ASSERT_TRUE(plant_foreign_fifo(scene.dir(), reply_fifo));
    Fd server = fifo_reader(scene.path("SERVER"));
    ASSERT_TRUE(server.valid());
    EXPECT_EXIT_CODE(client.wait_exit(), 0);
    EXPECT_EQ(client.err(),
              "TripleAsker: FIFO \"" + reply_fifo + "\" refused: owned by uid 65534\n");
    char request[24];
    EXPECT_LE(read(server.get(), request, sizeof request), 0) << "a request went out";
}

// User nobody makes the handover segment under the calculator key first,
// open to all, naming a process as calculator B. Calculator A and B refuse
// it, naming the key and the owner, and stop with their own messages.
TEST(CalculatorHostile, CalculatorsRefuseAHandoverSegmentMadeByAnotherUser) {
    RecordProperty("programs", "CalcPrimary, calc-b");
    RecordProperty("attack", "user nobody makes the handover segment first (mode 0666)");
    RecordProperty("checked", "each refused with key and owner, then its own report");
    REQUIRE_ROOT();
    struct Case {
        const char* program;
        const char* message;
        int status;
    };
    for (const Case& c : {Case{"CalcPrimary", "Shared memory not created", 0},
                          Case{"calc-b", "calc-b: shmget", 1}}) {
        SCOPED_TRACE(c.program);
        Scene scene("calc-foreign-segment");
        key_t key = ftok(scene.dir().c_str(), calc_project_id);
        ASSERT_TRUE(as_foreign_user([&] {
            int id = shmget(key, handover_size, IPC_CREAT | 0666);
            void* at = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
            if (at == reinterpret_cast<void*>(-1)) return false;
            int32_t b = 1;  // init: SIGUSR1 to it would be refused anyway
            memcpy(static_cast<char*>(at) + handover_b_pid, &b, sizeof b);
            return shmdt(at) == 0;
        }));
        auto& p = scene.start(c.program);
        EXPECT_EXIT_CODE(p.wait_exit(), c.status);
        EXPECT_NE(p.err().find("refused the shared memory with key " + key_text(key) +
                               ": it belongs to uid 65534"),
                  std::string::npos)
            << p.err();
        EXPECT_NE(p.err().find(std::string(c.message) + ": Permission denied\n"), std::string::npos)
            << p.err();
    }
}

// One stray byte written into "SERVER" (`printf x > SERVER`) would shift
// every later 24-byte record: no client would be answered again. The
// dispatcher drops a piece that stays short of a record and the requests
// after it are whole again.
TEST(CalculatorHostile, StrayByteOnServerIsDropped) {
    RecordProperty("programs", "dispatcher");
    RecordProperty("attack", "one stray byte written into \"SERVER\" between requests");
    RecordProperty("checked",
                   "the dispatcher drops it with a report; three TripleAskers that ask next are "
                   "all answered right");
    Scene scene("calc-stray");
    Process& dispatcher = scene.start("dispatcher");
    ASSERT_TRUE(dispatcher.expect("Now A will start\n"));
    {
        Fd stray = fifo_writer(scene, scene.path("SERVER"));
        ASSERT_TRUE(stray.valid());
        ASSERT_EQ(write(stray.get(), "x", 1), 1);
    }
    EXPECT_TRUE(dispatcher.expect_err("dispatcher: dropped 1 stray byte (no whole request)\n"));
    for (int i = 1; i <= 3; ++i) {
        Process& client = scene.start("TripleAsker", {}, {.name = "client" + std::to_string(i)});
        ASSERT_TRUE(client.write(std::to_string(i) + " 10 3\n"));
        EXPECT_TRUE(client.expect("Result = " + std::to_string(10 * i) + "\n")) << client.name();
    }
    EXPECT_EQ(dispatcher.unread_err(), "");
}

// A request may name "SERVER" or "B" as its reply FIFO. A reply written
// there would land in the calculators' own stream of requests, 16 bytes
// in a stream of 24-byte records. Both calculators refuse those names; every
// other name the record allows is served, a 12-character one included.
TEST(CalculatorHostile, OwnFifoNamesAreNoClientNames) {
    RecordProperty("programs", "CalcPrimary, calc-b");
    RecordProperty("attack",
                   "requests naming \"SERVER\" or \"B\" as their reply FIFO, while the FIFO has "
                   "its reader");
    RecordProperty("checked",
                   "refused with a report, printed, no reply, no place in the table (the name "
                   "refused again); nothing reaches either FIFO; a 12-character name and a pid "
                   "name are answered right after");
    for (const std::string program : {"CalcPrimary", "calc-b"}) {
        SCOPED_TRACE(program);
        Scene scene("calc-own-names");
        // The readers the dispatcher and calculator B hold.
        Fd server = fifo_reader(scene.path("SERVER"));
        ASSERT_TRUE(server.valid());
        Fd b_reader, to_b;
        Process* calc = nullptr;
        std::function<bool(const std::string&)> send;
        std::string tag;
        if (program == "CalcPrimary") {
            b_reader = fifo_reader(scene.path("B"));
            calc = &start_calculator_a(scene);
            send = [&](const std::string& r) { return calc->write(r); };
            tag = "A";
        } else {
            calc = &scene.start("calc-b");
            ASSERT_TRUE(calc->expect("waits for SIGUSR1\n"));
            calc->signal(SIGUSR1);
            to_b = fifo_writer(scene, scene.path("B"));
            ASSERT_TRUE(to_b.valid());
            send = [&](const std::string& r) {
                return write(to_b.get(), r.data(), r.size()) == static_cast<ssize_t>(r.size());
            };
            tag = "B";
        }
        for (const std::string own : {"SERVER", "B", "SERVER"}) {
            ASSERT_TRUE(send(request(own, 1, 2, 1)));
            EXPECT_TRUE(calc->expect(printed(1, 2, 1))) << own;
            EXPECT_TRUE(calc->expect_err(program + ": reply FIFO \"" + own +
                                         "\" refused: a FIFO of the calculator's own\n"))
                << own;
        }
        if (program == "CalcPrimary") {  // the refused names used admissions
            calc->signal(SIGUSR1);
            ASSERT_TRUE(calc->expect("Now A will start\n"));
        }
        for (const std::string name : {"abcdefghijkl", "4242"}) {
            Fd fd = fifo_reader(scene.path(name));
            ASSERT_TRUE(send(request(name, 6, 7, 3)));
            EXPECT_EQ(read_exact(fd.get(), 16), reply(tag, 42)) << name;
        }
        EXPECT_FALSE(read_exact(server.get(), 1, 200ms)) << "a reply went into SERVER";
        if (b_reader.valid()) {
            EXPECT_FALSE(read_exact(b_reader.get(), 1, 200ms)) << "a reply went into B";
        }
        EXPECT_EQ(calc->unread_err(), "");
    }
}
