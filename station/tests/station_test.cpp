// The station master against a platform table the test writes itself, with
// trains played by test sockets, and the platform and train peers.
#include "station/station.hpp"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <chrono>
#include <cstring>
#include <string>

#include "testkit/gtest.hpp"

using namespace stage;
using Clock = std::chrono::steady_clock;

namespace {

// The 16-byte reply that sends a train to platform n.
std::string reply_for(int n) {
    unsigned port = 8000 + n;
    return bytes({2, 0, port >> 8, port & 0xFF, 127, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0});
}

// True once the peer closed the stream: a read returns end of file.
bool closed_by_peer(int fd, Duration timeout) {
    auto got = read_exact(fd, 1, timeout);
    if (got) return false;
    char c;
    return recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

class StationTest : public ::testing::Test {
   protected:
    void SetUp() override {
        key_t key = ftok(scene.dir().c_str(), station_project_id);
        ASSERT_NE(key, -1);
        int shmid = shmget(key, sizeof(platform_table), IPC_CREAT | 0600);
        ASSERT_NE(shmid, -1) << std::strerror(errno);
        void* at = shmat(shmid, nullptr, 0);
        ASSERT_NE(at, reinterpret_cast<void*>(-1));
        table = static_cast<volatile platform_table*>(at);
    }
    void TearDown() override {
        if (table) shmdt(const_cast<platform_table*>(table));
    }

    void set_platforms(int a, int b, int c) {
        table->platform[0] = a;
        table->platform[1] = b;
        table->platform[2] = c;
    }

    Process& start_master() {
        auto& master = scene.start("DepotControl");
        EXPECT_TRUE(scene.until([] { return tcp_listening(station_port); }))
            << "DepotControl does not listen on 8000: " << master.err();
        return master;
    }

    Scene scene{"station"};
    volatile platform_table* table = nullptr;
};

}  // namespace

// While every platform is busy the station master accepts no train and says
// nothing; the waiting train is served as soon as a platform frees, gets the
// exact 16 bytes, and the connection is then closed.
TEST_F(StationTest, TrainWaitsWhileAllBusyThenGetsExactReply) {
    set_platforms(0, 0, 0);
    auto& master = start_master();
    Fd train = tcp_connect("127.0.0.1", station_port);  // lands in the backlog
    ASSERT_TRUE(train.valid());
    EXPECT_FALSE(read_exact(train.get(), 1, 2500ms)) << "no reply while all are busy";
    EXPECT_EQ(master.out(), "");

    table->platform[1] = 1;
    auto reply = read_exact(train.get(), 16);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply,
              bytes({0x02, 0x00, 0x1F, 0x42, 0x7F, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(master.expect("2\n"));
    EXPECT_TRUE(closed_by_peer(train.get(), 5s)) << "the reply is all a train gets";
}

// The first free platform in platform order wins; any non-zero word is free;
// the station master never writes a word back.
TEST_F(StationTest, FirstFreePlatformInOrder) {
    struct Case {
        int a, b, c;
        int expected;
    };
    const Case cases[] = {
        {1, 0, 1, 1}, {1, 0, 1, 1}, {0, 0, 1, 3}, {0, 7, 0, 2}, {-1, 1, 1, 1}, {0, 1, 1, 2},
    };
    auto& master = start_master();
    for (const auto& c : cases) {
        SCOPED_TRACE("words " + std::to_string(c.a) + " " + std::to_string(c.b) + " " +
                     std::to_string(c.c));
        set_platforms(c.a, c.b, c.c);
        Fd train = tcp_connect("127.0.0.1", station_port);
        auto reply = read_exact(train.get(), 16);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, reply_for(c.expected));
        EXPECT_TRUE(master.expect(std::to_string(c.expected) + "\n"));
        EXPECT_EQ(table->platform[0], c.a);
        EXPECT_EQ(table->platform[1], c.b);
        EXPECT_EQ(table->platform[2], c.c);
    }
    EXPECT_EQ(master.unread(), "");
}

// Trains that arrive together are admitted one a second.
TEST_F(StationTest, TrainsArrivingTogetherAreServedOneSecondApart) {
    set_platforms(1, 0, 0);
    start_master();
    Fd first = tcp_connect("127.0.0.1", station_port);
    Fd second = tcp_connect("127.0.0.1", station_port);
    ASSERT_TRUE(first.valid() && second.valid());
    ASSERT_TRUE(read_exact(first.get(), 16));
    auto served_first = Clock::now();
    auto reply = read_exact(second.get(), 16);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, reply_for(1));
    // At least a second passes between the two replies; our own reads may
    // lag behind them, so only a generous part of it is asserted.
    EXPECT_GE(Clock::now() - served_first, 500ms);
}

// If the platforms fill up while the station master waits in accept, the
// train it then accepts waits for a platform: it never gets a stale or unset
// port.
TEST_F(StationTest, AcceptedTrainWaitsWhenPlatformsFillDuringAccept) {
    set_platforms(1, 0, 0);
    auto& master = start_master();
    ASSERT_TRUE(scene.until([&] {
        long nr = blocked_in(master.pid());
        return nr == SYS_accept || nr == SYS_accept4;
    })) << "DepotControl never waited in accept";
    set_platforms(0, 0, 0);

    Fd train = tcp_connect("127.0.0.1", station_port);
    EXPECT_FALSE(read_exact(train.get(), 1, 2500ms)) << "no platform is free";
    EXPECT_EQ(master.out(), "");
    table->platform[2] = 1;
    auto reply = read_exact(train.get(), 16);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, reply_for(3));
    EXPECT_TRUE(master.expect("3\n"));
}

// After each reply every published platform process gets SIGUSR1, the
// platform peers report the table; empty or negative pid words are skipped
// (a kill of 0 would end the station master, one of -N a whole group).
TEST_F(StationTest, PlatformsAreWokenAfterEachReplyAndEmptyPidWordsSkipped) {
    auto& one = scene.start("platform", {"1"});
    auto& two = scene.start("platform", {"2", "-b"});
    ASSERT_TRUE(one.expect("Platform 1 open (free)"));
    ASSERT_TRUE(two.expect("Platform 2 open (busy)"));
    // No platform 3: its pid word names the group of a bystander instead,
    // which SIGUSR1 would kill.
    auto& bystander = scene.start("/bin/sleep", {"600"});
    table->pid[2] = -bystander.pid();

    auto& master = start_master();
    for (int train = 0; train < 2; ++train) {
        Fd t = tcp_connect("127.0.0.1", station_port);
        auto reply = read_exact(t.get(), 16);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, reply_for(1));
        EXPECT_TRUE(one.expect("Platform 1: woken; free platforms: 1\n"));
        EXPECT_TRUE(two.expect("Platform 2: woken; free platforms: 1\n"));
    }
    EXPECT_TRUE(master.running());
    EXPECT_TRUE(bystander.running());

    // Platform 1 closes: its pid word empties, and the next train still gets
    // a reply without ending the station master.
    one.close_stdin();
    EXPECT_TRUE(one.expect("Platform 1 closed\n"));
    EXPECT_EXIT_CODE(one.wait_exit(), 0);
    EXPECT_EQ(table->pid[0], 0);
    ASSERT_TRUE(two.write("free\n"));
    ASSERT_TRUE(two.expect("Platform 2 is free\n"));
    Fd t = tcp_connect("127.0.0.1", station_port);
    auto reply = read_exact(t.get(), 16);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, reply_for(2));
    EXPECT_TRUE(two.expect("Platform 2: woken; free platforms: 2\n"));
    EXPECT_TRUE(master.running());
    EXPECT_TRUE(bystander.running());
    EXPECT_EQ(master.out(), "1\n1\n2\n");
}

// A platform whose terminal closes (SIGHUP) takes its pid back like one
// ended by SIGINT or SIGTERM: the station master must not signal whatever
// process gets the number next.
TEST_F(StationTest, PlatformClearsItsSlotOnEveryEndingSignal) {
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        auto& one = scene.start("platform", {"1"});
        ASSERT_TRUE(one.expect("Platform 1 open (free)"));
        ASSERT_EQ(table->pid[0], one.pid());
        one.signal(sig);
        EXPECT_TRUE(one.expect("Platform 1 closed\n"));
        EXPECT_EXIT_CODE(one.wait_exit(), 0);
        EXPECT_EQ(table->pid[0], 0);
        EXPECT_EQ(table->platform[0], 0);
    }
}

// Each of the three platform processes is woken after every reply: the
// last one as much as the first.
TEST_F(StationTest, EveryPlatformIsWokenAfterEachReply) {
    Process* platforms[3];
    for (int n = 1; n <= 3; ++n) {
        std::vector<std::string> args{std::to_string(n)};
        if (n > 1) args.push_back("-b");  // only platform 1 takes trains
        platforms[n - 1] = &scene.start("platform", args);
        ASSERT_TRUE(platforms[n - 1]->expect("Platform " + std::to_string(n) + " open"));
    }
    start_master();
    for (int train = 1; train <= 2; ++train) {
        SCOPED_TRACE("train " + std::to_string(train));
        Fd t = tcp_connect("127.0.0.1", station_port);
        auto reply = read_exact(t.get(), 16);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, reply_for(1));
        for (int n = 1; n <= 3; ++n)
            EXPECT_TRUE(platforms[n - 1]->expect("Platform " + std::to_string(n) +
                                                 ": woken; free platforms: 1\n"));
    }
}

// A train that hangs up hard before its reply: "Could not send", nobody is
// woken, and the station master serves the next train.
TEST_F(StationTest, FailedSendIsReportedAndWakesNobody) {
    auto& one = scene.start("platform", {"1", "-b"});
    ASSERT_TRUE(one.expect("Platform 1 open (busy)"));
    auto& master = start_master();
    {
        Fd rude = tcp_connect("127.0.0.1", station_port);
        linger hard{1, 0};  // close with a reset
        ASSERT_EQ(setsockopt(rude.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    }
    ASSERT_TRUE(one.write("free\n"));
    EXPECT_TRUE(master.expect("1\n"));
    EXPECT_TRUE(master.expect_err("Could not send: "));
    Fd next = tcp_connect("127.0.0.1", station_port);
    auto reply = read_exact(next.get(), 16);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, reply_for(1));
    EXPECT_TRUE(one.expect("Platform 1: woken"));
    EXPECT_EQ(one.out().find("woken"), one.out().rfind("woken")) << "woken only once";
}

// Set-up failures are reported with the system's reason and end with status 0.
TEST(StationSetup, FailuresAreReported) {
    {
        Scene scene("station");
        Fd taken = tcp_listen("127.0.0.1", station_port);
        ASSERT_TRUE(taken.valid());
        auto& master = scene.start("DepotControl");
        EXPECT_EXIT_CODE(master.wait_exit(), 0);
        EXPECT_EQ(master.err(), "Could not bind: Address already in use\n");
    }
    {
        // A smaller segment under the station's key (some other program's).
        Scene scene("station");
        int id = shmget(ftok(scene.dir().c_str(), station_project_id), 10, IPC_CREAT | 0600);
        ASSERT_NE(id, -1);
        auto& master = scene.start("DepotControl");
        EXPECT_EXIT_CODE(master.wait_exit(), 0);
        EXPECT_EQ(master.err(), "Could not create shared memory: Invalid argument\n");
    }
}

// The platform table made first by a peer, IPC_CREAT | 0666 as the same
// user: the station master and a platform each narrow it to owner-only, say
// so, and work through it.
TEST(StationSetup, NarrowsAPlatformTableOfOurOwnThatIsOpenToAll) {
    for (const char* program : {"DepotControl", "platform"}) {
        SCOPED_TRACE(program);
        Scene scene("station");
        key_t key = ftok(scene.dir().c_str(), station_project_id);
        ASSERT_TRUE(make_ipc(ipc_kind::segment, key, sizeof(platform_table), 0666))
            << std::strerror(errno);
        Process* p;
        if (std::string(program) == "DepotControl") {
            p = &scene.start(program);
            EXPECT_TRUE(scene.until([] { return tcp_listening(station_port); })) << p->err();
        } else {
            p = &scene.start(program, {"1"});
            EXPECT_TRUE(p->expect("Platform 1 open (free), pid " + std::to_string(p->pid()) + "\n"))
                << p->err();
        }
        // The line goes to stderr before the first line on stdout, but the
        // two pipes are read apart: wait for it before comparing.
        EXPECT_TRUE(p->expect_err("to owner-only (it was mode 666)\n")) << p->err();
        EXPECT_EQ(p->err(), std::string(program) + ": narrowed the shared memory with key " +
                                key_text(key) + " to owner-only (it was mode 666)\n");
        EXPECT_EQ(ipc_mode(ipc_kind::segment, key), 0600);
    }
}

// The station master creates its table owner-only; in a directory where the
// travel agent's 1020-byte spot table exists, it takes that table's first six
// words as its platform table.
TEST(StationSetup, OwnTableIsPrivateAndAgentsTableIsReadAsPlatforms) {
    {
        Scene scene("station");
        auto& master = scene.start("DepotControl");
        ASSERT_TRUE(scene.until([] { return tcp_listening(station_port); })) << master.err();
        int id = shmget(ftok(scene.dir().c_str(), station_project_id), 0, 0);
        ASSERT_NE(id, -1);
        shmid_ds info{};
        ASSERT_EQ(shmctl(id, IPC_STAT, &info), 0);
        EXPECT_EQ(info.shm_perm.mode & 0777, 0600u);
        EXPECT_EQ(info.shm_segsz, 24u);
    }
    {
        Scene scene("station");
        int id = shmget(ftok(scene.dir().c_str(), station_project_id), 1020, IPC_CREAT | 0600);
        ASSERT_NE(id, -1);
        auto* spots = static_cast<int32_t*>(shmat(id, nullptr, 0));
        ASSERT_NE(spots, reinterpret_cast<int32_t*>(-1));
        spots[2] = 4242;  // an agent serving spot 2 looks like a free platform 3
        auto& master = scene.start("DepotControl");
        Fd train = tcp_connect("127.0.0.1", station_port);
        auto reply = read_exact(train.get(), 16);
        ASSERT_TRUE(reply);
        EXPECT_EQ(*reply, reply_for(3));
        EXPECT_TRUE(master.expect("3\n"));
        shmdt(spots);
    }
}

// The peers: a platform keeps its word and pid slot and reports when woken;
// a train prints where the reply sends it.
TEST_F(StationTest, PlatformAndTrainPeers) {
    auto& three = scene.start("platform", {"3"});
    ASSERT_TRUE(three.expect("Platform 3 open (free), pid " + std::to_string(three.pid()) + "\n"));
    EXPECT_EQ(table->platform[2], 1);
    EXPECT_EQ(table->pid[2], three.pid());
    three.write("busy\nhello\n");
    EXPECT_TRUE(three.expect("Platform 3 is busy\nPlatform 3: type free or busy\n"));
    EXPECT_EQ(table->platform[2], 0);
    table->platform[0] = 5;
    three.signal(SIGUSR1);
    EXPECT_TRUE(three.expect("Platform 3: woken; free platforms: 1\n"));

    auto& train = scene.start("train", {"A"});  // before the station opens
    auto& master = start_master();
    EXPECT_TRUE(train.expect("Train A: waiting for a platform\n"));
    EXPECT_TRUE(train.expect("Train A: platform at 127.0.0.1 port 8001\n"));
    EXPECT_EXIT_CODE(train.wait_exit(), 0);
    EXPECT_TRUE(master.expect("1\n"));

    three.signal(SIGTERM);
    EXPECT_TRUE(three.expect("Platform 3 closed\n"));
    EXPECT_EXIT_CODE(three.wait_exit(), 0);
    EXPECT_EQ(table->pid[2], 0);

    auto& bad = scene.start("platform", {"4"});
    EXPECT_EXIT_CODE(bad.wait_exit(), 2);
    EXPECT_TRUE(bad.expect_err("usage: platform N [-b]"));
}

// A station master waiting for platforms costs no CPU.
TEST_F(StationTest, IdleStationMasterWaitsQuietly) {
    set_platforms(0, 0, 0);
    auto& master = start_master();
    Fd train = tcp_connect("127.0.0.1", station_port);
    EXPECT_TRUE(master.silent_for(2s));
    EXPECT_LT(master.cpu_seconds(), 0.2);
}
