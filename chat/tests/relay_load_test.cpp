// The relay vanishes under its RelayTalkers mid-exchange: the clients go on
// (their lines wait in the queue), burn no CPU and report nothing; a relay
// started again hands on every line they wrote meanwhile. Afterwards the
// clients hold the descriptors and threads they started with, and no
// process of the scenario is left unreaped.
#include <signal.h>

#include "chat/tests/chat_ipc.hpp"

using namespace chat_test;

namespace {

// A RelayTalker runs main, a reader and a writer.
constexpr size_t talker_threads = 3 + sanitizer_threads;

std::string pid_of(const Process& p) {
    return std::to_string(p.pid());
}

std::string heard(const Process& from, const std::string& text) {
    return "Message received from - " + pid_of(from) + " :\n" + text + "\n";
}

}  // namespace

TEST(RelayLoad, RelayKilledMidExchangeAndStartedAgain) {
    RecordProperty("programs", "RelayTalker");
    RecordProperty("attack",
                   "chat-relay killed mid-exchange under three RelayTalkers; five lines written "
                   "while no relay runs; a new relay started");
    RecordProperty(
        "checked",
        "no client crashes, reports or spins (under 1 s CPU); every waiting line handed on by the "
        "new relay; descriptors and threads unchanged; the killed relay reaped");
    Scene scene("relay-load");
    Process* relay = &scene.start("chat-relay", {}, {.name = "relay-1"});
    ASSERT_TRUE(relay->expect("chat-relay: relaying type-10 messages\n"));
    Process& ann = scene.start("RelayTalker", {}, {.name = "ann"});
    Process& bob = scene.start("RelayTalker", {}, {.name = "bob"});
    Process& cy = scene.start("RelayTalker", {}, {.name = "cy"});
    Process* talkers[] = {&ann, &bob, &cy};
    for (Process* p : talkers) ASSERT_TRUE(p->expect("Enter a message\n"));
    // Both threads run once each has printed its first prompt.
    ASSERT_TRUE(scene.until([&] {
        for (Process* p : talkers)
            if (threads_of(p->pid()) != talker_threads) return false;
        return true;
    }));
    size_t fds_before[3];
    for (int i = 0; i < 3; ++i) fds_before[i] = open_descriptors(talkers[i]->pid());

    // Everyone speaks once, so the relay knows them all.
    for (Process* p : talkers) {
        ASSERT_TRUE(p->write("hello from " + p->name() + "\n"));
        ASSERT_TRUE(relay->expect(pid_of(*p) + ": \"hello from " + p->name() + "\" to "));
    }
    EXPECT_TRUE(ann.expect(heard(cy, "hello from cy")));

    // Ann starts three lines; the relay dies after passing on the first.
    ASSERT_TRUE(ann.write("ann 1\nann 2\nann 3\n"));
    ASSERT_TRUE(relay->expect(pid_of(ann) + ": \"ann 1\" to 2 clients\n"));
    relay->signal(SIGKILL);
    ASSERT_TRUE(relay->wait_exit());
    EXPECT_TRUE(bob.expect(heard(ann, "ann 1")));
    EXPECT_TRUE(cy.expect(heard(ann, "ann 1")));

    // With no relay, lines go on into the queue and wait there.
    ASSERT_TRUE(bob.write("bob 1\nbob 2\n"));
    ASSERT_TRUE(cy.write("cy 1\n"));
    int msq = chat_queue(scene);
    EXPECT_TRUE(scene.until([&] { return queued(msq) == 5; }, 15s))
        << queued(msq) << " messages wait for the relay";
    for (Process* p : talkers) {
        EXPECT_TRUE(p->running()) << p->name();
        EXPECT_EQ(p->err(), "") << p->name();
    }
    for (Process* p : talkers)
        EXPECT_EQ(p->unread().find("Message received"), std::string::npos)
            << p->name() << " heard something with nobody relaying";

    // A new relay takes every line that waited, in the order written; it
    // learns the clients again from them and hands each on to those it knows.
    relay = &scene.start("chat-relay", {}, {.name = "relay-2"});
    for (const char* text : {"ann 2", "ann 3", "bob 1", "bob 2", "cy 1"})
        EXPECT_TRUE(scene.until([&] {
            return relay->out().find(std::string("\"") + text + "\" to ") != std::string::npos;
        })) << "\""
            << text << "\" was lost: " << relay->out();

    // Once all have spoken again, a line reaches both others.
    ASSERT_TRUE(cy.write("cy 2\n"));
    EXPECT_TRUE(relay->expect(pid_of(cy) + ": \"cy 2\" to 2 clients\n"));
    EXPECT_TRUE(ann.expect(heard(cy, "cy 2")));
    EXPECT_TRUE(bob.expect(heard(cy, "cy 2")));
    EXPECT_EQ(relay->err(), "");

    // Nothing leaked, nothing spun while the relay was away.
    for (int i = 0; i < 3; ++i) {
        Process& p = *talkers[i];
        EXPECT_TRUE(p.running()) << p.name();
        EXPECT_EQ(p.err(), "") << p.name();
        EXPECT_EQ(open_descriptors(p.pid()), fds_before[i]) << p.name();
        EXPECT_EQ(threads_of(p.pid()), talker_threads) << p.name();
        EXPECT_LT(p.cpu_seconds(), 1.0) << p.name();
        EXPECT_TRUE(children_of(p.pid()).empty()) << p.name();
    }
    // Of our own children, only the four running programs remain: the
    // killed relay was reaped.
    EXPECT_EQ(children_of(getpid()).size(), 4u);
}
