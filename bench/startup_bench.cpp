// Start-up time and peak memory of our programs, each against a minimal C
// program doing the same set-up (ref/startup.c, ref/rpc_server.c).
//
// A run starts the program with pipes for standard input and output in the
// driver's scratch directory, waits until it is ready (its first line, its
// answer to one record, its listening port or its registration with the
// port mapper), takes its peak resident size so far from the kernel (VmHWM)
// and kills it. Each round runs ours and the reference five times each,
// taking turns, and keeps the least time and the least peak of each
// (bench::beside; startup_bench.md says why).
//
// Covered: the programs that reach their first line, or ready state, on
// their own (the pipe readers with their producers linked beside them).
// Those that only start within a scenario (waiting for a peer, a FIFO, a
// signal or shared memory that a partner makes) are not.
#include <rpc/pmap_clnt.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench.hpp"
#include "rpc/mathprog.hpp"
#include "rpc/power/power.hpp"
#include "stage/net.hpp"
#include "stage/portmapper.hpp"
#include "stage/scene.hpp"

using namespace bench;

namespace {

// What run() measures, in this order.
enum { time_taken, peak_memory };

enum class Ready { line, bytes56, listening, raw_bound, registered };

struct Case {
    std::string name;
    std::vector<std::string> ours, ref;
    Ready ready;
    std::string input;          // written to standard input at the start
    unsigned long program = 0;  // Ready::registered: the RPC program, version 1
    uint16_t port = 0;          // Ready::listening: the TCP port on 127.0.0.1
    std::string ref_name = "C, same set-up";
};

// Polls, with short sleeps, a condition that only the kernel can tell.
bool poll_until(const std::function<bool()>& ready) {
    return wait_until(ready, 10, std::chrono::microseconds(200));
}

// Starts the program, waits until it is ready and stops it: milliseconds
// to ready and its peak resident size in KB by then.
Figures run(const std::vector<std::string>& argv, const Case& c) {
    double start_time = now();
    // Standard input and output on pipes of the scene: the input goes in
    // through one, the first line or record comes out through the other.
    stage::Process& program =
        start(argv, {.in = stage::piped, .out = stage::piped, .err = stage::discard});
    if (!c.input.empty() && !program.write(c.input)) die(c.name + ": could not write its input");
    bool ok = false;
    switch (c.ready) {
        case Ready::line:
            ok = program.expect("\n");
            break;
        case Ready::bytes56:
            ok = program.read_bytes(56).has_value();
            break;
        case Ready::listening:
            ok = poll_until([&] { return stage::tcp_listening(c.port); });
            break;
        case Ready::raw_bound:
            ok = poll_until([] { return stage::socket_bound("raw", "127.0.0.1", IPPROTO_UDP); });
            break;
        case Ready::registered:
            ok = poll_until([&] { return rpc_registered(c.program, 1); });
            break;
    }
    double ms = (now() - start_time) * 1e3;
    double rss_kb = peak_rss_kb(program.pid());
    program.stop();
    if (!ok || rss_kb == 0) die(argv[0] + " did not get ready");
    // A listener must be gone before the next run binds the port again.
    if (c.ready == Ready::listening) poll_until([&] { return !stage::tcp_listening(c.port); });
    if (c.ready == Ready::raw_bound)
        poll_until([] { return !stage::socket_bound("raw", "127.0.0.1", IPPROTO_UDP); });
    return {ms, rss_kb};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::stoi(argv[1]) : 11;
    isolate_or_die();
    // The pipe readers start their producers as ./p1 and ./out, from the
    // scene's directory where every program runs.
    try {
        for (const char* peer : {"p1", "out"}) scene().install(peer);
    } catch (const std::exception& e) {
        die(e.what());
    }
    if (!portmapper::start(scene())) die("rpcbind does not answer");

    std::string record(56, '\0');
    std::memcpy(&record[4], "hello", 5);
    std::string ref = here("ref-startup");
    std::string mathprog = std::to_string(MATHPROG), square = std::to_string(SQUARE_PROG);
    const Case cases[] = {
        {"CapsEchoHost",
         {bin("CapsEchoHost")},
         {ref, "udp", "8002", "Successful.."},
         Ready::line,
         ""},
        {"CapsEchoCaller",
         {bin("CapsEchoCaller"), "9001"},
         {ref, "udp", "9001", "Enter a string"},
         Ready::line,
         ""},
        {"BeaconSender", {bin("BeaconSender")}, {ref, "broadcast", "Done!.."}, Ready::line, ""},
        {"BeaconListener",
         {bin("BeaconListener"), "8001"},
         {ref, "broadcast", "Done!.."},
         Ready::line,
         ""},
        {"HeaderForge", {bin("HeaderForge")}, {ref, "raw", "Enter a string"}, Ready::line, ""},
        {"RelayTalker", {bin("RelayTalker")}, {ref, "queue", "Enter a message"}, Ready::line, ""},
        // The C filter with CapsFilter's 1 MiB block and pipes.
        {"CapsFilter",
         {bin("CapsFilter")},
         {here("ref-caps-filter-1m"), "vector"},
         Ready::bytes56,
         record,
         0,
         0,
         "C filter, the same 1 MiB block and pipes"},
        {"CaseFolder", {bin("CaseFolder")}, {ref, "listen", "8002"}, Ready::listening, "", 0, 8002},
        {"DuoChat", {bin("DuoChat"), "1"}, {ref, "seats", "Upto"}, Ready::line, ""},
        {"DepotControl",
         {bin("DepotControl")},
         {ref, "station", "8000"},
         Ready::listening,
         "",
         0,
         8000},
        {"PoolHost", {bin("PoolHost")}, {ref, "pool", "8000", "3"}, Ready::listening, "", 0, 8000},
        {"PayloadTap", {bin("PayloadTap")}, {ref, "raw-listen"}, Ready::raw_bound, ""},
        {"LineSiphon", {bin("LineSiphon")}, {ref, "popen-line", "./p1"}, Ready::line, ""},
        {"ChunkSiphon", {bin("ChunkSiphon")}, {ref, "popen-chunk", "./out"}, Ready::line, ""},
        {"TriCalcServer",
         {bin("TriCalcServer")},
         {here("ref-rpc-server"), mathprog},
         Ready::registered,
         "",
         MATHPROG},
        {"ArithPlanServer",
         {bin("ArithPlanServer")},
         {here("ref-rpc-server"), mathprog},
         Ready::registered,
         "",
         MATHPROG},
        {"PowerServer",
         {bin("PowerServer")},
         {here("ref-rpc-server"), square},
         Ready::registered,
         "",
         SQUARE_PROG},
    };

    for (const auto& c : cases) {
        auto unset = [&] {
            if (c.ready == Ready::registered) pmap_unset(c.program, 1);
        };
        unset();
        // Ours and the reference five times each a round, taking turns;
        // the least of each figure.
        Pair p = beside(rounds, 1, 5, [&](size_t side) {
            Figures f = run(side == 0 ? c.ours : c.ref, c);
            unset();
            return f;
        })[0];
        const auto &rss_ours = p.ours[peak_memory], &rss_ref = p.ref[peak_memory];
        const auto &t_ours = p.ours[time_taken], &t_ref = p.ref[time_taken];
        Ratio mem = size_ratio(rss_ours, rss_ref);
        print({c.name + ": peak memory (VmHWM, least of five)", fmt(median(rss_ours), "KB", 0),
               fmt(median(rss_ref), "KB", 0) + " (" + c.ref_name + ")", mem, "<= 1.2x",
               mem.median <= 1.2});
        Ratio t = size_ratio(t_ours, t_ref);
        print({c.name + ": start-up to first line (or ready; least of five)",
               fmt(median(t_ours), "ms", 2), fmt(median(t_ref), "ms", 2) + " (" + c.ref_name + ")",
               t, "", true});
    }
}
