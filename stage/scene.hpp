// A scene: a scratch directory and the processes started in it.
//
// Tests and the tour start the real programs as separate processes, feed
// their standard input, wait for what they print and signal them. Every wait
// has a deadline and reads the output of every process of the scene, so no
// program ever blocks on a full pipe and a transcript keeps the order in
// which lines arrived. Tearing a scene down kills every process group it
// started and removes the directory with the System V objects keyed on it.
//
// The benchmarks start their programs in a scene too, but hand them their
// own descriptors (or /dev/null) instead of the scene's pipes: they time
// whole programs, and a transcript kept on the side would add to what they
// measure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace stage {

using Duration = std::chrono::milliseconds;
using namespace std::chrono_literals;

// Long enough for a sanitizer build on a loaded machine.
inline constexpr Duration default_timeout = 10s;

// Directory holding the built programs and peers.
std::string bin_dir();

// Remove every System V object whose key ftok() makes from `dir`.
void remove_ipc(const std::string& dir);

// A fresh directory under $TMPDIR (or /tmp); removed, with every System V object whose key
// ftok() makes from it, when the object goes.
class ScratchDir {
   public:
    explicit ScratchDir(std::string_view label = "scene");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    void remove_ipc() const { stage::remove_ipc(path_); }

   private:
    std::string path_;
};

enum class Stream { out, err };

// Where a standard stream of a started program goes (StartOptions::in, out
// and err): a pipe of the scene (the default), /dev/null, or a descriptor of
// the caller's (any value >= 0), of which the program gets a copy and which
// the scene neither reads nor closes.
inline constexpr int piped = -1;
inline constexpr int discard = -2;

struct StartOptions {
    std::string name;              // label in transcripts; defaults to the program's name
    std::string cwd;               // defaults to the scene's directory
    bool drop_privileges = false;  // run as nobody, without raw-socket rights
    int max_open_files = 0;        // RLIMIT_NOFILE for the program; 0 leaves it as it is
    std::vector<std::string> env;  // extra NAME=VALUE entries
    // A stream that is not piped is not the scene's: write(), expect() and
    // the transcript see nothing of it.
    int in = piped, out = piped, err = piped;
};

class Scene;

class Process {
   public:
    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

    // Write to standard input (all of it, blocking while the pipe is full).
    // Returns false once the program no longer reads.
    bool write(std::string_view bytes);
    void close_stdin();

    // Wait until `text` appears in the stream after what earlier expects
    // consumed; on success the cursor moves past it.
    bool expect(std::string_view text, Duration timeout = default_timeout);
    bool expect_err(std::string_view text, Duration timeout = default_timeout);

    // Take exactly n bytes of standard output past the cursor.
    std::optional<std::string> read_bytes(size_t n, Duration timeout = default_timeout);

    // Everything printed so far, and what lies past the cursor.
    const std::string& out() const { return out_.data; }
    const std::string& err() const { return err_.data; }
    std::string unread() const { return out_.data.substr(out_.cursor); }
    std::string unread_err() const { return err_.data.substr(err_.cursor); }

    // True when nothing new is printed on either stream for `window`.
    bool silent_for(Duration window);

    void signal(int sig);

    // Wait for the program to end; returns its wait status. Output it
    // printed before ending is collected first.
    std::optional<int> wait_exit(Duration timeout = default_timeout);
    bool running();

    // Kill the program's process group now, reap the program and close the
    // scene's pipes to it.
    void stop();

    // Seconds of CPU (user + system) the process has used so far; once it
    // has been reaped, all it used, with the children it waited for
    // (wait4's count).
    double cpu_seconds() const;

   private:
    friend class Scene;
    struct Pipe {
        int fd = -1;
        std::string data;
        size_t cursor = 0;
        std::string partial;  // for line callbacks
    };

    Scene* scene_ = nullptr;
    std::string name_;
    pid_t pid_ = -1;
    int in_fd_ = -1;
    Pipe out_, err_;
    std::optional<int> status_;
    double cpu_at_exit_ = 0;
    // Its process group has ended: killed by stop(), or found empty when
    // the program was reaped. From then on the group id may be given to
    // another process, whose group a kill must not reach.
    bool group_ended_ = false;

    bool expect_in(Pipe& p, std::string_view text, Duration timeout);
};

class Scene {
   public:
    using LineHandler = std::function<void(const Process&, Stream, std::string_view line)>;

    explicit Scene(std::string_view label = "scene");
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    const std::string& dir() const { return scratch_.path(); }
    std::string path(std::string_view file) const { return dir() + "/" + std::string(file); }

    // Start a program: a bare name is taken from bin_dir(), a path as given.
    Process& start(const std::string& program, std::vector<std::string> args = {},
                   StartOptions options = {});

    // Make `name` in the scene's directory a link to the built program, for
    // programs that start a peer as "./name".
    void install(const std::string& name) const;

    // Read whatever arrives from every process for `d`.
    void pump(Duration d);

    // Wait until `ready()` holds, reading output meanwhile.
    bool until(const std::function<bool()>& ready, Duration timeout = default_timeout);

    // Kill every process group of the scene now and reap them.
    void stop_all();

    // Called with every complete line any process prints.
    LineHandler on_line;

   private:
    friend class Process;
    ScratchDir scratch_;
    std::deque<std::unique_ptr<Process>> procs_;

    // One poll over every open pipe; returns after at most `d`.
    void pump_once(Duration d);
    void read_pipe(Process& p, Process::Pipe& pipe, Stream s);
    void reap(Process& p, bool block);
};

// A wait status in words, for assertion messages ("exited 0", "killed by 9").
std::string describe_status(std::optional<int> status);
bool exited_with(std::optional<int> status, int code);

}  // namespace stage
