#include "bench/bench.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "testkit/isolate.hpp"
#include "testkit/scene.hpp"

namespace bench {

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

Rounds alternate(int rounds, const std::function<double()>& ours,
                 const std::function<double()>& ref) {
    Rounds r;
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            r.ours.push_back(ours());
            r.ref.push_back(ref());
        } else {
            r.ref.push_back(ref());
            r.ours.push_back(ours());
        }
    }
    return r;
}

void print(const Row& row) {
    const char* verdict = row.target.empty() ? "recorded" : row.met ? "met" : "MISSED";
    std::printf("| %s | %s | %s | %.2fx | %s | %s |\n", row.what.c_str(), row.ours.c_str(),
                row.ref.c_str(), row.ratio, row.target.empty() ? "-" : row.target.c_str(), verdict);
    std::fflush(stdout);
}

std::string fmt(double value, const char* unit, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
    return text;
}

pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd,
            const std::string& cwd) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) die(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDWR);
        dup2(in_fd >= 0 ? in_fd : null, 0);
        dup2(out_fd >= 0 ? out_fd : null, 1);
        dup2(err_fd >= 0 ? err_fd : null, 2);
        // Only the three standard descriptors go to the program.
        for (int fd = 3; fd < 1024; ++fd) close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        execv(args[0], args.data());
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

int wait_for(pid_t pid) {
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

double peak_rss_kb(pid_t pid) {
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return 0;
    char line[256];
    double kb = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "VmHWM: %lf kB", &kb) == 1) break;
    }
    std::fclose(f);
    return kb;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    wait_for(pid);
}

std::string bin(const std::string& program) {
    return testkit::bin_dir() + "/" + program;
}

std::string here(const std::string& program) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) die("cannot find the bench directory");
    self[n] = '\0';
    std::string dir(self);
    return dir.substr(0, dir.rfind('/')) + "/" + program;
}

bool wait_until(const std::function<bool()>& ready, double seconds) {
    double deadline = now() + seconds;
    while (!ready()) {
        if (now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void isolate_or_die() {
    if (!testkit::isolate())
        die("needs root: whole programs run in private namespaces (they bind fixed ports)");
}

void die(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(1);
}

}  // namespace bench
