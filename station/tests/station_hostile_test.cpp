// The station master against a platform table another user made first, and
// against pid words that name a process of another user.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <string>

#include "station/station.hpp"
#include "testkit/gtest.hpp"

using namespace stage;

// User nobody makes the 24-byte table under the station key, open to all,
// marks platform 1 free and puts a process of ours in every pid word. The
// station master must refuse the table, naming the key and its owner, and
// end as a set-up failure: it never listens, so no train can make it wake
// (SIGUSR1) the process the table names.
TEST(StationHostile, RefusesAPlatformTableMadeByAnotherUser) {
    RecordProperty("programs", "DepotControl");
    RecordProperty("attack",
                   "user nobody makes the platform table first (mode 0666), platform 1 free, every "
                   "pid word naming a process of ours; a train then calls");
    RecordProperty(
        "checked",
        "refused, naming the key and uid 65534, then \"Could not create shared memory: Permission "
        "denied\", status 0; nothing listens; the named process is not signalled");
    REQUIRE_ROOT();
    Scene scene{"station-hostile"};
    auto& victim = scene.start("/bin/sleep", {"60"});  // SIGUSR1 would end it
    key_t key = ftok(scene.dir().c_str(), station_project_id);
    ASSERT_NE(key, -1);
    pid_t target = victim.pid();
    ASSERT_TRUE(as_foreign_user([&] {
        int id = shmget(key, sizeof(platform_table), IPC_CREAT | 0666);
        void* at = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) return false;
        auto* table = static_cast<platform_table*>(at);
        *table = {{1, 1, 1}, {target, target, target}};
        return shmdt(at) == 0;
    }));

    auto& master = scene.start("DepotControl");
    EXPECT_EXIT_CODE(master.wait_exit(), 0);
    EXPECT_NE(master.err().find("refused the shared memory with key " + key_text(key)),
              std::string::npos)
        << master.err();
    EXPECT_NE(master.err().find("belongs to uid 65534"), std::string::npos) << master.err();
    EXPECT_NE(master.err().find("Could not create shared memory: Permission denied\n"),
              std::string::npos)
        << master.err();

    // A train finds nobody to serve it, and the named process lives on.
    Fd train = tcp_connect("127.0.0.1", station_port, 500ms);
    EXPECT_FALSE(train.valid()) << "the station master listened on a foreign table";
    if (train.valid()) {
        read_exact(train.get(), 16, 2s);
        scene.until([&] { return !victim.running(); }, 2s);
    }
    EXPECT_TRUE(victim.running()) << "the station master signalled the table's process";
}

// A platform that could not take its pid back leaves it in the table, and
// the kernel gives the number to another process, perhaps another user's:
// here user nobody's sleep. The station master serves the train all the
// same, but signals only its own user's processes: the sleep is reported,
// not woken (SIGUSR1 would end it).
TEST(StationHostile, PidWordNamingAnotherUsersProcessIsNotSignalled) {
    RecordProperty("programs", "DepotControl");
    RecordProperty("attack", "a pid word of our own table names a process of user nobody");
    RecordProperty("checked",
                   "the train is served; \"pid N not signalled\" naming uid 65534; the process "
                   "lives on");
    REQUIRE_ROOT();
    Scene scene{"station-hostile"};
    auto& stranger = scene.start("/bin/sleep", {"60"}, {.drop_privileges = true});
    key_t key = ftok(scene.dir().c_str(), station_project_id);
    ASSERT_NE(key, -1);
    int id = shmget(key, sizeof(platform_table), IPC_CREAT | 0600);
    ASSERT_NE(id, -1);
    void* at = shmat(id, nullptr, 0);
    ASSERT_NE(at, reinterpret_cast<void*>(-1));
    *static_cast<platform_table*>(at) = {{1, 0, 0}, {0, stranger.pid(), 0}};
    shmdt(at);

    auto& master = scene.start("DepotControl");
    ASSERT_TRUE(scene.until([] { return tcp_listening(station_port); })) << master.err();
    Fd train = tcp_connect("127.0.0.1", station_port);
    ASSERT_TRUE(train.valid());
    EXPECT_TRUE(read_exact(train.get(), 16)) << "the train is served";
    EXPECT_TRUE(master.expect_err("DepotControl: pid " + std::to_string(stranger.pid()) +
                                  " not signalled: it belongs to uid 65534\n"))
        << master.err();
    EXPECT_TRUE(stranger.running()) << "the station master signalled another user's process";
}
