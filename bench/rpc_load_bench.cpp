// The RPC servers with many TCP clients at once: each server's peak resident
// size (VmHWM) once N clients are connected and each has made a call, and
// the rate of null calls made round the N connections, against the minimal
// C server of ref/rpc_server.c (the library's TCP transport with its default
// buffer sizes, the same registration, the null procedure).
//
// The clients are handles of this driver, made with clnt_create over TCP;
// every one makes a null call before the figures are taken, so that the
// server has accepted every connection and taken a record off each.
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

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

struct Figures {
    double peak_kb = 0;
    double calls_per_second = 0;
};

static Figures load(const std::vector<std::string>& argv, unsigned long program, int clients,
                    int passes) {
    pmap_unset(program, 1);
    stage::Process& server = start(argv);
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
    for (int pass = 0; pass < passes; ++pass) {
        for (CLIENT* clnt : handles) {
            if (clnt_call(clnt, NULLPROC, nothing, nullptr, nothing, nullptr, timeout) !=
                RPC_SUCCESS)
                die(argv[0] + ": a null call failed");
        }
    }
    Figures f;
    f.calls_per_second = static_cast<double>(clients) * passes / (now() - start);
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
    isolate_or_die();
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
    for (const auto& c : cases) {
        std::vector<std::string> ours = {bin(c.name)};
        std::vector<std::string> ref = {here("ref-rpc-server"), std::to_string(c.program)};
        std::vector<Figures> fo, fr;
        alternate(
            rounds,
            [&] {
                fo.push_back(load(ours, c.program, clients, passes));
                return 0.0;
            },
            [&] {
                fr.push_back(load(ref, c.program, clients, passes));
                return 0.0;
            });
        std::vector<double> mem_o, mem_r, rate_o, rate_r;
        for (const auto& f : fo) mem_o.push_back(f.peak_kb), rate_o.push_back(f.calls_per_second);
        for (const auto& f : fr) mem_r.push_back(f.peak_kb), rate_r.push_back(f.calls_per_second);
        std::string with = " with " + std::to_string(clients) + " TCP clients";
        std::string ref_name = " (C server, the library's default TCP buffers)";
        Ratio mem = size_ratio(mem_o, mem_r);
        // The target is for a crowd, where the reference's default buffers,
        // per connection, outweigh everything else; with a few clients both
        // are mostly the C library's pages.
        bool crowd = clients >= 1000;
        print({c.name + ": peak memory" + with, fmt(median(mem_o), "KB", 0),
               fmt(median(mem_r), "KB", 0) + ref_name, mem, crowd ? "<= 0.2x" : "",
               !crowd || mem.median <= 0.2});
        Ratio rate = speed_ratio({rate_o, rate_r}, Figure::rate);
        print({c.name + ": null calls round the connections" + with,
               fmt(median(rate_o), "calls/s", 0), fmt(median(rate_r), "calls/s", 0) + ref_name,
               rate, ">= 0.9x", rate.median >= 0.9});
    }
}
