// The newsroom when its screen goes away mid-broadcast. A dozen news items
// go round the AnchorDesk ring; then the screen process is killed. A screen
// started again before the next item picks up where the old one stopped
// (the readers' FIFO ends reach the new reader, nothing is lost). With no
// screen at all, the reader on turn is ended by SIGPIPE at its next write,
// as a reader that does not ignore SIGPIPE is; the others are untouched,
// and no descriptor or process is left behind.
#include <signal.h>
#include <sys/syscall.h>

#include <string>
#include <vector>

#include "testkit/gtest.hpp"

using namespace stage;

TEST(NewsroomLoad, ScreenClosesUnderTheReaders) {
    RecordProperty("programs", "AnchorDesk");
    RecordProperty("attack",
                   "12 news items round the semaphore ring; the screen killed twice: once replaced "
                   "before the next item, once not");
    RecordProperty("checked",
                   "the new screen shows the next item (nothing lost); with no screen the reader "
                   "on turn ends by SIGPIPE, as readers do, without a report; the other readers "
                   "keep their descriptors; nothing left unreaped");
    Scene scene("newsroom-load");
    Process* screen = &scene.start("screen", {}, {.name = "screen-1"});
    ASSERT_TRUE(screen->expect("Screen waiting for readers on SCREEN\n"));
    std::vector<Process*> r;
    for (int i = 0; i < 3; ++i)
        r.push_back(&scene.start("AnchorDesk", {std::to_string(i)},
                                 {.name = "reader " + std::to_string(i)}));
    ASSERT_TRUE(screen->expect("Screen on\n"));
    // Every reader is past its start-up once it waits for its turn.
    ASSERT_TRUE(scene.until([&] {
        for (Process* p : r) {
            long call = blocked_in(p->pid());
            if (call != SYS_semop && call != SYS_semtimedop) return false;
        }
        return true;
    })) << "the readers did not all reach their turn semaphores";
    size_t fds_before[3];
    for (int i = 0; i < 3; ++i) fds_before[i] = open_descriptors(r[i]->pid());

    // A dozen items round the ring, each on the screen once, in order, from
    // the reader whose turn it was.
    std::vector<std::string> args = {"-s", "1"};
    for (int i = 1; i <= 12; ++i) args.push_back("news item " + std::to_string(i));
    EXPECT_EXIT_CODE(scene.start("news-editor", args).wait_exit(), 0);
    for (int i = 1; i <= 12; ++i)
        ASSERT_TRUE(screen->expect(
            "From Reader-" + std::to_string((i - 1) % 3 + 1) + ": news item " + std::to_string(i),
            30s))
            << "item " << i << " is missing: " << screen->out();

    // Reader 0 has the turn now and waits for news.
    ASSERT_TRUE(scene.until([&] { return blocked_in(r[0]->pid()) == SYS_msgrcv; }, 15s));
    screen->signal(SIGKILL);
    ASSERT_TRUE(screen->wait_exit());

    // A new screen before the next item: it is shown there, nothing lost.
    screen = &scene.start("screen", {}, {.name = "screen-2"});
    ASSERT_TRUE(screen->expect("Screen on\n"));
    EXPECT_EXIT_CODE(scene.start("news-editor", {"after the restart"}).wait_exit(), 0);
    EXPECT_TRUE(screen->expect("From Reader-1: after the restart\n"));

    // No screen at all: reader 1, whose turn it is now, ends by SIGPIPE at
    // its write; it never reports the screen unreachable.
    ASSERT_TRUE(scene.until([&] { return blocked_in(r[1]->pid()) == SYS_msgrcv; }, 15s));
    screen->signal(SIGKILL);
    ASSERT_TRUE(screen->wait_exit());
    EXPECT_EXIT_CODE(scene.start("news-editor", {"into the void"}).wait_exit(), 0);
    auto status = r[1]->wait_exit(15s);
    ASSERT_TRUE(status) << "reader 1 still runs";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGPIPE) << describe_status(status);
    EXPECT_EQ(r[1]->err().find("Screen unaccessible"), std::string::npos) << r[1]->err();

    // The others hold what they held, started nothing and ended nothing.
    for (int i : {0, 2}) {
        EXPECT_TRUE(r[i]->running()) << r[i]->name();
        EXPECT_EQ(open_descriptors(r[i]->pid()), fds_before[i]) << r[i]->name();
        EXPECT_TRUE(children_of(r[i]->pid()).empty()) << r[i]->name();
        EXPECT_EQ(r[i]->err(), "") << r[i]->name();
    }
    // Of our own children only readers 0 and 2 are left: the screens, the
    // editors and reader 1 were all reaped.
    EXPECT_EQ(children_of(getpid()).size(), 2u);
}
