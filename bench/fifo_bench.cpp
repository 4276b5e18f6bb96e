// The ceiling of a request and its reply through FIFOs: ref/fifo_pair.c, a
// C server and a C client joined by two FIFOs, one each way, with the
// calculator's 24-byte request and 16-byte reply. No program of ours is
// measured here (the calculator and the FIFO chat print for every request
// and only run inside their scenarios): the rows are the bound those
// programs' request and reply cannot pass, and the spread of the method.
//
// Each run starts the server and the client, both kept on one CPU (see
// bench::placement), and takes the client's own time for COUNT round trips and
// the CPU time (user + system, wait4) of both. Each round keeps the best of
// three runs. The ratio column is each round over the median of the rounds:
// how far the figure moves on this machine.
//
// A request and its reply strictly alternate: on one CPU each side hands
// the CPU to the other directly. Each on a CPU of its own, every hand-over
// wakes another CPU, which on a shared machine may be busy or asleep: there
// the rate fell to a fifth and its rounds spread from 0.57 to 1.13 of their
// median; left to the scheduler, the medians of two runs differed by a
// quarter.
//
//   fifo_bench [COUNT] [ROUNDS]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench.hpp"

using namespace bench;

struct Run {
    double rate = 0;          // round trips per second
    double cpu_per_trip = 0;  // seconds of both processes' CPU per round trip
};

static Run run_once(int count) {
    const std::string requests = scene().dir() + "/requests", replies = scene().dir() + "/replies";
    for (const auto& path : {requests, replies}) {
        unlink(path.c_str());
        if (mkfifo(path.c_str(), 0600) != 0) die("cannot make the FIFO " + path);
    }
    std::string pair = here("ref-fifo-pair");
    stage::Process& server = start({pair, "server", requests, replies});
    place(server.pid(), 0);
    stage::Process& client =
        start({pair, "client", requests, replies, std::to_string(count)},
              {.in = stage::discard, .out = stage::piped, .err = stage::discard});
    place(client.pid(), 1);
    std::optional<int> status = client.wait_exit(std::chrono::seconds(120));
    if (!status || *status != 0) die("ref-fifo-pair client failed");
    if (!server.wait_exit()) die("ref-fifo-pair server did not end after its client");
    double seconds = 0;
    if (std::sscanf(client.out().c_str(), "%lf", &seconds) != 1 || seconds <= 0)
        die("ref-fifo-pair client printed no time");
    return {count / seconds, (client.cpu_seconds() + server.cpu_seconds()) / count};
}

int main(int argc, char** argv) {
    int count = argc > 1 ? std::stoi(argv[1]) : 100000;
    int rounds = argc > 2 ? std::stoi(argv[2]) : 7;
    isolate_or_die();

    std::vector<double> rates, cpu;
    for (int round = 0; round < rounds; ++round) {
        Run best;
        for (int k = 0; k < 3; ++k) {
            Run r = run_once(count);
            best.rate = std::max(best.rate, r.rate);
            best.cpu_per_trip =
                k == 0 ? r.cpu_per_trip : std::min(best.cpu_per_trip, r.cpu_per_trip);
        }
        rates.push_back(best.rate);
        cpu.push_back(best.cpu_per_trip);
    }
    auto around_median = [](const std::vector<double>& v) {
        std::vector<double> each;
        double m = median(v);
        for (double x : v) each.push_back(x / m);
        return spread(each);
    };
    print(
        {"the ceiling of a FIFO request and reply (the calculator's and the FIFO chat's): "
         "minimal C pair, 24-byte request, 16-byte reply, round trips (wall clock, both " +
             placement_said() + ", best of three per round; ratio: each round over the median)",
         "-", fmt(median(rates), "/s", 0), around_median(rates), "", true});
    print(
        {"the same FIFO pair, CPU time of both (user + system, wait4, least of three) per round "
         "trip (ratio: each round over the median)",
         "-", fmt(median(cpu) * 1e6, "us", 2), around_median(cpu), "", true});
}
