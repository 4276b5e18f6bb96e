// Tour scenarios of the chat clients: DuoChat's paired seats on one queue,
// RelayTalkers through chat-relay, and MuxTalkers through fifo-chat-server.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdint>
#include <cstring>

#include "chat/chat.hpp"
#include "tour/tour.hpp"

namespace {

// A pid is known only once the process runs, so the scenarios build their expected lines from it
// instead of spelling them out.
std::string pid_of(const stage::Process& p) {
    return std::to_string(p.pid());
}

// The scene's seat table as text, e.g. "1234 0 1240 0"; empty if unreadable.
std::string seat_table(const stage::Scene& scene) {
    // ftok works from the directory's device and inode, so the scene's path gives the same key as
    // "." does for a program running there. With size 16 and no IPC_CREAT, this finds an existing
    // table and never makes one.
    int id = shmget(ftok(scene.dir().c_str(), chat_project_id), seat_table_size, 0);
    if (id < 0) return "";
    // Attached read-only, so looking at the table cannot change it. shmat reports failure as -1,
    // not as a null pointer.
    void* at = shmat(id, nullptr, SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) return "";
    int32_t slots[seat_count];
    // Copied out before shmdt, as the mapping must not be touched after that.
    std::memcpy(slots, at, sizeof slots);
    shmdt(at);
    std::string text;
    for (int32_t slot : slots) text += (text.empty() ? "" : " ") + std::to_string(slot);
    return text;
}

}  // namespace

// The steps build on each other: seat 1's message must be queued before seat 3 starts, to show
// that it waits there, and all three seats must have ended before the table is read and cleared.
static tour::Register duochat{{
    .name = "duochat",
    .order = 6,
    .summary = "paired seats on one message queue: seats 1 and 3 talk, seat 2 waits alone",
    .panes = {{"DuoChat seat 1", "DuoChat 1", "Enter a message"},
              {"DuoChat seat 2", "DuoChat 2", "Enter a message"},
              {"DuoChat seat 3", "DuoChat 3", "Enter a message"},
              {"DuoChat reset (press Enter once the others have ended)",
               "echo 'Press Enter to clear the seat table'; read answer; DuoChat 0",
               "Press Enter"}},
    .hint = "DuoChat 4   # the second pair's other seat; DuoChat 0 "
            "clears the seat table once all have ended",
    .run =
        [](tour::Tour& t) {
            t.say(
                "Seat 1 puts its pid into slot 1 of the 16-byte seat table "
                "(ftok(\".\", 29)); its partner is seat 3, not there yet");
            auto& one = t.scene.start("DuoChat", {"1"}, {.name = "seat 1"});
            t.expect(one, "Enter a message\n");

            t.say(
                "Seat 1 speaks before anyone listens: the message waits in the queue, "
                "typed with seat 1's pid");
            one.write("hello seat 3, are you there?\n");
            t.expect(one, "Successfully sent\n");

            t.say("Seat 2 sits down too; its partner would be seat 4, who never comes");
            auto& two = t.scene.start("DuoChat", {"2"}, {.name = "seat 2"});
            t.expect(two, "Enter a message\n");
            two.write("anyone on seat 4?\n");
            t.expect(two, "Successfully sent\n");

            t.say("Seat 3 arrives, finds seat 1's pid in slot 1 and takes the waiting message");
            auto& three = t.scene.start("DuoChat", {"3"}, {.name = "seat 3"});
            // Seat 3 must print seat 1's pid, the type under which the greeting was queued. Seat 1
            // can print its matching line only now, since seat 3's pid did not exist before.
            t.expect(three, "r = " + pid_of(one) + "\n");
            t.expect(three, "Message received = hello seat 3, are you there?\n");
            t.expect(one, "r = " + pid_of(three) + "\n");

            t.say("Seat 3 answers; only seat 1 takes messages typed with seat 3's pid");
            three.write("yes, loud and clear\n");
            t.expect(one, "Message received = yes, loud and clear\n");
            // This looks only at output that has arrived so far, so it comes after both seats have
            // shown a message. It works because "seat 4" occurs in seat 2's text alone; using
            // those words in another line typed here would break it.
            t.check(one.out().find("seat 4") == std::string::npos &&
                        three.out().find("seat 4") == std::string::npos,
                    "seat 2's message is for seat 4 alone");

            t.say(
                "Everyone leaves (Ctrl-C); their pids stay in the seat table until a "
                "run with seat 0 clears it");
            // Each seat is waited for after its signal, so none is still running when the table is
            // read. A System V segment outlives the processes that used it, so the pids can still
            // be read.
            for (auto* seat : {&one, &two, &three}) {
                seat->signal(SIGINT);
                seat->wait_exit();
            }
            std::string before = seat_table(t.scene);
            t.say("Seat table now: " + before);
            // The whole text is compared, so the order of the slots counts too: pids 501, 502 and
            // 503 must give "501 502 503 0". An unreadable table gives an empty text and fails.
            t.check(before == pid_of(one) + " " + pid_of(two) + " " + pid_of(three) + " 0",
                    "the seat table holds the pids of seats 1 to 3");

            t.say("DuoChat 0 clears all four slots and ends at once, printing nothing");
            auto& reset = t.scene.start("DuoChat", {"0"}, {.name = "reset"});
            // wait_exit is evaluated first, so the output is judged empty only after the process
            // has ended.
            t.check(stage::exited_with(reset.wait_exit(), 0) && reset.out().empty(),
                    "DuoChat 0 ends with status 0 and prints nothing");
            std::string after = seat_table(t.scene);
            t.say("Seat table now: " + after);
            t.check(after == "0 0 0 0", "all four slots are 0 again");
        },
}};

// Who speaks when decides the outcome, because the relay delivers only to clients that have
// already spoken. The list grows from Ann to Ann and Bob, then to all three.
static tour::Register relay_chat{{
    .name = "relay-chat",
    .order = 6,
    .summary = "three RelayTalkers chat through chat-relay on one message queue",
    .panes = {{"chat-relay", "chat-relay", "relaying type-10 messages"},
              {"RelayTalker (Ann)", "RelayTalker", "Enter a message"},
              {"RelayTalker (Bob)", "RelayTalker", "Enter a message"},
              {"RelayTalker (Cy)", "RelayTalker", "Enter a message"}},
    .hint = "RelayTalker   # one more client: say something first to make yourself known",
    .run =
        [](tour::Tour& t) {
            t.say("chat-relay takes the type-10 messages from the queue ftok(\".\", 29)");
            auto& relay = t.scene.start("chat-relay");
            t.expect(relay, "chat-relay: relaying type-10 messages\n");

            t.say("Three clients start; each reads only messages typed with its own pid");
            auto& ann = t.scene.start("RelayTalker", {}, {.name = "Ann"});
            auto& bob = t.scene.start("RelayTalker", {}, {.name = "Bob"});
            auto& cy = t.scene.start("RelayTalker", {}, {.name = "Cy"});
            // The prompt comes from a client's writer thread, so its reader may not be running
            // yet. That does no harm: a message typed with its pid waits in the queue.
            for (auto* p : {&ann, &bob, &cy}) t.expect(*p, "Enter a message\n");

            t.say(
                "The relay learns of a client from its first message: Ann speaks first, "
                "to nobody yet");
            ann.write("hello, anyone there?\n");
            // The relay prints this after adding Ann to its list, so waiting for it keeps Bob from
            // speaking too early; a text relayed before she is listed never reaches her. The count
            // is 0 because the writer is skipped.
            t.expect(relay, pid_of(ann) + ": \"hello, anyone there?\" to 0 clients\n");

            t.say("Bob answers: the relay knows Ann, so she hears him");
            bob.write("Bob here\n");
            // The relay lists a new writer before it delivers the text, so once Ann shows this,
            // Bob is known and will hear Cy.
            t.expect(ann, "Message received from - " + pid_of(bob) + " :\nBob here\n");

            t.say("Cy joins in; Ann and Bob both hear Cy");
            cy.write("Cy here too\n");
            t.expect(ann, "Message received from - " + pid_of(cy) + " :\nCy here too\n");
            t.expect(bob, "Message received from - " + pid_of(cy) + " :\nCy here too\n");

            t.say("Now Ann reaches both others; no one ever hears themselves");
            ann.write("welcome, both of you\n");
            t.expect(bob, "Message received from - " + pid_of(ann) + " :\nwelcome, both of you\n");
            t.expect(cy, "Message received from - " + pid_of(ann) + " :\nwelcome, both of you\n");
            // Three clients are listed and the writer is skipped, which leaves 2. The relay prints
            // this line only after its delivery loop.
            t.expect(relay, pid_of(ann) + ": \"welcome, both of you\" to 2 clients\n");
        },
}};

// The server keeps no past records, so both clients must be signed on before anyone types.
static tour::Register fifo_chat{{
    .name = "fifo-chat",
    .order = 6,
    .summary = "two MuxTalkers chat through fifo-chat-server over FIFOs, with select",
    .panes = {{"fifo-chat-server", "fifo-chat-server", "reading SERVER"},
              {"MuxTalker (Ann)", "MuxTalker", ""},
              {"MuxTalker (Bob)", "MuxTalker", ""}},
    .hint = "MuxTalker   # one more client: what the others write shows within ~2 s",
    .run =
        [](tour::Tour& t) {
            t.say("fifo-chat-server reads 266-byte records from the FIFO \"SERVER\"");
            auto& server = t.scene.start("fifo-chat-server");
            t.expect(server, "fifo-chat-server: reading SERVER\n");

            t.say(
                "Each MuxTalker makes a FIFO named by its pid and signs on with \"@init\"; "
                "the server opens that FIFO to write to it");
            auto& ann = t.scene.start("MuxTalker", {}, {.name = "Ann"});
            // The server prints this once it has opened Ann's FIFO and put her on its list. She
            // opens her end only after sending "@init", and the server allows 5 seconds for that.
            t.expect(server, pid_of(ann) + " signed on\n");
            auto& bob = t.scene.start("MuxTalker", {}, {.name = "Bob"});
            t.expect(server, pid_of(bob) + " signed on\n");

            t.say(
                "Ann types a line (there is no prompt); the server passes the record on "
                "to Bob, who may take up to ~2 s to show it: he watches keyboard and "
                "FIFO in turn, 2 s each");
            // Ann may be in her own 2-second FIFO wait when the line arrives, and Bob in his
            // keyboard wait when the record does, so about 4 seconds can pass between typing and
            // showing.
            ann.write("hi Bob, this is Ann\n");
            // Two clients are signed on and the writer is skipped, hence 1 and the singular
            // "client".
            t.expect(server, "From " + pid_of(ann) + ": \"hi Bob, this is Ann\" to 1 client\n");
            t.expect(bob, "From: " + pid_of(ann) + "\nMessage: hi Bob, this is Ann\n");

            t.say("Bob answers the same way");
            bob.write("hello Ann!\n");
            // The server forwards the record unchanged, so the sender shown is Bob's pid, which
            // his client stored once at its start.
            t.expect(ann, "From: " + pid_of(bob) + "\nMessage: hello Ann!\n");
        },
}};
