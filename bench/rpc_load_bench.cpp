// The RPC servers with many TCP clients at once: each server's peak resident
// size (VmHWM) once N clients are connected and each has made a call, and
// the rate of null calls made round the N connections, against the minimal
// C server of ref/rpc_server.c (the library's TCP transport with its default
// buffer sizes, the same registration, the null procedure).
//
// The clients are handles of this driver, made with clnt_create over TCP;
// every one makes a null call before the figures are taken, so that the
// server has accepted every connection and taken a record off each. Besides
// the rate, the server's own CPU time (user + system) per call: the rate
// also carries the driver's share of a loaded machine, the CPU time not.
//
//   rpc_load_bench [ROUNDS] [CLIENTS] [PASSES] [PROGRAM [SERVER]]
//
// With PROGRAM (TriCalcServer, ArithPlanServer or PowerServer) only that
// server is measured, and with SERVER a variant of it (another build, say),
// against the same reference.
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench.hpp"
#include "lib/limits.hpp"
#include "rpc/mathprog.hpp"
#include "rpc/power/power.hpp"
#include "stage/portmapper.hpp"

using namespace bench;

static const struct timeval timeout = {25, 0};

// xdr_void takes no arguments at all; through void (*)() the compiler lets
// it pass for an encoder, as the servers' dispatchers do.
static const xdrproc_t nothing =
    reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));

// What one run with a number of clients measured.
struct Load {
    double peak_kb = 0;
    double seconds_per_call = 0;  // wall clock, round the connections
    double cpu_per_call = 0;      // the server's, in seconds
};

static Load load(const std::vector<std::string>& argv, unsigned long program, int clients,
                 int passes) {
    pmap_unset(program, 1);
    stage::Process& server = start(argv);
    place(server.pid(), 1);
    // On both protocols: a server registers one after the other, and the
    // clients here come over TCP.
    if (!portmapper::wait_registered(scene(), program, 1)) die(argv[0] + " did not register");

    std::vector<CLIENT*> handles;
    for (int i = 0; i < clients; ++i) {
        CLIENT* clnt = clnt_create("127.0.0.1", program, 1, "tcp");
        if (clnt == nullptr) die(argv[0] + ": " + clnt_spcreateerror("clnt_create"));
        if (clnt_call(clnt, NULLPROC, nothing, nullptr, nothing, nullptr, timeout) != RPC_SUCCESS)
            die(argv[0] + ": a null call failed with " + std::to_string(i) + " clients connected");
        handles.push_back(clnt);
    }
    double start = now();
    double cpu_before = cpu_seconds_fine(server.pid());
    for (int pass = 0; pass < passes; ++pass) {
        for (CLIENT* clnt : handles) {
            if (clnt_call(clnt, NULLPROC, nothing, nullptr, nothing, nullptr, timeout) !=
                RPC_SUCCESS)
                die(argv[0] + ": a null call failed");
        }
    }
    Load f;
    double calls = static_cast<double>(clients) * passes;
    f.seconds_per_call = (now() - start) / calls;
    f.cpu_per_call = (cpu_seconds_fine(server.pid()) - cpu_before) / calls;
    f.peak_kb = peak_rss_kb(server.pid());
    for (CLIENT* clnt : handles) clnt_destroy(clnt);
    server.stop();
    pmap_unset(program, 1);
    return f;
}

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::stoi(argv[1]) : 3;
    int clients = argc > 2 ? std::stoi(argv[2]) : 1000;
    int passes = argc > 3 ? std::stoi(argv[3]) : 5;
    std::string only = argc > 4 ? argv[4] : "";
    std::string variant = argc > 5 ? std::filesystem::absolute(argv[5]).string() : "";
    isolate_or_die();
    // The clients (this thread) and the server on one CPU: each call is
    // then the work of the two, handed from one to the other, rather than
    // the wake-ups of two CPUs that other work keeps busy or lets sleep.
    place(0, 0);
    // A descriptor per client, here.
    raise_descriptor_limit();
    if (!portmapper::start(scene())) die("rpcbind does not answer");

    struct Case {
        std::string name;
        unsigned long program;
    };
    const Case cases[] = {
        {"TriCalcServer", MATHPROG},
        {"ArithPlanServer", MATHPROG},
        {"PowerServer", SQUARE_PROG},
    };
    bool known = only.empty();
    for (const auto& c : cases) known = known || c.name == only;
    if (!known) die("no such program: " + only);
    for (const auto& c : cases) {
        if (!only.empty() && c.name != only) continue;
        std::vector<std::string> ours = {variant.empty() ? bin(c.name) : variant};
        std::vector<std::string> ref = {here("ref-rpc-server"), std::to_string(c.program)};
        // Each round, ours and the reference three times each, taking
        // turns; the least of each figure (the time per call, not the rate).
        Pair p = beside(rounds, 1, 3, [&](size_t side) {
            Load f = load(side == 0 ? ours : ref, c.program, clients, passes);
            return Figures{f.peak_kb, f.seconds_per_call, f.cpu_per_call * 1e6};
        })[0];
        enum { peak_memory, seconds_per_call, cpu_us_per_call };
        const auto &mem_o = p.ours[peak_memory], &mem_r = p.ref[peak_memory];
        const auto &cpu_o = p.ours[cpu_us_per_call], &cpu_r = p.ref[cpu_us_per_call];
        auto rate = [](const std::vector<double>& seconds) {
            return fmt(1 / median(seconds), "calls/s", 0);
        };
        std::string with = " with " + std::to_string(clients) + " TCP clients";
        std::string ref_name = " (C server, the library's default TCP buffers)";
        Ratio mem = size_ratio(mem_o, mem_r);
        // The target is for a crowd, where the reference's default buffers,
        // per connection, outweigh everything else; with a few clients both
        // are mostly the C library's pages.
        bool crowd = clients >= 1000;
        std::string name = c.name + (variant.empty() ? "" : " (" + variant + ")");
        print({name + ": peak memory (VmHWM, least of three)" + with, fmt(median(mem_o), "KB", 0),
               fmt(median(mem_r), "KB", 0) + ref_name, mem, crowd ? "<= 0.2x" : "",
               !crowd || mem.median <= 0.2});
        Ratio speed =
            speed_ratio({p.ours[seconds_per_call], p.ref[seconds_per_call]}, Figure::time);
        print({name + ": null calls round the connections (wall clock, clients and server " +
                   placement_said() + ", best of three per round, taking turns)" + with,
               rate(p.ours[seconds_per_call]), rate(p.ref[seconds_per_call]) + ref_name, speed,
               ">= 0.9x", speed.median >= 0.9});
        Ratio cpu = size_ratio(cpu_o, cpu_r);
        print({name +
                   ": server CPU time (user + system, schedstat, least of three) per null "
                   "call, over the reference's" +
                   with,
               fmt(median(cpu_o), "us", 1), fmt(median(cpu_r), "us", 1) + ref_name, cpu, "", true});
    }
}
