// DuoChat: seats, pairs and the seat table, run as real processes; the
// tests read and write the queue and the table themselves where that shows
// the bytes.
#include <array>

#include "chat/tests/chat_ipc.hpp"

using namespace chat_test;

namespace {

class DuoChatTest : public ::testing::Test {
   protected:
    Scene scene{"duochat"};

    Process& seat(const std::string& arg) {
        return scene.start("DuoChat", {arg}, {.name = "DuoChat " + arg});
    }
    // A seat that is up and waiting for its first line. The reader thread's
    // "Reading.." and the writer's prompt come in either order.
    Process& seated(int n) {
        auto& p = seat(std::to_string(n));
        EXPECT_TRUE(scene.until([&] {
            return p.out().find("Reading..\n") != std::string::npos &&
                   p.out().find("Enter a message\n") != std::string::npos;
        })) << p.out()
            << p.err();
        EXPECT_TRUE(p.expect("Enter a message\n"));
        return p;
    }

    // The seat table, made here if no DuoChat made it yet.
    int table_id() { return shmget(chat_key(scene), seat_table_size, IPC_CREAT | 0600); }
    std::array<int32_t, 4> slots() {
        std::array<int32_t, 4> values{-1, -1, -1, -1};
        void* at = shmat(table_id(), nullptr, SHM_RDONLY);
        if (at == reinterpret_cast<void*>(-1)) return values;
        std::memcpy(values.data(), at, seat_table_size);
        shmdt(at);
        return values;
    }
    void set_slots(std::array<int32_t, 4> values) {
        void* at = shmat(table_id(), nullptr, 0);
        ASSERT_NE(at, reinterpret_cast<void*>(-1)) << std::strerror(errno);
        std::memcpy(at, values.data(), seat_table_size);
        shmdt(at);
    }

    // A process id that is surely no running seat: one that has ended.
    pid_t ended_pid() {
        auto& gone = scene.start("/bin/true");
        gone.wait_exit();
        return gone.pid();
    }
};

std::string mode_of_shm(int id) {
    shmid_ds ds{};
    shmctl(id, IPC_STAT, &ds);
    return std::to_string(ds.shm_perm.mode & 0777) + " size " + std::to_string(ds.shm_segsz);
}

}  // namespace

// Seat 0, a negative number and text that is no number all clear the four
// slots, silently, creating the table and the queue (owner-only) if missing.
TEST_F(DuoChatTest, ResetRunClearsEverySlotSilently) {
    auto& first = seat("0");
    EXPECT_EXIT_CODE(first.wait_exit(), 0);
    int shm = shmget(chat_key(scene), 0, 0);
    int msq = msgget(chat_key(scene), 0);
    ASSERT_GE(shm, 0) << "the reset run makes the seat table";
    ASSERT_GE(msq, 0) << "the reset run makes the queue";
    EXPECT_EQ(mode_of_shm(shm), std::to_string(0600) + " size 16");
    msqid_ds ds{};
    msgctl(msq, IPC_STAT, &ds);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);

    for (const char* arg : {"0", "-3", "abc", "-99999999999"}) {
        set_slots({101, 202, 303, 404});
        auto& reset = seat(arg);
        EXPECT_EXIT_CODE(reset.wait_exit(), 0) << arg;
        EXPECT_EQ(reset.out(), "") << arg;
        EXPECT_EQ(reset.err(), "") << arg;
        EXPECT_EQ(slots(), (std::array<int32_t, 4>{0, 0, 0, 0})) << arg;
    }
}

// No seat, or one beyond the table: a usage line, status 0, and nothing is
// created or touched.
TEST_F(DuoChatTest, RefusesMissingAndTooHighSeats) {
    const std::vector<std::vector<std::string>> cases = {{}, {"5"}, {"99999999999"}};
    for (const auto& args : cases) {
        auto& p = scene.start("DuoChat", args);
        EXPECT_EXIT_CODE(p.wait_exit(), 0);
        EXPECT_EQ(p.out(), "");
        EXPECT_EQ(p.err(), "usage: DuoChat SEAT   (seat 1 to 4; 0 clears the seat table)\n");
    }
    EXPECT_LT(shmget(chat_key(scene), 0, 0), 0) << "no seat table for a refused seat";
    EXPECT_LT(msgget(chat_key(scene), 0), 0) << "no queue for a refused seat";
}

// Seat 1 alone talks into the queue; seat 3, started later, finds seat 1
// and prints the queued messages oldest first, one a second.
TEST_F(DuoChatTest, LateSeatGetsQueuedMessagesOldestFirst) {
    auto& one = seated(1);
    EXPECT_EQ(one.out().substr(0, 5), "Upto\n");
    EXPECT_NE(one.out().find("Reading..\n"), std::string::npos);
    EXPECT_NE(one.out().find("Writing..\n"), std::string::npos);
    EXPECT_EQ(slots()[0], one.pid());

    one.write("first\nsecond\n");
    ASSERT_TRUE(one.expect("Successfully sent\nEnter a message\nSuccessfully sent\n"));
    EXPECT_EQ(one.out().find("r = "), std::string::npos) << "no partner yet";
    EXPECT_LT(one.cpu_seconds(), 0.5) << "waiting for the partner must not burn the CPU";

    auto& three = seat("3");
    EXPECT_TRUE(three.expect("r = " + std::to_string(one.pid()) + "\n"));
    EXPECT_TRUE(three.expect("Message received = first\n"));
    EXPECT_FALSE(three.expect("Message received = second\n", 400ms)) << "one a second";
    EXPECT_TRUE(three.expect("Message received = second\n"));
    EXPECT_TRUE(one.expect("r = " + std::to_string(three.pid()) + "\n"));

    three.write("hello one\n");
    EXPECT_TRUE(one.expect("Message received = hello one\n"));
    EXPECT_EQ(slots()[2], three.pid());
}

// The seat table or the queue made first by a peer, IPC_CREAT | 0666 as the
// same user: the first seat narrows it to owner-only and says so, and the
// pair chats through it.
TEST_F(DuoChatTest, NarrowsObjectsOfOurOwnThatAreOpenToAll) {
    struct Case {
        ipc_kind kind;
        size_t count;
        const char* object;
    };
    for (const Case& c : {Case{ipc_kind::segment, seat_table_size, "shared memory"},
                          Case{ipc_kind::queue, 0, "message queue"}}) {
        SCOPED_TRACE(c.object);
        scene.stop_all();
        remove_ipc(scene.dir());
        ASSERT_TRUE(make_ipc(c.kind, chat_key(scene), c.count, 0666)) << std::strerror(errno);
        auto& one = seated(1);
        auto& three = seated(3);
        one.write("through our own object\n");
        EXPECT_TRUE(three.expect("Message received = through our own object\n"));
        // The line goes to stderr before the first line on stdout, but the
        // two pipes are read apart: wait for it before comparing.
        EXPECT_TRUE(one.expect_err("to owner-only (it was mode 666)\n")) << one.err();
        EXPECT_EQ(one.err(), "DuoChat: narrowed the " + std::string(c.object) + " with key " +
                                 key_text(chat_key(scene)) + " to owner-only (it was mode 666)\n");
        EXPECT_EQ(three.err(), "");
        EXPECT_EQ(ipc_mode(c.kind, chat_key(scene)), 0600);
    }
}

// All four seats on one queue: each reader takes only its partner's messages.
TEST_F(DuoChatTest, PairsNeverSeeEachOthersMessages) {
    auto& one = seated(1);
    auto& two = seated(2);
    one.write("for three\n");
    two.write("for four\n");
    ASSERT_TRUE(one.expect("Successfully sent\n"));
    ASSERT_TRUE(two.expect("Successfully sent\n"));

    auto& three = seat("3");
    auto& four = seat("4");
    EXPECT_TRUE(three.expect("Message received = for three\n"));
    EXPECT_TRUE(four.expect("Message received = for four\n"));
    three.write("back to one\n");
    four.write("back to two\n");
    EXPECT_TRUE(one.expect("Message received = back to one\n"));
    EXPECT_TRUE(two.expect("Message received = back to two\n"));

    for (Process* p : {&one, &two, &three, &four}) {
        const std::string& out = p->out();
        size_t first = out.find("Message received");
        EXPECT_EQ(out.find("Message received", first + 1), std::string::npos)
            << p->name() << " got a message not meant for it:\n"
            << out;
    }
    EXPECT_EQ(queued(chat_queue(scene)), 0);
}

// Each line goes out as a 100-byte payload typed with the seat's pid: an
// empty line first sends an empty text, a long line its first 99
// characters, an empty line after it the same text again.
TEST_F(DuoChatTest, LongAndEmptyLines) {
    auto& one = seated(1);
    int msq = chat_queue(scene);
    std::string long_line;
    for (int i = 0; i < 120; ++i) long_line += static_cast<char>('a' + i % 26);

    struct Case {
        std::string typed;
        std::string sent;
    };
    const Case cases[] = {
        {"\n", ""},
        {long_line + "\n", long_line.substr(0, 99)},
        {"\n", long_line.substr(0, 99)},
        {"short\n", "short"},
    };
    for (const auto& c : cases) {
        one.write(c.typed);
        ASSERT_TRUE(one.expect("Successfully sent\n"));
        auto payload = take_message(scene, msq, one.pid(), 200);
        ASSERT_TRUE(payload) << "nothing sent for \"" << c.typed << "\"";
        EXPECT_EQ(payload->size(), duo_text_size);
        EXPECT_EQ(text_of(*payload), c.sent);
        EXPECT_NE(payload->find('\0'), std::string::npos) << "the text ends within 100 bytes";
    }
    EXPECT_EQ(queued(msq), 0) << "the rest of the long line was not sent as another message";
}

// A partner that ended without a reset left its pid: the new seat stops
// waiting at once and takes messages of that old type.
TEST_F(DuoChatTest, OldPidInPartnerSlot) {
    pid_t old = ended_pid();
    set_slots({old, 0, 0, 0});
    ASSERT_TRUE(put_message(chat_queue(scene), old, "left behind" + std::string(89, '\0')));

    // A foreign sender's text without its NUL is shown whole, and no further.
    ASSERT_TRUE(put_message(chat_queue(scene), old, std::string(100, 'q')));

    auto& three = seat("3");
    EXPECT_TRUE(three.expect("r = " + std::to_string(old) + "\n"));
    EXPECT_TRUE(three.expect("Message received = left behind\n"));
    EXPECT_TRUE(three.expect("Message received = " + std::string(100, 'q') + "\n"));
}

// Calculator A keeps a 12-byte segment under the same key: the 16-byte
// seat table cannot be had then.
TEST_F(DuoChatTest, TwelveByteSegmentUnderTheSameKey) {
    ASSERT_GE(shmget(chat_key(scene), 12, IPC_CREAT | 0600), 0) << std::strerror(errno);
    auto& one = seat("1");
    EXPECT_EXIT_CODE(one.wait_exit(), 0);
    EXPECT_EQ(one.err(), "Shared memory not created: Invalid argument\n");
    EXPECT_EQ(one.out(), "");
}

// A receive that fails ends the whole seat: an oversized message addressed
// to its reader, or the queue removed under it.
TEST(DuoChatFailures, FailedReceiveEndsTheSeat) {
    struct Case {
        const char* what;
        bool oversized;
        const char* report;
    };
    const Case cases[] = {
        {"oversized message", true, "Message not received: Argument list too long\n"},
        {"queue removed", false, "Message not received: "},
    };
    for (const auto& c : cases) {
        Scene scene("duochat");
        int shm = shmget(chat_key(scene), seat_table_size, IPC_CREAT | 0600);
        int msq = chat_queue(scene);
        ASSERT_TRUE(shm >= 0 && msq >= 0) << std::strerror(errno);
        auto* table = static_cast<int32_t*>(shmat(shm, nullptr, 0));
        table[0] = 4242;  // a partner in seat 1
        shmdt(table);

        auto& three = scene.start("DuoChat", {"3"});
        ASSERT_TRUE(three.expect("r = 4242\n")) << c.what;
        if (c.oversized)
            put_message(msq, 4242, std::string(150, 'x'));
        else
            msgctl(msq, IPC_RMID, nullptr);
        EXPECT_TRUE(three.expect_err(c.report)) << c.what << ": " << three.err();
        EXPECT_EXIT_CODE(three.wait_exit(), 0) << c.what;
        EXPECT_EQ(three.out().find("Message received"), std::string::npos) << c.what;
    }
}

// At the end of input the writer stops, without resending its last text;
// the reader goes on printing what the partner sends.
TEST_F(DuoChatTest, EndOfInputStopsOnlyTheWriter) {
    auto& one = seated(1);
    auto& three = seated(3);
    one.write("before the end");  // a last line without its line end
    one.close_stdin();
    EXPECT_TRUE(three.expect("Message received = before the end\n"));
    EXPECT_FALSE(three.expect("Message received", 2500ms)) << "the last text was sent again";

    three.write("still there?\n");
    EXPECT_TRUE(one.expect("Message received = still there?\n"));
    EXPECT_TRUE(one.running());
    EXPECT_LT(one.cpu_seconds(), 0.5);
}
