// CaseFolder under load: 500 connect-back clients served at once, every
// answer byte-exact, some clients leaving mid-stream; afterwards the service
// holds no more descriptors and threads than before they came.
//
// The clients are threads of this test, each with sockets of its own; the
// main thread meanwhile reads what CaseFolder prints, so it never blocks on
// a full pipe.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "lib/limits.hpp"
#include "services/casefolder.hpp"
#include "testkit/gtest.hpp"

using namespace stage;

namespace {

constexpr int client_count = 500;

constexpr Duration client_timeout = 90s;  // 500 threads on a loaded machine, under a sanitizer

std::string lowered(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// Where the clients wait until every one of them is connected back, so that
// the service really holds all of them at once; the main thread opens it.
class Gate {
   public:
    void arrive() {
        std::lock_guard lock(m_);
        ++arrived_;
    }
    int arrived() {
        std::lock_guard lock(m_);
        return arrived_;
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(Duration timeout) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return open_; });
    }

   private:
    std::mutex m_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

// CaseFolder listens with a backlog of 10 and takes one control connection
// at a time. 500 connects at once would overflow that queue, and the kernel
// would then make clients wait out SYN retransmissions of up to a minute:
// so at most this many clients announce themselves at the same time. All of
// them are connected back at once all the same (they wait at the gate).
std::counting_semaphore<64> announcing(8);

enum class Leaving {
    with_end,        // says "end": nothing comes back, the service hangs up
    answers_unread,  // closes with an answer on its way (the service sees a reset)
    half_closed,     // shuts its sending side mid-exchange, then reads what is owed
};

// One client from start to end; returns what went wrong, or "" if nothing.
std::string run_client(int id, Gate& gate, Leaving leaving) {
    // Clients come from several loopback addresses: each must be connected
    // back to its own.
    std::string address = "127.0.0." + std::to_string(1 + id % 3);
    announcing.acquire();
    Fd listener = tcp_listen(address.c_str(), 0);
    Fd control(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in self = endpoint(address.c_str(), 0);
    sockaddr_in service = endpoint("127.0.0.1", casefolder_port);
    sockaddr_in where{};
    socklen_t len = sizeof where;
    bool announced =
        listener.valid() && control.valid() &&
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&where), &len) == 0 &&
        bind(control.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) == 0 &&
        connect(control.get(), reinterpret_cast<sockaddr*>(&service), sizeof service) == 0 &&
        send_bytes(control.get(), std::string(reinterpret_cast<const char*>(&where), sizeof where));
    Fd data = announced ? accept_within(listener.get(), client_timeout) : Fd();
    announcing.release();
    gate.arrive();  // also when failed: the main thread must not wait for us
    if (!announced) return "could not announce itself: " + std::string(std::strerror(errno));
    if (!data.valid()) return "was not connected back";
    listener.reset();
    control.reset();
    if (!gate.wait(client_timeout)) return "the others never all connected";

    // Chunks of at most 50 bytes, each answered before the next goes.
    const std::string chunks[] = {
        "Client " + std::to_string(id) + " SAYS HELLO",
        "MiXeD CaSe @[`{ \x80\xC9\xFF 0123456789 #" + std::to_string(id),
        std::string(50, static_cast<char>('A' + id % 26)),
    };
    for (const auto& chunk : chunks) {
        if (!send_bytes(data.get(), chunk)) return "could not send";
        auto back = read_exact(data.get(), chunk.size(), client_timeout);
        if (!back) return "no answer to \"" + chunk + "\"";
        if (*back != lowered(chunk)) return "\"" + chunk + "\" came back as \"" + *back + "\"";
    }

    switch (leaving) {
        case Leaving::with_end:
            if (!send_bytes(data.get(), "end")) return "could not send end";
            if (!closes_silently(data.get(), client_timeout)) return "not hung up after end";
            break;
        case Leaving::answers_unread:
            if (!send_bytes(data.get(), "GONE BEFORE THE ANSWER")) return "could not send";
            break;  // closing now, with the answer unread, resets the connection
        case Leaving::half_closed: {
            std::string last = "HALF " + std::to_string(id);
            if (!send_bytes(data.get(), last) || shutdown(data.get(), SHUT_WR) != 0)
                return "could not half-close";
            // What was sent before the close is still answered, then the
            // service hangs up too.
            auto back = read_exact(data.get(), last.size(), client_timeout);
            if (back != lowered(last)) return "the last chunk before the close was lost";
            if (!closes_silently(data.get(), client_timeout)) return "not hung up after close";
            break;
        }
    }
    return "";
}

}  // namespace

TEST(CaseFolderLoad, FiveHundredClientsAtOnceAllAnsweredExactly) {
    RecordProperty("programs", "CaseFolder");
    RecordProperty("attack",
                   "500 connect-back clients connected at once (from 127.0.0.1, .2, .3), 3 chunks "
                   "each; every fifth leaves with an answer unread (reset under the service), "
                   "every fifth half-closes mid-exchange");
    RecordProperty(
        "checked",
        "every answer byte-exact; 500 connections and 500 threads held at once; afterwards "
        "descriptors and threads back to their count before; no child; still answering");
    // Each client holds up to three descriptors at once: more than the usual
    // soft limit of 1024 for 500 of them.
    raise_descriptor_limit();
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0) << std::strerror(errno);
    ASSERT_GE(files.rlim_cur, rlim_t{4 * client_count + 64}) << "descriptors allowed";
    Scene scene("casefolder-load");
    Process& folder = scene.start("CaseFolder");
    ASSERT_TRUE(scene.until([] { return tcp_listening(casefolder_port); })) << folder.err();
    const size_t fds_before = open_descriptors(folder.pid());
    const size_t threads_before = threads_of(folder.pid());
    ASSERT_GT(fds_before, 0u);

    Gate gate;
    std::vector<std::string> failures(client_count);
    std::atomic<int> done{0};
    std::vector<std::thread> clients;
    for (int id = 0; id < client_count; ++id) {
        Leaving leaving = id % 5 == 1   ? Leaving::answers_unread
                          : id % 5 == 3 ? Leaving::half_closed
                                        : Leaving::with_end;
        clients.emplace_back([&, id, leaving] {
            failures[id] = run_client(id, gate, leaving);
            ++done;
        });
    }

    // All connected back: the service holds a connection and a thread for
    // every one of them at the same time.
    bool all_arrived = scene.until([&] { return gate.arrived() == client_count; }, client_timeout);
    size_t fds_held = open_descriptors(folder.pid());
    size_t threads_held = threads_of(folder.pid());
    gate.open();
    bool all_done = scene.until([&] { return done == client_count; }, client_timeout);
    if (!all_done) scene.stop_all();  // the clients' sockets then fail at once
    for (auto& t : clients) t.join();
    ASSERT_TRUE(all_arrived && all_done) << folder.err();

    int failed = 0;
    for (int id = 0; id < client_count; ++id)
        if (!failures[id].empty() && ++failed <= 10)
            ADD_FAILURE() << "client " << id << ": " << failures[id];
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(fds_held, fds_before + client_count);
    EXPECT_EQ(threads_held, threads_before + sanitizer_threads + client_count);

    // Every thread ends and closes its connection; the service goes on.
    EXPECT_TRUE(scene.until([&] {
        return open_descriptors(folder.pid()) == fds_before &&
               threads_of(folder.pid()) == threads_before + sanitizer_threads;
    })) << open_descriptors(folder.pid())
        << " descriptors (" << fds_before << " before), " << threads_of(folder.pid())
        << " threads (" << threads_before << " before)";
    EXPECT_TRUE(folder.running());
    EXPECT_TRUE(children_of(folder.pid()).empty());
    size_t accepted = 0;
    for (size_t at = 0; (at = folder.out().find("Accepted..\n", at)) != std::string::npos; ++at)
        ++accepted;
    EXPECT_EQ(accepted, static_cast<size_t>(client_count));
    EXPECT_EQ(folder.err(), "");

    // Still serving after the storm.
    Gate solo;
    solo.open();
    EXPECT_EQ(run_client(0, solo, Leaving::with_end), "");
}
