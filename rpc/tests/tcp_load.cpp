// rpc-tcp-load: many TCP clients at once against one RPC server; prints the
// calls answered per second and the server's peak memory.
//
//   rpc-tcp-load PROGRAM [CLIENTS] [SECONDS] [SERVER]
//
// PROGRAM is ArithPlanServer, TriCalcServer or PowerServer: which calls to
// make. SERVER is the executable to run (default: the built PROGRAM), so a
// variant of the same server can be measured the same way. As root only:
// the driver moves into private namespaces and starts a port mapper and the
// server there.
//
// Every client connects first; once all are connected and each has had one
// answer, each keeps exactly one call outstanding (as a client stub does,
// waiting for its reply before the next call) for SECONDS.
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/limits.hpp"
#include "rpc/tests/servers.hpp"
#include "stage/isolate.hpp"
#include "stage/net.hpp"
#include "stage/portmapper.hpp"
#include "stage/proc.hpp"

using Clock = std::chrono::steady_clock;
using rpcservers::Server;

namespace {

// The scene, once made: exit skips its destructor, so die stops what it
// started (the port mapper and the server would outlive us otherwise).
stage::Scene* scene_started = nullptr;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "rpc-tcp-load: %s\n", why.c_str());
    if (scene_started != nullptr) scene_started->stop_all();
    std::exit(1);
}

struct Client {
    int fd = -1;
    uint32_t xid = 0;
    std::string in;  // reply bytes so far
    long answered = 0;
};

// Peak resident size of a process so far, in KB.
long peak_rss_kb(pid_t pid) {
    std::string status = stage::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nVmHWM:");
    long kb = 0;
    if (at == std::string::npos || std::sscanf(status.c_str() + at + 1, "VmHWM: %ld", &kb) != 1)
        return -1;
    return kb;
}

void send_call(Client& c, const Server& s) {
    std::string record = rpcservers::call_record(++c.xid, s.number, s.argument);
    // One small record into an empty socket buffer: it goes whole.
    if (send(c.fd, record.data(), record.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(record.size()))
        die("send: " + std::string(std::strerror(errno)));
}

// Take what the server sent; true for each complete, successful reply.
int take_replies(Client& c) {
    char buf[4096];
    ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) die("the server closed a connection");
    if (n < 0) return errno == EAGAIN ? 0 : (die("recv: " + std::string(std::strerror(errno))), 0);
    c.in.append(buf, static_cast<size_t>(n));
    int replies = 0;
    while (c.in.size() >= 4) {
        uint32_t mark;
        std::memcpy(&mark, c.in.data(), 4);
        size_t length = ntohl(mark) & 0x7fffffffu;
        if (c.in.size() < 4 + length) break;
        uint32_t xid, accepted;
        std::memcpy(&xid, c.in.data() + 4, 4);
        std::memcpy(&accepted, c.in.data() + 4 + 20, 4);
        if (ntohl(xid) != c.xid || ntohl(accepted) != 0) die("a reply that is not our answer");
        c.in.erase(0, 4 + length);
        ++replies;
    }
    return replies;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) die("usage: rpc-tcp-load PROGRAM [CLIENTS] [SECONDS] [SERVER]");
    const Server* s = nullptr;
    for (const Server& candidate : rpcservers::servers)
        if (std::string(candidate.program) == argv[1]) s = &candidate;
    if (s == nullptr) die(std::string("no such program: ") + argv[1]);
    int clients = argc > 2 ? std::atoi(argv[2]) : 1000;
    int seconds = argc > 3 ? std::atoi(argv[3]) : 3;
    std::string server_path = argc > 4 ? argv[4] : s->program;

    if (!stage::isolate()) die("needs root (private namespaces)");

    stage::Scene scene("rpc-tcp-load");
    scene_started = &scene;
    if (!portmapper::start(scene)) die("rpcbind does not answer");
    auto& server = scene.start(server_path);
    if (!portmapper::wait_registered(scene, s->number, 1)) die("the server did not register");
    // The server keeps the descriptor limits we were given; we need one
    // descriptor per client.
    raise_descriptor_limit();
    auto entries = portmapper::table(scene);
    uint16_t port = static_cast<uint16_t>(portmapper::port_of(*entries, s->number, 1, "tcp"));

    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Client> all(static_cast<size_t>(clients));
    for (size_t i = 0; i < all.size(); ++i) {
        stage::Fd fd = stage::tcp_connect("127.0.0.1", port);
        if (!fd.valid()) die("connect: " + std::string(std::strerror(errno)));
        all[i].fd = fd.release();
        epoll_event ev{EPOLLIN, {.u64 = i}};
        epoll_ctl(ep, EPOLL_CTL_ADD, all[i].fd, &ev);
    }

    // Every client makes one call and gets its answer, then the clock starts.
    for (Client& c : all) send_call(c, *s);
    size_t warm = 0;
    std::vector<epoll_event> events(all.size());
    while (warm < all.size()) {
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 30000);
        if (n <= 0)
            die("clients still waiting for their first answer: " +
                std::to_string(all.size() - warm));
        for (int k = 0; k < n; ++k) {
            Client& c = all[events[k].data.u64];
            if (c.answered == 0 && take_replies(c) > 0) {
                c.answered = 1;
                ++warm;
            }
        }
    }

    long answered = 0;
    for (Client& c : all) send_call(c, *s);
    auto begin = Clock::now();
    double cpu_before = server.cpu_seconds();
    auto end = begin + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int k = 0; k < n; ++k) {
            Client& c = all[events[k].data.u64];
            if (take_replies(c) > 0) {
                ++answered;
                send_call(c, *s);
            }
        }
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    double cpu = server.cpu_seconds() - cpu_before;
    // On a busy machine the rate follows the load of others; the server's
    // CPU time per call much less so.
    std::printf("%s %s: %d clients, %.0f calls/s, %.1f us server CPU per call, peak RSS %ld KB\n",
                s->program, server_path.c_str(), clients, answered / elapsed,
                answered > 0 ? 1e6 * cpu / static_cast<double>(answered) : 0.0,
                peak_rss_kb(server.pid()));
    for (Client& c : all) close(c.fd);
    close(ep);
    return 0;
}
