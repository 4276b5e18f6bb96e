// Packet captures of the tour, read back by tshark: a decoder nobody here
// wrote checks the bytes our programs put on the wire.
//
// Each test plays one scenario with `tour --pcap` into a scratch directory
// (the tour runs it in namespaces of its own, tcpdump listening there from
// before the first program starts), then asks tshark, with our dissector
// loaded, what the capture holds.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "stage/capture.hpp"
#include "testkit/gtest.hpp"

namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

const std::string tour_program = CROSSTALK_BUILD_DIR "/tour/tour";
const std::string dissector = CROSSTALK_SOURCE_DIR "/wireshark/crosstalk.lua";

// The tour gives up on a scenario after 180 s; tshark reads a capture in well
// under a second.
constexpr stage::Duration tour_limit = 200s;
constexpr stage::Duration tshark_limit = 60s;

// Lines the tour shows a program printing: "  NAME<pad> | TEXT" (" !|" for
// standard error), the name in a column of 18.
struct Said {
    std::string program;  // the name, or the start of it ("train " for every train)
    std::string text;     // what the line contains
};

size_t count_said(const std::string& transcript, const Said& said,
                  std::set<std::string>* programs = nullptr) {
    size_t n = 0;
    std::istringstream in(transcript);
    for (std::string line; std::getline(in, line);) {
        if (line.size() < 23 || line.compare(0, 2, "  ") != 0 || line[21] != '|') continue;
        std::string name = line.substr(2, 18);
        name.erase(name.find_last_not_of(' ') + 1);
        if (name.rfind(said.program, 0) != 0) continue;
        if (line.find(said.text, 23) == std::string::npos) continue;
        ++n;
        if (programs) programs->insert(name);
    }
    return n;
}

// Bytes as tshark prints them in a field: two lower-case hex digits each.
std::string hex(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

class Pcap : public testing::Test {
   protected:
    void SetUp() override {
        tshark_ = stage::find_tool("tshark");
        env_ = stage::find_tool("env");
        ASSERT_FALSE(tshark_.empty())
            << "tshark is not installed: apt-get install tshark (./crosstalk test installs it)";
        ASSERT_FALSE(stage::find_tool("tcpdump").empty())
            << "tcpdump is not installed: apt-get install tcpdump (./crosstalk test installs it)";
        ASSERT_EQ(geteuid(), 0u) << "the tour captures inside namespaces of its own: run as root";
    }

    // Plays one scenario with a capture; returns the path of its pcap file
    // and keeps the transcript.
    std::string record(const std::string& scenario) {
        auto& tour = scene_.start(tour_program, {"--pcap", scene_.dir(), scenario});
        auto status = tour.wait_exit(tour_limit);
        transcript_ = tour.out();
        EXPECT_EXIT_CODE(status, 0) << "the tour of " << scenario << " did not pass:\n"
                                    << transcript_ << tour.err();
        std::string pcap = scene_.path(scenario + ".pcap");
        EXPECT_NE(transcript_.find("-- capture ended: "), std::string::npos) << transcript_;
        EXPECT_NE(transcript_.find(", 0 dropped by the kernel"), std::string::npos) << transcript_;
        return pcap;
    }

    // tshark's answer on the capture, with our dissector loaded and nothing
    // else set: the dissector finds our RPC programs without any of tshark's
    // heuristic options.
    std::string tshark(const std::string& pcap, std::vector<std::string> args) {
        std::vector<std::string> all{"-2",  // two passes: a call knows its reply
                                     "-n", "-r", pcap, "-X", "lua_script:" + dissector};
        all.insert(all.end(), args.begin(), args.end());
        // A home of its own: no preference or plugin of the user's (an
        // installed copy of the dissector, say) changes what tshark reads.
        std::vector<std::string> env_args{"HOME=" + scene_.dir(),
                                          "XDG_CONFIG_HOME=" + scene_.path(".config"), tshark_};
        env_args.insert(env_args.end(), all.begin(), all.end());
        auto& run = scene_.start(env_, env_args, {.name = "tshark"});
        auto status = run.wait_exit(tshark_limit);
        EXPECT_EXIT_CODE(status, 0) << "tshark " << testing::PrintToString(all) << ":\n"
                                    << run.err();
        // tshark warns of Lua errors on standard error, and still exits 0.
        EXPECT_EQ(run.err().find("Lua"), std::string::npos) << run.err();
        return run.out();
    }

    // One row per packet that `filter` matches, the fields split by tabs.
    Rows fields(const std::string& pcap, const std::string& filter,
                const std::vector<std::string>& names, std::vector<std::string> options = {}) {
        // The caller's options last, so that they may override these.
        options.insert(options.begin(), {"-Y", filter, "-T", "fields", "-E", "occurrence=f"});
        for (auto& n : names) options.insert(options.end(), {"-e", n});
        Rows rows;
        std::istringstream in(tshark(pcap, options));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> row;
            std::istringstream cells(line);
            for (std::string cell; std::getline(cells, cell, '\t');) row.push_back(cell);
            row.resize(names.size());
            rows.push_back(row);
        }
        return rows;
    }

    size_t count(const std::string& pcap, const std::string& filter) {
        return fields(pcap, filter, {"frame.number"}).size();
    }

    // How many packets match each filter, in one pass of tshark: its I/O
    // statistics over the whole capture (interval 0) give a column pair
    // (frames, bytes) per filter, on the one row of numbers:
    //   | 0.000 <> 0.166 |     52 |  4572 |      0 |     0 |
    // Filters go into the -z argument, so they may hold no comma.
    std::vector<size_t> counts(const std::string& pcap, const std::vector<std::string>& filters) {
        std::string stat = "io,stat,0";
        for (auto& f : filters) {
            EXPECT_EQ(f.find(','), std::string::npos) << f;
            stat += "," + f;
        }
        std::istringstream in(tshark(pcap, {"-q", "-z", stat}));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("| ", 0) != 0 || line.find(" <> ") == std::string::npos) continue;
            std::vector<std::string> cells;
            std::istringstream row(line);
            for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
            // "", the interval, then frames and bytes for each filter.
            if (cells.size() < 2 + 2 * filters.size()) break;
            std::vector<size_t> frames;
            for (size_t i = 0; i < filters.size(); ++i)
                frames.push_back(std::stoul(cells[2 + 2 * i]));
            return frames;
        }
        ADD_FAILURE() << "no row of counts in tshark's statistics of " << pcap;
        return std::vector<size_t>(filters.size(), 0);
    }

    std::string tshark_, env_;
    stage::Scene scene_{"pcap"};
    std::string transcript_;
};

// ------------------------------------------------------------------- capture

// The capture listens before its constructor returns and ends only after the
// last packet: a burst sent the moment it is up and stopped at once after is
// in the file whole, first datagram to last.
TEST_F(Pcap, CaptureHoldsEveryPacketFromTheFirstToTheLast) {
    std::string pcap = scene_.path("burst.pcap");
    stage::Fd receiver = stage::udp_socket("127.0.0.1", 9400);
    stage::Fd sender = stage::udp_socket("127.0.0.1", 0);
    ASSERT_TRUE(receiver.valid() && sender.valid()) << std::strerror(errno);
    sockaddr_in to = stage::endpoint("127.0.0.1", 9400);

    stage::Capture capture(pcap);
    constexpr int burst = 200;
    for (int i = 0; i < burst; ++i) {
        std::string text = "datagram " + std::to_string(i);
        ASSERT_EQ(sendto(sender.get(), text.data(), text.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(text.size()));
    }
    auto counts = capture.stop();
    EXPECT_TRUE(counts.whole()) << counts.report;
    EXPECT_EQ(counts.captured, burst) << counts.report;

    Rows rows = fields(pcap, "udp.dstport == 9400", {"data.data"});
    ASSERT_EQ(rows.size(), static_cast<size_t>(burst));
    EXPECT_EQ(rows.front()[0], hex("datagram 0"));
    EXPECT_EQ(rows.back()[0], hex("datagram " + std::to_string(burst - 1)));
}

// ----------------------------------------------------------------- transport

TEST_F(Pcap, TransportSegmentsDecodeToWhatClientAndPeerSent) {
    std::string pcap = record("transport");
    Rows rows = fields(pcap, "ip.proto == 253",
                       {"ip.src", "ip.dst", "ct253.kind", "ct253.srcport", "ct253.dstport",
                        "ct253.req", "ct253.accept", "ct253.ack", "ct253.data", "ct253.flags",
                        "ct253.seq", "ct253.reserved", "ct253.len", "ct253.text"});
    Rows expected{
        {"127.0.0.1", "127.0.0.2", "request", "8000", "8002", "1", "0", "0", "0", "0x01", "", "",
         "", ""},
        {"127.0.0.2", "127.0.0.1", "accept", "8002", "8000", "0", "1", "0", "0", "0x02", "", "", "",
         ""},
        {"127.0.0.1", "127.0.0.2", "acknowledgement", "8000", "8002", "0", "0", "1", "0", "0x04",
         "", "", "", ""},
        {"127.0.0.1", "127.0.0.2", "data", "8000", "8002", "0", "0", "0", "1", "0x08", "0",
         "0x0000", "988", "this is a message"},
    };
    EXPECT_EQ(rows, expected);

    // The data segment is 1000 bytes: behind the text, zero bytes only.
    Rows data = fields(pcap, "ct253.flags == 8", {"ip.len", "ct253.payload"});
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0][0], "1020");  // a 20-byte IPv4 header and the segment
    EXPECT_EQ(data[0][1], hex("this is a message") + std::string(2 * (988 - 17), '0'));

    // And our filters name each kind.
    EXPECT_EQ(count(pcap, "ct253.flags == 1 && ct253.req == 1"), 1u);
    EXPECT_EQ(count(pcap, "ct253.kind == \"data\" && ct253.text contains \"message\""), 1u);
}

// Segments no program of ours sends: the dissector names what is wrong
// with each, as expert info, and never fails on it (a Lua error would show
// on tshark's standard error). Multi-byte fields read little-endian (the
// sequence number's bytes 03 00 are 3), and text from the wire stays on the
// packet's one line of Info.
TEST_F(Pcap, DissectorFlagsOddSegments) {
    REQUIRE_RAW_PRIVILEGE();
    std::string pcap = scene_.path("odd.pcap");
    stage::Fd raw = stage::raw_socket(253, "127.0.0.1");
    ASSERT_TRUE(raw.valid()) << std::strerror(errno);
    sockaddr_in to = stage::endpoint("127.0.0.1", 0);

    const std::string header = stage::bytes({0x40, 0x1F, 0x42, 0x1F, 0, 0, 0, 1, 3, 0});
    auto data_segment = [&](size_t size, unsigned reserved, const std::string& fill) {
        std::string s = header + stage::bytes({reserved, 0}) + fill;
        s.resize(size, '\0');
        return s;
    };
    struct Odd {
        std::string segment;
        std::string kind;    // ct253.kind
        std::string seq;     // ct253.seq
        std::string text;    // ct253.text
        std::string info;    // the Info column
        std::string expert;  // the expert info it must carry
    };
    const std::vector<Odd> odd{
        {stage::bytes({0x40, 0x1F, 0x42, 0x1F, 1}), "", "", "", "Malformed segment (5 bytes)",
         "ct253.short"},
        {stage::bytes({0x40, 0x1F, 0x42, 0x1F, 1, 0, 1, 0}), "unusual", "", "",
         "segment with flags 0x05 8000 → 8002", "ct253.flags.unusual"},
        {stage::bytes({0x40, 0x1F, 0x42, 0x1F, 0, 7, 0, 0, 0, 0}), "accept", "", "",
         "accept 8000 → 8002", "ct253.size"},
        {data_segment(10, 0, ""), "data", "", "", "data segment of 10 bytes 8000 → 8002",
         "ct253.size"},
        {data_segment(1000, 7, ""), "data", "3", "",
         "data segment of 1000 bytes 8000 → 8002, seq 3: \"\"", "ct253.reserved.nonzero"},
        {data_segment(1000, 0, std::string(988, 'A')), "data", "3", std::string(988, 'A'),
         "data segment of 1000 bytes 8000 → 8002, seq 3: \"" + std::string(988, 'A') + "\"", ""},
        {data_segment(1000, 0, "two\nlines\x7F\"q\""), "data", "3", "two\\nlines\x7F\"q\"",
         "data segment of 1000 bytes 8000 → 8002, seq 3: \"two\\x0Alines\\x7F\\\"q\\\"\"", ""},
    };

    stage::Capture capture(pcap);
    for (auto& o : odd)
        ASSERT_EQ(sendto(raw.get(), o.segment.data(), o.segment.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(o.segment.size()));
    auto counts = capture.stop();
    ASSERT_TRUE(counts.whole()) << counts.report;

    auto check = [&] {
        Rows rows =
            fields(pcap, "ct253", {"ct253.kind", "ct253.seq", "ct253.text", "_ws.col.Info"});
        ASSERT_EQ(rows.size(), odd.size()) << "one line per packet";
        for (size_t i = 0; i < odd.size(); ++i) {
            SCOPED_TRACE("segment " + std::to_string(i + 1));
            EXPECT_EQ(rows[i], (std::vector<std::string>{odd[i].kind, odd[i].seq, odd[i].text,
                                                         odd[i].info}));
            std::string frame = "frame.number == " + std::to_string(i + 1);
            if (odd[i].expert.empty())
                EXPECT_EQ(count(pcap, frame + " && _ws.expert"), 0u);
            else
                EXPECT_EQ(count(pcap, frame + " && " + odd[i].expert), 1u);
        }
        EXPECT_EQ(count(pcap, "_ws.expert.severity >= error"), 1u);  // only the short one
    };
    check();

    // Installed in the personal plugin folder and given on the command line
    // as well, the dissector is loaded twice: the second load is harmless
    // (tshark() fails on any Lua message) and the decoding the same.
    std::string plugins = scene_.path(".local/lib/wireshark/plugins");
    std::filesystem::create_directories(plugins);
    std::filesystem::copy_file(dissector, plugins + "/crosstalk.lua");
    {
        SCOPED_TRACE("loaded twice");
        check();
    }
}

// A capture cut short by its snap length still holds each packet's real
// length: a 1000-byte segment of which 86 bytes were kept says what the
// whole segment says, and only the kept bytes are read.
TEST_F(Pcap, DissectorGoesByTheReportedLengthOfACutSegment) {
    std::string pcap = record("transport");
    std::string cut = scene_.path("cut.pcap");
    auto& editcap = scene_.start(stage::find_tool("editcap"), {"-s", "120", pcap, cut});
    EXPECT_EXIT_CODE(editcap.wait_exit(tshark_limit), 0) << editcap.err();

    Rows rows = fields(cut, "ct253.flags == 8",
                       {"frame.cap_len", "ct253.len", "ct253.text", "_ws.col.Info"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0],
              (std::vector<std::string>{
                  "120", "988", "this is a message",
                  "data segment of 1000 bytes 8000 → 8002, seq 0: \"this is a message\""}));
    EXPECT_EQ(count(cut, "ct253.size"), 0u) << "the segment is 1000 bytes, whatever was kept";

    // What the dissector works out, rather than reads, is marked so ([...]).
    std::string tree = tshark(cut, {"-Y", "ct253.flags == 8", "-O", "ct253"});
    for (const char* derived : {"    [Flags: data (0x08)]\n", "    [Kind: data]\n",
                                "    [Payload length: 988]\n", "    Sequence number: 0\n"})
        EXPECT_NE(tree.find(derived), std::string::npos) << derived << " in\n" << tree;
}

// ------------------------------------------------------------------- station

// Each platform reply decodes to the address and port its train prints
// ("Train A: platform at 127.0.0.1 port 8001"): the port is in network
// byte order on the wire, unlike the family in front of it.
TEST_F(Pcap, AddressRecordsDecodeToWhatTheTrainsPrint) {
    std::string pcap = record("station");
    std::multiset<std::string> printed;
    std::istringstream in(transcript_);
    const std::string marker = "platform at ";
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find(marker);
        if (at == std::string::npos || line.find("Train ") == std::string::npos) continue;
        char addr[32];
        unsigned port;
        if (std::sscanf(line.c_str() + at + marker.size(), "%31s port %u", addr, &port) == 2)
            printed.insert(std::string(addr) + ":" + std::to_string(port));
    }
    ASSERT_FALSE(printed.empty()) << transcript_;

    std::multiset<std::string> decoded;
    for (auto& row : fields(pcap, "ctaddr.role == \"platform reply\"",
                            {"ctaddr.family", "ctaddr.addr", "ctaddr.port"})) {
        EXPECT_EQ(row[0], "2");
        decoded.insert(row[1] + ":" + row[2]);
    }
    EXPECT_EQ(decoded, printed);
    std::string tree = tshark(pcap, {"-Y", "ctaddr", "-O", "ctaddr"});
    EXPECT_NE(tree.find("    [Role: platform reply]\n"), std::string::npos) << tree;
}

// ------------------------------------------------------------------- raw-udp

// HeaderForge writes the UDP header and its checksum itself; the kernel sends
// them as they are. (Of the IPv4 header a raw socket with IP_HDRINCL always
// has the kernel fill in the checksum and total length, so that checksum is
// the kernel's.)
TEST_F(Pcap, RawUdpChecksumsAreGoodToTshark) {
    std::string pcap = record("raw-udp");
    Rows rows = fields(pcap, "udp.dstport == 8000",
                       {"ip.checksum.status", "udp.checksum.status", "udp.srcport", "udp.length"},
                       {"-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE"});
    size_t said = count_said(transcript_, {"udp-catch", "From 127.0.0.1:0, 1472 bytes"});
    ASSERT_EQ(said, 3u) << transcript_;
    ASSERT_EQ(rows.size(), said);
    for (auto& row : rows)  // status 1: "Good"
        EXPECT_EQ(row, (std::vector<std::string>{"1", "1", "0", "1480"}));
}

// ----------------------------------------------------------------------- rpc

// tshark's own ONC RPC dissector reads our hand-written XDR and record
// marking: every call to our two programs is version 1, procedure 1, and is
// matched to a reply that accepted it and succeeded.
TEST_F(Pcap, RpcCallsMatchAcceptedRepliesToTshark) {
    REQUIRE_PORTMAPPER();
    std::string pcap = record("rpc");
    const std::string ours = "rpc.program == 0x21111111 || rpc.program == 0x31230000";
    // Told to decode programs it does not know, and to try content checks
    // (its RPC heuristic, which then comes before ours) ahead of port
    // numbers: an RPC client running as root sends from a reserved port,
    // which may be another protocol's (639 is MSDP's).
    const std::vector<std::string> options{"-o", "rpc.dissect_unknown_programs:TRUE",
                                           "-o", "tcp.try_heuristic_first:TRUE",
                                           "-o", "udp.try_heuristic_first:TRUE"};
    Rows calls = fields(pcap, "rpc.msgtyp == 0 && (" + ours + ")",
                        {"frame.number", "rpc.program", "rpc.programversion", "rpc.procedure",
                         "ip.proto", "rpc.reqframe"},
                        options);
    // tshark's names: a call's rpc.reqframe is the frame of its reply, a
    // reply's rpc.repframe that of its call.
    Rows replies =
        fields(pcap, "rpc.msgtyp == 1 && (" + ours + ")",
               {"frame.number", "rpc.repframe", "rpc.replystat", "rpc.state_accept"}, options);

    std::set<std::pair<std::string, std::string>> seen;  // program, transport
    for (auto& call : calls) {
        EXPECT_EQ(call[2], "1") << "version, frame " << call[0];
        EXPECT_EQ(call[3], "1") << "procedure, frame " << call[0];
        seen.insert({call[1], call[4] == "6" ? "tcp" : call[4] == "17" ? "udp" : call[4]});
        auto reply =
            std::find_if(replies.begin(), replies.end(), [&](auto& r) { return r[0] == call[5]; });
        ASSERT_NE(reply, replies.end()) << "no reply to the call in frame " << call[0];
        EXPECT_EQ((*reply)[1], call[0]);
        EXPECT_EQ((*reply)[2], "0") << "reply in frame " << (*reply)[0] << " not accepted";
        EXPECT_EQ((*reply)[3], "0") << "reply in frame " << (*reply)[0] << " not a success";
    }
    EXPECT_EQ(replies.size(), calls.size());
    // 0x31230000 and 0x21111111 as tshark prints them. power-client calls
    // over UDP only; MATHPROG is called over TCP (arithplan-client) and UDP
    // (TriCalcConsole).
    std::set<std::pair<std::string, std::string>> expected{
        {"824377344", "udp"}, {"554766609", "tcp"}, {"554766609", "udp"}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(fields(pcap, "rpc && _ws.malformed", {"frame.number"}, options).size(), 0u);
}

// Every call of the scenario, and its reply, read as the procedure it
// names, arguments and results decoded. MATHPROG's two procedures share a
// program number: the argument's length tells them apart, and a reply is
// read by the call it answers (the plan that reached TriCalcServer gets one
// integer back).
TEST_F(Pcap, RpcArgumentsAndResultsDecode) {
    REQUIRE_PORTMAPPER();
    std::string pcap = record("rpc");
    Rows replies = fields(pcap, "ctrpc && ctrpc.type == 1", {"ip.proto", "ctrpc.message"});
    Rows expected{
        {"17", "SQUAREPROC(12) → 144"},
        {"17", "SQUAREPROC(-46340) → 2147395600"},
        {"6", "MATHPROC(25 integers) → 25 integers, result 3628800"},
        {"17", "OPERATE(3, 4, 1) → 7"},
        {"6", "MATHPROC(25 integers) → 13 (one integer, not the 25 of an operations record)"},
    };
    EXPECT_EQ(replies, expected);

    // The arguments, field by field, and the results.
    EXPECT_EQ(fields(pcap, "ctrpc.procedure == \"OPERATE\" && ctrpc.type == 0",
                     {"ctrpc.operand1", "ctrpc.operand2", "ctrpc.opcode"}),
              (Rows{{"3", "4", "1"}}));
    EXPECT_EQ(
        fields(pcap, "ctrpc.procedure == \"SQUAREPROC\"",
               {"ctrpc.type", "ctrpc.value", "ctrpc.result"}),
        (Rows{{"0", "12", ""}, {"1", "", "144"}, {"0", "-46340", ""}, {"1", "", "2147395600"}}));
    Rows plans = fields(pcap, "ctrpc.procedure == \"MATHPROC\" && ctrpc.type == 0",
                        {"ctrpc.head1", "ctrpc.head2", "ctrpc.item"}, {"-E", "occurrence=a"});
    const std::vector<std::string> plan{"3", "10", "1,2,3,4,5,6,7,8,9,10,0,0,0,0,0,0,0,0,0,0"};
    EXPECT_EQ(plans, (Rows{plan, plan}));
    Rows answered = fields(pcap, "ctrpc.procedure == \"MATHPROC\" && ctrpc.type == 1",
                           {"ctrpc.tail1", "ctrpc.result"});
    EXPECT_EQ(answered, (Rows{{"3628800", ""}, {"", "13"}}));

    // Worked out, not read: marked so ([...]).
    std::string tree = tshark(pcap, {"-Y", "ctrpc.procedure == \"OPERATE\"", "-O", "ctrpc"});
    for (const char* derived :
         {"    [Procedure: OPERATE]\n", "    [Message: OPERATE(3, 4, 1) → 7]\n",
          "    [Call in frame: ", "    [Reply in frame: ", "    operand1: 3\n"})
        EXPECT_NE(tree.find(derived), std::string::npos) << derived << " in\n" << tree;
}

// An RPC client running as root sends from a reserved port, which may be
// one that another protocol claims by number (639 is MSDP's over TCP, 698
// OLSR's over UDP): the call is read as ours all the same. text2pcap wraps
// the bytes in made-up headers with those ports.
TEST_F(Pcap, RpcCallFromAPortAnotherProtocolClaims) {
    const std::string call = stage::bytes(
        {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 2,  // xid, call, RPC version 2
         0x21, 0x11, 0x11, 0x11, 0, 0, 0, 1, 0, 0, 0, 1,  // MATHPROG, version 1, procedure 1
         0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // no credential, no verifier
         0,    0,    0,    3,    0, 0, 0, 4, 0, 0, 0, 1});            // 3 4 1
    struct Case {
        std::string headers;  // text2pcap's option for them
        std::string ports;
        std::string payload;
    };
    const Case cases[] = {
        {"-T", "639,40000", stage::bytes({0x80, 0, 0, 52}) + call},  // behind its record mark
        {"-u", "698,40000", call},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers + " " + c.ports);
        std::string dump = "000000";  // text2pcap reads an offset and hex bytes
        for (unsigned char byte : c.payload) {
            char two[4];
            std::snprintf(two, sizeof two, " %02x", byte);
            dump += two;
        }
        std::string text = scene_.path("call.txt"), pcap = scene_.path("call.pcap");
        FILE* f = std::fopen(text.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "%s\n", dump.c_str());
        std::fclose(f);
        auto& text2pcap =
            scene_.start(stage::find_tool("text2pcap"),
                         {c.headers, c.ports, "-4", "127.0.0.1,127.0.0.1", text, pcap});
        ASSERT_EXIT_CODE(text2pcap.wait_exit(tshark_limit), 0) << text2pcap.err();
        EXPECT_EQ(fields(pcap, "frame", {"_ws.col.Protocol", "ctrpc.message"}),
                  (Rows{{"CTRPC", "OPERATE(3, 4, 1)"}}));
    }
}

// ------------------------------------------------------------ udp checksum

// A UDP checksum that works out to 0 is sent as all ones: 0 in the field
// means "no checksum". Two text bytes equal to the checksum of an empty
// text area (D7 1B, see the datagram tests) bring the sum to exactly that.
TEST_F(Pcap, UdpChecksumOfZeroIsSentAsAllOnes) {
    REQUIRE_RAW_PRIVILEGE();
    std::string pcap = scene_.path("zero.pcap");
    stage::Capture capture(pcap);
    auto& forge = scene_.start("HeaderForge");
    ASSERT_TRUE(forge.expect("Enter a string\n"));
    forge.write(stage::bytes({0xD7, 0x1B, '\n'}));
    ASSERT_TRUE(forge.expect("Enter a string\n")) << "the prompt again once it has sent";
    forge.close_stdin();
    EXPECT_EXIT_CODE(forge.wait_exit(), 0);
    auto counts = capture.stop();
    ASSERT_TRUE(counts.whole()) << counts.report;

    Rows rows = fields(pcap, "udp.dstport == 8000 && !icmp",  // not the port-unreachable
                       {"udp.checksum", "udp.checksum.status", "udp.payload"},
                       {"-o", "udp.check_checksum:TRUE"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "0xffff");
    EXPECT_EQ(rows[0][1], "1");  // "Good"
    EXPECT_EQ(rows[0][2].substr(0, 6), "d71b00");
}

// ---------------------------------------------------------- every capture

// A count of packets (or of distinct values of a field among them) that must
// equal the count of transcript lines (or of distinct programs printing them).
struct Count {
    std::string filter;
    std::vector<Said> said;
    std::string distinct_field;  // empty: count packets
};

struct Case {
    std::string scenario;
    std::vector<Count> counts;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.scenario;
}

class EveryCapture : public Pcap, public testing::WithParamInterface<Case> {};

const std::string new_connection = "tcp.flags.syn == 1 && tcp.flags.ack == 0";

const Case cases[] = {
    {"transport",
     {{"ct253.flags == 1", {{"accept-peer", "Connection Req: "}}},
      {"ct253.flags == 2", {{"accept-peer", "Got"}}},
      {"ct253.flags == 4", {{"Client", "SEnt.."}}},
      {"ct253.flags == 8", {{"accept-peer", "Data from 127.0.0.1"}}}}},
    {"newsroom-semaphores",
     {{new_connection + " && tcp.dstport == 9100", {{"AnchorDesk 2", "Connection established"}}},
      {"tcp.srcport == 9100 && tcp.len > 0", {{"live-source", "Sent: "}}}}},
    {"station",
     {{"ctaddr.role == \"platform reply\"", {{"train ", "platform at 127.0.0.1"}}},
      {"tcp.srcport == 8000 && tcp.len > 0", {{"DepotControl", ""}}}}},
    {"casefolder",
     {{"ctaddr.role == \"connect-back address\"", {{"CaseFolder", "Accepted.."}}},
      {new_connection + " && tcp.srcport != 8002 && tcp.dstport != 8002",
       {{"client-", "Connected back from"}}}}},
    {"capsfilter",
     {{"tcp.dstport == 9000 && tcp.len == 56",
       {{"caps-client", ": "}, {"caps-client", "Sent bye"}}},
      {"tcp.srcport == 9000 && tcp.len == 56", {{"caps-client", ": "}}}}},
    {"pool",
     {{"tcp.srcport == 8000 && tcp.len > 0",
       {{"watcher ", "Reading: Hello from "}},
       "tcp.stream"}}},
    {"udp-echo",
     {{"udp.dstport == 8002", {{"CapsEchoHost", "Receiving: "}}},
      {"udp.srcport == 8002", {{"caller-", "Received: "}}}}},
    {"broadcast",
     {{"ip.dst == 127.0.255.255 && udp.dstport == 8001", {{"BeaconSender", "Success.."}}},
      {"ip.dst == 127.0.0.1 && udp.dstport == 8001", {{"udp-say", "Sent "}}}}},
    {"raw-udp", {{"udp.dstport == 8000", {{"udp-catch", "From 127.0.0.1:0"}}}}},
    {"rpc",
     {{"ctrpc.type == 0 && ctrpc.program == 0x31230000", {{"power-client", "squared is"}}},
      {"ctrpc.type == 0 && ctrpc.program == 0x21111111",
       {{"arithplan-client", "Result: "},
        {"arithplan-client", "call failed"},
        {"TriCalcConsole", "Result is: "}}}}},
};

// The capture is whole (tcpdump dropped nothing and tshark reads every packet
// it counted), tshark finds nothing malformed and no error in it, and the
// packets match what the programs say they sent or received.
TEST_P(EveryCapture, IsWholeWellFormedAndMatchesTheTranscript) {
    const Case& c = GetParam();
    if (c.scenario == std::string("rpc")) REQUIRE_PORTMAPPER();
    std::string pcap = record(c.scenario);
    if (HasFailure()) return;

    long captured = -1;
    size_t at = transcript_.find("-- capture ended: ");
    ASSERT_NE(at, std::string::npos);
    std::sscanf(transcript_.c_str() + at, "-- capture ended: %ld packets", &captured);
    EXPECT_GT(captured, 0);

    // Every packet, the bad ones, and each rule's packets, counted at once.
    // An RPC client running as root sends from a reserved port picked at
    // random, which Wireshark may hand to another protocol by its number
    // (seen: 684 to DNS, which then calls the packet malformed): on a packet
    // our ctrpc reads whole, such a guess is not counted as bad.
    const std::string bad_filter = "(_ws.malformed || _ws.expert.severity >= error) && !ctrpc";
    std::vector<std::string> filters{"frame", bad_filter};
    for (auto& rule : c.counts)
        if (rule.distinct_field.empty()) filters.push_back(rule.filter);
    std::vector<size_t> seen = counts(pcap, filters);
    EXPECT_EQ(seen[0], static_cast<size_t>(captured));
    if (seen[1] > 0) {
        Rows bad = fields(pcap, bad_filter, {"frame.number", "_ws.col.Protocol", "_ws.col.Info"});
        std::string first = bad.empty() ? "?" : bad[0][0] + " " + bad[0][1] + " " + bad[0][2];
        ADD_FAILURE() << seen[1] << " packets malformed or in error, the first: frame " << first;
    }

    size_t next = 2;
    for (auto& rule : c.counts) {
        size_t said = 0;
        std::set<std::string> programs;
        for (auto& s : rule.said) said += count_said(transcript_, s, &programs);
        if (!rule.distinct_field.empty()) said = programs.size();
        size_t matching;
        if (rule.distinct_field.empty()) {
            matching = seen[next++];
        } else {
            std::set<std::string> values;
            for (auto& row : fields(pcap, rule.filter, {rule.distinct_field}))
                values.insert(row[0]);
            matching = values.size();
        }
        EXPECT_GT(said, 0u) << "the transcript says nothing of \"" << rule.said[0].text << "\"";
        EXPECT_EQ(matching, said) << c.scenario << ": packets matching " << rule.filter
                                  << (rule.distinct_field.empty() ? "" : " (distinct ")
                                  << rule.distinct_field << (rule.distinct_field.empty() ? "" : ")")
                                  << ", against the transcript:\n"
                                  << transcript_;
    }
}

INSTANTIATE_TEST_SUITE_P(Pcap, EveryCapture, testing::ValuesIn(cases), [](const auto& info) {
    std::string name = info.param.scenario;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
});

}  // namespace
