// CaseFolder under many connect-back clients, against a minimal
// thread-per-connection TCP echo (ref/tcp_echo.c) serving the very same
// clients the same way (a control connection carrying the client's address,
// then the connection back to it: two connections per client, as CaseFolder
// makes), receiving 50 bytes at a time (one receive and one send per 50-byte
// chunk: what CaseFolder did per chunk before it cut its chunks from large
// receives) and 64 KiB at a time: the ceiling, the raw echo a TCP service
// could reach over loopback with these clients.
//
// Three kinds of run, each round running CaseFolder beside each echo in
// turn (bench::beside: which of the two first alternating):
//   - streaming: N clients connect one after another, each starting at once
//     to send M MB of capitals in 64 KiB writes while it reads the answer,
//     which is checked byte for byte. Time from the first connect to the last
//     answer, and the server's CPU time (user + system) per MB served.
//   - concurrent: 1000 clients all connected back before any sends a byte;
//     then all stream at once. Time from the moment the last one is
//     connected to the last answer; the server's peak resident size (VmHWM)
//     at the end.
//   - burst: 1000 clients connect at the same instant (both servers listen
//     with a backlog of 10, as CaseFolder is documented to), each sends one
//     1000-byte message and reads its answer. How many are answered in time.
//
//   casefolder_bench [ROUNDS] [N] [M] [CROWD] [BURST_ROUNDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.hpp"
#include "lib/limits.hpp"
#include "stage/net.hpp"

using namespace bench;
using stage::Fd;

// Milliseconds left until `deadline` (a now() time), for poll.
static int ms_until(double deadline) {
    return std::max(0, static_cast<int>((deadline - now()) * 1000));
}

// Sends `payload` and reads the answer at the same time (a client that only
// wrote would fill both directions and stall); true if the answer is exactly
// `expected`.
static bool exchange(int fd, const std::string& payload, const std::string& expected,
                     double deadline, std::atomic<int>* first_answers = nullptr) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::vector<char> buf(65536);
    size_t sent = 0, got = 0;
    while (got < expected.size()) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent < payload.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, ms_until(deadline)) <= 0) return false;
        if ((p.revents & POLLOUT) && sent < payload.size()) {
            ssize_t n = send(fd, payload.data() + sent,
                             std::min<size_t>(65536, payload.size() - sent), MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = recv(fd, buf.data(), buf.size(), 0);
            if (n == 0) return false;
            if (n > 0) {
                size_t len = static_cast<size_t>(n);
                if (got + len > expected.size() ||
                    std::memcmp(buf.data(), expected.data() + got, len) != 0)
                    return false;
                if (got == 0 && first_answers) ++*first_answers;
                got += len;
            }
        }
    }
    return true;
}

// A connect that TCP retries until the deadline: in a burst the listen
// queue overflows and the kernel drops SYNs, which the client's TCP sends
// again after 1, 3, 7 ... seconds. The socket is not bound first: connect
// then picks a source port whose connection to the service is not still in
// TIME_WAIT from an earlier run (bind would not know where we connect to,
// and a SYN that meets such a connection waits a second for its retry).
static Fd connect_to_service(double deadline) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int ms = ms_until(deadline);
    timeval patience{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    sockaddr_in service = stage::endpoint("127.0.0.1", 8002);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&service), sizeof service) != 0) return Fd();
    return fd;
}

// One client's data connection: a listener of its own, announced on a
// control connection, and the connection the service makes back to it.
static Fd open_client(double deadline) {
    Fd listener = stage::tcp_listen("127.0.0.1", 0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    Fd control = connect_to_service(deadline);
    if (!listener.valid() || !control.valid() ||
        send(control.get(), &addr, sizeof addr, MSG_NOSIGNAL) != sizeof addr)
        return Fd();
    pollfd p{listener.get(), POLLIN, 0};
    return Fd(poll(&p, 1, ms_until(deadline)) == 1
                  ? accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)
                  : -1);
}

enum class Kind { streaming, concurrent, burst };

struct Server {
    std::vector<std::string> argv;
    bool lowers;  // answers with capitals made small
};

// What one run measured.
struct Run {
    double seconds = 0;      // until the last client was answered
    int answered = 0;        // clients answered in time
    double cpu_seconds = 0;  // the server's user + system time
    double peak_kb = 0;      // the server's VmHWM at the end
};

static std::string capitals(size_t size) {
    // Capitals, digits and spaces: CaseFolder lowers them; no chunk can be "end".
    static const char text[] = "HELLO FROM A CLIENT OF THE CASE FOLDER 0123456789 ";
    std::string s;
    s.reserve(size);
    for (size_t i = 0; i < size; ++i) s += text[i % (sizeof text - 1)];
    return s;
}

static std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// How long a client may take, from its start to its last answer byte.
static constexpr double patience = 10;
// In a burst, a client whose SYN the full listen queue dropped is answered
// only after its TCP sends the SYN again, 1, 3, 7, 15 ... seconds after the
// first. A 10 s deadline cut between the waves at 7 s and 15 s, so the
// count hung on how far the wave at 7 s got before it, which the load of the
// machine moves from run to run: the burst waits past the wave at 15 s too.
// Clients dropped again then would come back at 31 s and are not counted.
static constexpr double burst_patience = 25;

static Run serve(const Server& server, Kind kind, int n, const std::string& payload) {
    const std::string expected = server.lowers ? lowered(payload) : payload;
    stage::Process& process = start(server.argv);
    pid_t pid = process.pid();
    if (!wait_until([] { return stage::tcp_listening(8002); }))
        die(server.argv[0] + " does not listen on 8002");

    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    std::mutex last_mutex;
    double start = now(), last = start;
    // One client's exchange; counts it and notes its time if it was answered.
    std::atomic<int> first_answers{0};
    auto client = [&](int fd, double deadline) {
        if (fd < 0 || !exchange(fd, payload, expected, deadline, &first_answers)) return;
        ++answered;
        std::lock_guard lock(last_mutex);
        last = std::max(last, now());
    };
    // For a burst: every client thread is made first, then all connect at
    // once. It lives as long as the threads: one may still be leaving its
    // wait when this thread has passed it.
    std::barrier ready(kind == Kind::burst ? n + 1 : 1);
    if (kind == Kind::burst) {
        for (int i = 0; i < n; ++i) {
            clients.emplace_back([&] {
                ready.arrive_and_wait();
                double deadline = now() + burst_patience;
                Fd data = open_client(deadline);
                client(data.get(), deadline);
            });
        }
        ready.arrive_and_wait();
        start = now();
    } else {
        // One after another: a client is open once the server has connected
        // back to it, so none waits in the listen queue of 10 for the ones
        // before. Streaming, each starts once the one before has had its
        // first answer.
        std::vector<Fd> data;
        for (int i = 0; i < n; ++i) {
            data.push_back(open_client(now() + patience));
            if (!data.back().valid()) die(server.argv[0] + ": a client could not connect");
            if (kind == Kind::streaming) {
                clients.emplace_back(
                    [&, d = std::move(data.back())] { client(d.get(), now() + patience); });
                wait_until([&] { return first_answers > i || answered > i; }, patience,
                           std::chrono::microseconds(50));
            }
        }
        if (kind == Kind::concurrent) {
            start = now();  // all connected, none answered yet
            for (auto& d : data) {
                clients.emplace_back([&, d = std::move(d)] { client(d.get(), now() + patience); });
            }
        }
    }
    for (auto& t : clients) t.join();
    Run run;
    run.seconds = last - start;
    run.answered = answered;
    run.peak_kb = peak_rss_kb(pid);
    process.stop();
    // Once reaped, to the microsecond (wait4): while it runs, /proc counts
    // in ticks of 10 ms.
    run.cpu_seconds = process.cpu_seconds();
    // In a burst, clients whose connects the kernel dropped for too long are
    // counted; otherwise every client must be answered.
    if (kind != Kind::burst && answered != n)
        die(server.argv[0] + ": " + std::to_string(n - answered) + " clients failed");
    return run;
}

// CaseFolder beside a reference server (bench::beside) on the same load,
// `tries` runs of each a round, taking turns. The figures of a run, in this
// order (with more than one try, the least of each: `answered` only counts
// in a burst, which is run once a round):
enum { time_taken, answered, cpu_time, peak_memory };
static Pair compare(const Server& ours, const Server& ref, Kind kind, int rounds, int tries, int n,
                    const std::string& payload) {
    return beside(rounds, 1, tries, [&](size_t side) {
        Run r = serve(side == 0 ? ours : ref, kind, n, payload);
        return Figures{r.seconds, static_cast<double>(r.answered), r.cpu_seconds, r.peak_kb};
    })[0];
}

// Each value of a figure divided by `per`.
static std::vector<double> divided(std::vector<double> values, double per) {
    for (double& v : values) v /= per;
    return values;
}

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::stoi(argv[1]) : 5;
    int streaming_clients = argc > 2 ? std::stoi(argv[2]) : 100;
    int client_mb = argc > 3 ? std::stoi(argv[3]) : 1;
    int crowd = argc > 4 ? std::stoi(argv[4]) : 1000;
    int burst_rounds = argc > 5 ? std::stoi(argv[5]) : 3;
    isolate_or_die();
    // A thousand clients hold two or three descriptors each, here.
    raise_descriptor_limit();

    const Server folder{{bin("CaseFolder")}, true};
    const Server echo50{{here("ref-tcp-echo"), "8002", "50", "back"}, false};
    const Server echo64k{{here("ref-tcp-echo"), "8002", "65536", "back"}, false};
    const std::string megabyte = capitals(1000 * 1000);
    const std::string echo50_name = " (C connect-back echo, 50-byte receives)";
    const std::string echo64k_name = " (the ceiling: C connect-back echo, 64 KiB receives)";

    // Streaming.
    {
        // A run of the 50-byte echo takes seconds, CaseFolder's and the
        // ceiling's a fraction of one: those two are run three times each a
        // round and their best kept.
        const std::string payload = capitals(client_mb * 1000 * 1000);
        // A first run of each of those two, not counted: the first runs
        // meet cold caches and a CPU coming out of idle.
        for (const Server* server : {&folder, &echo64k})
            serve(*server, Kind::streaming, streaming_clients, payload);
        const Pair pairs[] = {
            compare(folder, echo50, Kind::streaming, rounds, 1, streaming_clients, payload),
            compare(folder, echo64k, Kind::streaming, rounds, 3, streaming_clients, payload)};
        std::string what = "CaseFolder, " + std::to_string(streaming_clients) + " clients x " +
                           std::to_string(client_mb) + " MB, streaming (wall clock, ";
        for (size_t k : {0, 1}) {
            const Pair& p = pairs[k];
            Ratio ratio = speed_ratio({p.ours[time_taken], p.ref[time_taken]}, Figure::time);
            print({what + (k == 0 ? "taking turns with its reference)"
                                  : "best of three per round, taking turns with its reference), "
                                    "share of the ceiling"),
                   fmt(median(p.ours[time_taken]), "s", 2),
                   fmt(median(p.ref[time_taken]), "s", 2) + (k == 0 ? echo50_name : echo64k_name),
                   ratio, k == 0 ? ">= 0.9x" : "", k == 0 ? ratio.median >= 0.9 : true});
        }
        // CPU per MB served: the echo with 50-byte receives pays a receive
        // and a send per 50 bytes, as CaseFolder did. Seconds per thousand
        // MB are milliseconds per MB.
        double thousand_mb = streaming_clients * client_mb / 1000.0;
        for (size_t k : {0, 1}) {
            std::vector<double> ours = divided(pairs[k].ours[cpu_time], thousand_mb);
            std::vector<double> ref = divided(pairs[k].ref[cpu_time], thousand_mb);
            Ratio less = size_ratio(ref, ours);  // how many times less CPU than the echo
            print({std::string("CaseFolder, server CPU time per MB served (user + system, wait4") +
                       (k == 0 ? "" : ", least of three") + "), times less than the echo",
                   fmt(median(ours), "ms/MB", 2),
                   fmt(median(ref), "ms/MB", 2) + (k == 0 ? echo50_name : echo64k_name), less,
                   k == 0 ? ">= 10x" : "", k == 0 ? less.median >= 10 : true});
        }
    }

    // Concurrent: all connected before any is answered.
    {
        const Pair p = compare(folder, echo64k, Kind::concurrent, rounds, 1, crowd, megabyte);
        std::string what = "CaseFolder, " + std::to_string(crowd) +
                           " clients x 1 MB, all connected before any is answered (wall clock), "
                           "share of the ceiling";
        Ratio ratio = speed_ratio({p.ours[time_taken], p.ref[time_taken]}, Figure::time);
        print({what, fmt(median(p.ours[time_taken]), "s", 2),
               fmt(median(p.ref[time_taken]), "s", 2) + echo64k_name, ratio, "", true});
        Ratio mem = size_ratio(p.ours[peak_memory], p.ref[peak_memory]);
        print(
            {"CaseFolder peak memory (VmHWM) with " + std::to_string(crowd) + " clients streaming",
             fmt(median(p.ours[peak_memory]), "KB", 0),
             fmt(median(p.ref[peak_memory]), "KB", 0) + echo64k_name, mem, "<= 1.2x",
             mem.median <= 1.2});
    }

    // Burst: all connect at once.
    {
        const Pair p =
            compare(folder, echo64k, Kind::burst, burst_rounds, 1, crowd, capitals(1000));
        auto figure = [&](const std::vector<std::vector<double>>& side) {
            return std::to_string(static_cast<int>(median(side[answered]))) +
                   " answered, the last after " + fmt(median(side[time_taken]), "s", 2);
        };
        Ratio ratio = size_ratio(p.ours[answered], p.ref[answered]);
        print({"CaseFolder, " + std::to_string(crowd) +
                   " clients connecting at once (backlog 10), answered within " +
                   std::to_string(static_cast<int>(burst_patience)) +
                   " s (ratio: clients answered, share of the ceiling)",
               figure(p.ours), figure(p.ref) + echo64k_name, ratio, "", true});
    }
}
