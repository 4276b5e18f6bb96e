// CapsEchoHost's round trips per second with one caller, against the UDP
// echo loop of ref/udp_echo.c printing the same two lines per datagram; and,
// to show what printing costs, against the bare loop that prints nothing.
//
// Both serve 127.0.0.1:8002 in turn (private namespaces: the port is ours).
// The caller sends a 20-byte line, waits for its answer and sends the next;
// the answers are checked. What the programs print goes into a pipe that a
// thread of the driver reads, as a terminal or a log reader would take it.
//
// One caller waiting for each answer makes the rate a matter of latency: two
// wake-ups per round trip, whose cost the scheduler of a loaded machine
// sets far more than the few microseconds either program spends. So the
// caller, the server and the reader of its lines all run on one CPU (see
// main), each round takes the best of three runs of each program, and the
// server's own CPU time per round trip (wait4's user + system) is set
// beside the rate: that is what the program costs, and it cannot be below
// the bare loop's.
//
//   udp_echo_bench [COUNT] [ROUNDS]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.hpp"
#include "stage/net.hpp"

using namespace bench;

static const char line[] = "hello, World 42 abcd";
static const char upper_line[] = "HELLO, WORLD 42 ABCD";

// The server's CPU seconds per round trip in the last run.
static double last_cpu_per_trip;

// Round trips per second over `count` calls to the server now on 8002.
static double round_trips_once(const std::vector<std::string>& argv, const char* answer,
                               int count) {
    const std::string& program = argv[0];
    int out[2];
    if (pipe(out) != 0) die("pipe failed");
    stage::Process& echo =
        start(argv, {.in = stage::discard, .out = out[1], .err = stage::discard});
    close(out[1]);
    // The server, this caller and the reader of the server's lines where
    // BENCH_PLACEMENT puts them (by default on one CPU): see main.
    place(echo.pid(), 1);
    std::thread reader([fd = out[0]] {
        place(0, 2);
        char buf[65536];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
    });
    if (!wait_until([] { return stage::socket_bound("udp", "127.0.0.1", 8002); }))
        die(program + " did not bind 127.0.0.1:8002");
    stage::Fd fd = stage::udp_socket("127.0.0.1", 0);
    sockaddr_in server = stage::endpoint("127.0.0.1", 8002);
    if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
        die("caller socket failed");

    size_t len = std::strlen(line);
    char buf[64];
    double start = now();
    for (int i = 0; i < count; ++i) {
        if (send(fd.get(), line, len, 0) != static_cast<ssize_t>(len)) die("send failed");
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) die(program + ": an answer did not come");
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n != static_cast<ssize_t>(len) || std::memcmp(buf, answer, len) != 0)
            die(program + ": wrong answer");
    }
    double rate = count / (now() - start);
    echo.stop();
    reader.join();  // the program is gone: its end of the pipe is closed
    last_cpu_per_trip = echo.cpu_seconds() / count;
    return rate;
}

// The best of three runs back to back: the highest rate and the least CPU
// time, which other work on the machine can only make worse.
static double round_trips(const std::vector<std::string>& argv, const char* answer, int count,
                          std::vector<double>& cpu) {
    double best = 0, least = 0;
    for (int k = 0; k < 3; ++k) {
        best = std::max(best, round_trips_once(argv, answer, count));
        least = k == 0 ? last_cpu_per_trip : std::min(least, last_cpu_per_trip);
    }
    cpu.push_back(least);
    return best;
}

int main(int argc, char** argv) {
    int count = argc > 1 ? std::stoi(argv[1]) : 20000;
    int rounds = argc > 2 ? std::stoi(argv[2]) : 7;
    isolate_or_die();
    // The caller (this thread), the server and the reader of its lines on
    // one CPU: a round trip is then the work of the three, handed from one
    // to the next. Each on a CPU of its own, every hand-over wakes another
    // CPU, busy or asleep, and the time is that of the wake-ups: there
    // CapsEchoHost, which makes two more writes per datagram than the bare
    // loop, came out at 1.17 of its rate [0.95..1.40] (its writes keep the
    // CPUs awake); on one CPU, 0.62 [0.61..0.64] and 0.63 [0.56..0.64] in
    // two runs, and against the loop printing the same lines 1.01
    // [0.94..1.06] and 0.99 [0.95..1.04].
    place(0, 0);
    std::vector<std::string> ours = {bin("CapsEchoHost")};
    std::vector<std::string> bare = {here("ref-udp-echo")};
    std::vector<std::string> printing = {here("ref-udp-echo"), "print"};

    std::vector<double> ours_cpu, printing_cpu, ours_cpu2, bare_cpu;
    auto r = alternate(
        rounds, [&] { return round_trips(ours, upper_line, count, ours_cpu); },
        [&] { return round_trips(printing, line, count, printing_cpu); });
    Ratio ratio = speed_ratio(r, Figure::rate);
    print({"CapsEchoHost round trips (wall clock, caller, server and reader " + placement_said() +
               ", best of three "
               "per round), one caller, its lines read through a pipe",
           fmt(median(r.ours), "/s", 0),
           fmt(median(r.ref), "/s", 0) + " (C loop printing the same lines into a pipe)", ratio,
           ">= 0.9x", ratio.median >= 0.9});

    auto b = alternate(
        rounds, [&] { return round_trips(ours, upper_line, count, ours_cpu2); },
        [&] { return round_trips(bare, line, count, bare_cpu); });
    Ratio bratio = speed_ratio(b, Figure::rate);
    print({"CapsEchoHost round trips (wall clock, caller, server and reader " + placement_said() +
               ", best of three "
               "per round), share of the ceiling: a loop that prints nothing",
           fmt(median(b.ours), "/s", 0),
           fmt(median(b.ref), "/s", 0) + " (the ceiling: bare recvfrom/sendto loop)", bratio, "",
           true});

    auto us = [](const std::vector<double>& v) { return fmt(median(v) * 1e6, "us", 2); };
    Ratio pcpu = size_ratio(ours_cpu, printing_cpu);
    print(
        {"CapsEchoHost CPU time (user + system, wait4, least of three) per round trip, over the C "
         "loop's",
         us(ours_cpu), us(printing_cpu) + " (C loop printing the same lines into a pipe)", pcpu,
         "<= 1.2x", pcpu.median <= 1.2});
    Ratio bcpu = size_ratio(ours_cpu2, bare_cpu);
    print(
        {"CapsEchoHost CPU time (user + system, wait4, least of three) per round trip, over the "
         "bare loop's",
         us(ours_cpu2), us(bare_cpu) + " (the ceiling: bare recvfrom/sendto loop)", bcpu, "",
         true});
}
