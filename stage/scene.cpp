#include "stage/scene.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "stage/foreign.hpp"
#include "stage/net.hpp"
#include "stage/proc.hpp"

extern char** environ;

namespace stage {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

std::string bin_dir() {
    if (const char* dir = std::getenv("CROSSTALK_BIN"); dir && *dir) return dir;
    return CROSSTALK_BIN_DIR;
}

// ---------------------------------------------------------------- ScratchDir

ScratchDir::ScratchDir(std::string_view label) {
    std::string clean;
    for (char c : label) clean += std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    // TMPDIR when set: the launcher points it at a tmpfs of the run's own.
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") + "/crosstalk-" +
                        clean.substr(0, 40) + "-XXXXXX";
    if (!mkdtemp(templ.data())) throw std::runtime_error(errno_text("mkdtemp"));
    path_ = templ;
}

ScratchDir::~ScratchDir() {
    remove_ipc();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void remove_ipc(const std::string& dir) {
    // The programs key their objects with ftok(".", id); try every id.
    for (int id = 0; id < 256; ++id) {
        key_t key = ftok(dir.c_str(), id);
        if (key == -1) return;
        if (int shm = shmget(key, 0, 0); shm >= 0) shmctl(shm, IPC_RMID, nullptr);
        if (int msq = msgget(key, 0); msq >= 0) msgctl(msq, IPC_RMID, nullptr);
        if (int sem = semget(key, 0, 0); sem >= 0) semctl(sem, 0, IPC_RMID);
    }
}

// ------------------------------------------------------------------- Process

bool Process::write(std::string_view bytes) {
    while (!bytes.empty()) {
        if (in_fd_ < 0) return false;
        ssize_t n = ::write(in_fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;  // EPIPE: the program no longer reads
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void Process::close_stdin() {
    close_fd(in_fd_);
}

bool Process::expect_in(Pipe& p, std::string_view text, Duration timeout) {
    size_t found = std::string::npos;
    bool ok = scene_->until(
        [&] {
            found = p.data.find(text, p.cursor);
            return found != std::string::npos;
        },
        timeout);
    if (ok) p.cursor = found + text.size();
    return ok;
}

bool Process::expect(std::string_view text, Duration timeout) {
    return expect_in(out_, text, timeout);
}

bool Process::expect_err(std::string_view text, Duration timeout) {
    return expect_in(err_, text, timeout);
}

std::optional<std::string> Process::read_bytes(size_t n, Duration timeout) {
    if (!scene_->until([&] { return out_.data.size() - out_.cursor >= n; }, timeout))
        return std::nullopt;
    std::string bytes = out_.data.substr(out_.cursor, n);
    out_.cursor += n;
    return bytes;
}

bool Process::silent_for(Duration window) {
    size_t out_before = out_.data.size(), err_before = err_.data.size();
    scene_->pump(window);
    return out_.data.size() == out_before && err_.data.size() == err_before;
}

void Process::signal(int sig) {
    if (pid_ > 0 && !status_) kill(pid_, sig);
}

std::optional<int> Process::wait_exit(Duration timeout) {
    if (!scene_->until(
            [&] {
                scene_->reap(*this, false);
                return status_.has_value();
            },
            timeout))
        return std::nullopt;
    // Collect what it printed last; a child it left behind may still hold the
    // pipes, so do not wait long for their end.
    scene_->until([&] { return out_.fd < 0 && err_.fd < 0; }, 500ms);
    return status_;
}

bool Process::running() {
    scene_->reap(*this, false);
    return !status_;
}

void Process::stop() {
    if (!group_ended_) kill(-pid_, SIGKILL);
    group_ended_ = true;
    scene_->reap(*this, true);
    close_fd(in_fd_);
    close_fd(out_.fd);
    close_fd(err_.fd);
}

double Process::cpu_seconds() const {
    // Once reaped, its pid may already name another process.
    return status_ ? cpu_at_exit_ : stage::cpu_seconds(pid_);
}

// --------------------------------------------------------------------- Scene

Scene::Scene(std::string_view label) : scratch_(label) {}

Scene::~Scene() {
    stop_all();
}

Process& Scene::start(const std::string& program, std::vector<std::string> args,
                      StartOptions options) {
    std::string path = program.find('/') == std::string::npos ? bin_dir() + "/" + program : program;
    std::string cwd = options.cwd.empty() ? dir() : options.cwd;

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), options.env.begin(), options.env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // A program run as nobody is opened here, while we still may: nobody need
    // not be able to reach the build directory (a checkout under root's home,
    // or under a 0700 temporary directory), and once opened it is run from
    // the descriptor, which checks only the file's own execute permission.
    Fd program_fd;
    if (options.drop_privileges) {
        program_fd = Fd(open(path.c_str(), O_PATH | O_CLOEXEC));
        if (!program_fd.valid())
            throw std::runtime_error("cannot start " + path + ": " + std::strerror(errno));
    }

    // Each standard stream: the descriptor the program takes as its own and,
    // for a pipe of the scene, the end the scene keeps. A pipe's ends close
    // themselves should anything here fail.
    const int wanted[3] = {options.in, options.out, options.err};
    Fd kept[3], pipe_ends[3], null_fd;
    int given[3];
    for (int i = 0; i < 3; ++i) {
        if (wanted[i] == piped) {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error(errno_text("pipe2"));
            // The program reads standard input and writes the other two.
            int theirs = i == 0 ? 0 : 1;
            pipe_ends[i] = Fd(ends[theirs]);
            kept[i] = Fd(ends[1 - theirs]);
            given[i] = pipe_ends[i].get();
        } else if (wanted[i] == discard) {
            if (!null_fd.valid()) null_fd = Fd(open("/dev/null", O_RDWR | O_CLOEXEC));
            if (!null_fd.valid()) throw std::runtime_error(errno_text("/dev/null"));
            given[i] = null_fd.get();
        } else {
            given[i] = wanted[i];
        }
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error(errno_text("pipe2"));

    pid_t pid = fork();
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        throw std::runtime_error(errno_text("fork"));
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec.
        setpgid(0, 0);
        // A caller's descriptor among 0..2 could be overwritten by an
        // earlier dup2 below: lift it above them first.
        for (int i = 0; i < 3; ++i)
            if (given[i] < 3 && given[i] != i) given[i] = fcntl(given[i], F_DUPFD, 3);
        for (int i = 0; i < 3; ++i) {
            if (given[i] == i)
                fcntl(i, F_SETFD, 0);  // its own stream: kept across the exec
            else
                dup2(given[i], i);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
        // Descriptors this process inherited (from ctest, say) do not reach
        // the program: they would count against its limit and hide leaks.
        close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        int failure = 0;
        if (chdir(cwd.c_str()) != 0) failure = errno;
        if (!failure && options.max_open_files > 0) {
            rlimit files{static_cast<rlim_t>(options.max_open_files),
                         static_cast<rlim_t>(options.max_open_files)};
            if (setrlimit(RLIMIT_NOFILE, &files) != 0) failure = errno;
        }
        if (!failure && options.drop_privileges && !become_foreign_user()) failure = errno;
        if (!failure && program_fd.valid()) {
            execveat(program_fd.get(), "", argv.data(), envp.data(), AT_EMPTY_PATH);
            failure = errno;
        } else if (!failure) {
            execve(path.c_str(), argv.data(), envp.data());
            failure = errno;
        }
        (void)!::write(report[1], &failure, sizeof failure);
        _exit(127);
    }
    setpgid(pid, pid);  // also here, so a kill of the group never races the child
    for (auto& end : pipe_ends) end.reset();
    close(report[1]);
    int failure = 0;
    ssize_t got = read(report[0], &failure, sizeof failure);
    close(report[0]);
    if (got == sizeof failure) {
        waitpid(pid, nullptr, 0);
        throw std::runtime_error("cannot start " + path + " in " + cwd + ": " +
                                 std::strerror(failure));
    }

    auto proc = std::make_unique<Process>();
    proc->scene_ = this;
    proc->name_ = options.name.empty() ? program.substr(program.rfind('/') + 1) : options.name;
    proc->pid_ = pid;
    proc->in_fd_ = kept[0].release();
    proc->out_.fd = kept[1].release();
    proc->err_.fd = kept[2].release();
    for (int fd : {proc->out_.fd, proc->err_.fd})
        if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
    procs_.push_back(std::move(proc));
    return *procs_.back();
}

void Scene::install(const std::string& name) const {
    std::string link = path(name);
    if (symlink((bin_dir() + "/" + name).c_str(), link.c_str()) != 0 && errno != EEXIST)
        throw std::runtime_error(errno_text(("symlink " + link).c_str()));
}

void Scene::read_pipe(Process& p, Process::Pipe& pipe, Stream s) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(pipe.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // EAGAIN: nothing more for now
        if (n == 0) {
            if (on_line && !pipe.partial.empty()) on_line(p, s, pipe.partial);
            pipe.partial.clear();
            close_fd(pipe.fd);
            return;
        }
        pipe.data.append(buf, static_cast<size_t>(n));
        if (!on_line) continue;
        pipe.partial.append(buf, static_cast<size_t>(n));
        size_t start = 0, end;
        while ((end = pipe.partial.find('\n', start)) != std::string::npos) {
            on_line(p, s, std::string_view(pipe.partial).substr(start, end - start));
            start = end + 1;
        }
        pipe.partial.erase(0, start);
    }
}

void Scene::pump_once(Duration d) {
    std::vector<pollfd> fds;
    std::vector<std::pair<Process*, Stream>> owners;
    for (auto& p : procs_) {
        if (p->out_.fd >= 0) {
            fds.push_back({p->out_.fd, POLLIN, 0});
            owners.emplace_back(p.get(), Stream::out);
        }
        if (p->err_.fd >= 0) {
            fds.push_back({p->err_.fd, POLLIN, 0});
            owners.emplace_back(p.get(), Stream::err);
        }
    }
    int ready = poll(fds.data(), fds.size(), static_cast<int>(d.count()));
    if (ready <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto [proc, stream] = owners[i];
        read_pipe(*proc, stream == Stream::out ? proc->out_ : proc->err_, stream);
    }
}

void Scene::pump(Duration d) {
    auto deadline = Clock::now() + d;
    for (auto now = Clock::now(); now < deadline; now = Clock::now())
        pump_once(std::chrono::duration_cast<Duration>(deadline - now) + 1ms);
}

bool Scene::until(const std::function<bool()>& ready, Duration timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (ready()) return true;
        auto now = Clock::now();
        if (now >= deadline) return false;
        // Short slices: some conditions (an exit, a file) do not show on a pipe.
        pump_once(
            std::min<Duration>(std::chrono::duration_cast<Duration>(deadline - now) + 1ms, 20ms));
    }
}

void Scene::reap(Process& p, bool block) {
    if (p.status_) return;
    int status;
    rusage usage{};
    pid_t r;
    do r = wait4(p.pid_, &status, block ? 0 : WNOHANG, &usage);
    while (r < 0 && errno == EINTR);
    if (r != p.pid_) return;
    p.status_ = status;
    p.cpu_at_exit_ = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // While any process of the group lives, the kernel gives its id to no
    // other process; once the group is empty it may, and a later kill of
    // the group could reach a stranger's (pids come round again soon where
    // pid_max is 32768).
    if (kill(-p.pid_, 0) != 0 && errno == ESRCH) p.group_ended_ = true;
}

void Scene::stop_all() {
    // A group may outlive its leader while a child of it runs: it is
    // killed even when the leader was reaped, unless it was seen empty.
    for (auto& p : procs_) p->stop();
}

std::string describe_status(std::optional<int> status) {
    if (!status) return "still running";
    if (WIFEXITED(*status)) return "exited " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) {
        int sig = WTERMSIG(*status);
        return "killed by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
    return "status " + std::to_string(*status);
}

bool exited_with(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

}  // namespace stage
