// The newsroom against another user's objects, a planted link, control
// bytes in the news and a restart at the worst moment of a hold.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "newsroom/newsroom.hpp"
#include "testkit/gtest.hpp"

using namespace stage;

namespace {

class NewsroomHostile : public ::testing::Test {
   protected:
    Scene scene{"newsroom-hostile"};
    key_t key = ftok(scene.dir().c_str(), newsroom_project);
    Fd screen;

    // The screen: the FIFO's reading end, never blocking the test.
    void open_screen() {
        mkfifo(scene.path(screen_fifo).c_str(), 0600);
        screen = Fd(open(scene.path(screen_fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(screen.valid()) << std::strerror(errno);
    }
    void send_news(const std::string& text) {
        int msq = msgget(key, IPC_CREAT | 0600);
        ASSERT_GE(msq, 0) << std::strerror(errno);
        news_message m{};
        m.type = 1;
        std::memcpy(m.text, text.data(), text.size());
        ASSERT_EQ(msgsnd(msq, &m, text.size() + 1, 0), 0) << std::strerror(errno);
    }
    std::string file(const std::string& name) { return read_file(scene.path(name)); }
};

}  // namespace

// User nobody makes one of the newsroom's objects first, open to all, or
// makes it and then hands it to us (IPC_SET: owner root, mode 0600; its
// creator stays nobody, who may take it back). A reader must refuse it
// (naming the key and the owner) and stop with its own set-up message;
// news-editor must not inject into a foreign queue.
TEST_F(NewsroomHostile, RefusesObjectsMadeByAnotherUser) {
    RecordProperty("programs", "AnchorDesk, news-editor");
    RecordProperty("attack",
                   "user nobody makes the pid table or the queue first (mode 0666), or makes it "
                   "and hands it to root with IPC_SET (mode 0600)");
    RecordProperty("checked",
                   "each refused with key and owner, then the program's own report; no pid "
                   "published, no message injected");
    REQUIRE_ROOT();
    struct Case {
        const char* object;   // what nobody makes
        bool handed_over;     // and then gives to root
        const char* program;  // who meets it
        const char* refusal;  // its own set-up message
        int status;
    };
    for (const Case& c : {
             Case{"shared memory", false, "AnchorDesk", "Could not make the shared memory", 0},
             Case{"message queue", false, "AnchorDesk", "Message queue not created", 0},
             Case{"message queue", false, "news-editor", "news-editor: msgget", 1},
             Case{"shared memory", true, "AnchorDesk", "Could not make the shared memory", 0},
             Case{"message queue", true, "news-editor", "news-editor: msgget", 1},
         }) {
        SCOPED_TRACE(std::string(c.program) + " against " + c.object +
                     (c.handed_over ? " handed over" : ""));
        scene.stop_all();
        remove_ipc(scene.dir());
        bool shm = std::strcmp(c.object, "shared memory") == 0;
        // Handing over: IPC_SET writes back what IPC_STAT read, with owner
        // and group root and mode 0600.
        auto hand_over = [&](ipc_perm& perm, auto set) {
            if (!c.handed_over) return true;
            perm.uid = perm.gid = 0;
            perm.mode = 0600;
            return set() == 0;
        };
        ASSERT_TRUE(as_foreign_user([&] {
            if (shm) {
                shmid_ds ds{};
                int id = shmget(key, pid_table_size, IPC_CREAT | 0666);
                return id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 &&
                       hand_over(ds.shm_perm, [&] { return shmctl(id, IPC_SET, &ds); });
            }
            msqid_ds ds{};
            int id = msgget(key, IPC_CREAT | 0666);
            return id >= 0 && msgctl(id, IPC_STAT, &ds) == 0 &&
                   hand_over(ds.msg_perm, [&] { return msgctl(id, IPC_SET, &ds); });
        }));
        std::vector<std::string> args = {"0"};
        if (std::strcmp(c.program, "news-editor") == 0) args = {"injected"};
        auto& p = scene.start(c.program, args);
        EXPECT_EXIT_CODE(p.wait_exit(), c.status);
        const std::string owner = c.handed_over ? "0 (made by uid 65534, mode 600)"
                                                : "65534 (made by uid 65534, mode 666)";
        EXPECT_NE(p.err().find("refused the " + std::string(c.object) + " with key " +
                               key_text(key) + ": it belongs to uid " + owner),
                  std::string::npos)
            << p.err();
        EXPECT_NE(p.err().find(std::string(c.refusal) + ": Permission denied\n"), std::string::npos)
            << p.err();
        if (shm) {
            // Our pid was not published in the foreign table.
            void* at = shmat(shmget(key, 0, 0), nullptr, SHM_RDONLY);
            ASSERT_NE(at, reinterpret_cast<void*>(-1));
            EXPECT_EQ(static_cast<int32_t*>(at)[0], 0);
            shmdt(at);
        } else {
            msqid_ds ds{};
            ASSERT_EQ(msgctl(msgget(key, 0), IPC_STAT, &ds), 0);
            EXPECT_EQ(ds.msg_qnum, 0u) << "a message went into the foreign queue";
        }
    }
}

// A semaphore set that nobody made, open to all, would let its maker hand
// out the turns (or withhold them for ever). The reader refuses it, says so
// with its own (not fatal) report, and goes on without semaphores: it takes
// the news that comes, untouched by the foreign set.
TEST_F(NewsroomHostile, RefusesASemaphoreSetMadeByAnotherUser) {
    RecordProperty("programs", "AnchorDesk");
    RecordProperty("attack", "user nobody makes the turn semaphores first (mode 0666), all at 0");
    RecordProperty("checked",
                   "refused with key and owner, then \"Could not create semaphore: Permission "
                   "denied\" (not fatal); the reader takes its news without the foreign set");
    REQUIRE_ROOT();
    ASSERT_TRUE(as_foreign_user([&] { return semget(key, 4, IPC_CREAT | 0666) >= 0; }));
    open_screen();
    auto& r = scene.start("AnchorDesk", {"0"});
    EXPECT_TRUE(r.expect_err("AnchorDesk: refused the semaphore set with key " + key_text(key) +
                             ": it belongs to uid 65534"))
        << r.err();
    EXPECT_TRUE(r.expect_err("Could not create semaphore: Permission denied\n")) << r.err();
    send_news("taken without the foreign turn");
    EXPECT_TRUE(r.expect("Showing on screen\n")) << r.err();
    EXPECT_EQ(semctl(semget(key, 0, 0), 1, GETVAL), 0) << "the foreign set was used";
}

// SCREEN planted as a symbolic link to a file: neither a reader nor the
// screen peer opens it; both refuse it clearly and the file is untouched.
TEST_F(NewsroomHostile, RefusesAScreenThatIsASymbolicLink) {
    RecordProperty("programs", "AnchorDesk, screen");
    RecordProperty("attack", "SCREEN planted as a symbolic link to a file");
    RecordProperty("checked",
                   "both refuse (\"SCREEN refused: a symbolic link\"); the file keeps its bytes");
    const std::string precious = "root's file\n";
    std::ofstream(scene.path("precious")) << precious;
    ASSERT_EQ(symlink("precious", scene.path(screen_fifo).c_str()), 0);

    auto& reader = scene.start("AnchorDesk", {"0"});
    send_news("overwritten");
    EXPECT_EXIT_CODE(reader.wait_exit(), 0);
    EXPECT_NE(reader.err().find("AnchorDesk: SCREEN refused: a symbolic link\n"
                                "Could not open screen!: Permission denied\n"),
              std::string::npos)
        << reader.err();

    auto& screen_peer = scene.start("screen");
    EXPECT_EXIT_CODE(screen_peer.wait_exit(), 1);
    EXPECT_NE(screen_peer.err().find("screen: SCREEN refused: a symbolic link\n"),
              std::string::npos)
        << screen_peer.err();
    EXPECT_EQ(file("precious"), precious);
}

// SCREEN is a FIFO when the screen peer looks at it and, made certain by a
// preloaded open, a symbolic link to another FIFO when it opens it: the open
// must not follow the link, though the FIFO behind it would do no harm to
// the look.
TEST_F(NewsroomHostile, RefusesAScreenSwappedForALinkAtItsOpen) {
    RecordProperty("programs", "screen");
    RecordProperty("attack",
                   "SCREEN replaced by a symbolic link to another FIFO between the look at it and "
                   "its open (by a preloaded open)");
    RecordProperty("checked", "refused (\"SCREEN refused: a symbolic link\"), status 1");
    ASSERT_EQ(mkfifo(scene.path(screen_fifo).c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(scene.path("other").c_str(), 0600), 0);
    // A writer stands ready on the other FIFO: an open that followed the link
    // would not wait.
    Fd other(open(scene.path("other").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(other.valid());
    auto& p = scene.start(
        "/usr/bin/env",
        {"LD_PRELOAD=" SWAP_AT_OPEN_LIBRARY, "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0",
         "SWAP_NAME=" + std::string(screen_fifo), "SWAP_TARGET=other", bin_dir() + "/screen"},
        {.name = "screen"});
    EXPECT_EXIT_CODE(p.wait_exit(), 1);
    EXPECT_NE(p.err().find("screen: SCREEN refused: a symbolic link\n"), std::string::npos)
        << p.err();
    struct stat st {};
    ASSERT_EQ(lstat(scene.path(screen_fifo).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the swap did not happen";
}

// User nobody makes SCREEN first, open to all, in a directory anyone may
// write to, and reads it: the news a reader writes would go to nobody, and
// the screen peer would show what nobody writes. Both refuse it, naming
// the owner, and nothing is written into it.
TEST_F(NewsroomHostile, RefusesAScreenMadeByAnotherUser) {
    RecordProperty("programs", "AnchorDesk, screen");
    RecordProperty("attack", "user nobody makes SCREEN first (mode 0666) in a mode-1777 directory");
    RecordProperty("checked", "both refuse it naming the owner; nothing reaches it");
    REQUIRE_ROOT();
    ASSERT_TRUE(plant_foreign_fifo(scene.dir(), screen_fifo));
    Fd nobody(open(scene.path(screen_fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(nobody.valid());
    struct Case {
        const char* program;
        std::vector<std::string> args;
        const char* report;  // after the refusal
        int status;
    };
    for (const Case& c :
         {Case{"AnchorDesk", {"0"}, "Could not open screen!: Permission denied\n", 0},
          Case{"screen", {}, "", 1}}) {
        SCOPED_TRACE(c.program);
        auto& p = scene.start(c.program, c.args);
        EXPECT_EXIT_CODE(p.wait_exit(), c.status);
        EXPECT_NE(p.err().find(std::string(c.program) + ": SCREEN refused: owned by uid 65534\n" +
                               c.report),
                  std::string::npos)
            << p.err();
    }
    char byte;
    EXPECT_LE(read(nobody.get(), &byte, 1), 0) << "something was written into nobody's SCREEN";
}

// News that carries terminal control sequences (retitle, clear) reaches the
// screen FIFO byte for byte, and the screen peer shows it escaped.
TEST_F(NewsroomHostile, ScreenShowsControlBytesEscaped) {
    RecordProperty("programs", "screen");
    RecordProperty("attack", "ESC ] 0 ; ... BEL ESC [ 2 J and UTF-8 written into SCREEN");
    RecordProperty("checked", "shown as \\x1B]0;...\\x07\\x1B[2J, UTF-8 as it came");
    auto& screen_peer = scene.start("screen");
    ASSERT_TRUE(screen_peer.expect("Screen waiting for readers on SCREEN\n"));
    Fd writer;
    ASSERT_TRUE(scene.until([&] {
        writer = Fd(open(scene.path(screen_fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return writer.valid();
    }));
    const std::string hostile = "\x1b]0;owned\x07\x1b[2Jnews \xc3\xa9t\xc3\xa9";
    ASSERT_EQ(write(writer.get(), hostile.data(), hostile.size()),
              static_cast<ssize_t>(hostile.size()));
    EXPECT_TRUE(screen_peer.expect("Screen on\n\\x1B]0;owned\\x07\\x1B[2Jnews \xc3\xa9t\xc3\xa9\n"))
        << screen_peer.out();
}

// A SIGUSR2 that lands after the hold handler looked at its toggle and
// before it blocked SIGUSR2 (made certain here by a preloaded sigprocmask)
// must not leave the reader held until a second SIGUSR2.
TEST_F(NewsroomHostile, RestartAtTheStartOfAHoldIsNotLost) {
    RecordProperty("programs", "AnchorDesk");
    RecordProperty("attack",
                   "SIGUSR2 raised (by a preloaded sigprocmask) between the hold handler's look at "
                   "sig_rcv and its block of SIGUSR2");
    RecordProperty("checked", "the reader is not held: \"Exiting..\" follows at once");
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs a signal handler only at its own interception
    // points: a reader waiting in semop never gets its SIGUSR1 handled, so
    // no hold can begin (the newsroom's hold tests are not run under it).
    GTEST_SKIP() << "signal handlers are deferred under ThreadSanitizer";
#endif
    open_screen();
    // Through env(1), which replaces the variables rather than adding second
    // copies; a sanitizer runtime would otherwise refuse a library loaded
    // ahead of it.
    auto& r = scene.start(
        "/usr/bin/env",
        {"LD_PRELOAD=" RESTART_IN_WINDOW_LIBRARY,
         "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0", bin_dir() + "/AnchorDesk", "0"},
        {.name = "AnchorDesk"});
    ASSERT_TRUE(scene.until([&] {
        long nr = blocked_in(r.pid());
        return nr == SYS_semop || nr == SYS_semtimedop;
    })) << r.err();

    r.signal(SIGUSR1);
    EXPECT_TRUE(r.expect("Exiting..\n", 3s)) << "held after the restart came: " << r.out();
    EXPECT_NE(blocked_in(r.pid()), SYS_rt_sigsuspend);
}

// The next reader's slot outlives a reader killed outright, and its number
// goes to the next process started: another user's, or one of our own that
// is no reader. AnchorRelay hands the turn on only to a live copy of itself
// run by its own user; any other process is reported, not signalled
// (SIGUSR2 would end it).
TEST_F(NewsroomHostile, RelayHandsTheTurnOnlyToAnotherReader) {
    RecordProperty("programs", "AnchorRelay");
    RecordProperty("attack",
                   "the next reader's slot names a process of user nobody, or one of ours that "
                   "is no reader");
    RecordProperty("checked", "\"pid N not signalled\" with the reason; the process lives on");
    REQUIRE_ROOT();
    struct Row {
        bool foreign;
        const char* reason;
    };
    for (const Row& row :
         {Row{true, "it belongs to uid 65534"}, Row{false, "it is not a copy of this program"}}) {
        SCOPED_TRACE(row.reason);
        scene.stop_all();
        remove_ipc(scene.dir());
        open_screen();
        auto& target = scene.start("/bin/sleep", {"60"}, {.drop_privileges = row.foreign});
        auto& r1 = scene.start("AnchorRelay", {"1"});
        // Reader 1, started alone, takes the first turn and waits for news:
        // its pid is in the table by then.
        ASSERT_TRUE(scene.until([&] { return blocked_in(r1.pid()) == SYS_msgrcv; })) << r1.err();
        int shm = shmget(key, 0, 0);
        ASSERT_GE(shm, 0);
        auto* slots = static_cast<int32_t*>(shmat(shm, nullptr, 0));
        ASSERT_NE(slots, reinterpret_cast<int32_t*>(-1));
        slots[2] = target.pid();
        shmdt(slots);

        send_news("a");
        EXPECT_TRUE(r1.expect("Showing on screen\n"));
        EXPECT_TRUE(r1.expect_err("AnchorRelay: pid " + std::to_string(target.pid()) +
                                  " not signalled: " + row.reason + "\n"))
            << r1.err();
        EXPECT_TRUE(target.running()) << "the reader signalled a process that is no reader";
        EXPECT_TRUE(r1.running());
        screen = Fd();
    }
}
