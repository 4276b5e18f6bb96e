// RelayTalker against a relay played by the test (which reads and writes the
// queue directly), and against the real chat-relay.
#include <signal.h>

#include "chat/tests/chat_ipc.hpp"

using namespace chat_test;

namespace {

int32_t sender_of(const std::string& payload) {
    int32_t sender = 0;
    std::memcpy(&sender, payload.data(), sizeof sender);
    return sender;
}

class RelayTalkerTest : public ::testing::Test {
   protected:
    void SetUp() override {
        msq = chat_queue(scene);
        ASSERT_GE(msq, 0) << std::strerror(errno);
        ASSERT_TRUE(talker.expect("Enter a message\n"));
    }
    Scene scene{"relay"};
    int msq = -1;
    Process& talker = scene.start("RelayTalker");
};

}  // namespace

// What the relay addresses to the client is printed as a header line with
// the sender and the text on a line of its own, whatever the text bytes.
TEST_F(RelayTalkerTest, PrintsRelayedMessages) {
    ASSERT_TRUE(put_message(msq, talker.pid(), relay_payload(4242, "hi")));
    EXPECT_TRUE(talker.expect("Message received from - 4242 :\nhi\n"));

    // A text with no NUL in its 100 bytes is shown whole, and no further.
    ASSERT_TRUE(put_message(msq, talker.pid(), relay_payload(7, std::string(100, 'z'))));
    EXPECT_TRUE(talker.expect("Message received from - 7 :\n" + std::string(100, 'z') + "\n"));

    // A short payload leaves nothing of the message before it.
    ASSERT_TRUE(put_message(msq, talker.pid(), relay_payload(8, "").substr(0, 4)));
    EXPECT_TRUE(talker.expect("Message received from - 8 :\n\n"));
    EXPECT_EQ(talker.err(), "");
}

TEST_F(RelayTalkerTest, OldestFirstOneASecond) {
    for (const char* text : {"one", "two", "three"})
        ASSERT_TRUE(put_message(msq, talker.pid(), relay_payload(1, text)));
    // Messages for someone else are not ours to take.
    ASSERT_TRUE(put_message(msq, talker.pid() + 1, relay_payload(1, "not yours")));

    EXPECT_TRUE(talker.expect("Message received from - 1 :\none\n"));
    EXPECT_FALSE(talker.expect("Message received", 400ms)) << "one a second";
    EXPECT_TRUE(talker.expect("Message received from - 1 :\ntwo\n"));
    EXPECT_TRUE(talker.expect("Message received from - 1 :\nthree\n"));
    EXPECT_TRUE(take_message(scene, msq, talker.pid() + 1, relay_payload_size, 0ms));
}

// Every line goes to the relay as type 10, stamped with the client's pid;
// with no relay the messages simply wait in the queue.
TEST_F(RelayTalkerTest, LinesGoToTheRelayAsTypeTen) {
    std::string long_line;
    for (int i = 0; i < 120; ++i) long_line += static_cast<char>('A' + i % 26);
    struct Case {
        std::string typed;
        std::string sent;
    };
    const Case cases[] = {
        {"\n", ""},
        {"hello relay\n", "hello relay"},
        {"\n", "hello relay"},
        {long_line + "\n", long_line.substr(0, 99)},
    };
    for (const auto& c : cases) {
        talker.write(c.typed);
        ASSERT_TRUE(talker.expect("Successfully sent\n"));
        auto payload = take_message(scene, msq, relay_type, 200);
        ASSERT_TRUE(payload) << "nothing sent for \"" << c.typed << "\"";
        EXPECT_EQ(payload->size(), relay_payload_size);
        EXPECT_EQ(sender_of(*payload), talker.pid());
        EXPECT_EQ(text_of(payload->substr(4)), c.sent);
        EXPECT_NE(payload->find('\0', 4), std::string::npos);
    }
    EXPECT_EQ(queued(msq), 0) << "the rest of the long line was not sent";
}

// Too long to receive: reported once a second, and the message stays.
TEST_F(RelayTalkerTest, OversizedMessageStaysQueued) {
    ASSERT_TRUE(put_message(msq, talker.pid(), std::string(200, 'x')));
    EXPECT_TRUE(talker.expect_err("Could not read: Argument list too long\n"));
    EXPECT_FALSE(talker.expect_err("Could not read", 400ms)) << "once a second";
    EXPECT_TRUE(talker.expect_err("Could not read: Argument list too long\n"));
    EXPECT_EQ(queued(msq), 1);
    EXPECT_TRUE(talker.running());
    EXPECT_EQ(talker.out().find("Message received"), std::string::npos);
}

// With the queue gone the client reports each failure and goes on.
TEST_F(RelayTalkerTest, RemovedQueue) {
    ASSERT_EQ(msgctl(msq, IPC_RMID, nullptr), 0);
    EXPECT_TRUE(talker.expect_err("Could not read: Invalid argument\n"));
    EXPECT_TRUE(talker.expect_err("Could not read: Invalid argument\n"));
    talker.write("anyone?\n");
    EXPECT_TRUE(talker.expect_err("Could not send: Invalid argument\n"));
    EXPECT_TRUE(talker.expect("Enter a message\n"));
    EXPECT_TRUE(talker.running());
    EXPECT_EQ(talker.out().find("Successfully sent"), std::string::npos);
    EXPECT_LT(talker.cpu_seconds(), 0.5);
}

// At the end of input the writer stops (nothing is sent again); messages
// addressed to the client are still printed.
TEST_F(RelayTalkerTest, EndOfInputStopsOnlyTheWriter) {
    talker.write("last words\n");
    talker.close_stdin();
    ASSERT_TRUE(talker.expect("Successfully sent\n"));
    EXPECT_FALSE(talker.expect("Successfully sent\n", 2500ms)) << "the last text was sent again";
    EXPECT_EQ(queued(msq), 1);

    ASSERT_TRUE(put_message(msq, talker.pid(), relay_payload(99, "heard you")));
    EXPECT_TRUE(talker.expect("Message received from - 99 :\nheard you\n"));
    EXPECT_TRUE(talker.running());
    EXPECT_LT(talker.cpu_seconds(), 0.5);
}

// Three clients through chat-relay: a client hears everyone who has spoken,
// never itself; a client that has gone is dropped and nothing piles up for it.
TEST(ChatRelay, DeliversToEveryOtherKnownClient) {
    Scene scene("relay");
    auto& relay = scene.start("chat-relay");
    ASSERT_TRUE(relay.expect("chat-relay: relaying type-10 messages\n"));
    auto& ann = scene.start("RelayTalker", {}, {.name = "ann"});
    auto& bob = scene.start("RelayTalker", {}, {.name = "bob"});
    auto& cy = scene.start("RelayTalker", {}, {.name = "cy"});
    for (Process* p : {&ann, &bob, &cy}) ASSERT_TRUE(p->expect("Enter a message\n"));
    auto pid = [](Process& p) { return std::to_string(p.pid()); };

    bob.write("bob here\n");
    EXPECT_TRUE(relay.expect("new client " + pid(bob) + "\n"));
    EXPECT_TRUE(relay.expect(pid(bob) + ": \"bob here\" to 0 clients\n"));
    cy.write("cy here\n");
    EXPECT_TRUE(bob.expect("Message received from - " + pid(cy) + " :\ncy here\n"));
    ann.write("hello both\n");
    EXPECT_TRUE(bob.expect("Message received from - " + pid(ann) + " :\nhello both\n"));
    EXPECT_TRUE(cy.expect("Message received from - " + pid(ann) + " :\nhello both\n"));
    EXPECT_TRUE(relay.expect(pid(ann) + ": \"hello both\" to 2 clients\n"));

    cy.signal(SIGKILL);
    cy.wait_exit();
    bob.write("bye\n");
    EXPECT_TRUE(ann.expect("Message received from - " + pid(bob) + " :\nbye\n"));
    EXPECT_TRUE(relay.expect("client " + pid(cy) + " has gone\n"));
    EXPECT_TRUE(relay.expect(pid(bob) + ": \"bye\" to 1 client\n"));

    int msq = chat_queue(scene);
    EXPECT_FALSE(take_message(scene, msq, cy.pid(), 200, 0ms)) << "nothing for a client gone";
    // Typed text is not echoed, so any trace of its own words is a delivery.
    EXPECT_EQ(ann.out().find("hello both"), std::string::npos) << "a client never hears itself";
    EXPECT_EQ(bob.out().find("bob here"), std::string::npos) << "a client never hears itself";
}

// The relay answers only real process ids, and cuts what is too long.
TEST(ChatRelay, HostileMessages) {
    Scene scene("relay");
    auto& relay = scene.start("chat-relay");
    ASSERT_TRUE(relay.expect("chat-relay: relaying type-10 messages\n"));
    auto& ann = scene.start("RelayTalker");
    ASSERT_TRUE(ann.expect("Enter a message\n"));
    ann.write("ann here\n");
    ASSERT_TRUE(relay.expect("new client " + std::to_string(ann.pid()) + "\n"));

    int msq = chat_queue(scene);
    ASSERT_TRUE(put_message(msq, relay_type, relay_payload(0, "from nobody")));
    ASSERT_TRUE(put_message(msq, relay_type, relay_payload(-5, "from below")));
    EXPECT_TRUE(relay.expect_err("chat-relay: dropped a message from sender 0\n"));
    EXPECT_TRUE(relay.expect_err("chat-relay: dropped a message from sender -5\n"));

    // 300 bytes, no NUL anywhere: delivered as its first 99 characters.
    std::string big = relay_payload(getpid(), "").substr(0, 4) + std::string(296, 'w');
    ASSERT_TRUE(put_message(msq, relay_type, big));
    EXPECT_TRUE(ann.expect("Message received from - " + std::to_string(getpid()) + " :\n" +
                           std::string(99, 'w') + "\n"));
    EXPECT_EQ(ann.out().find("from nobody"), std::string::npos);
    EXPECT_TRUE(relay.running());
}
