// The datagram programs, byte for byte: the echo pair, the broadcast pair and
// the hand-built IPv4/UDP sender with its raw listener run as real processes
// against sockets the tests hold; to_upper, csum, the header filling and
// PayloadTap's printing are also driven in-process.
#include "datagram/datagram.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "testkit/gtest.hpp"

using namespace stage;
using namespace std::string_literals;

namespace {

bool udp_bound(const char* address, uint16_t port) {
    return socket_bound("udp", address, port);
}

// PayloadTap's and HeaderForge's raw sockets show up with the protocol as port.
bool raw_udp_bound() {
    return socket_bound("raw", "127.0.0.1", 17);
}

void send_to(const Fd& from, const std::string& payload, const char* to, uint16_t port) {
    sockaddr_in addr = endpoint(to, port);
    ASSERT_EQ(sendto(from.get(), payload.data(), payload.size(), 0,
                     reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);
}

// Payload of the next datagram on fd, or a marker that none came.
std::string next_payload(const Fd& fd, Duration timeout = default_timeout) {
    auto d = receive(fd.get(), timeout);
    return d ? d->bytes : "<nothing>";
}

// The first n characters of unit, unit, unit, ...
std::string repeat(const std::string& unit, size_t n) {
    std::string s;
    while (s.size() < n) s += unit;
    return s.substr(0, n);
}

std::string times(const std::string& line, size_t count) {
    return repeat(line, line.size() * count);
}

class DatagramTest : public ::testing::Test {
   protected:
    Scene scene{"datagram"};
};

class RawTest : public DatagramTest {
   protected:
    void SetUp() override { REQUIRE_RAW_PRIVILEGE(); }
};

}  // namespace

// ---------------------------------------------------------------------------
// The upper-case echo pair

TEST(ToUpper, ChangesOnlyAsciiLowerCaseUpToTheNul) {
    for (int c = 1; c < 256; ++c) {
        char text[2] = {static_cast<char>(c), '\0'};
        to_upper(text);
        int expected = c >= 'a' && c <= 'z' ? c - 32 : c;
        EXPECT_EQ(static_cast<unsigned char>(text[0]), expected) << "byte " << c;
    }
    char text[] = "ab\0cd";
    to_upper(text);
    EXPECT_EQ(std::string(text, 5), "AB\0cd"s);
}

// A port argument reads as atoi would, cut to 16 bits; what is no number is
// port 0, any free port.
TEST(PortArg, ReadsLikeAtoiCutTo16Bits) {
    const std::pair<const char*, uint16_t> cases[] = {
        {"9001", 9001},   {"8001x", 8001}, {" 42", 42},     {"any", 0},    {"", 0},
        {"65535", 65535}, {"65536", 0},    {"70000", 4464}, {"-1", 65535},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(port_arg(text), port) << '"' << text << '"';
}

// Any sender gets its answer, at the address its datagram came from. The
// host runs in a UTF-8 locale: there UTF-8 text prints as it came, and only
// a lone 0x80-0x9F byte (an 8-bit control) is escaped.
TEST_F(DatagramTest, EchoHostAnswersEverySenderInCapitals) {
    auto& host = scene.start("CapsEchoHost", {}, {.env = {"LC_ALL=C.UTF-8"}});
    ASSERT_TRUE(host.expect("Successful..\nwaiting...\n"));
    Fd one = udp_socket("127.0.0.1", 0);
    Fd two = udp_socket("127.0.0.2", 0);
    ASSERT_TRUE(one.valid() && two.valid()) << std::strerror(errno);

    const std::string fifty = repeat("abcXYZ 0123456789.", 50);
    struct Case {
        const char* what;
        std::string sent, answer, printed;
    };
    const Case cases[] = {
        {"mixed text", "hello, World 42", "HELLO, WORLD 42", "hello, World 42"},
        {"bytes 0x80 and above",
         "gr\xC3\xBC\xC3\x9F"
         "e \xFF\x80z",
         "GR\xC3\xBC\xC3\x9F"
         "E \xFF\x80Z",
         "gr\xC3\xBC\xC3\x9F"
         "e \xFF\\x80z"},
        {"a NUL ends the text", "ab\0cd"s, "AB", "ab"},
        {"50 bytes whole", fifty, repeat("ABCXYZ 0123456789.", 50), fifty},
        {"60 bytes cut to 50", fifty + "0123456789", repeat("ABCXYZ 0123456789.", 50), fifty},
        {"empty datagram", "", "", ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Fd& from = i % 2 ? two : one;
        send_to(from, c.sent, "127.0.0.1", 8002);
        auto answer = receive(from.get());
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->bytes, c.answer) << c.what;
        EXPECT_EQ(address_text(answer->from), "127.0.0.1:8002") << c.what;
        EXPECT_TRUE(host.expect("Receiving: " + c.printed + "\nwaiting...\n")) << c.what;
    }
    EXPECT_EQ(host.unread(), "");
    EXPECT_TRUE(host.running());
}

// Only one socket may have 127.0.0.1:8002; the port is cut to 16 bits first.
TEST_F(DatagramTest, SecondBindOnPort8002Fails) {
    auto& host = scene.start("CapsEchoHost");
    ASSERT_TRUE(host.expect("Successful..\n"));
    struct Case {
        const char* program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"CapsEchoHost", {}},
        {"CapsEchoCaller", {"8002"}},
        {"CapsEchoCaller", {"73538"}},  // 8002 + 65536
    };
    for (const auto& c : cases) {
        auto& second = scene.start(c.program, c.args);
        EXPECT_EXIT_CODE(second.wait_exit(), 0);
        EXPECT_EQ(second.err(), "Binding error: Address already in use\n") << c.program;
        EXPECT_EQ(second.out(), "") << c.program;
    }
    EXPECT_TRUE(host.running());
}

TEST_F(DatagramTest, UsageWithoutArgument) {
    const std::pair<const char*, const char*> cases[] = {
        {"CapsEchoCaller", "Usage ./CapsEchoCaller [PORT_NO]\n"},
        {"BeaconListener", "Usage ./BeaconListener [PORT]\n"},
    };
    for (const auto& [program, usage] : cases) {
        auto& p = scene.start(program);
        EXPECT_EXIT_CODE(p.wait_exit(), 0);
        EXPECT_EQ(p.out(), usage);
        EXPECT_EQ(p.err(), "");
    }
}

// The caller against a server played by the test on 127.0.0.1:8002.
class CallerTest : public DatagramTest {
   protected:
    void SetUp() override {
        server = udp_socket("127.0.0.1", 8002);
        ASSERT_TRUE(server.valid()) << std::strerror(errno);
    }
    // The caller's next datagram, which must come from its own port.
    std::string from_caller() {
        auto d = receive(server.get());
        if (!d) return "<nothing>";
        EXPECT_EQ(address_text(d->from), "127.0.0.1:9001");
        return d->bytes;
    }
    void answer(const std::string& text) { send_to(server, text, "127.0.0.1", 9001); }
    Fd server;
};

TEST_F(CallerTest, SendsLinesAndPrintsAnswers) {
    auto& caller = scene.start("CapsEchoCaller", {"9001"});
    ASSERT_TRUE(caller.expect("Enter a string\n"));

    // An empty first line sends the empty text.
    caller.write("\n");
    EXPECT_EQ(from_caller(), "");
    answer("");
    ASSERT_TRUE(caller.expect("Sent..\nReceived: \nEnter a string\n"));

    caller.write("hello, World 42\n");
    EXPECT_EQ(from_caller(), "hello, World 42");
    answer("HI THERE");
    ASSERT_TRUE(caller.expect("Sent..\nReceived: HI THERE\nEnter a string\n"));

    // A later empty line sends the last answer again.
    caller.write("\n");
    EXPECT_EQ(from_caller(), "HI THERE");
    answer("ok");
    ASSERT_TRUE(caller.expect("Received: ok\nEnter a string\n"));

    // A long line goes as its first 50 characters; the rest is dropped,
    // not sent as the next line.
    const std::string line = repeat("0123456789", 70);
    caller.write(line + "\nnext\n");
    EXPECT_EQ(from_caller(), line.substr(0, 50));
    answer("x");
    EXPECT_EQ(from_caller(), "next");
    answer("y");
    ASSERT_TRUE(caller.expect("Received: x\nEnter a string\nSent..\nReceived: y\n"));

    // A last line without a newline is still sent; then input ends.
    caller.write("tail");
    caller.close_stdin();
    EXPECT_EQ(from_caller(), "tail");
    answer("TAIL");
    EXPECT_EXIT_CODE(caller.wait_exit(), 0);
    EXPECT_EQ(caller.unread(), "Enter a string\nSent..\nReceived: TAIL\nEnter a string\n");
    EXPECT_EQ(caller.err(), "");
}

// Anyone can send to the caller's port; only the server's datagram is the
// answer, and the server stays the one the next line goes to.
TEST_F(CallerTest, IgnoresDatagramsFromAnyoneButTheServer) {
    Fd other_port = udp_socket("127.0.0.1", 8003);
    Fd other_host = udp_socket("127.0.0.2", 8002);
    ASSERT_TRUE(other_port.valid() && other_host.valid()) << std::strerror(errno);
    auto& caller = scene.start("CapsEchoCaller", {"9001"});
    ASSERT_TRUE(caller.expect("Enter a string\n"));

    caller.write("ping\n");
    EXPECT_EQ(from_caller(), "ping");
    ASSERT_TRUE(caller.expect("Sent..\n"));
    send_to(other_port, "from 8003", "127.0.0.1", 9001);
    send_to(other_host, "from 127.0.0.2", "127.0.0.1", 9001);
    // The strays are queued ahead of the answer: a caller that took one for
    // the answer would print it here, and not PONG.
    answer("PONG");
    ASSERT_TRUE(caller.expect("Received: PONG\nEnter a string\n"));
    EXPECT_EQ(caller.out(), "Enter a string\nSent..\nReceived: PONG\nEnter a string\n");
    EXPECT_EQ(caller.err(), "");

    // Next line, and the empty line that resends the answer, go to the
    // server: the strays neither redirected nor overwrote anything.
    caller.write("again\n");
    EXPECT_EQ(from_caller(), "again");
    answer("AGAIN");
    caller.write("\n");
    EXPECT_EQ(from_caller(), "AGAIN");
    EXPECT_FALSE(receive(other_port.get(), 100ms));
    EXPECT_FALSE(receive(other_host.get(), 100ms));
}

TEST_F(DatagramTest, CallerEndsAtEndOfInput) {
    auto& caller = scene.start("CapsEchoCaller", {"9001"});
    caller.close_stdin();
    EXPECT_EXIT_CODE(caller.wait_exit(), 0);
    EXPECT_EQ(caller.out(), "Enter a string\n");
}

// The real pair: two callers, each on a port of its own (a port that is not
// a number counts as 0, and the system picks one).
TEST_F(DatagramTest, TwoCallersTalkToTheHost) {
    auto& host = scene.start("CapsEchoHost");
    ASSERT_TRUE(host.expect("Successful..\n"));
    auto& first = scene.start("CapsEchoCaller", {"9001"});
    auto& second = scene.start("CapsEchoCaller", {"any"});
    ASSERT_TRUE(first.expect("Enter a string\n"));
    ASSERT_TRUE(second.expect("Enter a string\n"));

    first.write("hello, World 42\n");
    EXPECT_TRUE(first.expect("Sent..\nReceived: HELLO, WORLD 42\nEnter a string\n"));
    second.write("caf\xC3\xA9 au lait\n");
    EXPECT_TRUE(second.expect("Sent..\nReceived: CAF\xC3\xA9 AU LAIT\nEnter a string\n"));
    first.write("\n");
    EXPECT_TRUE(first.expect("Sent..\nReceived: HELLO, WORLD 42\n"));
    EXPECT_TRUE(
        host.expect("Receiving: hello, World 42\nwaiting...\n"
                    "Receiving: caf\xC3\xA9 au lait\nwaiting...\n"
                    "Receiving: HELLO, WORLD 42\nwaiting...\n"));

    first.close_stdin();
    second.close_stdin();
    EXPECT_EXIT_CODE(first.wait_exit(), 0);
    EXPECT_EXIT_CODE(second.wait_exit(), 0);
}

// ---------------------------------------------------------------------------
// Broadcast sender and listener

// 127.0.255.255 is a local address of the loopback network: the words go,
// as unicast, to whoever has that address (or any address) at 8001, never
// to a socket bound to 127.0.0.1.
TEST_F(DatagramTest, SenderSendsEachWordAsOneDatagram) {
    Fd catcher = udp_socket("127.0.255.255", 8001);
    Fd plain = udp_socket("127.0.0.1", 8001);
    ASSERT_TRUE(catcher.valid() && plain.valid()) << std::strerror(errno);

    auto& sender = scene.start("BeaconSender");
    ASSERT_TRUE(sender.expect("Done!..\nThe address is = 127.0.255.255\n"));
    sender.write("alpha beta\tgamma\n   \n");
    for (const char* word : {"alpha", "beta", "gamma"}) {
        auto d = receive(catcher.get());
        ASSERT_TRUE(d) << word;
        EXPECT_EQ(d->bytes, word);
        EXPECT_EQ(address_text(d->from).rfind("127.0.0.1:", 0), 0u) << address_text(d->from);
    }
    EXPECT_TRUE(sender.expect("Success..\nSuccess..\nSuccess..\n"));
    EXPECT_FALSE(receive(plain.get(), 0ms)) << "127.0.0.1:8001 is not where the words go";

    // A word longer than the buffer goes in pieces, every byte of it.
    const std::string long_word = repeat("0123456789abcdef", 150);
    sender.write(long_word + "\n");
    EXPECT_EQ(next_payload(catcher), long_word.substr(0, 99));
    EXPECT_EQ(next_payload(catcher), long_word.substr(99));

    // End of input ends it; the last word is not sent again.
    sender.close_stdin();
    EXPECT_EXIT_CODE(sender.wait_exit(), 0);
    EXPECT_EQ(sender.out(), "Done!..\nThe address is = 127.0.255.255\n" + times("Success..\n", 5));
    EXPECT_FALSE(receive(catcher.get(), 200ms));
    EXPECT_EQ(sender.err(), "");
}

TEST_F(DatagramTest, SenderWordsPassBeaconListenerBy) {
    Fd any = udp_socket("0.0.0.0", 8001);
    ASSERT_TRUE(any.valid()) << std::strerror(errno);
    auto& sender = scene.start("BeaconSender");
    sender.write("hello\n");
    EXPECT_EQ(next_payload(any), "hello") << "a socket bound to any address hears the words";
    any.reset();

    // BeaconListener on 8001 and a socket on 127.0.255.255:8001 side by side:
    // the word reaches the second, and BeaconListener stays silent.
    auto& listener = scene.start("BeaconListener", {"8001"});
    ASSERT_TRUE(listener.expect("Done!..\n"));
    ASSERT_TRUE(scene.until([] { return udp_bound("127.0.0.1", 8001); }));
    Fd catcher = udp_socket("127.0.255.255", 8001);
    ASSERT_TRUE(catcher.valid()) << std::strerror(errno);
    sender.write("world\n");
    EXPECT_EQ(next_payload(catcher), "world");
    // Had the word reached BeaconListener too, it would stand ahead of a
    // marker sent to it now: only the marker may show.
    Fd from = udp_socket("127.0.0.1", 0);
    ASSERT_TRUE(from.valid()) << std::strerror(errno);
    send_to(from, "marker", "127.0.0.1", 8001);
    EXPECT_TRUE(listener.expect("Reading: marker\n")) << listener.unread();
    EXPECT_EQ(listener.out(), "Done!..\nReading: marker\n");
}

TEST_F(DatagramTest, ListenerPrintsFirst20BytesOfWhatReachesIt) {
    auto& listener = scene.start("BeaconListener", {"9001"});
    ASSERT_TRUE(scene.until([] { return udp_bound("127.0.0.1", 9001); }));
    Fd from = udp_socket("127.0.0.1", 0);
    ASSERT_TRUE(from.valid()) << std::strerror(errno);

    // Addressed to another local address at the same port: not for it.
    Fd elsewhere = udp_socket("127.0.255.255", 9001);
    send_to(from, "not for the listener", "127.0.255.255", 9001);
    ASSERT_EQ(next_payload(elsewhere), "not for the listener");

    const std::pair<std::string, std::string> cases[] = {
        {"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrst"},  // 25 bytes
        {"abcdefghijklmnopqrst", "abcdefghijklmnopqrst"},       // 20 bytes
        {"ab\0cd"s, "ab"},
        {"", ""},
    };
    for (const auto& [sent, printed] : cases) {
        send_to(from, sent, "127.0.0.1", 9001);
        EXPECT_TRUE(listener.expect("Reading: " + printed + "\n")) << sent;
    }
    EXPECT_EQ(listener.out(),
              "Done!..\nReading: abcdefghijklmnopqrst\nReading: abcdefghijklmnopqrst\n"
              "Reading: ab\nReading: \n");
}

TEST_F(DatagramTest, ListenerGoesOnAfterAFailedBind) {
    Fd taken = udp_socket("127.0.0.1", 9001);
    ASSERT_TRUE(taken.valid()) << std::strerror(errno);
    auto& listener = scene.start("BeaconListener", {"9001"});
    EXPECT_TRUE(listener.expect("Done!..\n"));
    EXPECT_TRUE(listener.expect_err("Could not bind: Address already in use\n"));
    EXPECT_TRUE(listener.silent_for(500ms));
    EXPECT_TRUE(listener.running());
    EXPECT_LT(listener.cpu_seconds(), 0.2);
    EXPECT_EQ(listener.out(), "Done!..\n");
}

TEST_F(DatagramTest, ListenerHearsAPlainSender) {
    auto& listener = scene.start("BeaconListener", {"8001"});
    ASSERT_TRUE(scene.until([] { return udp_bound("127.0.0.1", 8001); }));
    auto& say = scene.start("udp-say", {"127.0.0.1", "8001"});
    say.write("hi listener\n");
    EXPECT_TRUE(listener.expect("Reading: hi listener\n"));
    say.close_stdin();
    EXPECT_EXIT_CODE(say.wait_exit(), 0);
}

// ---------------------------------------------------------------------------
// Hand-built IPv4/UDP datagrams and the raw listener

// Expected bytes are as csum stores them: its value in host order in memory.
TEST(Csum, KnownVectorsAndOddLengths) {
    struct Case {
        const char* what;
        std::string data;
        std::string stored;
    };
    const Case cases[] = {
        {"HeaderForge's IPv4 header",
         bytes({0x45, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x11, 0, 0, 0x7F, 0, 0, 1, 0x7F, 0, 0, 1}),
         bytes({0x7C, 0xEB})},
        {"RFC 1071 example", bytes({0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}),
         bytes({0x22, 0x0D})},
        {"one byte is the first of a word", bytes({0xAB}), bytes({0x54, 0xFF})},
        {"three bytes", bytes({0x00, 0x01, 0xF2}), bytes({0x0D, 0xFE})},
        {"carries folded back", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x01}), bytes({0xFF, 0xFE})},
        {"nothing", "", bytes({0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        uint16_t sum = csum(c.data.data(), static_cast<int>(c.data.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(&sum), 2), c.stored) << c.what;
    }

    // Against the engine's own checksum, over every length up to 3000
    // bytes of data heavy in ones (many carries).
    std::string data;
    for (int i = 0; i < 3000; ++i) data += static_cast<char>(i % 7 ? 0xFF : i * 31);
    for (size_t len = 0; len <= data.size(); ++len) {
        uint16_t sum = csum(data.data(), static_cast<int>(len));
        uint16_t want = htons(internet_checksum(std::string_view(data).substr(0, len)));
        ASSERT_EQ(sum, want) << "length " << len;
    }
}

// The UDP checksum is valid when summing the pseudo-header, the UDP header
// and the data gives 0.
static bool udp_checksum_valid(std::string_view datagram) {
    std::string summed = std::string(datagram.substr(12, 8)) + bytes({0, 17}) +
                         std::string(datagram.substr(24, 2)) + std::string(datagram.substr(20));
    return internet_checksum(summed) == 0 && datagram.substr(26, 2) != bytes({0, 0});
}

TEST(FillHeaders, HeadersAsFilledInTheBuffer) {
    std::vector<unsigned char> packet(packet_size, 0);
    fill_headers(packet.data());
    std::string d(packet.begin(), packet.end());
    EXPECT_EQ(d.substr(0, 26), bytes({0x45, 0, 0, 0,    0, 0, 0, 0, 0x40, 0x11, 0x7C, 0xEB, 0x7F,
                                      0,    0, 1, 0x7F, 0, 0, 1, 0, 0,    0x1F, 0x40, 0x05, 0xC8}));
    // Over the pseudo-header: 0xD7 0x1B (without it the sum would be 0xDA 0xF7,
    // which the receiving host takes for a damaged datagram).
    EXPECT_EQ(d.substr(26, 2), bytes({0xD7, 0x1B}));
    EXPECT_TRUE(udp_checksum_valid(d));
    EXPECT_EQ(d.substr(28), std::string(text_area_size, '\0'));

    std::memcpy(packet.data() + text_offset, "abc", 4);
    fill_headers(packet.data());
    std::string again(packet.begin(), packet.end());
    EXPECT_EQ(again.substr(0, 26), d.substr(0, 26)) << "the text changes the UDP checksum only";
    EXPECT_TRUE(udp_checksum_valid(again));
    EXPECT_EQ(again.substr(26, 2), bytes({0x12, 0xB9}));

    // Text bytes equal to the empty text's checksum make the sum come out
    // at 0, which UDP would read as "no checksum": it is sent as all ones.
    std::memcpy(packet.data() + text_offset, "\xD7\x1B", 3);
    fill_headers(packet.data());
    std::string zero(packet.begin(), packet.end());
    EXPECT_EQ(zero.substr(26, 2), bytes({0xFF, 0xFF}));
    EXPECT_TRUE(udp_checksum_valid(zero));
}

// Whatever arrives, PayloadTap shows only bytes that arrived, from offset 28,
// and never reads past the datagram it was given.
TEST(PrintPayload, ShowsOnlyWhatArrived) {
    struct Case {
        const char* what;
        std::string datagram;
        ssize_t received;
        std::string printed;
    };
    const std::string headers(28, 'h');
    const Case cases[] = {
        {"failed receive", "", -1, ""},
        {"empty", "", 0, "Reading: \n"},
        {"shorter than the headers", std::string(27, 'h'), 27, "Reading: \n"},
        {"headers only", headers, 28, "Reading: \n"},
        {"short text", headers + "hi", 30, "Reading: hi\n"},
        {"a NUL ends the text", headers + "ab\0cd"s, 33, "Reading: ab\n"},
        {"100 bytes", headers + std::string(72, 'x'), 100,
         "Reading: " + std::string(72, 'x') + "\n"},
        {"only 100 bytes looked at", headers + std::string(200, 'y'), 228,
         "Reading: " + std::string(72, 'y') + "\n"},
    };
    for (const auto& c : cases) {
        // Exactly the bytes received, so a read beyond them trips the sanitizer.
        auto exact = std::make_unique<char[]>(c.datagram.size() + 1);
        std::memcpy(exact.get(), c.datagram.data(), c.datagram.size());
        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        ASSERT_NE(out, nullptr);
        print_payload(out, exact.get(), c.received);
        std::fclose(out);
        EXPECT_EQ(std::string(text, size), c.printed) << c.what;
        std::free(text);
    }
}

// Sends one line to HeaderForge and checks the datagram on the wire and what
// an ordinary UDP socket on 127.0.0.1:8000 gets from it.
class ForgeTest : public RawTest {
   protected:
    void SetUp() override {
        RawTest::SetUp();
        wire = raw_socket(IPPROTO_UDP, "127.0.0.1");
        port8000 = udp_socket("127.0.0.1", 8000);
        ASSERT_TRUE(wire.valid() && port8000.valid()) << std::strerror(errno);
    }
    // Returns the UDP checksum bytes.
    std::string send_line(Process& forge, const std::string& line, const std::string& text) {
        forge.write(line + "\n");
        auto d = receive(wire.get());
        if (!d) {
            ADD_FAILURE() << "no datagram for line " << line;
            return "";
        }
        const std::string& w = d->bytes;
        EXPECT_EQ(w.size(), packet_size);
        auto ip = parse_ipv4(w);
        EXPECT_TRUE(ip && w.size() == packet_size);
        if (!ip || w.size() != packet_size) return "";
        EXPECT_EQ(w.substr(0, 2), bytes({0x45, 0}));
        EXPECT_EQ(ip->total_length, packet_size);
        EXPECT_EQ(w.substr(6, 2), bytes({0, 0})) << "flags and fragment offset";
        EXPECT_EQ(ip->ttl, 64u);
        EXPECT_EQ(ip->protocol, 17u);
        EXPECT_EQ(internet_checksum(w.substr(0, 20)), 0) << "IPv4 header checksum";
        EXPECT_EQ(w.substr(12, 8), bytes({127, 0, 0, 1, 127, 0, 0, 1}));
        EXPECT_EQ(w.substr(20, 6), bytes({0, 0, 0x1F, 0x40, 0x05, 0xC8})) << "ports, length";
        EXPECT_TRUE(udp_checksum_valid(w)) << "UDP checksum over the pseudo-header";
        EXPECT_EQ(w.substr(28), text) << "text area for line " << line.substr(0, 20);

        auto u = receive(port8000.get());
        EXPECT_TRUE(u) << "an ordinary UDP socket on 8000 gets the datagram";
        if (u) {
            EXPECT_EQ(u->bytes, text);
            EXPECT_EQ(address_text(u->from), "127.0.0.1:0");
        }
        return w.substr(26, 2);
    }
    Fd wire, port8000;
};

TEST_F(ForgeTest, WireBytesAndLeftoversOfEarlierLines) {
    auto& forge = scene.start("HeaderForge");
    ASSERT_TRUE(forge.expect("Enter a string\n"));
    const std::string zeros(text_area_size, '\0');
    auto text = [&](const std::string& start) { return start + zeros.substr(start.size()); };

    send_line(forge, "", zeros);  // an empty first line: the text area is all zero
    send_line(forge, "0123456789", text("0123456789\0"s));
    // The 3 characters, their NUL at 31, then the tail of the earlier line
    // and its NUL at 38.
    std::string abc = text(
        "abc\0"
        "456789\0"s);
    std::string sum1 = send_line(forge, "abc", abc);
    std::string sum2 = send_line(forge, "", abc);  // an empty line sends it again
    std::string sum3 = send_line(forge, "abc", abc);
    EXPECT_EQ(sum1, sum2);
    EXPECT_EQ(sum1, sum3);

    // A line too long for the text area: 1471 characters and the NUL; the
    // rest is dropped, not sent as the next line.
    const std::string huge = repeat("forge", 1600);
    send_line(forge, huge, huge.substr(0, 1471) + "\0"s);
    send_line(forge, "tail", "tail\0"s + huge.substr(5, 1466) + "\0"s);

    forge.close_stdin();
    EXPECT_EXIT_CODE(forge.wait_exit(), 0);
    EXPECT_EQ(forge.out(), times("Enter a string\n", 8));
    EXPECT_EQ(forge.err(), "");
    EXPECT_FALSE(receive(wire.get(), 200ms)) << "nothing is sent once input ends";
}

TEST_F(RawTest, PayloadTapPrintsTheTextOfEveryUdpDatagramTo127001) {
    auto& tap = scene.start("PayloadTap");
    ASSERT_TRUE(scene.until(raw_udp_bound));
    Fd from = udp_socket("127.0.0.1", 0);
    Fd forge = raw_socket(IPPROTO_UDP, "127.0.0.1", true);
    ASSERT_TRUE(from.valid() && forge.valid()) << std::strerror(errno);

    const std::string eighty = repeat("0123456789", 80);
    send_to(from, eighty, "127.0.0.1", 8000);
    EXPECT_TRUE(tap.expect("Reading: " + eighty.substr(0, 72) + "\n"));
    send_to(from, "ab\0cd"s, "127.0.0.1", 8002);  // any port
    EXPECT_TRUE(tap.expect("Reading: ab\n"));

    // Not addressed to 127.0.0.1: not seen.
    send_to(from, "elsewhere", "127.0.0.2", 8000);
    send_to(from, "after", "127.0.0.1", 9999);
    EXPECT_TRUE(tap.expect("Reading: after\n"));

    // A datagram shorter than the two headers shows an empty text.
    std::string ip = bytes({0x45, 0, 0, 0, 0, 0, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1});
    send_to(forge, ip + "wxyz", "127.0.0.1", 0);
    EXPECT_TRUE(tap.expect("Reading: \n"));

    // Behind IPv4 options the text is still read at offset 28: here the UDP
    // header's length and checksum fields ("ABCD") come first.
    std::string ip_options = ip + bytes({1, 1, 1, 0});
    ip_options[0] = 0x46;
    send_to(forge,
            ip_options +
                "\0\0\x1F\x40"
                "ABCD"
                "xyz"s,
            "127.0.0.1", 0);
    EXPECT_TRUE(tap.expect("Reading: ABCDxyz\n"));

    EXPECT_EQ(tap.unread(), "");
    EXPECT_EQ(tap.err(), "");
}

TEST_F(RawTest, ForgeLinesSeenByPayloadTap) {
    auto& tap = scene.start("PayloadTap");
    ASSERT_TRUE(scene.until(raw_udp_bound));
    auto& forge = scene.start("HeaderForge");
    forge.write("0123456789\nabc\n" + times("abcdefghij", 8) + "\n");
    EXPECT_TRUE(tap.expect(
        "Reading: 0123456789\nReading: abc\nReading: " + repeat("abcdefghij", 72) + "\n"))
        << tap.out();
    forge.close_stdin();
    EXPECT_EXIT_CODE(forge.wait_exit(), 0);
}

TEST(RawUnprivileged, FailuresAreReportedWithoutSpinning) {
    REQUIRE_RAW_PRIVILEGE();  // needed to take the privilege away
    REQUIRE_ROOT();           // the programs run as nobody
    Scene scene("datagram");
    auto& tap = scene.start("PayloadTap", {}, {.drop_privileges = true});
    EXPECT_EXIT_CODE(tap.wait_exit(), 0);
    EXPECT_EQ(tap.err(),
              "Could not bind: Bad file descriptor\n"
              "Could not receive: Bad file descriptor\n");
    EXPECT_EQ(tap.out(), "");

    auto& forge = scene.start("HeaderForge", {}, {.drop_privileges = true});
    EXPECT_TRUE(forge.expect_err("Could not bind: Bad file descriptor\n"));
    forge.write("abc\n\n");
    EXPECT_TRUE(
        forge.expect_err("Could not send!: Bad file descriptor\n"
                         "Could not send!: Bad file descriptor\n"));
    forge.close_stdin();
    EXPECT_EXIT_CODE(forge.wait_exit(), 0);
    EXPECT_EQ(forge.out(), "Enter a string\nEnter a string\nEnter a string\n");
}
