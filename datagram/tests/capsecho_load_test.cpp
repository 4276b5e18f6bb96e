// CapsEchoHost under load: several callers at once, thousands of datagrams,
// every answer right and at the caller that asked; afterwards the host holds
// what it held before and is still answering.
//
// Most callers are threads of this test with sockets of their own (each
// keeps a few datagrams in flight); one is a real CapsEchoCaller fed
// hundreds of lines. The main thread meanwhile reads what the programs
// print, so none of them blocks on a full pipe.
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "testkit/gtest.hpp"

using namespace stage;

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

constexpr int socket_callers = 6;
constexpr int datagrams_each = 1000;
constexpr size_t window = 4;  // datagrams a caller keeps in flight
constexpr int typed_lines = 300;

// Datagram k of caller c: its tag first, so an answer always shows whose it
// is; then mixed text of a length that varies, past the 50 bytes the host
// takes now and then, and sometimes with a NUL, which ends the text.
std::string datagram(int c, int k) {
    std::string d = "c" + std::to_string(c) + "#" + std::to_string(k) + " ";
    if (k % 97 == 0) d += std::string("\0after the nul", 14);
    static const std::string filler = "Hello, World! az AZ {`@[ 0123456789 \xC3\xA9\xFF mixed Case";
    d += filler.substr(0, static_cast<size_t>((k * 7 + c) % 50));
    return d;
}

// What the host sends back: at most 50 bytes, up to the first NUL, a-z made
// capital.
std::string answer_to(const std::string& d) {
    std::string a = d.substr(0, 50);
    a = a.substr(0, a.find('\0'));
    for (char& ch : a)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    return a;
}

// One caller; returns what went wrong, or "".
std::string run_caller(int c) {
    Fd sock = udp_socket(("127.0.0." + std::to_string(1 + c % 3)).c_str(), 0);
    if (!sock.valid()) return std::string("no socket: ") + std::strerror(errno);
    sockaddr_in host = endpoint("127.0.0.1", 8002);
    std::deque<int> in_flight;
    for (int sent = 0, answered = 0; answered < datagrams_each;) {
        while (sent < datagrams_each && in_flight.size() < window) {
            std::string d = datagram(c, sent);
            if (sendto(sock.get(), d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&host),
                       sizeof host) != static_cast<ssize_t>(d.size()))
                return std::string("sendto: ") + std::strerror(errno);
            in_flight.push_back(sent++);
        }
        auto got = receive(sock.get(), 20s);
        if (!got) return "no answer to datagram " + std::to_string(in_flight.front());
        if (address_text(got->from) != "127.0.0.1:8002")
            return "an answer from " + address_text(got->from);
        // One host, one socket: answers come in the order of the questions.
        std::string want = answer_to(datagram(c, in_flight.front()));
        if (got->bytes != want)
            return "datagram " + std::to_string(in_flight.front()) + ": \"" + want +
                   "\" came back as \"" + got->bytes + "\"";
        in_flight.pop_front();
        ++answered;
    }
    return "";
}

}  // namespace

TEST(CapsEchoLoad, SeveralCallersThousandsOfDatagramsEveryAnswerRight) {
    RecordProperty("programs", "CapsEchoHost");
    RecordProperty("attack",
                   "6 callers × 1000 datagrams (4 in flight each, up to 60 bytes, some with a NUL) "
                   "and a CapsEchoCaller typing 300 lines, all at once; then a caller that "
                   "vanishes with 50 datagrams unanswered");
    RecordProperty("checked",
                   "every answer right, in order, at the caller that asked (none misrouted); every "
                   "datagram printed once; descriptors unchanged; no child");
    Scene scene("capsecho-load");
    Process& host = scene.start("CapsEchoHost");
    ASSERT_TRUE(host.expect("Successful..\nwaiting...\n"));
    const size_t fds_before = open_descriptors(host.pid());
    ASSERT_GT(fds_before, 0u);

    // The real caller types its lines while the others send.
    Process& typist = scene.start("CapsEchoCaller", {"9001"});
    std::string typed, expected_out;
    for (int i = 0; i < typed_lines; ++i) {
        std::string line = "line " + std::to_string(i) + " of the Typist, mIxEd";
        typed += line + "\n";
        expected_out += "Enter a string\nSent..\nReceived: " + answer_to(line) + "\n";
    }
    expected_out += "Enter a string\n";

    std::vector<std::string> failures(socket_callers);
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < socket_callers; ++c)
        callers.emplace_back([&, c] {
            failures[c] = run_caller(c);
            ++done;
        });
    ASSERT_TRUE(typist.write(typed));
    typist.close_stdin();

    bool all_done = scene.until([&] { return done == socket_callers; }, 120s);
    for (auto& t : callers) t.join();
    ASSERT_TRUE(all_done);
    for (int c = 0; c < socket_callers; ++c) EXPECT_EQ(failures[c], "") << "caller " << c;

    EXPECT_EXIT_CODE(typist.wait_exit(60s), 0);
    EXPECT_EQ(typist.out(), expected_out);
    EXPECT_EQ(typist.err(), "");

    // Every datagram reached the host once and was printed once.
    const size_t total = socket_callers * datagrams_each + typed_lines;
    EXPECT_TRUE(scene.until([&] {
        return count_of(host.out(), "Receiving: ") == total &&
               count_of(host.out(), "waiting...\n") == total + 1;
    })) << count_of(host.out(), "Receiving: ")
        << " of " << total << " datagrams printed";
    EXPECT_EQ(host.err(), "");
    EXPECT_TRUE(host.running());
    EXPECT_EQ(open_descriptors(host.pid()), fds_before);

    // A caller that vanished leaves datagrams nobody takes; the host's
    // answers to it go nowhere, and the next caller is served all the same.
    {
        Fd gone = udp_socket("127.0.0.1", 0);
        sockaddr_in to = endpoint("127.0.0.1", 8002);
        for (int i = 0; i < 50; ++i)
            ASSERT_EQ(sendto(gone.get(), "bye", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                      3);
    }
    EXPECT_EQ(run_caller(socket_callers), "");
    EXPECT_TRUE(host.running());
    EXPECT_EQ(host.err(), "");
    EXPECT_EQ(open_descriptors(host.pid()), fds_before);
    EXPECT_TRUE(children_of(host.pid()).empty());
}
