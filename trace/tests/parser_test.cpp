// The strace parser on recorded trace fragments, and the diagram drawn from
// a small trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "trace/diagram.hpp"
#include "trace/strace.hpp"

namespace {

std::vector<std::string> events_of(const std::vector<std::string>& lines) {
    // A fresh parser for each case keeps process ids, IPC keys and FIFO names of one case from
    // leaking into the next, where the same numbers turn up again.
    trace::Parser parser;
    for (auto& l : lines) parser.line(l);
    std::vector<std::string> out;
    // finish() returns the events in time order, so the expected texts follow the clock and not
    // the order of the input. In the thread case the clone3 line is fed second but described
    // first, and the earlier line of thread 4100 still comes out under process 4099.
    for (auto& e : parser.finish()) out.push_back(trace::describe(e));
    return out;
}

// One row of the table: trace lines in, described events out. A row with no events checks that its
// lines are read and then dropped, as for failed calls and netlink traffic.
struct Case {
    const char* what;
    // One string per trace line. Neighbouring literals join, so the comma is what ends a line, and
    // a missing one would merge two lines into one. A doubled backslash yields strace's own
    // escape: "\\0" here is the two characters \0 in the trace, which the parser turns into a
    // byte.
    std::vector<std::string> lines;
    // The texts come from trace::describe. They start with the process, and with "process/thread"
    // when the two differ, as in "4099/4100 msgsnd". A queue whose msgget was traced is named by
    // its key, 0x1d00a8ec; without one it is named by its number, "id 3".
    std::vector<std::string> events;
};

// The directory every FIFO of the table is made in. mknodat names the FIFO relative to it, while
// the descriptor of a later write shows the full path, so the parser has to join directory and
// name to "…/SERVER" to recognise the write as FIFO traffic. If the two differed, the write would
// look like one to a plain file and be dropped.
const std::string dir = "/tmp/crosstalk-calculator-FZOiB0";

// Lines as strace -f -ttt -T -yy writes them (times shortened).
const std::vector<Case> cases = {
    {"fork as clone, then the child runs a program",
     {"2890  100.000001 clone(child_stack=NULL, "
      "flags=CLONE_CHILD_CLEARTID|CLONE_CHILD_SETTID|SIGCHLD, "
      "child_tidptr=0x7f791829fa10) = 2899 <0.000100>",
      "2899  100.000200 execve(\"/w/build/bin/calc-b\", [\"calc-b\"], 0x55923c9b5670 /* 41 vars "
      "*/) = 0 "
      "<0.000300>"},
     {"2890 spawn process other=2899", "2899 exec process (/w/build/bin/calc-b)"}},
    {"a thread belongs to its process, also when its lines come first",
     {"4100  100.000300 msgsnd(3, {4100, \"hi\\0\"...}, 100, 0) = 0 <0.000010>",
      "4099  100.000100 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|"
      "CLONE_SYSVSEM|CLONE_SETTLS|CLONE_PARENT_SETTID|CLONE_CHILD_CLEARTID, child_tid=0x7f, "
      "parent_tid=0x7f, exit_signal=0, stack=0x7f, stack_size=0x7fff00, tls=0x7f} => "
      "{parent_tid=[4100]}, "
      "88) = 4100 <0.000050>"},
     {"4099 thread process other=4100", "4099/4100 msgsnd message queue id 3 type=4100 100 B"}},
    {"kill and the delivery it causes",
     {"2902  100.000001 kill(2905, SIGUSR1) = 0 <0.000010>",
      "2905  100.000020 --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=2902, si_uid=0} "
      "---"},
     {"2902 kill signal SIGUSR1 other=2905", "2905 signal signal SIGUSR1 other=2902"}},
    {"a kill to a process group; a probe with signal 0 is no signal",
     {"2890  100.1 kill(-2899, SIGKILL) = 0 <0.000010>",
      "2890  100.2 kill(2899, 0) = 0 <0.000010>"},
     {"2890 kill signal SIGKILL other=-2899"}},
    {"exits",
     {"2910  101.5 +++ exited with 0 +++", "2899  101.6 +++ killed by SIGKILL +++"},
     {"2910 exit process (exited with 0)", "2899 exit process (killed by SIGKILL)"}},
    {"queue: get, send, and a receive that blocked while the sender ran",
     {"3001  100.000001 msgget(0x1d00a8ec, IPC_CREAT|0600) = 7 <0.000010>",
      "3002  100.000002 msgrcv(7,  <unfinished ...>",
      "3001  100.000100 msgsnd(7, {10, \"hello\\0\\0\"...}, 266, 0) = 0 <0.000010>",
      "3002  100.000150 <... msgrcv resumed>{10, \"hello\\0\\0\"...}, 266, 10, 0) = 266 "
      "<0.000148>"},
     {"3001 msgsnd message queue 0x1d00a8ec type=10 266 B",
      "3002 msgrcv message queue 0x1d00a8ec type=10 266 B"}},
    {"semaphores: two operations in one call, a control command; reads of values are left out",
     {"3100  100.1 semget(0x1700a8ec, 3, IPC_CREAT|0600) = 2 <0.000010>",
      "3100  100.2 semop(2, [{sem_num=0, sem_op=-1, sem_flg=0}, {sem_num=1, sem_op=1, sem_flg=0}], "
      "2) = 0 "
      "<0.000010>",
      "3100  100.3 semctl(2, 1, IPC_64|SETVAL, 0x1) = 0 <0.000010>",
      "3100  100.4 semctl(2, 0, IPC_64|GETVAL, NULL) = 1 <0.000010>"},
     {"3100 semop semaphores 0x1700a8ec (0:-1 1:+1)",
      "3100 semctl semaphores 0x1700a8ec (SETVAL 1 = 0x1)"}},
    {"shared memory: attach and detach by address",
     {"2899  100.1 shmget(0x1d00a8ec, 12, IPC_CREAT|0600) = 4 <0.000010>",
      "2899  100.2 shmat(4, NULL, 0) = 0x7fe31874c000 <0.000010>",
      "2899  100.3 shmdt(0x7fe31874c000) = 0 <0.000010>"},
     {"2899 shmat shared memory 0x1d00a8ec (12 B)", "2899 shmdt shared memory 0x1d00a8ec (12 B)"}},
    {"FIFO: made, opened, written; plain files are left out",
     {"2902  100.1 mknodat(AT_FDCWD<" + dir + ">, \"SERVER\", S_IFIFO|0600) = 0 <0.000010>",
      "2910  100.2 openat(AT_FDCWD<" + dir + ">, \"SERVER\", O_WRONLY) = 3<" + dir +
          "/SERVER> <0.002>",
      "2910  100.3 write(3<" + dir +
          "/SERVER>, \"2910\\0\\0\\0\\0\\0\\0\\0\\0\\3\\0\\0\\0\\4\\0\\0\\0\\1\\0\\0\\0\", 24) = "
          "24 <0.000010>",
      "2910  100.4 openat(AT_FDCWD</w>, \"/etc/ld.so.cache\", O_RDONLY|O_CLOEXEC) = "
      "3</etc/ld.so.cache> <0.000010>",
      "2910  100.5 read(3</usr/lib/libc.so.6>, \"\\177ELF\\2\\1\\1\\3\"..., 832) = 832 <0.000010>"},
     {"2902 mkfifo FIFO " + dir + "/SERVER", "2910 open FIFO " + dir + "/SERVER (O_WRONLY)",
      "2910 write FIFO " + dir + "/SERVER 24 B"}},
    {"a pipe read that other threads' lines split, joined per thread",
     {"2890  100.000001 read(9<pipe:[170586]>,  <unfinished ...>",
      "2899  100.000002 write(1<pipe:[171016]>, \"a = 9\\n\", 6 <unfinished ...>",
      "2890  100.000050 <... read resumed>\"3 4 1\\n\", 4096) = 6 <0.000049>",
      "2899  100.000060 <... write resumed>) = 6 <0.000058>"},
     {"2899 write pipe pipe:[171016] 6 B", "2890 read pipe pipe:[170586] 6 B"}},
    {"a call whose line a signal delivery split: its rest follows without pid and time",
     {"13852  100.1 mknodat(AT_FDCWD<" + dir + ">, \"B\", S_IFIFO|0600 <unfinished ...>",
      ")                                       = 0 <0.000132>",
      "13852  100.2 write(7<" + dir + "/B>, \"x\", 24) = 24 <0.000020>"},
     {"13852 mkfifo FIFO " + dir + "/B", "13852 write FIFO " + dir + "/B 24 B"}},
    {"calls that failed or never returned are left out",
     {"2905  100.1 mknodat(AT_FDCWD</d>, \"2910\", S_IFIFO|0600) = -1 EEXIST (File exists) "
      "<0.000010>",
      "2899  100.2 read(3</d/B>,  <unfinished ...>",
      "2899  100.3 <... read resumed> <unfinished ...>) = ?"},
     {}},
    {"UDP: sendto and recvfrom with their addresses",
     {"4985  100.1 sendto(3<UDP:[127.0.0.1:9001]>, \"hello, World 42\", 15, 0, {sa_family=AF_INET, "
      "sin_port=htons(8002), sin_addr=inet_addr(\"127.0.0.1\")}, 16) = 15 <0.000010>",
      "4983  100.2 recvfrom(3<UDP:[127.0.0.1:8002]>, \"hello, World 42\", 50, 0, "
      "{sa_family=AF_INET, "
      "sin_port=htons(9001), sin_addr=inet_addr(\"127.0.0.1\")}, [16]) = 15 <0.000010>"},
     {"4985 write UDP [127.0.0.1:9001] peer=127.0.0.1:8002 15 B",
      "4983 read UDP [127.0.0.1:8002] peer=127.0.0.1:9001 15 B"}},
    {"TCP: connect, accept, and a send on the accepted connection",
     {"6184  100.1 connect(3<TCP:[171623]>, {sa_family=AF_INET, sin_port=htons(8000), "
      "sin_addr=inet_addr(\"127.0.0.1\")}, 16) = 0 <0.000010>",
      "6177  100.2 accept(3<TCP:[127.0.0.1:8000]>, NULL, NULL) = "
      "4<TCP:[127.0.0.1:8000->127.0.0.1:48394]> "
      "<0.000010>",
      "6177  100.3 sendto(4<TCP:[127.0.0.1:8000->127.0.0.1:48394]>, "
      "\"\\2\\0\\37A\\177\\0\\0\\1\\0\\0\\0\\0\\0\\0\\0\\0\", "
      "16, 0, NULL, 0) = 16 <0.000010>"},
     {"6184 connect TCP [] peer=127.0.0.1:8000",
      "6177 accept TCP [127.0.0.1:8000->127.0.0.1:48394]",
      "6177 write TCP [127.0.0.1:8000->127.0.0.1:48394] 16 B"}},
    {"RPC over a UNIX stream: the record mark, then a call to the port mapper",
     {"5019  100.1 write(3<UNIX-STREAM:[180747->187466]>, "
      "\"\\200\\0\\0(\\233\\211RG\\0\\0\\0\\0\\0\\0\\0\\2\\0\\1\\206\\240\\0\\0\\0\\2\\0\\0\\0\\4"
      "\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\\0\", 44) = 44 <0.000010>",
      "5013  100.2 accept(5<UNIX-STREAM:[180710,\"/run/rpcbind.sock\"]>, {sa_family=AF_UNIX}, [128 "
      "=> 2]) = "
      "4<UNIX-STREAM:[187466->180747,\"/run/rpcbind.sock\"]> <0.000010>"},
     {"5019 write UNIX [180747->187466] rpc=call portmapper v2 proc 4 44 B",
      "5013 accept UNIX [187466->180747 /run/rpcbind.sock]"}},
    {"RPC over UDP, with the program number in hex; a reply",
     {"7001  100.1 sendto(5<UDP:[127.0.0.1:700]>, "
      "\"\\0\\0\\0\\1\\0\\0\\0\\0\\0\\0\\0\\2!\\21\\21\\21\\0\\0\\0\\1\\0\\0\\0\\1\", 24, 0, "
      "{sa_family=AF_INET, sin_port=htons(800), sin_addr=inet_addr(\"127.0.0.1\")}, 16) = 24 "
      "<0.000010>",
      "7002  100.2 sendto(6<UDP:[127.0.0.1:800]>, \"\\0\\0\\0\\1\\0\\0\\0\\1\\0\\0\\0\\0\", 12, 0, "
      "{sa_family=AF_INET, sin_port=htons(700), sin_addr=inet_addr(\"127.0.0.1\")}, 16) = 12 "
      "<0.000010>"},
     {"7001 write UDP [127.0.0.1:700] peer=127.0.0.1:800 rpc=call 0x21111111 v1 proc 1 24 B",
      "7002 write UDP [127.0.0.1:800] peer=127.0.0.1:700 rpc=reply 12 B"}},
    {"netlink and signalfd traffic is no cooperation",
     {"5013  100.1 sendto(4<NETLINK:[ROUTE:5013]>, [{nlmsg_len=20}], 20, 0, "
      "{sa_family=AF_NETLINK}, 12) = 20",
      "6168  100.2 read(3<anon_inode:[signalfd]>, \"\\n\\0\\0\\0\"..., 128) = 128 <0.000010>"},
     {}},
};

// The waiting calls depend on start plus duration. The blocked msgrcv starts at 100.000002 and
// takes 0.000148, so it counts at 100.000150, after the msgsnd of 100.000100. The split pipe read
// likewise moves from 100.000001 to 100.000050 and falls behind the write that began at
// 100.000002.
TEST(StraceParser, TurnsTraceLinesIntoEvents) {
    // The RPC rows can be checked by hand. The mark \200\0\0( ends in 0x28, so 40 bytes follow and
    // the write carries 44. \0\1\206\240 is 0x000186a0, or 100000, the port mapper's program
    // number, and !\21\21\21 is 0x21111111, because strace prints the byte 0x21 as a character. A
    // mismatch names its row by `what`, and the rows after it still run.
    for (const Case& c : cases) EXPECT_EQ(events_of(c.lines), c.events) << c.what;
}

TEST(StraceParser, SendsComeBeforeTheReceivesThatTakeThem) {
    // The same parser takes three traces, with a finish() after each. This also checks that
    // finish() hands its events over and keeps none, since each later call must return exactly
    // two.
    trace::Parser parser;
    // Each line is stamped with its call's start and printed when it
    // returned. The receive began first and ended after the send began;
    // the send's own return came later still.
    parser.line("3002  100.000 msgrcv(7, {10, \"x\"}, 1, 10, 0) = 1 <0.200000>");
    // Placed at its start, 100.1. Placed at its return, 100.4, it would land behind the receive
    // that took its message.
    parser.line("3001  100.100 msgsnd(7, {10, \"x\"}, 1, 0) = 0 <0.300000>");
    auto events = parser.finish();
    // An assertion that ends the test, because the lines below index both events.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, trace::Kind::msgsnd);
    EXPECT_DOUBLE_EQ(events[0].time, 100.1);
    EXPECT_EQ(events[1].kind, trace::Kind::msgrcv);
    // Start 100.0 plus duration 0.2. The comparison allows for rounding, as neither the sum nor
    // its parts need be exact in binary.
    EXPECT_DOUBLE_EQ(events[1].time, 100.2);

    // The same for a semaphore: the raise is placed when it began, the
    // take when it returned.
    parser.line(
        "21184  200.000 semtimedop(0, [{sem_num=2, sem_op=-1, sem_flg=0}], 1, NULL) = 0 "
        "<0.300000>");
    // Both operations are the same system call, so the sign of sem_op has to decide which time
    // counts. The raise stays at its start, 200.25, and the take moves to its return, 200.3. With
    // both at their returns the raise, at 200.35, would come last.
    parser.line(
        "21176  200.250 semtimedop(0, [{sem_num=2, sem_op=1, sem_flg=0}], 1, NULL) = 0 <0.100000>");
    events = parser.finish();
    ASSERT_EQ(events.size(), 2u);
    // The detail is the semaphore's number in the set and the change, with the sign written for a
    // raise too.
    EXPECT_EQ(events[0].detail, "2:+1");
    EXPECT_EQ(events[1].detail, "2:-1");

    // The same for a datagram: the receive began first, took the datagram
    // the send handed over, and returned before the send did.
    parser.line(
        "4983  300.000 recvfrom(3<UDP:[127.0.0.1:8002]>, \"hi\", 50, 0, {sa_family=AF_INET, "
        "sin_port=htons(9001), sin_addr=inet_addr(\"127.0.0.1\")}, [16]) = 2 <0.200000>");
    // The send counts at 300.1 and the receive at 300.0 + 0.2 = 300.2, although the receive was
    // fed first. The send's own return, at 300.4, plays no part.
    parser.line(
        "4985  300.100 sendto(3<UDP:[127.0.0.1:9001]>, \"hi\", 2, 0, {sa_family=AF_INET, "
        "sin_port=htons(8002), sin_addr=inet_addr(\"127.0.0.1\")}, 16) = 2 <0.300000>");
    events = parser.finish();
    ASSERT_EQ(events.size(), 2u);
    // Checked by the call's name, which tells the two ends of the datagram apart.
    EXPECT_EQ(events[0].call, "sendto");
    EXPECT_EQ(events[1].call, "recvfrom");
}

// Follows the raw bytes and the line number from the trace into the event, neither of which shows
// in every described text of the table above.
TEST(StraceParser, KeepsTheBytesAndTheLineOfEachCall) {
    trace::Parser parser;
    for (const char* l : {
             "3002  100.000001 msgrcv(7,  <unfinished ...>",  // line 1
             "3001  100.000100 msgsnd(7, {10, \"hi\\0\"}, 3, 0) = 0 <0.000010>",
             "3002  100.000150 <... msgrcv resumed>{10, \"hi\\0\"}, 266, 10, 0) = 3 <0.0001>",
             // Cut by strace: the quote is followed by "...".
             "3001  100.1 write(4<pipe:[9]>, \"abcd\"..., 600) = 600 <0.000010>",
             // A message's buffers joined; the quoted name before them is no data.
             "3001  100.2 sendmsg(5<UDP:[127.0.0.1:9]>, {msg_name={sa_family=AF_UNIX, "
             "sun_path=\"/x\"}, msg_namelen=4, msg_iov=[{iov_base=\"ab\", iov_len=2}, "
             "{iov_base=\"\\1c\", iov_len=2}], msg_iovlen=2, msg_controllen=0, msg_flags=0}, 0) "
             "= 4 <0.000010>",
         })
        parser.line(l);
    auto events = parser.finish();
    ASSERT_EQ(events.size(), 4u);
    struct Want {
        trace::Kind kind;
        int line;
        std::string data;
        bool cut;
    };
    const Want want[] = {{trace::Kind::msgsnd, 2, std::string("hi\0", 3), false},
                         {trace::Kind::msgrcv, 1, std::string("hi\0", 3), false},
                         {trace::Kind::write, 4, "abcd", true},
                         {trace::Kind::write, 5, "ab\1c", false}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].kind, want[i].kind) << i;
        // The line where the call began, not the one where it was resumed or returned.
        EXPECT_EQ(events[i].line, want[i].line) << i;
        // The bytes after strace's escapes are undone. For the msgrcv they come from the resumed
        // half, since the first half showed no buffer.
        EXPECT_EQ(events[i].data, want[i].data) << i;
        // True where "..." follows the closing quote, as in the 600-byte write of which four bytes
        // are shown.
        EXPECT_EQ(events[i].data_cut, want[i].cut) << i;
    }
}

TEST(StraceParser, CountsLinesItCannotRead) {
    trace::Parser parser;
    // Such a tail without pid and time is accepted when a split call is waiting for it, as in the
    // mknodat case of the table. With a new parser nothing is waiting.
    parser.line(")                                       = 60");  // no call of it began
    parser.line("2890  100.1 <... read resumed>\"x\", 1) = 1");   // its first half is missing
    // A proper call on a plain file: it makes no event, yet must not count as unreadable. The
    // count is about syntax and not about what was kept.
    parser.line("2890  100.2 write(1</dev/null>, \"x\", 1) = 1 <0.000001>");
    EXPECT_EQ(parser.unparsed(), 2);
}

TEST(StraceParser, Helpers) {
    // The closing quote ends the text, so the "..." after it adds nothing. The length 8 keeps the
    // NUL in the expected string: a, NUL, line feed, A from \x41, the byte 0177, a quote, a
    // backslash and b.
    EXPECT_EQ(trace::unquote("\"a\\0\\n\\x41\\177\\\"\\\\b\"..."),
              std::string("a\0\nA\177\"\\b", 8));
    // Commas inside angle brackets, braces, square brackets and quotes do not split, and the
    // escaped quote does not end its string, so seven commas give four arguments.
    EXPECT_EQ(trace::split_args("3</a,b/c>, {x, [1, 2]}, \"q,\\\"r\", 4"),
              (std::vector<std::string>{"3</a,b/c>", "{x, [1, 2]}", "\"q,\\\"r\"", "4"}));
    // The decoration can hold brackets of its own, so it has to run to the last '>' and not to the
    // first.
    EXPECT_EQ(trace::decoration("0</dev/null<char 1:3>>"), "/dev/null<char 1:3>");
    // The end before the arrow is the local one and the end after it the peer, whichever side
    // connected.
    auto s = trace::parse_socket("TCP:[127.0.0.1:8000->127.0.0.1:48394]");
    EXPECT_EQ(s.proto + " " + s.local + " " + s.peer, "TCP 127.0.0.1:8000 127.0.0.1:48394");
    // A number alone is the inode of a socket with no address yet. It must not pass for a local
    // end.
    EXPECT_EQ(trace::parse_socket("TCP:[171623]").local, "");
    // An empty protocol stands for a kind of socket that is not followed.
    EXPECT_EQ(trace::parse_socket("NETLINK:[ROUTE:5013]").proto, "");
    // The port precedes the address in the argument but follows it in the result.
    EXPECT_EQ(
        trace::sockaddr_text(
            "{sa_family=AF_INET, sin_port=htons(8001), sin_addr=inet_addr(\"127.0.255.255\")}"),
        "127.0.255.255:8001");
    EXPECT_EQ(trace::rpc_summary(std::string("\0\0\0\1\0\0\0\0", 8), false),
              "");  // too short for a call
}

// --------------------------------------------------------------- diagrams

std::string diagram_of(const std::vector<std::string>& lines) {
    trace::Parser parser;
    for (auto& l : lines) parser.line(l);
    // Runs every stage, from trace lines through events and diagram to Mermaid text, so a change
    // in any of them can alter the expected texts below.
    return trace::mermaid(trace::build_diagram(parser.finish()));
}

// Covers how arrows find their ends. A write names a pipe or FIFO and no process, so the receiver
// has to come from the reads on the same object.
TEST(Diagram, ArrowsGoToTheProcessThatReadsAndRepeatsFold) {
    std::vector<std::string> lines = {
        "10  1.0 execve(\"/b/tour/tour\", [\"tour\"], 0x1 /* 1 vars */) = 0 <0.0001>",
        "10  1.1 clone(child_stack=NULL, flags=SIGCHLD) = 11 <0.0001>",
        "11  1.2 execve(\"/b/bin/server\", [\"server\"], 0x1 /* 1 vars */) = 0 <0.0001>",
        "10  1.3 clone(child_stack=NULL, flags=SIGCHLD) = 12 <0.0001>",
        "12  1.4 execve(\"/b/bin/client\", [\"client\"], 0x1 /* 1 vars */) = 0 <0.0001>",
        "11  1.5 mknodat(AT_FDCWD</s>, \"SERVER\", S_IFIFO|0600) = 0 <0.0001>",
        "11  1.6 mknodat(AT_FDCWD</s>, \"12\", S_IFIFO|0600) = 0 <0.0001>",
        "11  1.55 shmget(0x1d00a8ec, 12, IPC_CREAT|0600) = 1 <0.0001>",
        "11  1.56 shmat(1, NULL, 0) = 0x7f00 <0.0001>",
    };
    // The rounds differ in nothing but their times, at 2, 3 and 4 seconds. Three arrows with equal
    // ends and labels per round are what lets the diagram fold them into "loop × 3".
    for (int i = 0; i < 3; ++i) {
        std::string t = std::to_string(2 + i);
        lines.push_back("10  " + t + ".0 write(5<pipe:[77]>, \"1 2\\n\", 4) = 4 <0.0001>");
        // Read on descriptor 0, which is why the tour's write to this pipe is labelled "stdin".
        lines.push_back("12  " + t + ".1 read(0<pipe:[77]>, \"1 2\\n\", 4096) = 4 <0.0001>");
        lines.push_back("12  " + t + ".2 write(3</s/SERVER>, \"x\", 24) = 24 <0.0001>");
        lines.push_back("11  " + t + ".3 read(3</s/SERVER>, \"x\", 24) = 24 <0.0001>");
        // This FIFO is called "12", the client's process id, and the label shows it as ‹client›. A
        // FIFO named by a word, such as SERVER, keeps its name.
        lines.push_back("11  " + t + ".4 write(4</s/12>, \"y\", 16) = 16 <0.0001>");
        lines.push_back("12  " + t + ".5 read(4</s/12>, \"y\", 16) = 16 <0.0001>");
        // What the server prints goes to the tour: the transcript, no arrow.
        lines.push_back("11  " + t + ".6 write(1<pipe:[78]>, \"ok\\n\", 3) = 3 <0.0001>");
        lines.push_back("10  " + t + ".7 read(7<pipe:[78]>, \"ok\\n\", 65536) = 3 <0.0001>");
    }
    // Comes after the last round, so it must be drawn below the loop. Signals get the open arrow
    // "-)" where the other calls get "->>".
    lines.push_back("10  9.0 kill(11, SIGUSR1) = 0 <0.0001>");
    std::string text = diagram_of(lines);
    // The programs come first in the order they started, then the segment. Its name is made from
    // the key: the top byte of 0x1d00a8ec is 0x1d, the 29 shown after ftok, and the 12 B are the
    // size given to shmget. Making a FIFO and reading from one draw no arrows of their own.
    EXPECT_EQ(text,
              "sequenceDiagram\n"
              "    actor L0 as tour\n"
              "    participant L1 as server\n"
              "    participant L2 as client\n"
              "    participant L3 as segment ftok 29 (12 B)\n"
              "    Note over L3: loads and stores are not traced\n"
              "    L0->>L1: fork + exec\n"
              "    L0->>L2: fork + exec\n"
              "    L1->>L3: shmat\n"
              "    loop × 3\n"
              "        L0->>L2: stdin: \"1 2\\n\" (4 B)\n"
              "        L2->>L1: write SERVER (24 B)\n"
              "        L1->>L2: write ‹client› (16 B)\n"
              "    end\n"
              "    L0-)L1: SIGUSR1\n");
    // Counts arrows as written, with a loop's body once: two starts, one shmat, three in the loop
    // and one signal.
    EXPECT_EQ(trace::arrow_count(text), 7);
}

TEST(Diagram, TextFromATraceNeverStartsAStatement) {
    // An exec argument with a line end, a ';' and a "%%" (a comment or,
    // as "%%{", a directive up to the line's end), and the same in a
    // message's text: each stays inside its one line.
    std::string text = diagram_of({
        "30  1.0 execve(\"/b/tour/tour\", [\"tour\"], 0x1 /* 1 vars */) = 0 <0.0001>",
        "30  1.1 clone(child_stack=NULL, flags=SIGCHLD) = 31 <0.0001>",
        // Arguments name a program's runs when it runs more than once.
        "31  1.2 execve(\"/b/bin/p\", [\"p\", \"x\\nL0->>L0: y;z\", \"%%{a}\"], 0x1 /* 1 vars */) "
        "= 0 <0.0001>",
        "30  1.3 clone(child_stack=NULL, flags=SIGCHLD) = 32 <0.0001>",
        "32  1.4 execve(\"/b/bin/p\", [\"p\", \"2\"], 0x1 /* 1 vars */) = 0 <0.0001>",
        "30  1.5 write(5<pipe:[9]>, \"a\\nnote over L0: %%\\r\", 19) = 19 <0.0001>",
        "31  1.6 read(0<pipe:[9]>, \"a\\nnote over L0: %%\\r\", 19) = 19 <0.0001>",
    });
    // Checked on its own before the full comparison, so that the rule itself is named if it
    // breaks. It covers the whole text, names and labels alike.
    EXPECT_EQ(text.find("%%"), std::string::npos) << text;
    EXPECT_EQ(text.find(';'), std::string::npos) << text;
    // Names and message texts are treated differently. In the name the line end becomes a space,
    // ';' a comma and "%%" the split "% %". In the message the line end stays visible as the two
    // characters \n, as text is drawn escaped, and just the "%%" is split. The 19 B is what the
    // write returned, not the length of the label.
    EXPECT_EQ(text,
              "sequenceDiagram\n"
              "    actor L0 as tour\n"
              "    participant L1 as p x L0->>L0: y,z % %{a}\n"
              "    participant L2 as p 2\n"
              "    L0->>L1: fork + exec\n"
              "    L0->>L2: fork + exec\n"
              "    L0->>L1: stdin: \"a\\nnote over L0: % %\\r\" (19 B)\n");
}

TEST(Diagram, ARunOfRepeatsAtTheVeryEndIsFolded) {
    // Built by hand, without a trace, so that the folding alone is tested.
    trace::Diagram d;
    // A lifeline's place in this list becomes its number: "a" is L1 in the text below.
    d.lifelines = {"tour", "a", "b"};
    // An arrow is sender, receiver and label. The pair ping and pong comes twice and nothing
    // follows it, so no later arrow can close the run; the end of the list has to.
    d.arrows = {{"tour", "a", "start"},
                {"a", "b", "ping"},
                {"b", "a", "pong"},
                {"a", "b", "ping"},
                {"b", "a", "pong"}};
    // The repeated unit is two arrows long and "start" is not part of it, so it stays above the
    // loop.
    EXPECT_EQ(trace::mermaid(d),
              "sequenceDiagram\n"
              "    actor L0 as tour\n"
              "    participant L1 as a\n"
              "    participant L2 as b\n"
              "    L0->>L1: start\n"
              "    loop × 2\n"
              "        L1->>L2: ping\n"
              "        L2->>L1: pong\n"
              "    end\n");
}

TEST(Diagram, ADirectDatagramAfterOneToAnAddressIsMatchedToItsOwnSend) {
    // The first datagram goes to an address nobody owns and is drawn again
    // from there to its receiver; the second goes straight to the receiver,
    // as long as the first, and must not be drawn from the address again.
    std::string text = diagram_of({
        "20  1.0 execve(\"/b/tour/tour\", [\"tour\"], 0x1 /* 1 vars */) = 0 <0.0001>",
        "20  1.1 clone(child_stack=NULL, flags=SIGCHLD) = 21 <0.0001>",
        "20  1.2 clone(child_stack=NULL, flags=SIGCHLD) = 22 <0.0001>",
        "21  1.3 execve(\"/b/bin/say\", [\"say\"], 0x1 /* 1 vars */) = 0 <0.0001>",
        "22  1.4 execve(\"/b/bin/catch\", [\"catch\"], 0x1 /* 1 vars */) = 0 <0.0001>",
        "22  1.5 recvfrom(3<UDP:[127.0.0.1:8001]>, \"\", 0, MSG_PEEK, NULL, NULL) = 0 <0.0001>",
        "21  2.0 sendto(3<UDP:[127.0.0.1:5000]>, \"hi\", 2, 0, {sa_family=AF_INET, "
        "sin_port=htons(8001), sin_addr=inet_addr(\"127.0.255.255\")}, 16) = 2 <0.0001>",
        "22  2.1 recvfrom(3<UDP:[127.0.0.1:8001]>, \"hi\", 50, 0, {sa_family=AF_INET, "
        "sin_port=htons(5000), sin_addr=inet_addr(\"127.0.0.1\")}, [16]) = 2 <0.0001>",
        "21  3.0 sendto(3<UDP:[127.0.0.1:5000]>, \"ok\", 2, 0, {sa_family=AF_INET, "
        "sin_port=htons(8001), sin_addr=inet_addr(\"127.0.0.1\")}, 16) = 2 <0.0001>",
        "22  3.1 recvfrom(3<UDP:[127.0.0.1:8001]>, \"ok\", 50, 0, {sa_family=AF_INET, "
        "sin_port=htons(5000), sin_addr=inet_addr(\"127.0.0.1\")}, [16]) = 2 <0.0001>",
    });
    // Both datagrams are two bytes long and reach the same socket from the same sender, so length
    // and addresses cannot tell the receives apart. The first receive has to use up the first
    // send, which leaves the second send for "ok". L3 is the lifeline of the address itself.
    EXPECT_NE(text.find("    L1->>L3: sendto 127.0.255.255:8001: \"hi\" (2 B)\n"
                        "    L3->>L2: recvfrom: \"hi\" (2 B)\n"
                        "    L1->>L2: sendto 127.0.0.1:8001: \"ok\" (2 B)\n"),
              std::string::npos)
        << text;
    // The direct send already ends at the receiver, so its receive must add no second arrow.
    EXPECT_EQ(text.find("recvfrom: \"ok\""), std::string::npos) << text;
}

TEST(Diagram, AStreamCallIsDrawnWhenStraceShowsNoPeer) {
    // Right after a connect the kernel may not tell strace the peer yet:
    // the call on the client's socket is drawn to whoever the process
    // connected to, over a UNIX path or TCP.
    std::string text = diagram_of({
        "40  1.0 execve(\"/b/tour/tour\", [\"tour\"], 0x1 /* 1 vars */) = 0 <0.0001>",
        "40  1.1 clone(child_stack=NULL, flags=SIGCHLD) = 41 <0.0001>",
        "40  1.2 clone(child_stack=NULL, flags=SIGCHLD) = 42 <0.0001>",
        "41  1.3 execve(\"/b/bin/mapper\", [\"mapper\"], 0x1 /* 1 vars */) = 0 <0.0001>",
        "42  1.4 execve(\"/b/bin/client\", [\"client\"], 0x1 /* 1 vars */) = 0 <0.0001>",
        "41  1.5 accept(5<UNIX-STREAM:[100,\"/run/m.sock\"]>, NULL, NULL) = "
        "4<UNIX-STREAM:[101,\"/run/m.sock\"]> <0.0001>",
        "42  2.0 connect(3<UNIX-STREAM:[200]>, {sa_family=AF_UNIX, sun_path=\"/var/run/m.sock\"}, "
        "23) = 0 <0.0001>",
        "42  2.1 write(3<UNIX-STREAM:[200]>, \"ab\", 2) = 2 <0.0001>",
        "42  3.0 connect(6<TCP:[0.0.0.0:820]>, {sa_family=AF_INET, sin_port=htons(8000), "
        "sin_addr=inet_addr(\"127.0.0.1\")}, 16) = 0 <0.0001>",
        "41  3.1 accept(7<TCP:[0.0.0.0:8000]>, NULL, NULL) = "
        "8<TCP:[127.0.0.1:8000->127.0.0.1:820]> <0.0001>",
        "42  3.2 write(6<TCP:[0.0.0.0:820]>, \"cd\", 2) = 2 <0.0001>",
        "41  3.3 write(8<TCP:[127.0.0.1:8000->127.0.0.1:820]>, \"ef\", 2) = 2 <0.0001>",
    });
    EXPECT_NE(text.find("    L2->>L1: connect /var/run/m.sock\n"
                        "    L2->>L1: write: \"ab\" (2 B)\n"
                        "    L2->>L1: connect 127.0.0.1:8000\n"
                        "    L1->>L1: accept ‹client›\n"
                        "    L2->>L1: write 127.0.0.1:8000: \"cd\" (2 B)\n"
                        "    L1->>L2: write 127.0.0.1:820: \"ef\" (2 B)\n"),
              std::string::npos)
        << text;
}

TEST(Diagram, DatagramsToAnAddressNobodyOwnsShowWhoReceivedThem) {
    std::string text = diagram_of({
        "20  1.0 execve(\"/b/tour/tour\", [\"tour\"], 0x1 /* 1 vars */) = 0 <0.0001>",
        "20  1.1 clone(child_stack=NULL, flags=SIGCHLD) = 21 <0.0001>",
        "20  1.2 clone(child_stack=NULL, flags=SIGCHLD) = 22 <0.0001>",
        "21  1.3 execve(\"/b/bin/say\", [\"say\"], 0x1 /* 1 vars */) = 0 <0.0001>",
        "22  1.4 execve(\"/b/bin/catch\", [\"catch\"], 0x1 /* 1 vars */) = 0 <0.0001>",
        "21  2.0 sendto(3<UDP:[127.0.0.1:5000]>, \"hi\", 2, 0, {sa_family=AF_INET, "
        "sin_port=htons(8001), "
        "sin_addr=inet_addr(\"127.0.255.255\")}, 16) = 2 <0.0001>",
        "22  2.1 recvfrom(3<UDP:[127.0.0.1:8001]>, \"hi\", 50, 0, {sa_family=AF_INET, "
        "sin_port=htons(5000), "
        "sin_addr=inet_addr(\"127.0.0.1\")}, [16]) = 2 <0.0001>",
        "22  2.2 sendto(3<UDP:[127.0.0.1:8001]>, \"ok\", 2, 0, {sa_family=AF_INET, "
        "sin_port=htons(5000), "
        "sin_addr=inet_addr(\"127.0.0.1\")}, 16) = 2 <0.0001>",
    });
    EXPECT_NE(text.find("    participant L3 as 127.0.255.255:8001\n"
                        "    L0->>L1: fork + exec\n"
                        "    L0->>L2: fork + exec\n"
                        "    L1->>L3: sendto 127.0.255.255:8001: \"hi\" (2 B)\n"
                        "    L3->>L2: recvfrom: \"hi\" (2 B)\n"
                        "    L2->>L1: sendto 127.0.0.1:5000: \"ok\" (2 B)\n"),
              std::string::npos)
        << text;
}

}  // namespace
