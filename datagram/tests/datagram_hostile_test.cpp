// The datagram programs against datagrams that carry terminal control
// bytes: what they print shows them escaped, what they send back does not.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testkit/gtest.hpp"

using namespace stage;

namespace {

// ESC ] 0 ; ... BEL retitles a terminal, ESC [ 2 J clears it; then UTF-8.
const std::string hostile = "\x1b]0;owned\x07\x1b[2Jhi \xc3\xa9";
const std::string shown = "\\x1B]0;owned\\x07\\x1B[2Jhi \xc3\xa9";

void send_to(const Fd& from, const std::string& payload, uint16_t port) {
    sockaddr_in to = endpoint("127.0.0.1", port);
    ASSERT_EQ(sendto(from.get(), payload.data(), payload.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);
}

// Write system calls the process has made so far (/proc/PID/io, syscw).
long writes_of(pid_t pid) {
    std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
    size_t at = io.find("syscw: ");
    return at == std::string::npos ? -1 : std::atol(io.c_str() + at + 7);
}

// What has arrived on `fd` until it holds `text` (or the deadline passes).
std::string read_until(int fd, const std::string& text, Duration timeout = default_timeout) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace

// The echo server prints the datagram escaped and answers it byte for byte
// (letters made capitals). Its line exists before the answer leaves: with
// its standard output full, it is held in the write of that line and has
// sent nothing yet. One write for the line, one for the next "waiting...".
TEST(DatagramHostile, EchoHostPrintsControlBytesEscapedBeforeItAnswers) {
    RecordProperty("programs", "CapsEchoHost");
    RecordProperty("attack", "a datagram holding ESC ] 0 ; ... BEL ESC [ 2 J");
    RecordProperty("checked",
                   "printed escaped, the line written before the answer is sent, the next "
                   "\"waiting...\" after it; the answer byte-exact");
    Scene scene{"datagram-hostile"};
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    Fd out_read(out[0]), out_write(out[1]);
    const int page = 4096;
    ASSERT_EQ(fcntl(out_write.get(), F_SETPIPE_SZ, page), page);
    auto& host = scene.start("CapsEchoHost", {}, {.out = out_write.get()});
    ASSERT_NE(read_until(out_read.get(), "Successful..\nwaiting...\n").find("waiting...\n"),
              std::string::npos);
    Fd from = udp_socket("127.0.0.1", 0);
    ASSERT_TRUE(from.valid());

    // Fill the host's standard output: its next write blocks.
    ASSERT_EQ(write(out_write.get(), std::string(page, '.').data(), page), page);
    long before = writes_of(host.pid());
    ASSERT_GE(before, 0) << "no /proc/PID/io";
    send_to(from, hostile, 8002);
    ASSERT_TRUE(scene.until([&] { return blocked_in(host.pid()) == SYS_write; }));
    char none;
    EXPECT_LT(recv(from.get(), &none, 1, MSG_DONTWAIT | MSG_PEEK), 0)
        << "the answer left before the host's line was written";

    std::string printed = read_until(out_read.get(), "\nwaiting...\n");
    auto answer = receive(from.get());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, "\x1b]0;OWNED\x07\x1b[2JHI \xc3\xa9");
    EXPECT_EQ(printed, std::string(page, '.') + "Receiving: " + shown + "\nwaiting...\n");
    EXPECT_EQ(writes_of(host.pid()) - before, 2) << "the line, then the next \"waiting...\"";
}

// The listener, the echo client and the raw tap show what anyone sent
// them with its control bytes escaped.
TEST(DatagramHostile, ListenersPrintControlBytesEscaped) {
    RecordProperty("programs", "BeaconListener, CapsEchoCaller, PayloadTap");
    RecordProperty("attack", "a datagram (or answer) holding ESC ] 0 ; ... BEL ESC [ 2 J");
    RecordProperty("checked", "printed escaped");
    Fd from = udp_socket("127.0.0.1", 0);
    ASSERT_TRUE(from.valid());
    {
        Scene scene{"datagram-hostile"};
        auto& listener = scene.start("BeaconListener", {"9005"});
        ASSERT_TRUE(listener.expect("Done!..\n"));
        ASSERT_TRUE(scene.until([] { return socket_bound("udp", "127.0.0.1", 9005); }));
        send_to(from, hostile, 9005);
        EXPECT_TRUE(listener.expect("Reading: " + shown + "\n")) << listener.out();
    }
    {
        // The test plays the echo server, and answers with the hostile bytes.
        Scene scene{"datagram-hostile"};
        Fd server = udp_socket("127.0.0.1", 8002);
        ASSERT_TRUE(server.valid());
        auto& caller = scene.start("CapsEchoCaller", {"9006"});
        caller.write("hello\n");
        auto got = receive(server.get());
        ASSERT_TRUE(got) << caller.err();
        ASSERT_EQ(sendto(server.get(), hostile.data(), hostile.size(), 0,
                         reinterpret_cast<const sockaddr*>(&got->from), sizeof got->from),
                  static_cast<ssize_t>(hostile.size()));
        EXPECT_TRUE(caller.expect("Received: " + shown + "\n")) << caller.out();
    }
    {
        REQUIRE_RAW_PRIVILEGE();
        Scene scene{"datagram-hostile"};
        auto& tap = scene.start("PayloadTap");
        ASSERT_TRUE(scene.until([] { return socket_bound("raw", "127.0.0.1", 17); }));
        send_to(from, hostile, 8000);
        EXPECT_TRUE(tap.expect("Reading: " + shown + "\n")) << tap.out();
    }
}
