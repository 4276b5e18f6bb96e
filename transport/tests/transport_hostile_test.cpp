// accept-peer against a data segment that carries terminal control bytes.
#include <cstring>
#include <string>

#include "testkit/gtest.hpp"
#include "transport/tests/segments.hpp"
#include "transport/transport.hpp"

using namespace stage;
using namespace transport_test;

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

    send_to(side.get(), request_8000_8002, "127.0.0.2");
    ASSERT_TRUE(peer.expect("Got\n"));
    send_to(side.get(), ack_8000_8002, "127.0.0.2");
    std::string data = bytes({0x40, 0x1F, 0x42, 0x1F, 0, 0, 0, 1, 3, 0, 0, 0}) +
                       "\x1b]0;owned\x07\x1b[2Jhi \xc3\xa9";
    send_to(side.get(), data, "127.0.0.2");
    EXPECT_TRUE(
        peer.expect("Data from 127.0.0.1: \"\\x1B]0;owned\\x07\\x1B[2Jhi \xc3\xa9\" (seq 3)\n"))
        << peer.out();
    EXPECT_EXIT_CODE(peer.wait_exit(), 0);
}
