// The raw-IP transport, byte for byte: Client and accept-peer run as real
// processes against raw sockets the tests hold; the receive path is also
// driven in-process to check seq and the copy bounds.
#include "transport/transport.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "testkit/gtest.hpp"
#include "transport/tests/segments.hpp"

using namespace stage;
using namespace transport_test;
using namespace std::string_literals;

namespace {

// An IPv4 header of `ihl` words (options are NOPs ending in EOL) in front of
// `payload`, for sending through a socket with IP_HDRINCL.
std::string ipv4_datagram(const char* from, const char* to, unsigned ihl, std::string payload) {
    std::string d(ihl * 4, '\0');
    d[0] = static_cast<char>(0x40 | ihl);
    d[8] = 64;
    d[9] = static_cast<char>(transport_protocol);
    in_addr src{}, dst{};
    inet_pton(AF_INET, from, &src);
    inet_pton(AF_INET, to, &dst);
    std::memcpy(d.data() + 12, &src, 4);
    std::memcpy(d.data() + 16, &dst, 4);
    for (unsigned i = 20; i + 1 < ihl * 4; ++i) d[i] = 1;  // NOP ... EOL
    return d + payload;
}

// The segment of a datagram received on a raw socket.
std::string segment_of(const Datagram& d) {
    auto ip = parse_ipv4(d.bytes);
    return ip ? std::string(ip->payload) : "";
}

// Next datagram of our protocol on `fd`, as its segment.
std::string next_segment(int fd, Duration timeout = default_timeout) {
    auto d = receive(fd, timeout);
    return d ? segment_of(*d) : "<nothing>";
}

class TransportTest : public ::testing::Test {
   protected:
    void SetUp() override { REQUIRE_RAW_PRIVILEGE(); }
    Scene scene{"transport"};
};

}  // namespace

// A peer that accepts at once sees exactly: request, acknowledgement, one
// 1000-byte data segment carrying the message with seq_no 0.
TEST_F(TransportTest, ClientHandshakeAndDataSegmentBytes) {
    Fd peer = raw_socket(transport_protocol, "127.0.0.2");
    ASSERT_TRUE(peer.valid()) << std::strerror(errno);
    auto& client = scene.start("Client");

    auto request = receive(peer.get());
    ASSERT_TRUE(request);
    EXPECT_EQ(address_text(request->from), "127.0.0.1:0");
    EXPECT_EQ(segment_of(*request), request_8000_8002);

    send_to(peer.get(), bytes({0x42, 0x1F, 0x40, 0x1F, 0, 1, 0, 0}), "127.0.0.1");
    EXPECT_EQ(next_segment(peer.get()), ack_8000_8002);

    std::string data = next_segment(peer.get());
    std::string expected = bytes({0x40, 0x1F, 0x42, 0x1F, 0, 0, 0, 1, 0, 0, 0, 0}) +
                           "this is a message" + std::string(1000 - 12 - 17, '\0');
    EXPECT_EQ(data, expected);

    EXPECT_EXIT_CODE(client.wait_exit(), 0);
    EXPECT_EQ(client.out(), "Success..\nHerer\nSEnt..\n");
    EXPECT_FALSE(receive(peer.get(), 200ms)) << "nothing after the data segment";
}

// Each datagram that is not an accept costs one more request; the segment is
// found behind IP options (IHL > 5), and any non-zero accept flag counts.
TEST_F(TransportTest, ClientResendsForNonAcceptsAndReadsBehindOptions) {
    Fd peer = raw_socket(transport_protocol, "127.0.0.2");
    Fd forge = raw_socket(transport_protocol, "127.0.0.2", true);
    ASSERT_TRUE(peer.valid() && forge.valid()) << std::strerror(errno);
    auto& client = scene.start("Client");
    ASSERT_EQ(next_segment(peer.get()), request_8000_8002);

    // Two plain non-accepts (a request and a data-looking segment) ...
    send_to(peer.get(), bytes({0x42, 0x1F, 0x40, 0x1F, 1, 0, 0, 0}), "127.0.0.1");
    ASSERT_EQ(next_segment(peer.get()), request_8000_8002);
    send_to(peer.get(), bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "127.0.0.1");
    ASSERT_EQ(next_segment(peer.get()), request_8000_8002);
    // ... and one behind options whose byte 25 (offset 5 if read at 20) is
    // not zero: read at 4 x IHL it is no accept.
    send_to(forge.get(),
            ipv4_datagram("127.0.0.2", "127.0.0.1", 6, bytes({0x42, 0x1F, 0, 0, 0, 0, 0, 0})),
            "127.0.0.1");
    ASSERT_EQ(next_segment(peer.get()), request_8000_8002);
    EXPECT_FALSE(client.expect("Herer", 300ms));

    // An accept behind options, flag 7, whose byte 25 is zero.
    send_to(forge.get(),
            ipv4_datagram("127.0.0.2", "127.0.0.1", 6, bytes({0x42, 0x00, 0, 0, 0, 7, 0, 0})),
            "127.0.0.1");
    EXPECT_EQ(next_segment(peer.get()), ack_8000_8002);
    EXPECT_EQ(next_segment(peer.get()).substr(12, 17), "this is a message");
    EXPECT_EXIT_CODE(client.wait_exit(), 0);
    EXPECT_EQ(client.out(), "Success..\nSuccess..\nSuccess..\nSuccess..\nHerer\nSEnt..\n");
}

// A datagram from anyone but the named peer is ignored: no line, no request
// to it, and the connection still goes to the peer.
TEST_F(TransportTest, ClientIgnoresOtherSenders) {
    Fd peer = raw_socket(transport_protocol, "127.0.0.2");
    Fd stranger = raw_socket(transport_protocol, "127.0.0.3");
    ASSERT_TRUE(peer.valid() && stranger.valid()) << std::strerror(errno);
    auto& client = scene.start("Client");
    ASSERT_EQ(next_segment(peer.get()), request_8000_8002);

    send_to(stranger.get(), bytes({0, 0, 0, 0, 0, 1, 0, 0}), "127.0.0.1");  // a forged accept
    send_to(stranger.get(), bytes({0, 0, 0, 0, 1, 0, 0, 0}), "127.0.0.1");
    EXPECT_TRUE(client.silent_for(300ms));
    EXPECT_FALSE(receive(stranger.get(), 100ms)) << "nothing may be sent to a stranger";
    EXPECT_FALSE(receive(peer.get(), 100ms)) << "no extra request for a stranger's datagram";

    send_to(peer.get(), bytes({0, 0, 0, 0, 0, 1, 0, 0}), "127.0.0.1");
    EXPECT_EQ(next_segment(peer.get()), ack_8000_8002);
    EXPECT_EXIT_CODE(client.wait_exit(), 0);
    EXPECT_EQ(client.out(), "Success..\nHerer\nSEnt..\n");
}

TEST_F(TransportTest, ClientWithoutPeerWaitsQuietly) {
    auto& client = scene.start("Client");
    EXPECT_TRUE(client.silent_for(1s));
    EXPECT_TRUE(client.running());
    EXPECT_LT(client.cpu_seconds(), 0.2);
}

TEST(TransportUnprivileged, ClientReportsEveryFailedReceiveWithoutSpinning) {
    REQUIRE_RAW_PRIVILEGE();  // needed to take the privilege away
    REQUIRE_ROOT();           // the program runs as nobody
    Scene scene("transport");
    auto& client = scene.start("Client", {}, {.drop_privileges = true});
    EXPECT_TRUE(client.expect_err("Could not my_receive: Bad file descriptor\n"));
    EXPECT_TRUE(client.expect_err("Could not my_receive: Bad file descriptor\n", 3s));
    EXPECT_TRUE(client.running());
    EXPECT_LT(client.cpu_seconds(), 0.2);
    EXPECT_EQ(client.out(), "");
}

// accept-peer answers whatever comes first with an accept to its sender and
// prints the data segment that follows the acknowledgement.
TEST_F(TransportTest, AcceptPeerAnswersAndPrintsData) {
    Fd side = raw_socket(transport_protocol, "127.0.0.1");
    ASSERT_TRUE(side.valid()) << std::strerror(errno);
    auto& peer = scene.start("accept-peer", {"-n", "1"});
    ASSERT_TRUE(peer.expect("Waiting for a connection request on 127.0.0.2\n"));

    send_to(side.get(), request_8000_8002, "127.0.0.2");
    EXPECT_EQ(next_segment(side.get()), bytes({0x42, 0x1F, 0x40, 0x1F, 0, 1, 0, 0}));
    EXPECT_TRUE(peer.expect("Connection Req: 1\nIP: 127.0.0.1\nGot\n"));

    send_to(side.get(), ack_8000_8002, "127.0.0.2");
    std::string data = bytes({0x40, 0x1F, 0x42, 0x1F, 0, 0, 0, 1, 3, 0, 0, 0}) + "hi there";
    send_to(side.get(), data, "127.0.0.2");
    EXPECT_TRUE(peer.expect("Data from 127.0.0.1: \"hi there\" (seq 3)\n"));
    EXPECT_EXIT_CODE(peer.wait_exit(), 0);
}

TEST_F(TransportTest, ClientTalksToAcceptPeer) {
    auto& peer = scene.start("accept-peer", {"-n", "1"});
    ASSERT_TRUE(peer.expect("Waiting for a connection request"));
    auto& client = scene.start("Client");
    EXPECT_EXIT_CODE(client.wait_exit(), 0);
    EXPECT_EQ(client.out(), "Success..\nHerer\nSEnt..\n");
    EXPECT_EXIT_CODE(peer.wait_exit(), 0);
    EXPECT_EQ(peer.out(),
              "Waiting for a connection request on 127.0.0.2\n"
              "Connection Req: 1\nIP: 127.0.0.1\nGot\n"
              "Data from 127.0.0.1: \"this is a message\" (seq 0)\n");
}

// A second caller is served like the first: its request gets an accept,
// not a place among the data segments, and its data is printed.
TEST_F(TransportTest, AcceptPeerServesEveryCaller) {
    auto& peer = scene.start("accept-peer", {"-n", "2"});
    ASSERT_TRUE(peer.expect("Waiting for a connection request"));
    for (int caller = 1; caller <= 2; ++caller) {
        SCOPED_TRACE("caller " + std::to_string(caller));
        auto& client = scene.start("Client", {}, {.name = "Client-" + std::to_string(caller)});
        EXPECT_EXIT_CODE(client.wait_exit(), 0);
        EXPECT_EQ(client.out(), "Success..\nHerer\nSEnt..\n");
        EXPECT_TRUE(
            peer.expect("Connection Req: 1\nIP: 127.0.0.1\nGot\n"
                        "Data from 127.0.0.1: \"this is a message\" (seq 0)\n"));
    }
    EXPECT_EXIT_CODE(peer.wait_exit(), 0);
}

// In-process: seq sums the seq_no of received segments and numbers what is
// sent by its low 16 bits; whole segments arrive, and no copy leaves bounds.
class SegmentIo : public TransportTest {
   protected:
    void SetUp() override {
        TransportTest::SetUp();
        here = raw_socket(transport_protocol, "127.0.0.1");
        there = raw_socket(transport_protocol, "127.0.0.2");
        ASSERT_TRUE(here.valid() && there.valid()) << std::strerror(errno);
        seq = 0;
    }
    void receive_here(void* dest, int wanted) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        my_receive(here.get(), 0, 0, dest, wanted, &from, &len);
        EXPECT_EQ(address_text(from), "127.0.0.2:0");
    }
    std::string data_segment(unsigned seq_no, const std::string& payload) {
        std::string s = bytes({0, 0, 0, 0, 0, 0, 0, 1, seq_no & 0xFF, seq_no >> 8, 0, 0}) + payload;
        return s + std::string(1000 - s.size(), '\0');
    }
    void send_here(const std::string& segment) { send_to(there.get(), segment, "127.0.0.1"); }
    Fd here, there;
};

TEST_F(SegmentIo, SeqAccumulatesAndIsCutTo16Bits) {
    char text[20];
    send_here(data_segment(3, "a"));
    send_here(data_segment(5, "b"));
    receive_here(text, 1);
    receive_here(text, 1);
    EXPECT_EQ(seq, 8);

    sockaddr_in to = endpoint("127.0.0.2", 0);
    my_send(here.get(), 8000, 8002, "x", 1, &to, sizeof to);
    EXPECT_EQ(next_segment(there.get()).substr(8, 4), bytes({8, 0, 0, 0}));

    seq = 65541;
    my_send(here.get(), 8000, 8002, "x", 1, &to, sizeof to);
    EXPECT_EQ(next_segment(there.get()).substr(8, 4), bytes({5, 0, 0, 0}));

    seq = 0x7FFFFFFF;  // wraps, never overflows
    send_here(data_segment(1, ""));
    receive_here(text, 0);
    EXPECT_EQ(seq, static_cast<int>(0x80000000u));
}

TEST_F(SegmentIo, WholeSegmentReachesTheCaller) {
    std::string payload;
    for (size_t i = 0; i < max_payload; ++i) payload += static_cast<char>('a' + i % 26);
    send_here(data_segment(0, payload));
    std::string got(max_payload, '?');
    receive_here(got.data(), static_cast<int>(max_payload));
    EXPECT_EQ(got, payload) << "every payload byte my_send can send must arrive";
}

TEST_F(SegmentIo, CopiesStayInBounds) {
    // More asked than a segment holds: cut to 988, nothing written behind.
    send_here(data_segment(0, std::string(max_payload, 'p')));
    std::string big(2000, '#');
    receive_here(big.data(), 2000);
    EXPECT_EQ(big, std::string(max_payload, 'p') + std::string(2000 - max_payload, '#'));

    // A short datagram: what arrived, then zeros, never stale bytes.
    send_here(bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}) + "abc");
    std::string small(10, '#');
    receive_here(small.data(), 10);
    EXPECT_EQ(small, "abc"s + std::string(7, '\0'));

    // A payload longer than a segment holds is cut by my_send.
    sockaddr_in to = endpoint("127.0.0.2", 0);
    std::string huge(5000, 'h');
    my_send(here.get(), 1, 2, huge.data(), static_cast<int>(huge.size()), &to, sizeof to);
    std::string seg = next_segment(there.get());
    EXPECT_EQ(seg.size(), 1000u);
    EXPECT_EQ(seg.substr(12), std::string(max_payload, 'h'));
}

// The pure receive path, with datagrams no kernel would hand over.
TEST(TakeSegment, HostileDatagrams) {
    struct Case {
        const char* what;
        std::string datagram;
        ssize_t len;
        std::string expected;  // first 4 bytes copied for wanted = 4
        int seq_after;
    };
    std::string ip20(20, '\0');
    ip20[0] = 0x45;
    std::string ip60(60, '\0');
    ip60[0] = 0x4F;
    const Case cases[] = {
        {"failed receive", ip20, -1, std::string(4, '\0'), 0},
        {"empty datagram", "", 0, std::string(4, '\0'), 0},
        {"IHL beyond the datagram", ip60.substr(0, 30), 30, std::string(4, '\0'), 0},
        {"header only, no seq_no", ip20 + bytes({0, 0, 0, 0, 0, 0, 0, 1}), 28, std::string(4, '\0'),
         0},
        {"seq_no but no payload", ip20 + bytes({0, 0, 0, 0, 0, 0, 0, 1, 9, 0, 0, 0}), 32,
         std::string(4, '\0'), 9},
        {"two payload bytes", ip20 + bytes({0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0}) + "xy", 34,
         "xy"s + std::string(2, '\0'), 1},
        {"largest header", ip60 + bytes({0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0}) + "wxyz", 76, "wxyz",
         2},
    };
    for (const auto& c : cases) {
        seq = 0;
        unsigned char dest[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        take_segment(reinterpret_cast<const unsigned char*>(c.datagram.data()), c.len, dest, 4);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(dest), 4), c.expected) << c.what;
        EXPECT_EQ(seq, c.seq_after) << c.what;
    }
}
