// accept-peer against a data segment that carries terminal control bytes.
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "testkit/gtest.hpp"
#include "transport/transport.hpp"

using namespace testkit;

namespace {

void send_to(int fd, const std::string& payload, const char* to) {
    sockaddr_in addr = endpoint(to, 0);
    ASSERT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                     sizeof addr),
              static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);
}

}  // namespace

// Whoever connects chooses the data: ESC ] 0 ; ... BEL ESC [ 2 J is printed
// escaped, UTF-8 as it came.
TEST(TransportHostile, AcceptPeerPrintsControlBytesEscaped) {
    RecordProperty("programs", "accept-peer");
    RecordProperty("attack", "a data segment holding ESC ] 0 ; ... BEL ESC [ 2 J");
    RecordProperty("checked", "printed escaped");
    REQUIRE_RAW_PRIVILEGE();
    Scene scene{"transport-hostile"};
    Fd side = raw_socket(transport_protocol, "127.0.0.1");
    ASSERT_TRUE(side.valid()) << std::strerror(errno);
    auto& peer = scene.start("accept-peer", {"-n", "1"});
    ASSERT_TRUE(peer.expect("Waiting for a connection request on 127.0.0.2\n"));

    send_to(side.get(), bytes({0x40, 0x1F, 0x42, 0x1F, 1, 0, 0, 0}), "127.0.0.2");  // request
    ASSERT_TRUE(peer.expect("Got\n"));
    send_to(side.get(), bytes({0x40, 0x1F, 0x42, 0x1F, 0, 0, 1, 0}), "127.0.0.2");  // ack
    std::string data = bytes({0x40, 0x1F, 0x42, 0x1F, 0, 0, 0, 1, 3, 0, 0, 0}) +
                       "\x1b]0;owned\x07\x1b[2Jhi \xc3\xa9";
    send_to(side.get(), data, "127.0.0.2");
    EXPECT_TRUE(
        peer.expect("Data from 127.0.0.1: \"\\x1B]0;owned\\x07\\x1B[2Jhi \xc3\xa9\" (seq 3)\n"))
        << peer.out();
    EXPECT_EXIT_CODE(peer.wait_exit(), 0);
}
