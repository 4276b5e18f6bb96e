// The chat clients and their peers against another user's objects, a
// planted "SERVER" link, messages that carry terminal control bytes, a
// client that stops reading and one client too many.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "chat/tests/chat_ipc.hpp"
#include "stage/pidns.hpp"

using namespace chat_test;

namespace {

const std::string hostile = "\x1b]0;owned\x07\x1b[2Jhi \xc3\xa9";
const std::string shown = "\\x1B]0;owned\\x07\\x1B[2Jhi \xc3\xa9";

// The two programs that open SERVER: a refused FIFO is followed by each
// one's own report of the failed open, and its exit status.
struct ServerOpener {
    const char* program;
    const char* report;
    int status;
};
const ServerOpener server_openers[] = {
    {"MuxTalker", "Server fifo not opened: Permission denied\n", 0},
    {"fifo-chat-server", "fifo-chat-server: open SERVER: Permission denied\n", 1},
};

}  // namespace

// User nobody makes the chat's object first, open to all: anyone could read
// the talk or speak in it. Each program refuses, naming the key and the
// owner, and stops with its own set-up message.
TEST(ChatHostile, RefusesObjectsMadeByAnotherUser) {
    RecordProperty("programs", "DuoChat, RelayTalker, chat-relay");
    RecordProperty("attack", "user nobody makes the seat table or the queue first (mode 0666)");
    RecordProperty("checked", "each refused with key and owner, then its own report");
    REQUIRE_ROOT();
    struct Case {
        const char* program;
        std::vector<std::string> args;
        bool segment;         // nobody makes the seat table, else the queue
        const char* message;  // the program's own report
        int status;
    };
    for (const Case& c : {
             Case{"DuoChat", {"1"}, true, "Shared memory not created", 0},
             Case{"RelayTalker", {}, false, "Message queue not created", 0},
             Case{"chat-relay", {}, false, "chat-relay: msgget", 1},
         }) {
        SCOPED_TRACE(c.program);
        Scene scene{"chat-hostile"};
        key_t key = chat_key(scene);
        ASSERT_TRUE(as_foreign_user([&] {
            return c.segment ? shmget(key, seat_table_size, IPC_CREAT | 0666) >= 0
                             : msgget(key, IPC_CREAT | 0666) >= 0;
        }));
        auto& p = scene.start(c.program, c.args);
        EXPECT_EXIT_CODE(p.wait_exit(), c.status);
        std::string object = c.segment ? "shared memory" : "message queue";
        EXPECT_NE(p.err().find("refused the " + object + " with key " + key_text(key) +
                               ": it belongs to uid 65534"),
                  std::string::npos)
            << p.err();
        EXPECT_NE(p.err().find(std::string(c.message) + ": Permission denied\n"), std::string::npos)
            << p.err();
    }
}

// "SERVER" planted as a symbolic link to a file: neither MuxTalker nor
// fifo-chat-server follows it; each refuses clearly and the file keeps its
// bytes (MuxTalker would write its 266-byte sign-on over them).
TEST(ChatHostile, RefusesAServerFifoThatIsASymbolicLink) {
    RecordProperty("programs", "MuxTalker, fifo-chat-server");
    RecordProperty("attack", "SERVER planted as a symbolic link to a file");
    RecordProperty("checked", "both refuse; the file keeps its bytes");
    for (const ServerOpener& c : server_openers) {
        SCOPED_TRACE(c.program);
        Scene scene{"chat-hostile"};
        const std::string precious = "root's file\n";
        std::ofstream(scene.path("precious")) << precious;
        ASSERT_EQ(symlink("precious", scene.path(server_fifo).c_str()), 0);

        auto& p = scene.start(c.program);
        EXPECT_EXIT_CODE(p.wait_exit(), c.status);
        EXPECT_NE(
            p.err().find(std::string(c.program) + ": SERVER refused: a symbolic link\n" + c.report),
            std::string::npos)
            << p.err();
        EXPECT_EQ(read_file(scene.path("precious")), precious);
    }
}

// User nobody makes "SERVER" first, open to all, in a directory anyone may
// write to: MuxTalker would send its sign-on and every line to nobody, and
// the server would read what nobody writes. Both refuse it, naming the
// owner; nothing is written into it.
TEST(ChatHostile, RefusesAServerFifoMadeByAnotherUser) {
    RecordProperty("programs", "MuxTalker, fifo-chat-server");
    RecordProperty("attack", "user nobody makes SERVER first (mode 0666) in a mode-1777 directory");
    RecordProperty("checked", "both refuse it naming the owner; nothing reaches it");
    REQUIRE_ROOT();
    for (const ServerOpener& c : server_openers) {
        SCOPED_TRACE(c.program);
        Scene scene{"chat-hostile"};
        ASSERT_TRUE(plant_foreign_fifo(scene.dir(), server_fifo));
        // nobody's reading end: a program that took the FIFO would not wait.
        Fd nobody(open(scene.path(server_fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(nobody.valid());
        auto& p = scene.start(c.program);
        EXPECT_EXIT_CODE(p.wait_exit(), c.status);
        EXPECT_NE(p.err().find(std::string(c.program) + ": SERVER refused: owned by uid 65534\n" +
                               c.report),
                  std::string::npos)
            << p.err();
        char byte;
        EXPECT_LE(read(nobody.get(), &byte, 1), 0) << "something was written into nobody's FIFO";
    }

    // A client FIFO that nobody made: the server does not write into it.
    Scene scene{"chat-hostile"};
    auto& server = scene.start("fifo-chat-server");
    ASSERT_TRUE(server.expect("fifo-chat-server: reading SERVER\n"));
    ASSERT_TRUE(plant_foreign_fifo(scene.dir(), "4242"));
    Fd nobody(open(scene.path("4242").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    Fd to_server(open(scene.path(server_fifo).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(nobody.valid() && to_server.valid());
    fifo_record sign_on{};
    std::strcpy(sign_on.sender, "4242");
    std::strcpy(sign_on.message, "@init");
    ASSERT_EQ(write(to_server.get(), &sign_on, sizeof sign_on),
              static_cast<ssize_t>(sizeof sign_on));
    EXPECT_TRUE(server.expect_err("fifo-chat-server: 4242 refused: owned by uid 65534\n"))
        << server.err();
    char byte;
    EXPECT_LE(read(nobody.get(), &byte, 1), 0) << "the server wrote into nobody's FIFO";
}

// A message holding ESC ] 0 ; ... BEL ESC [ 2 J is printed with its control
// bytes escaped (UTF-8 as it came), by the FIFO client and the queue client.
TEST(ChatHostile, ControlBytesInMessagesArePrintedEscaped) {
    RecordProperty("programs", "MuxTalker, RelayTalker");
    RecordProperty("attack", "a message holding ESC ] 0 ; ... BEL ESC [ 2 J");
    RecordProperty("checked", "printed escaped, UTF-8 as it came");
    {
        Scene scene{"chat-hostile"};
        mkfifo(scene.path(server_fifo).c_str(), 0600);
        Fd server(open(scene.path(server_fifo).c_str(), O_RDONLY | O_NONBLOCK));
        ASSERT_TRUE(server.valid());
        auto& mux = scene.start("MuxTalker");
        ASSERT_TRUE(read_exact(server.get(), sizeof(fifo_record))) << mux.err();
        int fd = -1;
        std::string own = scene.path(std::to_string(mux.pid()));
        ASSERT_TRUE(
            scene.until([&] { return (fd = open(own.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
        Fd client(fd);
        std::string record(sizeof(fifo_record), '\0');
        record.replace(0, 1, "5");
        record.replace(10, hostile.size(), hostile);
        ASSERT_EQ(write(client.get(), record.data(), record.size()),
                  static_cast<ssize_t>(record.size()));
        EXPECT_TRUE(mux.expect("From: 5\nMessage: " + shown + "\n")) << mux.out();
    }
    {
        Scene scene{"chat-hostile"};
        int msq = chat_queue(scene);
        ASSERT_GE(msq, 0);
        auto& talker = scene.start("RelayTalker");
        ASSERT_TRUE(talker.expect("Enter a message\n"));
        int32_t sender = 4242;
        std::string payload(reinterpret_cast<const char*>(&sender), sizeof sender);
        payload += hostile;
        payload.resize(relay_payload_size, '\0');
        ASSERT_TRUE(put_message(msq, talker.pid(), payload));
        EXPECT_TRUE(talker.expect("Message received from - 4242 :\n" + shown + "\n"))
            << talker.out();
    }
}

// One RelayTalker is stopped (Ctrl-Z) while others chat on: every line
// would pile up for it until the queue is full, and then the relay, and
// every client that sends, would wait in msgsnd for good. The relay drops
// the client that lets its messages pile up instead, and takes them out of
// the queue; the client is back once it speaks again.
TEST(ChatHostile, StoppedRelayClientIsDroppedNotWaitedFor) {
    RecordProperty("programs", "chat-relay");
    RecordProperty("attack",
                   "one RelayTalker stopped by SIGSTOP while two other clients chat on, past the "
                   "queue's capacity");
    RecordProperty("checked",
                   "every line of the others delivered and no send waits long; the stopped "
                   "client dropped with a report and its waiting messages taken out; after "
                   "SIGCONT and a line of its own it hears the others again");
    Scene scene{"chat-stopped"};
    int msq = chat_queue(scene);
    ASSERT_GE(msq, 0);
    msqid_ds ds{};
    ASSERT_EQ(msgctl(msq, IPC_STAT, &ds), 0);
    const long capacity = static_cast<long>(ds.msg_qbytes / relay_payload_size);

    auto& relay = scene.start("chat-relay");
    ASSERT_TRUE(relay.expect("chat-relay: relaying type-10 messages\n"));

    // The two who chat on are played by the test, which takes their
    // messages at once. Their pids are those of live processes (the relay
    // drops a client whose process has gone): the test's own and a sleeper's.
    auto& sleeper = scene.start("/bin/sleep", {"600"});
    const int32_t ann = getpid(), bob = sleeper.pid();
    // A client sends waiting for room: here a deadline stands for the wait.
    auto say = [&](int32_t who, const std::string& text) {
        return scene.until([&] { return put_message(msq, relay_type, relay_payload(who, text)); });
    };
    auto heard = [&](int32_t who) {
        return text_of(take_message(scene, msq, who, relay_payload_size).value_or("").substr(4));
    };
    ASSERT_TRUE(say(ann, "ann here"));
    ASSERT_TRUE(relay.expect("new client " + std::to_string(ann) + "\n"));
    ASSERT_TRUE(say(bob, "bob here"));
    ASSERT_TRUE(relay.expect("new client " + std::to_string(bob) + "\n"));
    EXPECT_EQ(heard(ann), "bob here");

    // The one to be stopped, a real RelayTalker, joins last.
    auto& stopped = scene.start("RelayTalker");
    const std::string stopped_pid = std::to_string(stopped.pid());
    ASSERT_TRUE(stopped.expect("Enter a message\n"));
    ASSERT_TRUE(stopped.write("back soon\n"));
    ASSERT_TRUE(relay.expect("new client " + stopped_pid + "\n"));
    EXPECT_EQ(heard(ann), "back soon");
    EXPECT_EQ(heard(bob), "back soon");

    stopped.signal(SIGSTOP);
    ASSERT_TRUE(scene.until([&] { return state_of(stopped.pid()) == 'T'; }));
    for (long k = 0; k < capacity + 20; ++k) {
        const bool from_ann = k % 2 == 0;
        const std::string text = "line " + std::to_string(k);
        ASSERT_TRUE(say(from_ann ? ann : bob, text)) << text << ": the queue stays full";
        ASSERT_EQ(heard(from_ann ? bob : ann), text) << "not delivered";
    }
    EXPECT_TRUE(
        relay.expect_err("chat-relay: client " + stopped_pid + " does not read: dropped, with "));
    EXPECT_FALSE(take_message(scene, msq, stopped.pid(), relay_payload_size, 0ms))
        << "its waiting messages are taken out";

    stopped.signal(SIGCONT);
    ASSERT_TRUE(stopped.write("back again\n"));
    EXPECT_TRUE(relay.expect("new client " + stopped_pid + "\n"));
    ASSERT_TRUE(say(ann, "welcome back"));
    EXPECT_TRUE(
        stopped.expect("Message received from - " + std::to_string(ann) + " :\nwelcome back\n"));
}

// The FIFO chat server has room for 32 clients. A 33rd MuxTalker waits in
// the open of its own FIFO until the server opens it, and would wait in
// silence for ever: the server opens it, writes one record saying the chat
// is full, closes it, and logs a line.
TEST(ChatHostile, NewcomerToAFullFifoChatIsTold) {
    RecordProperty("programs", "fifo-chat-server");
    RecordProperty("attack", "a 33rd MuxTalker signs on while 32 clients fill the chat");
    RecordProperty("checked",
                   "it gets one record saying the chat is full and its FIFO closed; the server "
                   "logs it and still serves the 32");
    Scene scene{"chat-full"};
    auto& server = scene.start("fifo-chat-server");
    ASSERT_TRUE(server.expect("fifo-chat-server: reading SERVER\n"));
    Fd to_server(open(scene.path(server_fifo).c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(to_server.valid());

    // 32 clients played by the test: a FIFO each, held open for reading.
    std::vector<Fd> clients;
    for (int i = 0; i < 32; ++i) {
        const std::string name = std::to_string(90000 + i);
        ASSERT_EQ(mkfifo(scene.path(name).c_str(), 0600), 0);
        clients.emplace_back(open(scene.path(name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(clients.back().valid());
        fifo_record on{};
        memcpy(on.sender, name.data(), name.size());
        memcpy(on.message, sign_on_text, sizeof sign_on_text);
        ASSERT_EQ(write(to_server.get(), &on, sizeof on), static_cast<ssize_t>(sizeof on));
        ASSERT_TRUE(server.expect(name + " signed on\n"));
    }

    auto& late = scene.start("MuxTalker", {}, {.name = "33rd"});
    const std::string late_pid = std::to_string(late.pid());
    EXPECT_TRUE(
        late.expect("From: server\nMessage: the chat is full (32 clients); try again later\n"));
    EXPECT_TRUE(server.expect_err("fifo-chat-server: no room for " + late_pid +
                                  ": told it the chat is full\n"));
    EXPECT_TRUE(late.running());

    // The 32 still hear each other, and only they: 31 besides the sender.
    fifo_record hello{};
    memcpy(hello.sender, "90000", 5);
    memcpy(hello.message, "still here", 10);
    ASSERT_EQ(write(to_server.get(), &hello, sizeof hello), static_cast<ssize_t>(sizeof hello));
    EXPECT_TRUE(server.expect("From 90000: \"still here\" to 31 clients\n"));
    auto heard = read_exact(clients[31].get(), sizeof(fifo_record));
    ASSERT_TRUE(heard);
    EXPECT_EQ(text_of(heard->substr(10)), "still here");
}

// Type 10 is the relay's, and inside a fresh pid namespace (a container) 10
// is a real pid: a RelayTalker with pid 10 would take what its fellows send
// to the relay, and the relay what is meant for it. The client steps off
// that pid at start: the relay and its fellows see it under another, the
// chat works as ever, and its first process ends as the client ends.
TEST(ChatHostile, RelayTalkerWithPidTenStillChats) {
    RecordProperty("programs", "RelayTalker, chat-relay");
    RecordProperty("attack", "a RelayTalker started with pid 10 in a fresh pid namespace");
    RecordProperty("checked",
                   "the relay sees it under another pid and relays both ways; the process "
                   "started ends as the client does");
    REQUIRE_CHOSEN_PIDS();
    FreshPidNamespace fresh;
    ASSERT_TRUE(fresh.entered()) << std::strerror(errno);
    Scene scene("relay-pid-ten");
    auto& relay = scene.start("chat-relay");
    ASSERT_TRUE(relay.expect("chat-relay: relaying type-10 messages\n"));
    ASSERT_LT(inner_pid(relay.pid()), 10);
    ASSERT_TRUE(fill_pids_before(scene, 10));
    auto& ten = scene.start("RelayTalker", {}, {.name = "ten"});
    ASSERT_EQ(inner_pid(ten.pid()), 10);
    ASSERT_TRUE(ten.expect("Enter a message\n"));
    std::vector<pid_t> children = children_of(ten.pid(), true);
    ASSERT_EQ(children.size(), 1u) << "the client goes on in one child";
    const std::string moved = std::to_string(inner_pid(children[0]));
    auto& other = scene.start("RelayTalker", {}, {.name = "other"});
    ASSERT_TRUE(other.expect("Enter a message\n"));
    const std::string other_pid = std::to_string(inner_pid(other.pid()));

    ten.write("from ten\n");
    EXPECT_TRUE(relay.expect("new client " + moved + "\n")) << relay.out();
    EXPECT_TRUE(relay.expect(moved + ": \"from ten\" to 0 clients\n")) << relay.out();
    other.write("hello\n");
    EXPECT_TRUE(ten.expect("Message received from - " + other_pid + " :\nhello\n"));
    EXPECT_TRUE(relay.expect(other_pid + ": \"hello\" to 1 client\n")) << relay.out();
    ten.write("back\n");
    EXPECT_TRUE(other.expect("Message received from - " + moved + " :\nback\n"));

    // The client ends by a signal: so does the process that was started.
    kill(children[0], SIGTERM);
    auto status = ten.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << describe_status(status);
}
