// What the report is made of: page templates filled with escaped values,
// bytes in hex, diagrams with the port mapper's traffic folded away, and the
// trace line each arrow links back to.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "trace/diagram.hpp"
#include "trace/page.hpp"
#include "trace/strace.hpp"

namespace {

TEST(PageTemplate, FillsEscapedValuesAndRepeatsLists) {
    trace::Values v;
    v.text = {{"name", "rpc"}, {"verdict", "PASS\"><script>alert(1)</script>"}};
    v.lists["rows"] = {{{{"n", "1"}, {"label", "a < b & 'c'"}}, {}},
                       {{{"n", "2"}, {"label", "%%{init}%%"}}, {}}};
    v.lists["none"] = {};
    EXPECT_EQ(trace::fill("<p class=\"verdict-{{verdict}}\">{{name}}</p>"
                          "{{#rows}}<tr id=\"m{{n}}\">{{label}} of {{name}}</tr>{{/rows}}"
                          "{{#none}}never{{/none}}.",
                          v),
              "<p class=\"verdict-PASS&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\">rpc</p>"
              "<tr id=\"m1\">a &lt; b &amp; &#39;c&#39; of rpc</tr>"
              "<tr id=\"m2\">%%{init}%% of rpc</tr>.");
}

TEST(PageTemplate, AMarkWithoutAValueIsAFault) {
    trace::Values v;
    v.text = {{"name", "x"}};
    for (const char* page : {"{{nobody}}", "{{#rows}}x{{/rows}}", "{{#name}}x", "{{name"})
        EXPECT_THROW(trace::fill(page, v), std::runtime_error) << page;
}

TEST(PageTemplate, HexShowsEveryByteAndSaysWhenCut) {
    EXPECT_EQ(trace::hex(std::string("GET\0\xff\n", 6), false), "47 45 54 00 ff 0a");
    EXPECT_EQ(trace::hex("ab", true), "61 62 …");
    EXPECT_EQ(trace::hex("", false), "");
}

// The tour starts the port mapper, a server and a client; the server
// registers (a datagram to port 111), the client looks it up, then calls the
// server twice. The client's second call blocks while the server answers
// the first, so its line comes in two halves.
const std::vector<std::string> rpc_trace = {
    /* 1 */ "10  1.0 execve(\"/b/tour/tour\", [\"tour\"], 0x1 /* 1 vars */) = 0 <0.0001>",
    /* 2 */ "10  1.1 clone(child_stack=NULL, flags=SIGCHLD) = 11 <0.0001>",
    /* 3 */ "11  1.2 execve(\"/usr/sbin/rpcbind\", [\"rpcbind\"], 0x1 /* 1 vars */) = 0 <0.0001>",
    /* 4 */ "10  1.3 clone(child_stack=NULL, flags=SIGCHLD) = 12 <0.0001>",
    /* 5 */ "12  1.4 execve(\"/b/bin/server\", [\"server\"], 0x1 /* 1 vars */) = 0 <0.0001>",
    /* 6 */ "10  1.5 clone(child_stack=NULL, flags=SIGCHLD) = 13 <0.0001>",
    /* 7 */ "13  1.6 execve(\"/b/bin/client\", [\"client\"], 0x1 /* 1 vars */) = 0 <0.0001>",
    /* 8 */
    "12  2.0 sendto(3<UDP:[127.0.0.1:900]>, \"set\", 3, 0, {sa_family=AF_INET, "
    "sin_port=htons(111), sin_addr=inet_addr(\"127.0.0.1\")}, 16) = 3 <0.0001>",
    /* 9 */
    "13  2.1 sendto(3<UDP:[127.0.0.1:901]>, \"get\", 3, 0, {sa_family=AF_INET, "
    "sin_port=htons(111), sin_addr=inet_addr(\"127.0.0.1\")}, 16) = 3 <0.0001>",
    /* 10 */ "13  3.0 kill(12, SIGUSR1) = 0 <0.0001>",
    /* 11 */ "13  3.1 kill(12, SIGUSR2 <unfinished ...>",
    /* 12 */ "12  3.2 kill(13, SIGUSR1) = 0 <0.0001>",
    /* 13 */ "13  3.3 <... kill resumed>) = 0 <0.0001>",
};

trace::Diagram rpc_diagram() {
    trace::Parser parser;
    for (auto& l : rpc_trace) parser.line(l);
    return trace::build_diagram(parser.finish());
}

TEST(ReportDiagram, EachArrowKnowsItsTraceLine) {
    trace::Diagram d = rpc_diagram();
    std::vector<std::pair<std::string, int>> got;
    for (auto& a : d.arrows) got.push_back({a.label, a.line});
    std::vector<std::pair<std::string, int>> want = {
        {"fork + exec", 2},
        {"fork + exec", 4},
        {"fork + exec", 6},
        {"sendto 127.0.0.1:111: \"set\" (3 B)", 8},
        {"sendto 127.0.0.1:111: \"get\" (3 B)", 9},
        {"SIGUSR1", 10},
        // The call began on line 11; its result came on line 13.
        {"SIGUSR2", 11},
        {"SIGUSR1", 12}};
    EXPECT_EQ(got, want);
}

TEST(ReportDiagram, ThePortMapperFoldsIntoNotes) {
    trace::Diagram d = rpc_diagram();
    std::vector<bool> infrastructure;
    for (auto& a : d.arrows) infrastructure.push_back(a.infrastructure);
    EXPECT_EQ(infrastructure,
              (std::vector<bool>{true, false, false, true, true, false, false, false}));

    trace::Drawing full = trace::draw(d, false);
    EXPECT_EQ(full.text, trace::mermaid(d));
    EXPECT_EQ(full.arrows, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}));

    // The port mapper's lifelines are gone; each run of its arrows is a
    // note over the shown lifelines it touched.
    trace::Drawing folded = trace::draw(d, true);
    EXPECT_EQ(folded.text,
              "sequenceDiagram\n"
              "    actor L0 as tour\n"
              "    participant L2 as server\n"
              "    participant L3 as client\n"
              "    Note over L0: port mapper, rpcinfo: 1 message hidden\n"
              "    L0->>L2: fork + exec\n"
              "    L0->>L3: fork + exec\n"
              "    Note over L2,L3: port mapper, rpcinfo: 2 messages hidden\n"
              "    L3-)L2: SIGUSR1\n"
              "    L3-)L2: SIGUSR2\n"
              "    L2-)L3: SIGUSR1\n");
    EXPECT_EQ(folded.arrows, (std::vector<size_t>{1, 2, 5, 6, 7}));
    EXPECT_EQ(trace::arrow_count(folded.text), 5);
}

TEST(ReportDiagram, AFoldedLoopLinksToItsFirstRound) {
    trace::Diagram d;
    d.lifelines = {"tour", "a", "b"};
    for (int i = 0; i < 3; ++i) {
        d.arrows.push_back({"a", "b", "ping"});
        d.arrows.push_back({"b", "a", "pong"});
    }
    d.arrows.push_back({"tour", "a", "SIGTERM", true});
    trace::Drawing drawing = trace::draw(d, true);
    EXPECT_EQ(drawing.arrows, (std::vector<size_t>{0, 1, 6}));
    EXPECT_EQ(trace::arrow_count(drawing.text), 3);
}

}  // namespace
