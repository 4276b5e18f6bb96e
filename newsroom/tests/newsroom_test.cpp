// The newsroom readers, run as real processes. The tests play the news
// editor (msgsnd), the screen (the FIFO's reading end) and the live source
// (a listening socket) themselves wherever exact bytes or the moment a
// chunk is sent matter; the peers get tests of their own and play together
// in the last one.
#include "newsroom/newsroom.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "testkit/gtest.hpp"

using namespace stage;
using namespace std::string_literals;

namespace {

const std::string hold_begins =
    "Arey..say something..\nSignal received..sig_rcv value: 0\nAfter increment sig_rcv value: 1\n";
const std::string hold_ends = "Signal received again..\nExiting..\n";

bool waits_for_turn(long nr) {
    return nr == SYS_semop || nr == SYS_semtimedop;
}

class Newsroom : public ::testing::Test {
   protected:
    Scene scene{"newsroom"};
    key_t key = ftok(scene.dir().c_str(), newsroom_project);
    Fd screen;
    std::string shown;  // every byte read from the screen so far
    size_t seen = 0;    // how much of it the test has checked

    void TearDown() override {
        if (table) shmdt(table);
    }

    // --- the screen: the FIFO's reading end, never blocking the test
    void open_screen() {
        mkfifo(scene.path(screen_fifo).c_str(), 0600);
        screen = Fd(open(scene.path(screen_fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(screen.valid()) << std::strerror(errno);
    }
    void drain() {
        char buf[4096];
        ssize_t n;
        while ((n = read(screen.get(), buf, sizeof buf)) > 0) shown.append(buf, n);
    }
    // The next bytes on the screen must be exactly `expected`.
    ::testing::AssertionResult shows(const std::string& expected,
                                     Duration timeout = default_timeout) {
        scene.until(
            [&] {
                drain();
                return shown.size() - seen >= expected.size();
            },
            timeout);
        std::string got = shown.substr(seen, expected.size());
        seen += got.size();
        if (got == expected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "screen showed \"" << got << "\", expected \"" << expected << "\"";
    }
    bool screen_quiet(Duration d) {
        scene.pump(d);
        drain();
        return shown.size() == seen;
    }

    // --- the editor's side of the queue and the semaphores
    void send_news(const std::string& text) { send_raw(text + '\0'); }
    void send_raw(const std::string& bytes) {
        int msq = msgget(key, IPC_CREAT | 0600);
        ASSERT_GE(msq, 0) << std::strerror(errno);
        std::string buf(sizeof(long) + bytes.size(), '\0');
        long type = 1;
        std::memcpy(buf.data(), &type, sizeof type);
        std::memcpy(buf.data() + sizeof type, bytes.data(), bytes.size());
        ASSERT_EQ(msgsnd(msq, buf.data(), bytes.size(), 0), 0) << std::strerror(errno);
    }
    long queued() {
        msqid_ds ds{};
        int msq = msgget(key, 0);
        return msq >= 0 && msgctl(msq, IPC_STAT, &ds) == 0 ? static_cast<long>(ds.msg_qnum) : -1;
    }
    void raise_turn(int semaphore, int turns = 1) {
        int sem = semget(key, 4, IPC_CREAT | 0600);
        ASSERT_GE(sem, 0) << std::strerror(errno);
        sembuf op{static_cast<unsigned short>(semaphore), static_cast<short>(turns), 0};
        ASSERT_EQ(semop(sem, &op, 1), 0) << std::strerror(errno);
    }
    int sem_value(int semaphore) { return semctl(semget(key, 0, 0), semaphore, GETVAL); }

    // --- the pid table
    int32_t* table = nullptr;
    int32_t slot(int i) {
        if (!table) {
            int shm = shmget(key, 0, 0);
            if (shm < 0) return 0;
            void* at = shmat(shm, nullptr, 0);
            if (at == reinterpret_cast<void*>(-1)) return 0;
            table = static_cast<int32_t*>(at);
        }
        return table[i];
    }

    // A reader, once its pid is in the table (its handlers are in place by then).
    Process& reader(const std::string& program, int index) {
        auto& r = scene.start(program, {std::to_string(index)},
                              {.name = program + "-" + std::to_string(index)});
        EXPECT_TRUE(scene.until([&] { return slot(index) == r.pid(); }))
            << r.name() << " did not publish its pid";
        return r;
    }
    bool blocked_in(Process& p, bool (*which)(long)) {
        return scene.until([&] { return which(stage::blocked_in(p.pid())); });
    }
    bool blocked_in(Process& p, long nr) {
        return scene.until([&] { return stage::blocked_in(p.pid()) == nr; });
    }

    // A colleague in slot 3.
    Process& colleague() {
        auto& c = scene.start("colleague");
        EXPECT_TRUE(c.expect("in slot 3, at work\n"));
        return c;
    }

    // --- the live source: a listening socket; accept waits with the scene
    static Fd listen_on(uint16_t port) {
        Fd fd = tcp_listen("127.0.0.1", port);
        if (fd.valid()) fcntl(fd.get(), F_SETFL, O_NONBLOCK);
        return fd;
    }
    Fd accept_reader(const Fd& listener) {
        int conn = -1;
        scene.until([&] { return (conn = accept(listener.get(), nullptr, nullptr)) >= 0; });
        return Fd(conn);
    }
    // True when the reader has closed its side of the telecast.
    bool closed_by_reader(const Fd& conn) {
        return scene.until([&] {
            char c;
            return recv(conn.get(), &c, 1, MSG_DONTWAIT) == 0;
        });
    }
    static void send_chunk(const Fd& conn, const std::string& chunk) {
        ASSERT_EQ(send(conn.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(chunk.size()));
    }
};

}  // namespace

TEST(IsNum, DigitsOnlyAndTheEmptyText) {
    struct Case {
        const char* text;
        int numeric;
    } cases[] = {{"42", 1}, {"0042", 1}, {"", 1},   {"65636", 1}, {"80a", 0},
                 {"-1", 0}, {" 1", 0},   {"1 ", 0}, {"+1", 0},    {"x", 0}};
    for (auto& c : cases) EXPECT_EQ(is_num(c.text), c.numeric) << '"' << c.text << '"';
}

// ------------------------------------------------------------- AnchorDesk

// Nothing moves until the editor raises a turn; after one raise the readers
// show one message each in ring order, 1, 2, 3, 1, and the bytes carry no
// line end.
TEST_F(Newsroom, DeskRingOrderAndScreenBytes) {
    open_screen();
    Process* r[3];
    for (int i = 0; i < 3; ++i) r[i] = &reader("AnchorDesk", i);
    for (const char* text : {"alpha", "beta", "gamma", "delta"}) send_news(text);
    EXPECT_TRUE(screen_quiet(1500ms)) << "no turn was given yet";

    raise_turn(1);
    EXPECT_TRUE(shows("From Reader-1: alpha"));
    EXPECT_TRUE(shows("From Reader-2: beta"));
    EXPECT_TRUE(shows("From Reader-3: gamma"));
    EXPECT_TRUE(shows("From Reader-1: delta"));
    EXPECT_TRUE(r[0]->expect("Showing on screen\nShowing on screen\n"));
    EXPECT_TRUE(blocked_in(*r[1], SYS_msgrcv)) << "the turn went on to reader 1";
    EXPECT_EQ(r[1]->out(), "Showing on screen\n");
    EXPECT_EQ(r[2]->out(), "Showing on screen\n");
}

// A peer that makes the newsroom's objects first, IPC_CREAT | 0666 as the
// same user (or an object left by an older version): the reader narrows
// each to owner-only, says so, and reads the news through it.
TEST_F(Newsroom, DeskNarrowsObjectsOfOurOwnThatAreOpenToAll) {
    struct Case {
        ipc_kind kind;
        size_t count;
        const char* object;
    };
    open_screen();
    for (const Case& c : {Case{ipc_kind::segment, pid_table_size, "shared memory"},
                          Case{ipc_kind::queue, 0, "message queue"},
                          Case{ipc_kind::semaphores, 4, "semaphore set"}}) {
        SCOPED_TRACE(c.object);
        scene.stop_all();
        if (table) shmdt(table);
        table = nullptr;
        remove_ipc(scene.dir());
        ASSERT_TRUE(make_ipc(c.kind, key, c.count, 0666)) << std::strerror(errno);
        auto& r = reader("AnchorDesk", 0);
        send_news("through our own object");
        raise_turn(1);
        EXPECT_TRUE(r.expect("Showing on screen\n")) << r.err();
        // The line goes to stderr before the first line on stdout, but the
        // two pipes are read apart: wait for it before comparing.
        EXPECT_TRUE(r.expect_err("to owner-only (it was mode 666)\n")) << r.err();
        EXPECT_EQ(r.err(), "AnchorDesk: narrowed the " + std::string(c.object) + " with key " +
                               key_text(key) + " to owner-only (it was mode 666)\n");
        EXPECT_EQ(ipc_mode(c.kind, key), 0600);
    }
    EXPECT_TRUE(shows("From Reader-1: through our own object"));
}

// SCREEN made first by a peer with mode 0666, as the same user: the reader
// narrows it to owner-only through the descriptor it opened, says so, and
// writes the news into it.
TEST_F(Newsroom, DeskNarrowsAScreenOfOurOwnThatIsOpenToAll) {
    ASSERT_EQ(mkfifo(scene.path(screen_fifo).c_str(), 0600), 0);
    ASSERT_EQ(chmod(scene.path(screen_fifo).c_str(), 0666), 0);
    open_screen();
    auto& r = reader("AnchorDesk", 0);
    send_news("through our own screen");
    raise_turn(1);
    EXPECT_TRUE(shows("From Reader-1: through our own screen"));
    // The line goes to stderr before the first line on stdout, but the
    // two pipes are read apart: wait for it before comparing.
    EXPECT_TRUE(r.expect_err("to owner-only (it was mode 666)\n")) << r.err();
    EXPECT_EQ(r.err(), "AnchorDesk: SCREEN narrowed to owner-only (it was mode 666)\n");
    struct stat st {};
    ASSERT_EQ(stat(scene.path(screen_fifo).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two raises put two turns into the ring: after reader 0's first message it
// takes its second turn at once, and two readers wait for news together.
TEST_F(Newsroom, DeskTwoRaisesTwoTurns) {
    open_screen();
    Process* r[3];
    for (int i = 0; i < 3; ++i) r[i] = &reader("AnchorDesk", i);
    raise_turn(1, 2);
    send_news("one");
    EXPECT_TRUE(shows("From Reader-1: one"));
    ASSERT_TRUE(blocked_in(*r[0], SYS_msgrcv)) << "reader 0 holds its second turn";
    ASSERT_TRUE(blocked_in(*r[1], SYS_msgrcv)) << "reader 1 holds the turn handed on";
    send_news("two");
    send_news("three");
    // Both wait at once, so either may take either message; one is shown by
    // reader 0 again, which a single turn could never do.
    std::string both = "From Reader-1: twoFrom Reader-2: three";
    ASSERT_TRUE(scene.until([&] {
        drain();
        return shown.size() - seen >= both.size();
    }));
    std::string rest = shown.substr(seen);
    EXPECT_TRUE(rest == both || rest == "From Reader-2: twoFrom Reader-1: three" ||
                rest == "From Reader-1: threeFrom Reader-2: two" ||
                rest == "From Reader-2: threeFrom Reader-1: two")
        << rest;
}

// The first SIGUSR1 holds the reader inside the handler; a second one waits
// until the hold is over. SIGUSR2 ends a hold; outside a hold it cuts the
// wait short and makes the next SIGUSR1 a mere toggle.
TEST_F(Newsroom, DeskHoldAndRestart) {
    open_screen();
    auto& r = reader("AnchorDesk", 0);
    ASSERT_TRUE(blocked_in(r, waits_for_turn));

    r.signal(SIGUSR1);
    EXPECT_TRUE(r.expect(hold_begins));
    ASSERT_TRUE(blocked_in(r, SYS_rt_sigsuspend)) << "on hold";
    r.signal(SIGUSR1);
    EXPECT_TRUE(r.silent_for(500ms)) << "a SIGUSR1 during a hold waits";

    r.signal(SIGUSR2);
    EXPECT_TRUE(r.expect("Restarting reading...\n" + hold_ends + hold_begins))
        << "the waiting SIGUSR1 holds again once the first hold is over";
    ASSERT_TRUE(blocked_in(r, SYS_rt_sigsuspend));
    r.signal(SIGUSR2);
    EXPECT_TRUE(r.expect("Restarting reading...\n" + hold_ends));

    // The interrupted semaphore wait counted as a turn: the reader now
    // waits for news. A SIGUSR2 there fails the receive, and the turn is
    // handed on all the same.
    ASSERT_TRUE(blocked_in(r, SYS_msgrcv));
    r.signal(SIGUSR2);
    EXPECT_TRUE(r.expect("Restarting reading...\n"));
    EXPECT_TRUE(r.expect_err("Could not receive message: Interrupted system call\n"));
    EXPECT_TRUE(scene.until([&] { return sem_value(2) == 1; })) << "turn handed to reader 1";

    // sig_rcv is 1 now: this SIGUSR1 only turns it back. Having run a
    // handler, it too cuts the semaphore wait short.
    ASSERT_TRUE(blocked_in(r, waits_for_turn));
    r.signal(SIGUSR1);
    EXPECT_TRUE(r.expect("Arey..say something..\nSignal received..sig_rcv value: 0\nExiting..\n"));
    EXPECT_TRUE(blocked_in(r, SYS_msgrcv)) << "no hold this time, and a turn taken";
    EXPECT_EQ(r.out(), hold_begins + "Restarting reading...\n" + hold_ends + hold_begins +
                           "Restarting reading...\n" + hold_ends + "Restarting reading...\n" +
                           "Arey..say something..\nSignal received..sig_rcv value: 0\nExiting..\n");
    EXPECT_TRUE(screen_quiet(100ms));
}

// Without its semaphore set the reader goes on and takes news whenever
// there is some.
TEST_F(Newsroom, DeskWithoutSemaphoresTakesNewsAnyway) {
    ASSERT_GE(semget(key, 2, IPC_CREAT | 0600), 0);  // a set of the wrong size
    open_screen();
    auto& r = reader("AnchorDesk", 2);
    EXPECT_TRUE(r.expect_err("Could not create semaphore: Invalid argument\n"));
    send_news("no turns");
    EXPECT_TRUE(shows("From Reader-3: no turns"));
    send_news("again");
    EXPECT_TRUE(shows("From Reader-3: again"));
}

// ---------------------------------------------------------- live telecast

// Chunks are relayed one receive at a time, up to a NUL; "end" alone (or
// followed by a NUL) ends the telecast, "end" among other bytes does not.
// The colleague is held for the telecast and released after it, the socket
// is closed, and only then does the next reader get the turn.
TEST_F(Newsroom, TelecastRelayedChunkByChunk) {
    Fd source = listen_on(9100);
    ASSERT_TRUE(source.valid());
    auto& c = colleague();
    open_screen();
    auto& r0 = reader("AnchorDesk", 0);
    auto& r1 = reader("AnchorDesk", 1);
    send_news("9100");
    send_news("after");
    raise_turn(1);

    Fd conn = accept_reader(source);
    ASSERT_TRUE(conn.valid());
    std::string from = std::to_string(r0.pid());
    EXPECT_TRUE(c.expect("SIGUSR1 from " + from + ": on hold, a live telecast is on\n"));

    const std::string hundred(100, 'h');
    send_chunk(conn, "first chunk");
    EXPECT_TRUE(shows("first chunk"));
    send_chunk(conn, "the end is near");
    EXPECT_TRUE(shows("the end is near"));
    send_chunk(conn, "end\n");
    EXPECT_TRUE(shows("end\n"));
    send_chunk(conn, "cut\0here"s);
    EXPECT_TRUE(shows("cut"));
    send_chunk(conn, hundred);
    EXPECT_TRUE(shows(hundred));
    EXPECT_TRUE(screen_quiet(1500ms));
    EXPECT_EQ(sem_value(2), 0) << "the turn stays with the telecast";
    EXPECT_EQ(r1.out(), "");

    send_chunk(conn, "end\0trailing"s);
    EXPECT_TRUE(r0.expect("Sending signal to my collegue..\nLive telecast completed\n"));
    EXPECT_TRUE(closed_by_reader(conn));
    EXPECT_TRUE(c.expect("SIGUSR2 from " + from + ": released, back at work\n"));
    EXPECT_TRUE(shows("From Reader-2: after"));
    std::string relayed;
    for (int i = 0; i < 5; ++i) relayed += "Showing on screen\n";
    EXPECT_EQ(r0.out(),
              "Socket created successfully...\nSending connect request..\nConnection "
              "established\n" +
                  relayed + "Sending signal to my collegue..\nLive telecast completed\n");
    EXPECT_EQ(r0.err(), "");
}

// A telecast that cannot bring "end" (refused, closed early, or reset) fails,
// the colleague is released all the same, and the ring goes on.
struct NoEnd {
    const char* name;
    bool listen;
    bool reset = false;  // the source resets the connection (RST) instead of closing it
    std::string out;
    std::string err;
};
void PrintTo(const NoEnd& k, std::ostream* os) {
    *os << k.name;
}
class TelecastWithoutEnd : public Newsroom, public ::testing::WithParamInterface<NoEnd> {};

TEST_P(TelecastWithoutEnd, FailsReleasesTheColleagueAndHandsOn) {
    const NoEnd& k = GetParam();
    Fd source;
    if (k.listen) {
        source = listen_on(9100);
        ASSERT_TRUE(source.valid());
    }
    auto& c = colleague();
    open_screen();
    auto& r0 = reader("AnchorDesk", 0);
    reader("AnchorDesk", 1);
    send_news("9100");
    send_news("next");
    raise_turn(1);
    if (k.listen) {
        Fd conn = accept_reader(source);
        ASSERT_TRUE(conn.valid());
        send_chunk(conn, "only chunk");
        EXPECT_TRUE(shows("only chunk"));
        if (k.reset) {
            // Lingering for no time, the close sends RST, not FIN.
            linger abort{1, 0};
            ASSERT_EQ(setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        }
    }  // and the source hangs up
    EXPECT_TRUE(r0.expect("Live telecast failed\n"));
    EXPECT_TRUE(c.expect("on hold, a live telecast is on\n"));
    EXPECT_TRUE(c.expect("released, back at work\n"));
    EXPECT_TRUE(shows("From Reader-2: next"));
    // The report goes to the other stream: wait for it too before comparing.
    EXPECT_TRUE(r0.expect_err(k.err));
    EXPECT_EQ(r0.out(), k.out);
    EXPECT_EQ(r0.err(), k.err);
}

INSTANTIATE_TEST_SUITE_P(
    Newsroom, TelecastWithoutEnd,
    ::testing::Values(
        NoEnd{"NobodyListens", false, false,
              "Socket created successfully...\nSending connect request..\nLive telecast failed\n",
              "Could not connect: Connection refused\n"},
        NoEnd{"SourceHangsUp", true, false,
              "Socket created successfully...\nSending connect request..\nConnection "
              "established\nShowing on screen\nSending signal to my collegue..\nLive telecast "
              "failed\n",
              "The live source closed the connection before \"end\"\n"},
        NoEnd{"SourceResets", true, true,
              "Socket created successfully...\nSending connect request..\nConnection "
              "established\nShowing on screen\nSending signal to my collegue..\nLive telecast "
              "failed\n",
              "Could not read: Connection reset by peer\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Digits only (leading zeros too) name a port, cut to 16 bits; anything
// else is news. The empty text names port 0, where nobody can listen. With
// slot 3 empty nobody is put on hold, the reader least of all.
TEST_F(Newsroom, NumericTextsAndThePortRule) {
    Fd port42 = listen_on(42), port100 = listen_on(100);
    ASSERT_TRUE(port42.valid() && port100.valid());
    open_screen();
    auto& r = reader("AnchorDesk", 0);
    struct Case {
        const char* text;
        const Fd* source;
    } cases[] = {{"42", &port42},  {"0042", &port42}, {"65636", &port100},
                 {"80a", nullptr}, {"-1", nullptr},   {" 1", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        send_news(c.text);
        raise_turn(1);
        if (c.source) {
            Fd conn = accept_reader(*c.source);
            ASSERT_TRUE(conn.valid());
            send_chunk(conn, "end");
            EXPECT_TRUE(r.expect("Live telecast completed\n"));
        } else {
            EXPECT_TRUE(shows("From Reader-1: "s + c.text));
            EXPECT_TRUE(r.expect("Showing on screen\n"));
        }
    }
    send_news("");
    raise_turn(1);
    EXPECT_TRUE(r.expect("Live telecast failed\n"));
    EXPECT_TRUE(r.expect_err("Could not connect: Connection refused\n"));
    EXPECT_EQ(r.out().find("Arey"), std::string::npos);
    EXPECT_NE(r.err().find("No colleague in slot 3: nobody put on hold\n"), std::string::npos);
    EXPECT_TRUE(r.running());
}

// A text longer than the field is cut to 255 bytes and terminated instead
// of blocking the queue; the message behind it follows.
TEST_F(Newsroom, OversizedNewsIsCutNotStuck) {
    open_screen();
    reader("AnchorDesk", 0);
    send_raw(std::string(300, 'x'));
    send_raw(std::string(256, 'y'));
    send_news("next");
    raise_turn(1, 3);
    EXPECT_TRUE(shows("From Reader-1: " + std::string(255, 'x')));
    EXPECT_TRUE(shows("From Reader-1: " + std::string(255, 'y')));
    EXPECT_TRUE(shows("From Reader-1: next"));
}

// ------------------------------------------------------------ AnchorRelay

// Readers 0 and 2 first, reader 1 last: the first messages show 2, 3, 1.
// One turn circulates: one reader waits for news, the other two pause.
TEST_F(Newsroom, RelayRingStartsWithReaderOneAndKeepsOneTurn) {
    open_screen();
    Process* r[3];
    r[0] = &reader("AnchorRelay", 0);
    r[2] = &reader("AnchorRelay", 2);
    r[1] = &reader("AnchorRelay", 1);
    // Exactly one reader waits for news and the other two pause, and it stays
    // so: a second turn would show as a second reader in msgrcv.
    auto turns_in_ring = [&] {
        int news = 0, paused = 0;
        for (auto* p : r) {
            long nr = stage::blocked_in(p->pid());
            news += nr == SYS_msgrcv;
            paused += nr == SYS_pause;
        }
        return news == 1 && paused == 2;
    };
    auto one_turn = [&] {
        if (!scene.until(turns_in_ring)) return false;
        for (int i = 0; i < 15; ++i) {
            scene.pump(20ms);
            if (!turns_in_ring()) return false;
        }
        return true;
    };
    const char* texts[] = {"a", "b", "c", "d", "e", "f"};
    const int prefix[] = {2, 3, 1, 2, 3, 1};
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(one_turn()) << "before message " << texts[i];
        send_news(texts[i]);
        EXPECT_TRUE(shows("From Reader-" + std::to_string(prefix[i]) + ": " + texts[i]));
    }
    EXPECT_TRUE(one_turn());
    EXPECT_TRUE(blocked_in(*r[1], SYS_msgrcv));
    for (auto* p : r) EXPECT_EQ(p->out(), "Showing on screen\nShowing on screen\n") << p->name();
    EXPECT_TRUE(screen_quiet(300ms));
}

// A SIGUSR1 during a reader's own turn waits until the turn is handed on,
// then holds the reader while it waits; its next turn runs inside the hold
// and ends it. The ring never stops.
TEST_F(Newsroom, RelayHoldNeverStopsTheRing) {
    open_screen();
    reader("AnchorRelay", 0);
    auto& r2 = reader("AnchorRelay", 2);
    auto& r1 = reader("AnchorRelay", 1);
    send_news("a");
    EXPECT_TRUE(shows("From Reader-2: a"));
    ASSERT_TRUE(blocked_in(r2, SYS_msgrcv)) << "reader 2 on turn, waiting for news";

    r2.signal(SIGUSR1);
    EXPECT_TRUE(r2.silent_for(500ms)) << "no hold inside a turn";
    send_news("b");
    ASSERT_TRUE(shows("From Reader-3: b"));
    ASSERT_TRUE(r2.expect("Showing on screen\n" + hold_begins));
    send_news("c");
    EXPECT_TRUE(shows("From Reader-1: c"));
    send_news("d");
    EXPECT_TRUE(shows("From Reader-2: d"));
    send_news("e");
    EXPECT_TRUE(shows("From Reader-3: e")) << "a reader on hold still takes its turn";
    EXPECT_TRUE(r2.expect("Showing on screen\n" + hold_ends));
    send_news("f");
    EXPECT_TRUE(shows("From Reader-1: f"));

    // AnchorRelay leaves sig_rcv at 1: the next SIGUSR1 does not hold.
    ASSERT_TRUE(blocked_in(r2, SYS_pause));
    r2.signal(SIGUSR1);
    EXPECT_TRUE(r2.expect("Arey..say something..\nSignal received..sig_rcv value: 0\nExiting..\n"));
    send_news("g");
    EXPECT_TRUE(shows("From Reader-2: g"));
    EXPECT_EQ(r1.err(), "");
}

// A failed receive still hands the turn on, a second later: with the queue
// gone every receive fails, and the failure goes round the ring one reader
// at a time instead of stopping it or spinning.
TEST_F(Newsroom, RelayFailedReceiveStillHandsOn) {
    open_screen();
    Process* r[3];
    r[0] = &reader("AnchorRelay", 0);
    r[2] = &reader("AnchorRelay", 2);
    r[1] = &reader("AnchorRelay", 1);
    ASSERT_TRUE(blocked_in(*r[1], SYS_msgrcv));
    ASSERT_EQ(msgctl(msgget(key, 0), IPC_RMID, nullptr), 0);

    EXPECT_TRUE(r[1]->expect_err("Could not receive message: Identifier removed\n"));
    for (int round = 0; round < 2; ++round) {
        for (int i : {2, 0, 1}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", reader " + std::to_string(i));
            EXPECT_TRUE(r[i]->expect_err("Could not receive message: Invalid argument\n"));
            // Meanwhile the reader after it has not failed a second time.
            int after = (i + 1) % 3;
            EXPECT_EQ(r[after]->unread_err(), "");
        }
    }
    for (auto* p : r) EXPECT_LT(p->cpu_seconds(), 0.3) << p->name();
}

// A hand-on to a reader that has ended reaches nobody and the ring stops;
// one to a slot nobody has filled is not sent at all (never kill(0, ...)).
TEST_F(Newsroom, RelayNextReaderGone) {
    open_screen();
    reader("AnchorRelay", 0);
    auto& r2 = reader("AnchorRelay", 2);
    auto& r1 = reader("AnchorRelay", 1);
    r2.signal(SIGKILL);
    ASSERT_TRUE(r2.wait_exit());
    send_news("a");
    EXPECT_TRUE(shows("From Reader-2: a"));
    send_news("b");
    EXPECT_TRUE(screen_quiet(2s));
    EXPECT_EQ(queued(), 1);
    EXPECT_TRUE(r1.running());
}

TEST_F(Newsroom, RelayNextReaderNotStarted) {
    open_screen();
    auto& r1 = reader("AnchorRelay", 1);
    send_news("a");
    EXPECT_TRUE(shows("From Reader-2: a"));
    EXPECT_TRUE(r1.expect_err("Reader 2 has not started: the turn is not handed on\n"));
    send_news("b");
    EXPECT_TRUE(screen_quiet(1500ms)) << "the reader did not hand the turn to itself";
    EXPECT_EQ(queued(), 1);
    EXPECT_TRUE(blocked_in(r1, SYS_pause));
}

// ---------------------------------------------------------------- start-up

TEST_F(Newsroom, UsageAndIndexesOutsideTheRing) {
    for (const char* program : {"AnchorDesk", "AnchorRelay"}) {
        for (auto args : {std::vector<std::string>{}, {"3"}, {"-1"}, {"4"}}) {
            SCOPED_TRACE(std::string(program) + " with " + std::to_string(args.size()) + " args");
            auto& p = scene.start(program, args);
            EXPECT_EXIT_CODE(p.wait_exit(), 0);
            EXPECT_EQ(p.out(), usage_line);
            EXPECT_EQ(p.err(), "");
        }
    }
    EXPECT_EQ(shmget(key, 0, 0), -1) << "a refused reader sets nothing up";
    auto& r = scene.start("AnchorRelay", {"zero"});  // atoi: a non-number is 0
    EXPECT_TRUE(scene.until([&] { return slot(0) == r.pid(); }));
}

// The pid is published before the reader waits for a screen; everything it
// creates is its owner's alone.
TEST_F(Newsroom, ReaderWaitsForTheScreenWithPrivateObjects) {
    auto& r = reader("AnchorDesk", 1);
    EXPECT_TRUE(blocked_in(r, SYS_openat));
    struct stat st {};
    ASSERT_EQ(stat(scene.path(screen_fifo).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    shmid_ds shm{};
    msqid_ds msq{};
    semid_ds sem{};
    ASSERT_EQ(shmctl(shmget(key, 0, 0), IPC_STAT, &shm), 0);
    ASSERT_EQ(msgctl(msgget(key, 0), IPC_STAT, &msq), 0);
    ASSERT_EQ(semctl(semget(key, 0, 0), 0, IPC_STAT, &sem), 0);
    EXPECT_EQ(shm.shm_segsz, pid_table_size);
    EXPECT_EQ(shm.shm_perm.mode & 0777, 0600u);
    EXPECT_EQ(msq.msg_perm.mode & 0777, 0600u);
    EXPECT_EQ(sem.sem_perm.mode & 0777, 0600u);
    EXPECT_EQ(sem.sem_nsems, 4u);

    open_screen();
    EXPECT_TRUE(blocked_in(r, waits_for_turn));
}

struct StartFailure {
    const char* name;
    const char* program;
    bool screen_is_directory;  // else: a pid table of the wrong size
    const char* err;
};
void PrintTo(const StartFailure& k, std::ostream* os) {
    *os << k.name;
}
class ReaderStartFailure : public Newsroom, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(ReaderStartFailure, ReportsAndEndsWithStatusZero) {
    const StartFailure& k = GetParam();
    if (k.screen_is_directory)
        ASSERT_EQ(mkdir(scene.path(screen_fifo).c_str(), 0700), 0);
    else
        ASSERT_GE(shmget(key, 8, IPC_CREAT | 0600), 0);
    auto& r = scene.start(k.program, {"0"});
    EXPECT_EXIT_CODE(r.wait_exit(), 0);
    EXPECT_EQ(r.err(), k.err);
    EXPECT_EQ(r.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Newsroom, ReaderStartFailure,
    ::testing::Values(StartFailure{"DeskScreenIsADirectory", "AnchorDesk", true,
                                   "Could not open screen!: Is a directory\n"},
                      StartFailure{"RelayScreenIsADirectory", "AnchorRelay", true,
                                   "Could not open screen!: Is a directory\n"},
                      StartFailure{"DeskPidTableTooSmall", "AnchorDesk", false,
                                   "Could not make the shared memory: Invalid argument\n"},
                      StartFailure{"RelayPidTableTooSmall", "AnchorRelay", false,
                                   "Could not make the shared memory: Invalid argument\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------- peers

TEST_F(Newsroom, EditorQueuesTextsOrLinesAndRaisesTurns) {
    auto& e = scene.start("news-editor", {"-s", "2", "-n", "2", "first", "42"});
    EXPECT_EXIT_CODE(e.wait_exit(), 0);
    EXPECT_EQ(e.out(),
              "Queued: \"first\"\nQueued: \"42\"\n"
              "Raised turn semaphore 2 by 2: reader 1 goes first\n");
    EXPECT_EQ(sem_value(2), 2);

    auto& typed = scene.start("news-editor");
    typed.write("typed line\n\n" + std::string(300, 'z') + "\nlast without newline");
    typed.close_stdin();
    EXPECT_EXIT_CODE(typed.wait_exit(), 0);
    EXPECT_EQ(typed.err(),
              "news-editor: empty line skipped (it would order a telecast on port 0)\n"
              "news-editor: text cut to 255 bytes\n");

    int msq = msgget(key, 0);
    ASSERT_GE(msq, 0);
    std::string expected[] = {"first", "42", "typed line", std::string(255, 'z'),
                              "last without newline"};
    for (const auto& text : expected) {
        news_message m{};
        ssize_t n = msgrcv(msq, &m, news_text_size, 0, IPC_NOWAIT);
        ASSERT_EQ(n, static_cast<ssize_t>(text.size() + 1)) << text;
        EXPECT_EQ(std::string(m.text), text);
        EXPECT_EQ(m.type, 1);
    }
    EXPECT_EQ(queued(), 0);

    for (auto args : {std::vector<std::string>{"-s", "0"}, {"-s", "4"}, {"-n", "x"}}) {
        auto& bad = scene.start("news-editor", args);
        EXPECT_EXIT_CODE(bad.wait_exit(), 2);
    }
}

// The screen passes the bytes on (raw with -r), and when the last reader
// leaves it waits for the next one instead of spinning on end-of-file.
TEST_F(Newsroom, ScreenShowsBytesAndOutlivesItsReaders) {
    auto& s = scene.start("screen", {"-r"});
    ASSERT_TRUE(s.expect_err("Screen waiting for readers on SCREEN\n"));
    auto open_writer = [&] {
        int fd = -1;
        scene.until([&] {
            return (fd = open(scene.path(screen_fifo).c_str(), O_WRONLY | O_NONBLOCK)) >= 0;
        });
        return Fd(fd);
    };
    for (int round = 0; round < 2; ++round) {
        Fd w = open_writer();
        ASSERT_TRUE(w.valid());
        ASSERT_TRUE(s.expect_err("Screen on\n"));
        std::string line = "From Reader-1: round " + std::to_string(round);
        ASSERT_EQ(write(w.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        EXPECT_EQ(s.read_bytes(line.size()), line);
        w.reset();
        EXPECT_TRUE(
            s.expect_err("Screen off: no reader left\nScreen waiting for readers on SCREEN\n"));
    }
    EXPECT_TRUE(s.silent_for(300ms));
    EXPECT_LT(s.cpu_seconds(), 0.2);
}

TEST_F(Newsroom, LiveSourceSendsEachChunkAloneThenEnd) {
    auto& src = scene.start("live-source", {"-i", "300", "-c", "1", "9200", "one", "two"});
    ASSERT_TRUE(src.expect("Live source on 127.0.0.1:9200\n"));
    Fd conn = tcp_connect("127.0.0.1", 9200);
    ASSERT_TRUE(conn.valid());
    for (const char* chunk : {"one", "two", "end"}) {
        char buf[chunk_size];
        ssize_t n = -1;
        scene.until([&] { return (n = recv(conn.get(), buf, sizeof buf, MSG_DONTWAIT)) >= 0; });
        EXPECT_EQ(std::string(buf, n > 0 ? n : 0), chunk) << "each chunk in a receive of its own";
    }
    EXPECT_TRUE(closed_by_reader(conn));
    EXPECT_EXIT_CODE(src.wait_exit(), 0);
    EXPECT_NE(src.out().find("Sent: \"one\"\nSent: \"two\"\nSent: \"end\"\n"), std::string::npos);

    for (auto args :
         {std::vector<std::string>{}, {"0"}, {"65536"}, {"80a"}, {"9201", std::string(101, 'c')}}) {
        auto& bad = scene.start("live-source", args);
        EXPECT_EXIT_CODE(bad.wait_exit(), 2);
    }
}

TEST_F(Newsroom, ColleagueReportsHoldsAndLeavesItsSlot) {
    auto& c = colleague();
    EXPECT_EQ(slot(colleague_slot), c.pid());
    std::string me = std::to_string(getpid());
    c.signal(SIGUSR2);
    EXPECT_TRUE(c.expect("SIGUSR2 from " + me + ": not on hold\n"));
    c.signal(SIGUSR1);
    EXPECT_TRUE(c.expect("SIGUSR1 from " + me + ": on hold, a live telecast is on\n"));
    c.signal(SIGUSR1);
    EXPECT_TRUE(c.expect("SIGUSR1 from " + me + ": still on hold\n"));
    c.signal(SIGUSR2);
    EXPECT_TRUE(c.expect("SIGUSR2 from " + me + ": released, back at work\n"));
    c.signal(SIGTERM);
    EXPECT_EXIT_CODE(c.wait_exit(), 0);
    EXPECT_EQ(slot(colleague_slot), 0);
}

// All the peers with three AnchorDesk readers, as a user would start them.
TEST_F(Newsroom, PeersPlayTheNewsroomTogether) {
    // Raw: the screen's bytes exactly, however its reads happen to split them.
    auto& s = scene.start("screen", {"-r"});
    ASSERT_TRUE(s.expect_err("Screen waiting for readers on SCREEN\n"));
    auto& c = colleague();
    for (int i = 0; i < 3; ++i) reader("AnchorDesk", i);
    auto& src = scene.start("live-source", {"-c", "1", "9300", "kick-off", "goal"});
    ASSERT_TRUE(src.expect("Live source on 127.0.0.1:9300\n"));
    auto& e = scene.start("news-editor", {"-s", "1", "Good evening", "9300", "Good night"});
    EXPECT_EXIT_CODE(e.wait_exit(), 0);

    EXPECT_TRUE(s.expect("From Reader-1: Good eveningkick-offgoalFrom Reader-3: Good night", 30s))
        << s.out();
    EXPECT_TRUE(c.expect("on hold, a live telecast is on\n"));
    EXPECT_TRUE(c.expect("released, back at work\n"));
    EXPECT_EXIT_CODE(src.wait_exit(), 0);
}
