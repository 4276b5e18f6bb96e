// CaseFolder serving N concurrent connect-back clients, each sending 1 MB,
// against a minimal thread-per-connection TCP echo (ref/tcp_echo.c).
//
// CaseFolder answers at most 50 bytes per receive: that is how it is
// documented (a chunk is one receive of at most 50 bytes, and a chunk that
// is exactly "end" ends the client). So its target is set against the echo
// receiving 50 bytes at a time; the same echo with 64 KiB receives is shown
// beside it as the raw figure that chunking gives away.
//
// The driver is the N clients, each in a thread of its own, sending its 1 MB
// of capitals in 64 KiB writes while it reads the answer, which is checked
// byte for byte, and then closing. A client connects once the one before it
// has its first answer: both servers listen with a backlog of 10, and a
// crowd of connects at once would overflow it, lose SYNs and wait out TCP's
// one-second retry, which would measure the kernel's timer, not the service.
// The time is from the first connect to the last client's last byte.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.hpp"
#include "testkit/net.hpp"

using namespace bench;
using testkit::Fd;

static constexpr size_t payload_size = 1000 * 1000;
static std::string payload, lowered;  // what each client sends; what CaseFolder returns
static std::atomic<int> failures{0};

// Sends the payload and reads the answer at the same time (a client that
// only wrote would fill both directions and stall); true if the answer is
// exactly `expected`. `answered` is kept once the first answer is in.
static bool exchange(int fd, const std::string& expected, std::promise<void>& answered) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::vector<char> buf(65536);
    size_t sent = 0, got = 0;
    while (got < expected.size()) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent < payload.size() ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 10000) <= 0) return false;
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
                if (got == 0) answered.set_value();
                got += len;
            }
        }
    }
    return true;
}

// One CaseFolder client, up to the connect-back: a listener of its own, its
// address sent on a control connection. Returns the listener.
static Fd announce() {
    Fd listener = testkit::tcp_listen("127.0.0.1", 0);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    Fd control = testkit::tcp_connect("127.0.0.1", 8002);
    if (!listener.valid() || !control.valid() ||
        send(control.get(), &addr, sizeof addr, MSG_NOSIGNAL) != sizeof addr)
        die("a CaseFolder client could not announce itself");
    return listener;
}

// Seconds to serve n clients; connect_back: CaseFolder's way, else the echo's.
static double serve(const std::vector<std::string>& server, int n, bool connect_back,
                    const std::string& expected) {
    pid_t pid = spawn(server);
    if (!wait_until([] { return testkit::tcp_listening(8002); }))
        die(server[0] + " does not listen on 8002");

    std::vector<std::thread> clients;
    double start = now();
    for (int i = 0; i < n; ++i) {
        std::promise<void> answered;
        std::future<void> first = answered.get_future();
        if (connect_back) {
            Fd listener = announce();
            clients.emplace_back(
                [&expected, l = std::move(listener), a = std::move(answered)]() mutable {
                    pollfd p{l.get(), POLLIN, 0};
                    Fd data(poll(&p, 1, 10000) == 1 ? accept(l.get(), nullptr, nullptr) : -1);
                    if (!data.valid() || !exchange(data.get(), expected, a)) ++failures;
                });
        } else {
            Fd data = testkit::tcp_connect("127.0.0.1", 8002);
            clients.emplace_back(
                [&expected, d = std::move(data), a = std::move(answered)]() mutable {
                    if (!d.valid() || !exchange(d.get(), expected, a)) ++failures;
                });
        }
        // A client that failed before its first answer breaks its promise.
        first.wait_for(std::chrono::seconds(10));
    }
    for (auto& t : clients) t.join();
    double elapsed = now() - start;
    stop(pid);
    if (failures) die(server[0] + ": " + std::to_string(failures.load()) + " clients failed");
    return elapsed;
}

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::stoi(argv[1]) : 3;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::stoi(argv[i]));
    if (counts.empty()) counts = {100, 500};
    isolate_or_die();

    // Capitals, digits and spaces: CaseFolder lowers them; no chunk can be "end".
    static const char text[] = "HELLO FROM A CLIENT OF THE CASE FOLDER 0123456789 ";
    for (size_t i = 0; i < payload_size; ++i) payload += text[i % (sizeof text - 1)];
    lowered = payload;
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);

    std::vector<std::string> folder = {bin("CaseFolder")};
    std::vector<std::string> echo50 = {here("ref-tcp-echo"), "8002", "50"};
    std::vector<std::string> echo64k = {here("ref-tcp-echo"), "8002", "65536"};
    for (int n : counts) {
        auto r = alternate(
            rounds, [&] { return serve(folder, n, true, lowered); },
            [&] { return serve(echo50, n, false, payload); });
        double ratio = median_ratio(r, Figure::time);
        std::string what = "CaseFolder, " + std::to_string(n) + " clients x 1 MB";
        print({what, fmt(median(r.ours), "s", 2),
               fmt(median(r.ref), "s", 2) + " (thread-per-connection echo, 50-byte receives)",
               ratio, ">= 0.9x", ratio >= 0.9});

        // The raw echo, for scale: what receives of 64 KiB would give.
        std::vector<double> raw;
        for (int i = 0; i < rounds; ++i) raw.push_back(serve(echo64k, n, false, payload));
        double raw_ratio = median(raw) / median(r.ours);
        print({what + ", against the raw echo", fmt(median(r.ours), "s", 2),
               fmt(median(raw), "s", 2) + " (same echo, 64 KiB receives)", raw_ratio, "", true});
    }
}
