// The chat clients and their peers against another user's objects, a
// planted "SERVER" link and messages that carry terminal control bytes.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "chat/tests/chat_ipc.hpp"
#include "testkit/pidns.hpp"

using namespace chat_test;

namespace {

const std::string hostile = "\x1b]0;owned\x07\x1b[2Jhi \xc3\xa9";
const std::string shown = "\\x1B]0;owned\\x07\\x1B[2Jhi \xc3\xa9";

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
    struct Case {
        const char* program;
        const char* report;
        int status;
    };
    for (const Case& c :
         {Case{"MuxTalker", "Server fifo not opened: Permission denied\n", 0},
          Case{"fifo-chat-server", "fifo-chat-server: open SERVER: Permission denied\n", 1}}) {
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
    REQUIRE_ROOT();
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
