// MuxTalker against a server played by the test (which holds "SERVER" and
// the client's FIFO itself), and fifo-chat-server with real clients and
// with hostile sign-ons.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chat/tests/chat_ipc.hpp"

using namespace chat_test;

namespace {

// A 266-byte record with these fields, zero-filled behind them.
std::string record(const std::string& sender, const std::string& message) {
    std::string bytes(sizeof(fifo_record), '\0');
    bytes.replace(0, std::min(sender.size(), size_t{10}), sender.substr(0, 10));
    bytes.replace(10, std::min(message.size(), size_t{256}), message.substr(0, 256));
    return bytes;
}

// The read end of "SERVER", open before any client comes.
Fd server_end(const Scene& scene) {
    mkfifo(scene.path(server_fifo).c_str(), 0600);
    return Fd(open(scene.path(server_fifo).c_str(), O_RDONLY | O_NONBLOCK));
}

// The message text of a record, up to its NUL.
std::string message_of(const std::optional<std::string>& record) {
    return record ? text_of(record->substr(10)) : "<no record>";
}

// The write end of a FIFO, once its reader has come.
Fd writer_of(Scene& scene, const std::string& path) {
    int fd = -1;
    scene.until([&] { return (fd = open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
    return Fd(fd);
}

bool write_all(int fd, const std::string& bytes) {
    return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

class MuxTalkerTest : public ::testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(server.valid()) << std::strerror(errno);
        mux = &scene.start("MuxTalker");
        name = std::to_string(mux->pid());
        auto first = read_exact(server.get(), sizeof(fifo_record));
        ASSERT_TRUE(first) << "no sign-on record; stderr: " << mux->err();
        sign_on = *first;
        client = writer_of(scene, scene.path(name));
        ASSERT_TRUE(client.valid()) << "MuxTalker never opened its FIFO: " << mux->err();
    }
    // A typed line and the record it makes on "SERVER".
    std::string send_line(const std::string& typed) {
        mux->write(typed);
        auto got = read_exact(server.get(), sizeof(fifo_record));
        return got ? *got : "<no record>";
    }

    Scene scene{"mux"};
    Fd server = server_end(scene);
    Process* mux = nullptr;
    std::string name;
    std::string sign_on;
    Fd client;
};

}  // namespace

TEST_F(MuxTalkerTest, SignsOnWithItsPid) {
    EXPECT_EQ(sign_on, record(name, "@init"));
    struct stat st {};
    ASSERT_EQ(stat(scene.path(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Lines go out as whole records, no prompt: an empty line sends the record
// again, a long line its first 255 characters.
TEST_F(MuxTalkerTest, TypedLinesBecomeRecords) {
    EXPECT_EQ(send_line("hello\n"), record(name, "hello"));
    EXPECT_EQ(send_line("\n"), record(name, "hello"));

    std::string long_line;
    for (int i = 0; i < 300; ++i) long_line += static_cast<char>('a' + i % 26);
    EXPECT_EQ(send_line(long_line + "\n"), record(name, long_line.substr(0, 255)));

    // Behind a shorter text the rest of the earlier one may stay; only the
    // text up to its NUL counts.
    std::string short_one = send_line("hi\n");
    EXPECT_EQ(short_one.substr(0, 13), record(name, "hi").substr(0, 13));
    EXPECT_EQ(short_one.size(), sizeof(fifo_record));

    // Two lines written at once are both sent: none waits in a buffer.
    mux->write("one\ntwo\n");
    EXPECT_EQ(message_of(read_exact(server.get(), sizeof(fifo_record))), "one");
    EXPECT_EQ(message_of(read_exact(server.get(), sizeof(fifo_record))), "two");
    EXPECT_EQ(mux->out(), "");
}

TEST_F(MuxTalkerTest, EmptyFirstLineSignsOnAgain) {
    EXPECT_EQ(send_line("\n"), record(name, "@init"));
}

// Records from the server are printed field by field, each field only up
// to its NUL or its end.
TEST_F(MuxTalkerTest, PrintsServerRecords) {
    ASSERT_TRUE(write_all(client.get(), record("42", "hi")));
    EXPECT_TRUE(mux->expect("From: 42\nMessage: hi\n"));

    ASSERT_TRUE(write_all(client.get(), std::string(10, 'S') + std::string(256, 'M')));
    EXPECT_TRUE(mux->expect("From: " + std::string(10, 'S') +
                            "\nMessage: " + std::string(256, 'M') + "\n"));

    // A short record shows nothing of the one before it.
    ASSERT_TRUE(write_all(client.get(), record("7", "ok").substr(0, 12)));
    EXPECT_TRUE(mux->expect("From: 7\nMessage: ok\n"));
    EXPECT_EQ(mux->err(), "");
}

// The server closing its end silences the client but lines still go out;
// with the keyboard gone as well, the client waits without spinning.
TEST_F(MuxTalkerTest, ServerClosingItsEnd) {
    client.reset();
    EXPECT_EQ(send_line("still here\n"), record(name, "still here"));
    EXPECT_EQ(mux->out(), "");

    mux->close_stdin();
    double before = mux->cpu_seconds();
    EXPECT_TRUE(mux->silent_for(3s));
    EXPECT_TRUE(mux->running());
    EXPECT_LT(mux->cpu_seconds() - before, 0.3) << "spinning on two ended inputs";

    // A new writer on the FIFO is heard again.
    Fd again = writer_of(scene, scene.path(name));
    ASSERT_TRUE(write_all(again.get(), record("9", "back")));
    EXPECT_TRUE(mux->expect("From: 9\nMessage: back\n"));
}

// At the end of input the client stops reading the keyboard and goes on
// printing what arrives.
TEST_F(MuxTalkerTest, EndOfInputKeepsPrinting) {
    mux->write("last line");  // no line end before the end
    mux->close_stdin();
    EXPECT_EQ(message_of(read_exact(server.get(), sizeof(fifo_record))), "last line");
    ASSERT_TRUE(write_all(client.get(), record("5", "later")));
    EXPECT_TRUE(mux->expect("From: 5\nMessage: later\n"));
    EXPECT_FALSE(read_exact(server.get(), sizeof(fifo_record), 2500ms))
        << "nothing is sent after the end";
    EXPECT_LT(mux->cpu_seconds(), 0.5);
}

// If its own FIFO cannot be opened the client says so and ends; a link in
// its place is refused, not followed.
TEST(MuxTalkerFailures, OwnFifoCannotBeOpened) {
    Scene scene("mux");
    ASSERT_EQ(mkfifo(scene.path(server_fifo).c_str(), 0600), 0);
    auto& mux = scene.start("MuxTalker");
    std::string own = scene.path(std::to_string(mux.pid()));
    // It makes its FIFO, then waits for a reader of "SERVER": swap the FIFO
    // for a link to nowhere meanwhile.
    struct stat st {};
    ASSERT_TRUE(scene.until([&] { return stat(own.c_str(), &st) == 0; }));
    ASSERT_EQ(unlink(own.c_str()), 0);
    ASSERT_EQ(symlink("nowhere", own.c_str()), 0);

    Fd server(open(scene.path(server_fifo).c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(read_exact(server.get(), sizeof(fifo_record)));
    EXPECT_TRUE(mux.expect_err("MuxTalker: " + std::to_string(mux.pid()) +
                               " refused: a symbolic link\n"
                               "Client fifo not opened: Permission denied\n"));
    EXPECT_EXIT_CODE(mux.wait_exit(), 0);
}

// Two clients through fifo-chat-server hear each other.
TEST(FifoChatServer, ClientsHearEachOther) {
    Scene scene("fifo-chat");
    auto& server = scene.start("fifo-chat-server");
    ASSERT_TRUE(server.expect("fifo-chat-server: reading SERVER\n"));
    auto& ann = scene.start("MuxTalker", {}, {.name = "ann"});
    ASSERT_TRUE(server.expect(std::to_string(ann.pid()) + " signed on\n"));
    auto& bob = scene.start("MuxTalker", {}, {.name = "bob"});
    ASSERT_TRUE(server.expect(std::to_string(bob.pid()) + " signed on\n"));

    ann.write("hello bob\n");
    EXPECT_TRUE(bob.expect("From: " + std::to_string(ann.pid()) + "\nMessage: hello bob\n"));
    bob.write("hi ann\n");
    EXPECT_TRUE(ann.expect("From: " + std::to_string(bob.pid()) + "\nMessage: hi ann\n"));
    EXPECT_TRUE(server.expect("to 1 client\n"));
    EXPECT_EQ(ann.out().find("hello bob"), std::string::npos) << "nobody hears themselves";

    struct stat st {};
    ASSERT_EQ(stat(scene.path(server_fifo).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A sender field names a file only as a plain pid, never through a link,
// and only a FIFO is written to.
TEST(FifoChatServer, SignOnNamesAreCheckedBeforeUse) {
    Scene scene("fifo-chat");
    auto& server = scene.start("fifo-chat-server");
    ASSERT_TRUE(server.expect("fifo-chat-server: reading SERVER\n"));

    // Traps: a link to a FIFO with a reader, and a regular file.
    ASSERT_EQ(mkfifo(scene.path("target").c_str(), 0600), 0);
    Fd target(open(scene.path("target").c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_EQ(symlink("target", scene.path("555").c_str()), 0);
    { Fd file(open(scene.path("777").c_str(), O_CREAT | O_WRONLY, 0600)); }

    Fd to_server(open(scene.path(server_fifo).c_str(), O_WRONLY));
    ASSERT_TRUE(to_server.valid());
    struct Case {
        std::string sender;
        std::string report;
    };
    const Case cases[] = {
        {"../target", "refused a sign-on from \"../target\": not a process id\n"},
        {"", "refused a sign-on from \"\": not a process id\n"},
        {"12a", "refused a sign-on from \"12a\": not a process id\n"},
        {"555", "555 refused: a symbolic link\n"},
        {"777", "777 refused: not a FIFO\n"},
        {"888", "cannot open 888: No such file or directory\n"},
        {std::string(10, '1'), "dropped a record whose sender has no end\n"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_all(to_server.get(), record(c.sender, "@init")));
        EXPECT_TRUE(server.expect_err("fifo-chat-server: " + c.report)) << c.sender;
    }
    ASSERT_TRUE(write_all(to_server.get(), record("1", "anyone?")));
    EXPECT_TRUE(server.expect("From 1: \"anyone?\" to 0 clients\n"));

    char byte;
    EXPECT_LE(read(target.get(), &byte, 1), 0) << "nothing reached the FIFO behind the link";
    struct stat st {};
    ASSERT_EQ(stat(scene.path("777").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "nothing was written into the regular file";
    EXPECT_EQ(server.out().find("signed on"), std::string::npos);
}
