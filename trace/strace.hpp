// From a system-call trace to the events of a scenario.
//
// The tracer is strace, following every process and thread, with absolute
// times, call durations and decoded descriptors:
//
//   strace -f -ttt -T -yy -s 512 ... -o FILE COMMAND
//
// (strace_options() is the full list). A line is one call, a signal
// delivery or an exit:
//
//   2910  1797526084.090667 write(3</tmp/x/SERVER>, "2910\0..."..., 24) = 24 <0.000031>
//   2905  1797526084.039854 --- SIGUSR1 {si_signo=SIGUSR1, ..., si_pid=2902, ...} ---
//   2910  1797526085.800000 +++ exited with 0 +++
//
// and a call that blocks while another thread or process runs is split in
// two lines, "read(3</x>,  <unfinished ...>" and later
// "<... read resumed>"data", 24) = 24". The parser joins the halves per
// thread and keeps what tells who cooperated with whom: processes started,
// programs run, signals, FIFO and pipe traffic, System V messages,
// semaphore operations and segment attaches, socket traffic with its
// endpoints, and the ONC RPC call or reply that the first bytes show.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace trace {

// The strace options the parser expects (before -o FILE COMMAND...).
std::vector<std::string> strace_options();

enum class Kind {
    spawn,    // a new process; `other` is the child
    thread,   // a new thread of the same process; `other` is its id
    exec,     // the process now runs `detail` (the program's path) with arguments `object`
    exit,     // the process ended; `detail` says how
    kill,     // a signal sent to `other` (negative: a process group)
    signal,   // a signal delivered; `other` is the sender (0: unknown)
    mkfifo,   // FIFO `object` made
    open,     // `object` opened; `detail` holds the flags
    write,    // bytes into a FIFO, pipe or socket
    read,     // bytes out of a FIFO, pipe or socket
    msgsnd,   // a message of type `msg_type` onto queue `object`
    msgrcv,   // a message of type `msg_type` taken from queue `object`
    semop,    // operations `detail` on semaphore set `object`
    semctl,   // control command `detail` on semaphore set `object`
    shmat,    // segment `object` attached
    shmdt,    // segment `object` detached
    connect,  // a connection to `peer`
    accept,   // a connection accepted on `socket.local`
};

const char* kind_name(Kind k);

// A socket as its descriptor shows it: "TCP", "UDP", "UNIX", "RAW"; the
// local end and, once connected, the peer ("127.0.0.1:8000", or for UNIX
// sockets the inode number); `path` for a UNIX socket with a name.
struct Socket {
    std::string proto;
    std::string local;
    std::string peer;
    std::string path;
};

struct Event {
    // Seconds since the epoch: when a receive (or other call that waits)
    // returned, when any other call began.
    double time = 0;
    int tid = 0;  // the thread that made the call
    int pid = 0;  // its process (thread group)
    Kind kind = Kind::exit;
    std::string call;  // the system call ("write", "sendto", ...); "---" for a delivery
    // "FIFO", "pipe", "message queue", "semaphores", "shared memory",
    // "TCP", "UDP", "UNIX", "RAW", "signal", "process"
    std::string mechanism;
    std::string object;  // FIFO path, "pipe:[N]", IPC key ("0x1d00a8ec"), ...
    long long bytes = -1;
    int other = 0;
    std::string signal;  // "SIGUSR1"
    long long msg_type = 0;
    std::string detail;
    Socket socket;     // for socket calls: the descriptor after the call
    std::string peer;  // sendto/connect destination, recvfrom source ("127.0.0.1:8002", a path)
    std::string rpc;   // "call 0x21111111 v1 proc 1", "reply", when the bytes are ONC RPC
    // The bytes the call carried as strace showed them (a write's or send's
    // buffer, what a read or receive returned, a message's text), and
    // whether strace cut them short (it shows at most -s bytes).
    std::string data;
    bool data_cut = false;
    int line = 0;  // the trace file's line (from 1) on which the call began
};

// One line per event, for tests and the events file: time left out.
std::string describe(const Event& e);

class Parser {
   public:
    // Feed one line of the trace (without its line end).
    void line(std::string_view text);
    // Every event, each with its process, in time order.
    // Traffic on plain files (not FIFOs) is left out.
    std::vector<Event> finish();
    // Lines that were neither a call, a delivery nor an exit.
    int unparsed() const { return unparsed_; }

   private:
    struct Call {
        int tid;
        double start;
        std::string name;
        std::vector<std::string> args;
        std::string ret;  // the text after " = "
        double duration;
        int line;
    };
    void complete(int tid, double start, int line, const std::string& whole);
    void call(const Call& c);
    void add(Event e) { events_.push_back(std::move(e)); }
    int process(int tid) const;  // the thread group `tid` belongs to, as far as seen

    // One handler per mechanism, by the call's name; each fills in and adds
    // the event (or only notes what later calls need).
    struct Handler;
    static const std::map<std::string_view, Handler>& handlers();
    void on_process(const Call& c, Event& e);     // clone, fork
    void on_exec(const Call& c, Event& e);        // execve
    void on_kill(const Call& c, Event& e);        // kill, tkill, tgkill
    void on_ipc_get(const Call& c, Event& e);     // msgget, semget, shmget
    void on_message(const Call& c, Event& e);     // msgsnd, msgrcv
    void on_semaphore(const Call& c, Event& e);   // semop, semtimedop, semctl
    void on_segment(const Call& c, Event& e);     // shmat, shmdt
    void on_mknod(const Call& c, Event& e);       // mknodat of a FIFO
    void on_open(const Call& c, Event& e);        // openat
    void on_connection(const Call& c, Event& e);  // connect, accept
    void on_transfer(const Call& c, Event& e);    // read, write, send, receive

    struct Pending {
        double start;
        int line;
        std::string text;  // so far
    };
    std::map<int, Pending> pending_;  // tid -> the first half of its call
    int line_ = 0;                    // lines read so far
    int last_unfinished_ = 0;
    std::map<int, int> group_;  // thread -> process
    std::map<long long, std::string> queue_key_, sem_key_, shm_key_;
    std::map<std::pair<int, std::string>, long long> attached_;  // (tid, address) -> segment id
    std::set<std::string> fifos_;
    // (process, socket as shown) -> the peer its connect named
    std::map<std::pair<int, std::string>, std::string> connected_;
    std::vector<Event> events_;
    int unparsed_ = 0;
};

// Every event of the trace file `path`, through a Parser; none when the
// file cannot be read (`opened` tells that from an empty trace).
std::vector<Event> parse_file(const std::string& path, bool* opened = nullptr);

// Helpers the parser is made of, open for tests.
// Split a call's argument text at its top-level commas.
std::vector<std::string> split_args(std::string_view text);
// The bytes of a quoted strace string ("a\0\n\x7f\177"...), quotes included.
std::string unquote(std::string_view text);
// An fd argument "3</path>" or "3<TCP:[...]>": what stands inside the brackets.
std::string decoration(std::string_view arg);
// A socket from its decoration ("TCP:[127.0.0.1:8000->127.0.0.1:4000]").
Socket parse_socket(std::string_view decoration);
// The address in a sockaddr argument ("127.0.0.1:8002", or a UNIX path).
std::string sockaddr_text(std::string_view arg);
// The bytes of the first quoted string in `arg` (a buffer, a message's
// "{10, \"text\"...}", an iovec array: every iov_base joined), and whether
// strace cut it short ("..." after the closing quote).
std::string shown_bytes(std::string_view arg, bool* cut = nullptr);
// The ONC RPC message at the start of `bytes`, if any ("" when none).
std::string rpc_summary(std::string_view bytes, bool stream);

// Bytes as the parser and the decoders both read them: the big-endian
// (network order, XDR) word at `at`, and a number as "0x1d00a8ec".
inline uint32_t be32(std::string_view b, size_t at) {
    auto byte = [&](size_t k) {
        return static_cast<uint32_t>(static_cast<unsigned char>(b[at + k]));
    };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

inline std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

}  // namespace trace
