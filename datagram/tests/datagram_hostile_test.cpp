// The datagram programs against datagrams that carry terminal control
// bytes: what they print shows them escaped, what they send back does not.
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "testkit/gtest.hpp"

using namespace testkit;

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

}  // namespace

// The echo server prints the datagram escaped and answers it byte for
// byte (letters made capitals), both of its lines in one write.
TEST(DatagramHostile, EchoHostPrintsControlBytesEscapedInOneWrite) {
    RecordProperty("programs", "CapsEchoHost");
    RecordProperty("attack", "a datagram holding ESC ] 0 ; ... BEL ESC [ 2 J");
    RecordProperty(
        "checked",
        "printed escaped in one write with the next \"waiting...\"; the answer byte-exact");
    Scene scene{"datagram-hostile"};
    auto& host = scene.start("CapsEchoHost");
    ASSERT_TRUE(host.expect("Successful..\nwaiting...\n"));
    Fd from = udp_socket("127.0.0.1", 0);
    ASSERT_TRUE(from.valid());

    long before = writes_of(host.pid());
    ASSERT_GE(before, 0) << "no /proc/PID/io";
    send_to(from, hostile, 8002);
    auto answer = receive(from.get());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->bytes, "\x1b]0;OWNED\x07\x1b[2JHI \xc3\xa9");
    EXPECT_TRUE(host.expect("Receiving: " + shown + "\nwaiting...\n")) << host.out();
    EXPECT_EQ(writes_of(host.pid()) - before, 1) << "two lines, one write";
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
