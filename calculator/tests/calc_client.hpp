// What the calculator test files share: request and reply records as the
// exact bytes that travel, the read end of a FIFO, as a client or
// calculator B holds it, and the write end a calculator holds, the handover
// segment, and the test process standing in for whoever gets calculator A's
// SIGUSR1.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "calculator/calc.hpp"
#include "testkit/gtest.hpp"

namespace calc_test {

// A calc_request with the name cut to its 12 bytes and zero-filled behind.
inline std::string request(std::string_view name, int32_t a, int32_t b, int32_t c) {
    calc_request r{};
    std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name));
    r.a = a;
    r.b = b;
    r.c = c;
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// A calc_reply from the calculator tagged `tag` ("A", "B"), zero-filled behind.
inline std::string reply(std::string_view tag, int32_t result) {
    calc_reply r{};
    std::memcpy(r.name, tag.data(), std::min(tag.size(), sizeof r.name));
    r.result = result;
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// The read end of a FIFO, made if need be; opening it does not wait.
inline stage::Fd fifo_reader(const std::string& path) {
    mkfifo(path.c_str(), 0600);
    return stage::Fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

// The write end of a FIFO, opened once its reader has it open (until then
// a non-blocking open fails with ENXIO); invalid if none came in time.
inline stage::Fd fifo_writer(stage::Scene& scene, const std::string& path) {
    stage::Fd fd;
    scene.until([&] {
        fd.reset(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return fd.valid();
    });
    return fd;
}

// The three lines a calculator prints for a request.
inline std::string printed(int32_t a, int32_t b, int32_t c) {
    return "a = " + std::to_string(a) + "\nb = " + std::to_string(b) +
           "\nc = " + std::to_string(c) + "\n";
}

// Everything up to the writer's close, or nothing if it stays open.
inline std::optional<std::string> read_to_eof(int fd,
                                              stage::Duration timeout = stage::default_timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string data;
    for (;;) {
        auto left = std::chrono::duration_cast<stage::Duration>(deadline -
                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got == 0) return data;
        if (got > 0) data.append(buf, static_cast<size_t>(got));
    }
}

// Calculator A's pid, from the dispatcher's first line; -1 if that line
// does not come.
inline pid_t calculator_a_pid(stage::Process& dispatcher) {
    if (!dispatcher.expect("to CalcPrimary (pid ") || !dispatcher.expect(")\n")) return -1;
    const std::string& out = dispatcher.out();
    return std::stoi(out.substr(out.find("(pid ") + 5));
}

// True once the process has a handler for `sig`: before that, the signal
// would end it.
inline bool catches(pid_t pid, int sig) {
    // Read with read(2): the process may end while we look.
    std::string status = stage::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nSigCgt:");
    if (at == std::string::npos) return false;
    return (std::stoull(status.substr(at + 8), nullptr, 16) >> (sig - 1)) & 1;
}

// Calculator A, started in the scene and past its first SIGUSR1.
inline stage::Process& start_calculator_a(stage::Scene& scene) {
    stage::Process& a = scene.start("CalcPrimary");
    EXPECT_TRUE(scene.until([&] { return catches(a.pid(), SIGUSR1); }));
    a.signal(SIGUSR1);
    EXPECT_TRUE(a.expect("Now A will start\n"));
    return a;
}

// The handover segment of a scene's directory, as calculator B would see it.
class Handover {
   public:
    explicit Handover(const stage::Scene& scene) {
        int id =
            shmget(ftok(scene.dir().c_str(), calc_project_id), handover_size, IPC_CREAT | 0600);
        if (id >= 0) at_ = static_cast<char*>(shmat(id, nullptr, 0));
    }
    ~Handover() {
        if (ok()) shmdt(at_);
    }
    Handover(const Handover&) = delete;
    Handover& operator=(const Handover&) = delete;
    bool ok() const { return at_ != reinterpret_cast<char*>(-1); }
    void publish(int32_t pid) { memcpy(at_ + handover_b_pid, &pid, sizeof pid); }
    int32_t published() const {
        int32_t pid;
        memcpy(&pid, at_ + handover_b_pid, sizeof pid);
        return pid;
    }

   private:
    char* at_ = reinterpret_cast<char*>(-1);
};

// The test process as the one whose pid calculator A finds in the handover
// segment: it counts the SIGUSR1s it gets (through a signalfd) instead of
// dying of them.
class Usr1Catcher {
   public:
    Usr1Catcher() {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, nullptr);
        signals_.reset(signalfd(-1, &usr1, SFD_CLOEXEC));
    }
    bool ok() const { return signals_.valid(); }

    // Takes one SIGUSR1 if one comes by the deadline; *from is its sender.
    bool signalled(stage::Duration timeout, pid_t* from = nullptr) {
        pollfd p{signals_.get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        signalfd_siginfo info;
        if (read(signals_.get(), &info, sizeof info) != sizeof info) return false;
        if (from) *from = static_cast<pid_t>(info.ssi_pid);
        return true;
    }

   private:
    stage::Fd signals_;
};

}  // namespace calc_test
