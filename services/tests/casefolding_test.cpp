// The case services as real processes: CaseFolder driven through sockets the
// tests hold (control connection, listener, connect-back connection), and
// CapsFilter fed records on its standard input; then both with their peers
// (connectback-client; superserver and caps-client).
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "services/caps_filter.hpp"
#include "services/casefolder.hpp"
#include "services/tests/casefolder_client.hpp"
#include "testkit/gtest.hpp"

using namespace stage;
using namespace casefolder_client;
using namespace std::string_literals;

// ---------------------------------------------------------------- CaseFolder

// Only A-Z change; every other byte comes back as it went, with nothing added
// behind it (a terminator would show up at the front of the next answer).
TEST_F(CaseFolderTest, LowersCapitalsOnlyAndSendsBackExactlyWhatCame) {
    Client c = announce();
    EXPECT_TRUE(folder->expect("Accepted..\n"));
    struct Case {
        std::string sent, back;
    };
    const Case cases[] = {
        {"HELLO", "hello"},
        {"Hello, World! 123", "hello, world! 123"},
        {"@AZ[`az{", "@az[`az{"},
        {"\x80\xC3\x89\xFF \n\t", "\x80\xC3\x89\xFF \n\t"},
        {"A\0B\0end"s, "a\0b\0end"s},
        {"end\n", "end\n"},
        {"END", "end"},
        {"endend", "endend"},
        {std::string(50, 'Q'), std::string(50, 'q')},
    };
    for (const auto& k : cases) EXPECT_EQ(fold(c, k.sent), k.back) << "sent " << k.sent;

    // More than a chunk at once comes back whole, in chunks of at most 50.
    EXPECT_EQ(fold(c, std::string(120, 'M')), std::string(120, 'm'));

    // "end" alone: nothing back, and the service hangs up.
    ASSERT_TRUE(send_bytes(c.data.get(), "end"));
    EXPECT_TRUE(closes_silently(c.data.get()));
    EXPECT_EQ(folder->out(), "Accepted..\n");
}

// "end" counts as text up to its first NUL: "end", a NUL and more ends too.
TEST_F(CaseFolderTest, EndBeforeANulEnds) {
    Client c = announce();
    ASSERT_TRUE(send_bytes(c.data.get(), "end\0XYZ"s));
    EXPECT_TRUE(closes_silently(c.data.get()));
}

// The service receives many chunks at a time: the stream must still be cut
// into chunks exactly where receives of 50 bytes would cut it, so that "end"
// is found as before. Pieces of one step go out as one TCP segment (corked),
// so that they arrive together; each step's answer is read before the next
// step goes, so that steps arrive apart.
TEST_F(CaseFolderTest, EndIsFoundPerFiftyByteChunkWhateverTheSendsWere) {
    const std::string x50(50, 'X'), x49(49, 'X'), x46(46, 'X');
    const std::string l50(50, 'x'), l49(49, 'x');
    struct Step {
        std::vector<std::string> pieces;  // sent together
        std::string back;                 // the answer to them
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        // After the last step: the service still serves (a plain "end"
        // then closes cleanly), closes cleanly (nothing behind "end"), or
        // resets (bytes it left unanswered behind "end").
        enum { serves, closes, resets } then;
    };
    const Case cases[] = {
        {"\"end\" right behind a full chunk, in one segment", {{{x50, "end"}, l50}}, Case::closes},
        {"\"end\" behind two chunks, a NUL and more in its own chunk",
         {{{x50 + x50, "end\0tail"s}, l50 + l50}},
         Case::closes},
        {"chunks behind an \"end\" chunk are not answered",
         {{{x50, "end\0"s + x46, "MORE"}, l50}},
         Case::resets},
        {"\"end\" across a chunk boundary is text", {{{x49 + "end"}, l49 + "end"}}, Case::serves},
        {"\"end\" at the front of a longer chunk is text",
         {{{"end" + std::string(47, 'Q'), "YZ"}, "end" + std::string(47, 'q') + "yz"}},
         Case::serves},
        {"\"end\" joined to text in one segment", {{{"HELLO", "end"}, "helloend"}}, Case::serves},
        {"\"end\" split over two segments", {{{"en"}, "en"}, {{"d"}, "d"}}, Case::serves},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Client c = announce();
        int fd = c.data.get();
        for (const auto& step : k.steps) {
            int on = 1, off = 0;
            setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
            for (const auto& piece : step.pieces) ASSERT_TRUE(send_bytes(fd, piece));
            setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
            EXPECT_EQ(read_exact(fd, step.back.size()).value_or("<no answer>"), step.back);
        }
        if (k.then == Case::serves) {
            // Still served: a plain "end", with nothing behind it, ends it.
            ASSERT_TRUE(send_bytes(fd, "end"));
        }
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1) << "the service did not hang up";
        char byte;
        errno = 0;
        ssize_t n = recv(fd, &byte, 1, 0);
        if (k.then == Case::resets) {
            // As closing with those bytes unread would have done.
            EXPECT_TRUE(n < 0 && errno == ECONNRESET)
                << "not a reset: recv gave " << n << ", " << std::strerror(errno);
        } else {
            EXPECT_EQ(n, 0) << "not a clean close: " << std::strerror(errno);
        }
    }
}

// Both records are in before either connection is taken: each thread must
// still go to its own client's address.
TEST_F(CaseFolderTest, ClientsInQuickSuccessionAreEachConnectedBackToTheirOwn) {
    Client a = announce("127.0.0.2", false);
    Client b = announce("127.0.0.3", false);
    a.data = accept_within(a.listener.get());
    b.data = accept_within(b.listener.get());
    ASSERT_TRUE(a.data.valid() && b.data.valid());
    EXPECT_EQ(fold(b, "FROM B"), "from b");
    EXPECT_EQ(fold(a, "FROM A"), "from a");
    EXPECT_FALSE(accept_within(a.listener.get(), 200ms).valid()) << "a second connection to a";
    EXPECT_FALSE(accept_within(b.listener.get(), 200ms).valid()) << "a second connection to b";
    EXPECT_TRUE(folder->expect("Accepted..\nAccepted..\n"));
}

TEST_F(CaseFolderTest, NobodyListeningEndsOnlyThatClient) {
    sockaddr_in nobody;
    {
        Fd gone = tcp_listen("127.0.0.1", 0);
        nobody = local_address(gone.get());
    }
    Fd control = control_from("127.0.0.1");
    ASSERT_TRUE(send_bytes(control.get(), record_of(nobody)));
    EXPECT_TRUE(folder->expect_err("Could not connect: Connection refused\n"));

    Client next = announce();
    EXPECT_EQ(fold(next, "STILL HERE"), "still here");
}

// A record cut short, one for another host, one of another family, and a
// connection reset before its record start no thread; the service says why
// and goes on accepting.
TEST_F(CaseFolderTest, RefusesShortOrForeignAddressRecords) {
    Fd target = tcp_listen("127.0.0.1", 0);
    std::string good = record_of(local_address(target.get()));

    {
        Fd control = control_from("127.0.0.1");
        ASSERT_TRUE(send_bytes(control.get(), good.substr(0, 8)));  // family, port, address
    }
    EXPECT_TRUE(folder->expect_err("Could not get address: only 8 of 16 bytes arrived\n"));

    Fd elsewhere = tcp_listen("127.0.0.5", 0);
    Fd control = control_from("127.0.0.1");
    ASSERT_TRUE(send_bytes(control.get(), record_of(local_address(elsewhere.get()))));
    EXPECT_TRUE(folder->expect_err(
        "Could not get address: not an IPv4 address of the client's own host\n"));

    std::string other_family = good;
    other_family[0] = AF_INET6;
    control = control_from("127.0.0.1");
    ASSERT_TRUE(send_bytes(control.get(), other_family));
    EXPECT_TRUE(folder->expect_err(
        "Could not get address: not an IPv4 address of the client's own host\n"));

    // A control connection reset before it says anything.
    control = control_from("127.0.0.1");
    linger reset{1, 0};
    setsockopt(control.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    control.reset();
    EXPECT_TRUE(folder->expect_err("Could not get address: Connection reset by peer\n"));

    EXPECT_FALSE(accept_within(target.get(), 300ms).valid());
    EXPECT_FALSE(accept_within(elsewhere.get(), 100ms).valid());
    EXPECT_TRUE(folder->expect("Accepted..\nAccepted..\nAccepted..\nAccepted..\n"));

    Client next = announce();
    EXPECT_EQ(fold(next, "OK"), "ok");
}

// A client that sends only some of its record, or nothing, has its control
// connection closed after the record's time limit, and no connection is made
// for it. (That it holds up nobody else is a test of its own, in
// casefolder_hostile_test.)
TEST_F(CaseFolderTest, StalledControlConnectionsTimeOut) {
    Fd target = tcp_listen("127.0.0.1", 0);
    Fd partial = control_from("127.0.0.1");
    ASSERT_TRUE(send_bytes(partial.get(), record_of(local_address(target.get())).substr(0, 8)));
    Fd silent = control_from("127.0.0.1");

    EXPECT_TRUE(closes_silently(partial.get(), 15s));
    EXPECT_TRUE(closes_silently(silent.get(), 15s));
    // The two time out side by side, in either order.
    EXPECT_TRUE(scene.until([&] {
        const std::string& err = folder->err();
        return err.find("Could not get address: only 8 of 16 bytes arrived\n") !=
                   std::string::npos &&
               err.find("Could not get address: none arrived within 5 s\n") != std::string::npos;
    })) << folder->err();
    EXPECT_FALSE(accept_within(target.get(), 100ms).valid());
    EXPECT_TRUE(folder->expect("Accepted..\nAccepted..\n"));
}

// Clients that vanish mid-exchange, with answers still coming (closing with
// unread answers resets the connection under the service), cost their own
// threads only.
TEST_F(CaseFolderTest, ClientsThatLeaveWithoutEndDoNotEndTheService) {
    for (int i = 0; i < 5; ++i) {
        Client c = announce();
        EXPECT_EQ(fold(c, "BYE FOR NOW"), "bye for now");
        ASSERT_TRUE(send_bytes(c.data.get(), std::string(2000, 'X')));
    }
    Client last = announce();
    EXPECT_EQ(fold(last, "STILL SERVING"), "still serving");
}

// Many clients at once, each with its own thread; when they are done the
// service holds no more descriptors than before they came.
TEST_F(CaseFolderTest, ManyClientsAtOnceAndNoDescriptorLeft) {
    size_t before = open_descriptors(folder->pid());
    ASSERT_GT(before, 0u);

    std::vector<Client> clients;
    for (int i = 0; i < 30; ++i) clients.push_back(announce());
    for (size_t i = 0; i < clients.size(); ++i)
        ASSERT_TRUE(send_bytes(clients[i].data.get(), "CLIENT " + std::to_string(i)));
    for (size_t i = 0; i < clients.size(); ++i) {
        std::string want = "client " + std::to_string(i);
        EXPECT_EQ(read_exact(clients[i].data.get(), want.size()).value_or("<none>"), want);
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        if (i % 2 == 0) {
            ASSERT_TRUE(send_bytes(clients[i].data.get(), "end"));
            EXPECT_TRUE(closes_silently(clients[i].data.get()));
        }
        clients[i].data.reset();  // the odd ones just leave
    }
    EXPECT_TRUE(scene.until([&] { return open_descriptors(folder->pid()) == before; }))
        << open_descriptors(folder->pid()) << " descriptors open, " << before << " before";
}

TEST(CaseFolderSetup, BindFailureIsReported) {
    Scene scene("casefolder");
    Fd taken = tcp_listen("127.0.0.1", casefolder_port);
    ASSERT_TRUE(taken.valid());
    auto& folder = scene.start("CaseFolder");
    EXPECT_EXIT_CODE(folder.wait_exit(), 0);
    EXPECT_EQ(folder.err(), "Could not bind: Address already in use\n");
    EXPECT_EQ(folder.out(), "");
}

// The one failure reported on standard output, without a line end; it must
// still be there when the program has ended.
TEST(CaseFolderSetup, ListenFailureIsReported) {
    Scene scene("casefolder");
    // Through env(1), which replaces the variables rather than adding second
    // copies; a sanitizer runtime would otherwise refuse a library loaded
    // ahead of it.
    auto& folder = scene.start(
        "/usr/bin/env",
        {"LD_PRELOAD=" FAILING_LISTEN_LIBRARY,
         "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0", bin_dir() + "/CaseFolder"},
        {.name = "CaseFolder"});
    EXPECT_EXIT_CODE(folder.wait_exit(), 0);
    EXPECT_EQ(folder.out(), "Could not listen");
    EXPECT_EQ(folder.err(), "");
}

// ---------------------------------------------------------- connectback-client

TEST_F(CaseFolderTest, ConnectbackClientSendsArgumentsInChunks) {
    std::string long_text = std::string(50, 'A') + "BC";
    auto& client = scene.start("connectback-client", {"-a", "127.0.0.4", "HELLO", long_text});
    EXPECT_EXIT_CODE(client.wait_exit(), 0);
    std::string out = client.out();
    EXPECT_EQ(out.substr(0, 23), "Listening on 127.0.0.4:");
    EXPECT_NE(out.find("\nSent my address to 127.0.0.1:8002\n"
                       "Connected back from 127.0.0.1\n"
                       "hello\n" +
                       std::string(50, 'a') + "\nbc\nSent end\n"),
              std::string::npos)
        << out;
}

TEST_F(CaseFolderTest, ConnectbackClientTypedLinesUntilEnd) {
    auto& client = scene.start("connectback-client");
    ASSERT_TRUE(client.expect("Connected back from 127.0.0.1\n"));
    client.write("Good MORNING\n\nend\nNOT SENT\n");
    EXPECT_TRUE(client.expect("good morning\nSent end\n"));
    EXPECT_EXIT_CODE(client.wait_exit(), 0);
    EXPECT_EQ(client.unread(), "");

    auto& second = scene.start("connectback-client");
    ASSERT_TRUE(second.expect("Connected back"));
    second.write("ONE\n");
    EXPECT_TRUE(second.expect("one\n"));
    second.close_stdin();  // end of input finishes with "end" too
    EXPECT_TRUE(second.expect("Sent end\n"));
    EXPECT_EXIT_CODE(second.wait_exit(), 0);
}

// ---------------------------------------------------------------- CapsFilter

namespace {

std::string record(std::string_view prefix, std::string_view text) {
    std::string r(56, '\0');
    r.replace(0, prefix.size(), prefix);
    r.replace(4, text.size(), text);
    return r;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string text_of_52(char first) {
    std::string t;
    for (int i = 0; i < 52; ++i) t += static_cast<char>(first + i % 26);
    return t;
}

}  // namespace

TEST(CapsFilter, ConvertsTextUpToItsFirstNul) {
    Scene scene("capsfilter");
    auto& filter = scene.start("CapsFilter");
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {record("\1\2\3\4", "hello world"), record("\1\2\3\4", "HELLO WORLD")},
        {record("abcd", "Bye"), record("abcd", "BYE")},
        {record("bye\0"s, "bye\n"), record("bye\0"s, "BYE\n")},
        {record("\xFF\xFE\0\0"s, text_of_52('a')), record("\xFF\xFE\0\0"s, text_of_52('A'))},
        {record("", "ab\0cd"s), record("", "AB\0cd"s)},
        {record("", "\xE9t\xE9 42!?{`~\x80\xFA"), record("", "\xE9T\xE9 42!?{`~\x80\xFA")},
        {record("", "\0hidden"s), record("", "\0hidden"s)},
    };
    for (const auto& k : cases) {
        ASSERT_TRUE(filter.write(k.in));
        EXPECT_EQ(filter.read_bytes(56).value_or("<none>"), k.out) << "for text " << k.in.substr(4);
    }
    // "bye" as text (whatever follows its NUL) ends the filter, with nothing written.
    ASSERT_TRUE(filter.write(record("\1\1\1\1", "bye\0zz"s)));
    EXPECT_EXIT_CODE(filter.wait_exit(), 0);
    EXPECT_EQ(filter.out().size(), std::size(cases) * 56);
    EXPECT_EQ(filter.err(), "");
}

// A record that arrives in pieces is completed, never mixed with the one
// before it; the filter answers nothing until the record is whole.
TEST(CapsFilter, CompletesRecordsThatArriveInPieces) {
    Scene scene("capsfilter");
    auto& filter = scene.start("CapsFilter");
    ASSERT_TRUE(filter.write(record("1111", text_of_52('k'))));
    ASSERT_TRUE(filter.read_bytes(56));

    std::string next = record("2222", "ab");
    ASSERT_TRUE(filter.write(next.substr(0, 5)));
    EXPECT_TRUE(filter.silent_for(300ms));
    ASSERT_TRUE(filter.write(next.substr(5, 30)));
    EXPECT_TRUE(filter.silent_for(100ms));
    ASSERT_TRUE(filter.write(next.substr(35)));
    EXPECT_EQ(filter.read_bytes(56).value_or("<none>"), record("2222", "AB"));

    // Two records in one write come back as two.
    ASSERT_TRUE(filter.write(record("3333", "x") + record("4444", "y")));
    EXPECT_EQ(filter.read_bytes(112).value_or("<none>"), record("3333", "X") + record("4444", "Y"));
    filter.close_stdin();
    EXPECT_EXIT_CODE(filter.wait_exit(), 0);
}

// End of input ends the filter with status 0 and repeats nothing; a record
// cut short by it is handled with its missing bytes zero.
TEST(CapsFilter, EndOfInput) {
    struct Case {
        const char* what;
        std::string input, output;
    };
    const Case cases[] = {
        {"no input", "", ""},
        {"whole records", record("aaaa", "one") + record("bbbb", "two"),
         record("aaaa", "ONE") + record("bbbb", "TWO")},
        {"a record cut short", record("aaaa", "one") + "cccc" + "thr",
         record("aaaa", "ONE") + record("cccc", "THR")},
        {"only part of a prefix", "\x7F\x7F", "\x7F\x7F"s + std::string(54, '\0')},
        {"\"bye\" cut short", "0000bye", ""},
    };
    for (const auto& k : cases) {
        Scene scene("capsfilter");
        auto& filter = scene.start("CapsFilter");
        ASSERT_TRUE(filter.write(k.input));
        filter.close_stdin();
        EXPECT_EXIT_CODE(filter.wait_exit(), 0) << k.what;
        EXPECT_EQ(filter.out(), k.output) << k.what;
        EXPECT_EQ(filter.err(), "") << k.what;
    }
}

TEST(CapsFilter, ReadAndWriteFailures) {
    Scene scene("capsfilter");
    std::string filter = bin_dir() + "/CapsFilter";

    auto& unreadable =
        scene.start("/bin/sh", {"-c", "exec " + filter + " < /"}, {.name = "CapsFilter"});
    EXPECT_EXIT_CODE(unreadable.wait_exit(), 0);
    EXPECT_EQ(unreadable.err(), "Reading error!: Is a directory\n");

    // With standard output closed every write fails; the filter goes on.
    auto& unwritable =
        scene.start("/bin/sh", {"-c", "exec " + filter + " >&-"}, {.name = "CapsFilter"});
    ASSERT_TRUE(unwritable.write(record("", "one") + record("", "two") + record("", "bye")));
    EXPECT_EXIT_CODE(unwritable.wait_exit(), 0);
    EXPECT_EQ(unwritable.err(),
              "Could not send: Bad file descriptor\nCould not send: Bad file descriptor\n");
}

// Streams of many records, read ahead in blocks: through a pipe the reads
// end at arbitrary points, so records straddle the blocks; a record cut short
// at the end gets zeros, not what an earlier block left behind; after "bye"
// nothing more is written, and a file is left at the byte behind "bye" for
// whoever reads it next.
TEST(CapsFilter, ReadsAheadWithoutMixingRecords) {
    // Record i: its number as prefix, then i % 53 letters, then (if room) a
    // NUL and bytes that must come back untouched.
    auto numbered = [](uint32_t i, bool converted) {
        std::string prefix(reinterpret_cast<const char*>(&i), 4);
        std::string text;
        for (uint32_t k = 0; k < i % 53; ++k)
            text += static_cast<char>((converted ? 'A' : 'a') + (i + k) % 26);
        if (text.size() < 52) text += "\0q#"s;
        text += std::string(52 - std::min<size_t>(52, text.size()), 'z');
        return prefix + text.substr(0, 52);
    };
    std::string in, out;
    for (uint32_t i = 0; i < 5000; ++i) {
        in += numbered(i, false);
        out += numbered(i, true);
    }
    const std::string piece = "PPPPabcdef";
    const std::string bye = record("\7\7\7\7", "bye");

    struct Case {
        const char* what;
        std::string command, input, output;
    };
    const Case cases[] = {
        {"many records and a piece, through a pipe", "cat in | exec CapsFilter > out", in + piece,
         out + "PPPPABCDEF" + std::string(46, '\0')},
        {"\"bye\" amid them, through a pipe", "cat in | exec CapsFilter > out", in + bye + in, out},
        {"\"bye\" amid them, from a file", "{ CapsFilter; cat; } < in > out", in + bye + in + piece,
         out + in + piece},
    };
    for (const auto& k : cases) {
        Scene scene("capsfilter");
        write_file(scene.path("in"), k.input);
        auto& sh = scene.start("/bin/sh", {"-c", "PATH=" + bin_dir() + ":$PATH; " + k.command},
                               {.name = "CapsFilter"});
        EXPECT_EXIT_CODE(sh.wait_exit(), 0) << k.what;
        std::string got = read_file(scene.path("out"));
        // Hundreds of kilobytes: say where they part rather than print them.
        auto first = std::mismatch(got.begin(), got.end(), k.output.begin(), k.output.end());
        EXPECT_EQ(got.size(), k.output.size()) << k.what;
        EXPECT_TRUE(got == k.output)
            << k.what << ": first difference at byte " << first.first - got.begin();
        EXPECT_EQ(sh.err(), "") << k.what;
    }
}

// In-process: the conversion never reads or writes past the record.
TEST(CapsFilterRecord, StaysInsideTheRecord) {
    struct {
        filter_record rec;
        char guard[8];
    } box;
    std::memset(&box, 'g', sizeof box);
    std::memset(box.rec.text, 'b', sizeof box.rec.text);
    to_upper(box.rec);
    EXPECT_EQ(std::string(box.rec.text, filter_text_size), std::string(filter_text_size, 'B'));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(box.rec.prefix), 4), "gggg");
    EXPECT_EQ(std::string(box.guard, 8), "gggggggg");
    EXPECT_FALSE(is_bye(box.rec));
    std::memcpy(box.rec.text, "bye", 3);
    EXPECT_FALSE(is_bye(box.rec)) << "\"bye\" followed by more text is not \"bye\"";
    box.rec.text[3] = '\0';
    EXPECT_TRUE(is_bye(box.rec));

    // A text without a NUL, the record alone on the heap: a sanitizer build
    // catches any look past its end.
    auto alone = std::make_unique<filter_record>();
    std::memset(alone.get(), 'e', sizeof *alone);
    EXPECT_FALSE(is_bye(*alone));
    to_upper(*alone);
    EXPECT_EQ(std::string(alone->text, filter_text_size), std::string(filter_text_size, 'E'));
}

// ------------------------------------------------- superserver and caps-client

class SuperServerTest : public ::testing::Test {
   protected:
    void SetUp() override {
        scene.install("CapsFilter");
        server = &scene.start("superserver", {"9000"});
        ASSERT_TRUE(server->expect("Listening on 127.0.0.1:9000\n"));
    }
    Scene scene{"capsfilter"};
    Process* server = nullptr;
};

TEST_F(SuperServerTest, CapsClientConvertsThroughAFilterOfItsOwn) {
    auto& client =
        scene.start("caps-client", {"9000", "hello world", "Bye", text_of_52('a') + "xyz"});
    EXPECT_EXIT_CODE(client.wait_exit(), 0);
    EXPECT_EQ(client.out(), "Connected to 127.0.0.1:9000\n1: HELLO WORLD\n2: BYE\n3: " +
                                text_of_52('A') + "\n4: XYZ\nSent bye\nThe filter has ended\n");
    EXPECT_TRUE(server->expect("Started CapsFilter (pid "));
    EXPECT_TRUE(server->expect("exited with status 0\n"));
}

// A piece that reads "bye" as text, as the filter reads it, ends the
// session there: also the second piece of a long text, and "bye" with a NUL
// and more behind it. Nothing after it is sent.
TEST_F(SuperServerTest, CapsClientStopsAtAPieceThatReadsBye) {
    auto& cut = scene.start("caps-client", {"9000", text_of_52('a') + "bye", "never sent"},
                            {.name = "cut"});
    EXPECT_EXIT_CODE(cut.wait_exit(), 0);
    EXPECT_EQ(cut.out(), "Connected to 127.0.0.1:9000\n1: " + text_of_52('A') +
                             "\nSent bye\nThe filter has ended\n");

    auto& typed = scene.start("caps-client", {"9000"}, {.name = "typed"});
    ASSERT_TRUE(typed.expect("Connected"));
    ASSERT_TRUE(typed.write("bye\0tail\nnever sent\n"s));
    EXPECT_EXIT_CODE(typed.wait_exit(), 0);
    EXPECT_EQ(typed.out(), "Connected to 127.0.0.1:9000\nSent bye\nThe filter has ended\n");
    EXPECT_EQ(typed.err(), "");
}

// Typed lines, two clients at once: each has a filter of its own.
TEST_F(SuperServerTest, TwoTypingClientsAtOnce) {
    auto& one = scene.start("caps-client", {"9000"}, {.name = "one"});
    auto& two = scene.start("caps-client", {"9000"}, {.name = "two"});
    ASSERT_TRUE(one.expect("Connected") && two.expect("Connected"));
    one.write("first of one\n");
    two.write("first of two\n");
    EXPECT_TRUE(one.expect("1: FIRST OF ONE\n"));
    EXPECT_TRUE(two.expect("1: FIRST OF TWO\n"));
    two.write("\nsecond\nbye\nnever sent\n");
    EXPECT_TRUE(two.expect("2: SECOND\nSent bye\nThe filter has ended\n"));
    one.close_stdin();  // end of input says bye too
    EXPECT_TRUE(one.expect("Sent bye\nThe filter has ended\n"));
    EXPECT_EXIT_CODE(one.wait_exit(), 0);
    EXPECT_EXIT_CODE(two.wait_exit(), 0);
    EXPECT_EQ(two.unread(), "");
    EXPECT_TRUE(server->expect("exited with status 0\n"));
    EXPECT_TRUE(server->expect("exited with status 0\n"));
    EXPECT_TRUE(server->running());
}
