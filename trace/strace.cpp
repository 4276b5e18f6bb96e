#include "trace/strace.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace trace {

std::vector<std::string> strace_options() {
    return {
        // Every process and thread.
        "-f",
        // The start time and duration of every call.
        "-ttt",
        "-T",
        // Descriptors shown as paths, pipes and socket endpoints.
        "-yy",
        // Every message of the suite whole, RPC calls with their arguments.
        "-s",
        "512",
        // Calls not listed below run at full speed.
        "--seccomp-bpf",
        // A call that failed or is still blocked says nothing about who
        // talked to whom; a polling loop would only fill the trace.
        "--status=successful",
        "-e",
        "signal=!SIGCHLD",
        "-e",
        "trace=clone,clone3,fork,vfork,execve,kill,tkill,tgkill,"
        "msgget,msgsnd,msgrcv,semget,semop,semtimedop,semctl,shmget,shmat,shmdt,"
        // No openat: opening a FIFO shows nothing a write does not, and the
        // opens of libraries and configuration files made the tracer cost
        // more than the rest together (the parser still reads them).
        "mknodat,read,write,readv,writev,"
        "connect,accept,accept4,sendto,recvfrom,sendmsg,recvmsg",
    };
}

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::spawn:
            return "spawn";
        case Kind::thread:
            return "thread";
        case Kind::exec:
            return "exec";
        case Kind::exit:
            return "exit";
        case Kind::kill:
            return "kill";
        case Kind::signal:
            return "signal";
        case Kind::mkfifo:
            return "mkfifo";
        case Kind::open:
            return "open";
        case Kind::write:
            return "write";
        case Kind::read:
            return "read";
        case Kind::msgsnd:
            return "msgsnd";
        case Kind::msgrcv:
            return "msgrcv";
        case Kind::semop:
            return "semop";
        case Kind::semctl:
            return "semctl";
        case Kind::shmat:
            return "shmat";
        case Kind::shmdt:
            return "shmdt";
        case Kind::connect:
            return "connect";
        case Kind::accept:
            return "accept";
    }
    return "?";
}

std::string describe(const Event& e) {
    std::string s = std::to_string(e.pid);
    if (e.tid != e.pid) s += "/" + std::to_string(e.tid);
    s += std::string(" ") + kind_name(e.kind);
    if (!e.mechanism.empty()) s += " " + e.mechanism;
    if (!e.object.empty()) s += " " + e.object;
    if (!e.signal.empty()) s += " " + e.signal;
    if (e.other != 0) s += " other=" + std::to_string(e.other);
    if (e.kind == Kind::msgsnd || e.kind == Kind::msgrcv)
        s += " type=" + std::to_string(e.msg_type);
    if (!e.socket.proto.empty()) {
        s += " [" + e.socket.local;
        if (!e.socket.peer.empty()) s += "->" + e.socket.peer;
        if (!e.socket.path.empty()) s += " " + e.socket.path;
        s += "]";
    }
    if (!e.peer.empty()) s += " peer=" + e.peer;
    if (!e.detail.empty()) s += " (" + e.detail + ")";
    if (!e.rpc.empty()) s += " rpc=" + e.rpc;
    if (e.bytes >= 0) s += " " + std::to_string(e.bytes) + " B";
    return s;
}

// ------------------------------------------------------------------ helpers

namespace {

bool starts_with(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

long long to_number(std::string_view s) {
    std::string text(trim(s));
    return std::strtoll(text.c_str(), nullptr, 0);
}

// Skips one quoted string starting at s[i] == '"'; returns the index past it.
size_t skip_string(std::string_view s, size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return i + 1;
    }
    return s.size();
}

// A '<' opens a descriptor decoration when it follows a descriptor number
// or AT_FDCWD (and inside a decoration, any '<' nests); a '>' closes one
// unless it is the arrow between a socket's two ends.
bool opens_decoration(std::string_view s, size_t i, int depth) {
    if (depth > 0) return true;
    return i > 0 && (std::isalnum(static_cast<unsigned char>(s[i - 1])) != 0);
}

// Walks an argument list as strace writes it, stepping over quoted strings,
// descriptor decorations and everything inside brackets, and calls
// `at_top(i)` for each ',' or ')' at depth zero; the walk stops where at_top
// returns false. Returns that index, or npos when the text ends first.
template <class AtTop>
size_t walk_top_level(std::string_view s, AtTop at_top) {
    int depth = 0, angle = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            i = skip_string(s, i) - 1;
        } else if (c == '<' && opens_decoration(s, i, angle)) {
            ++angle;
        } else if (c == '>' && angle > 0 && s[i - 1] != '-') {
            --angle;
        } else if (angle > 0) {
            continue;
        } else if ((c == ',' || c == ')') && depth == 0) {
            if (!at_top(i)) return i;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            --depth;
        }
    }
    return std::string_view::npos;
}

// Index of the bracket closing the call's argument list, given the text
// right after "name(": the first ')' at depth zero.
size_t args_end(std::string_view s) {
    return walk_top_level(s, [&](size_t i) { return s[i] != ')'; });
}

// The value of "name=VALUE" in a structure's text, up to the next ',' or '}'.
std::string field(std::string_view s, std::string_view name) {
    std::string key = std::string(name) + "=";
    size_t at = s.find(key);
    if (at == std::string_view::npos) return "";
    size_t from = at + key.size(), to = from;
    while (to < s.size() && s[to] != ',' && s[to] != '}') ++to;
    return std::string(s.substr(from, to - from));
}

}  // namespace

std::vector<std::string> split_args(std::string_view s) {
    std::vector<std::string> args;
    size_t from = 0;
    walk_top_level(s, [&](size_t i) {
        if (s[i] == ',') {
            args.emplace_back(trim(s.substr(from, i - from)));
            from = i + 1;
        }
        return true;  // a stray ')' ends nothing here: the list is all of s
    });
    std::string_view last = trim(s.substr(std::min(from, s.size())));
    if (!last.empty() || !args.empty()) args.emplace_back(last);
    return args;
}

std::string unquote(std::string_view s) {
    std::string out;
    size_t start = s.find('"');
    if (start == std::string_view::npos) return out;
    for (size_t i = start + 1; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'v':
                out += '\v';
                break;
            case 'f':
                out += '\f';
                break;
            case 'x': {
                int v = 0, n = 0;
                while (n < 2 && i + 1 < s.size() &&
                       std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
                    char h = s[++i];
                    v = v * 16 + (std::isdigit(static_cast<unsigned char>(h))
                                      ? h - '0'
                                      : std::tolower(h) - 'a' + 10);
                    ++n;
                }
                out += static_cast<char>(v);
                break;
            }
            default:
                if (c >= '0' && c <= '7') {
                    int v = c - '0', n = 1;
                    while (n < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') {
                        v = v * 8 + (s[++i] - '0');
                        ++n;
                    }
                    out += static_cast<char>(v);
                } else {
                    out += c;  // \" and \\ .
                }
        }
    }
    return out;
}

std::string decoration(std::string_view arg) {
    size_t open = arg.find('<');
    if (open == std::string_view::npos || open == 0) return "";
    int depth = 0;
    for (size_t i = open; i < arg.size(); ++i) {
        if (arg[i] == '<')
            ++depth;
        else if (arg[i] == '>' && arg[i - 1] != '-' && --depth == 0)
            return std::string(arg.substr(open + 1, i - open - 1));
    }
    return "";
}

Socket parse_socket(std::string_view d) {
    Socket s;
    size_t colon = d.find(":[");
    if (colon == std::string_view::npos || d.back() != ']') return s;
    std::string proto(d.substr(0, colon));
    if (starts_with(proto, "UNIX")) proto = "UNIX";
    if (proto == "TCPv6") proto = "TCP";
    if (proto == "UDPv6") proto = "UDP";
    if (proto != "TCP" && proto != "UDP" && proto != "UNIX" && proto != "RAW" && proto != "RAWv6")
        return s;
    s.proto = proto == "RAWv6" ? "RAW" : proto;
    std::string_view body = d.substr(colon + 2, d.size() - colon - 3);
    if (size_t comma = body.find(",\""); comma != std::string_view::npos) {
        s.path = unquote(body.substr(comma + 1));
        body = body.substr(0, comma);
    }
    if (size_t arrow = body.find("->"); arrow != std::string_view::npos) {
        s.local = std::string(body.substr(0, arrow));
        s.peer = std::string(body.substr(arrow + 2));
    } else {
        s.local = std::string(body);
    }
    // An inode number alone: a socket not yet bound (UNIX sockets always).
    if (s.proto != "UNIX" && s.local.find(':') == std::string::npos) s.local.clear();
    return s;
}

std::string sockaddr_text(std::string_view arg) {
    if (std::string path = field(arg, "sun_path"); !path.empty()) return unquote(path);
    std::string port = field(arg, "sin_port");
    std::string addr = field(arg, "sin_addr");
    if (port.empty() || addr.empty()) return "";
    // htons(8002) and inet_addr("127.0.0.1")
    size_t p = port.find('('), a = addr.find('"');
    if (p == std::string::npos || a == std::string::npos) return "";
    return unquote(addr.substr(a)) + ":" + std::to_string(to_number(port.substr(p + 1)));
}

std::string shown_bytes(std::string_view arg, bool* cut) {
    std::string out;
    bool was_cut = false;
    auto take = [&](size_t at) {
        size_t end = skip_string(arg, at);
        out += unquote(arg.substr(at, end - at));
        was_cut = arg.substr(end, 3) == "...";
        return end;
    };
    if (arg.find("iov_base=\"") == std::string_view::npos) {
        // One buffer; in a message, the text after its type.
        if (size_t at = arg.find('"'); at != std::string_view::npos) take(at);
    } else {
        // An iovec array (perhaps inside a msghdr, whose name may be quoted
        // too): every buffer in order.
        for (size_t at = arg.find("iov_base=\""); at != std::string_view::npos;
             at = arg.find("iov_base=\"", at))
            at = take(at + 9);
    }
    if (cut) *cut = was_cut;
    return out;
}

std::string rpc_summary(std::string_view b, bool stream) {
    // A stream carries a 4-byte record mark first, its top bit set on the
    // last fragment.
    if (stream) {
        if (b.size() < 4 || !(static_cast<unsigned char>(b[0]) & 0x80)) return "";
        b.remove_prefix(4);
    }
    if (b.size() < 8) return "";
    uint32_t type = be32(b, 4);
    if (type == 1 && b.size() >= 12 && be32(b, 8) <= 1) return "reply";
    if (type != 0 || b.size() < 24 || be32(b, 8) != 2) return "";
    uint32_t prog = be32(b, 12), vers = be32(b, 16), proc = be32(b, 20);
    std::string name = prog == 100000 ? "portmapper" : hex(prog);
    return "call " + name + " v" + std::to_string(vers) + " proc " + std::to_string(proc);
}

// ------------------------------------------------------------------- parser

void Parser::line(std::string_view text) {
    ++line_;
    // A signal delivered while strace was writing a call's line splits it:
    // the rest of the line follows on a line of its own, without pid and
    // time (")     = 0 <0.000132>"), after the "<unfinished ...>" half.
    if (!text.empty() && !std::isdigit(static_cast<unsigned char>(text[0]))) {
        auto it = pending_.find(last_unfinished_);
        if (it == pending_.end()) {
            ++unparsed_;
            return;
        }
        std::string whole = it->second.text + std::string(trim(text));
        Pending first = it->second;
        pending_.erase(it);
        complete(last_unfinished_, first.start, first.line, whole);
        return;
    }
    // "PID  SECONDS.MICROS rest"
    size_t sp = text.find(' ');
    if (sp == std::string_view::npos || sp == 0) {
        ++unparsed_;
        return;
    }
    int tid = static_cast<int>(to_number(text.substr(0, sp)));
    std::string_view rest = trim(text.substr(sp));
    size_t sp2 = rest.find(' ');
    if (tid <= 0 || sp2 == std::string_view::npos) {
        ++unparsed_;
        return;
    }
    double time = std::strtod(std::string(rest.substr(0, sp2)).c_str(), nullptr);
    rest = trim(rest.substr(sp2));
    if (group_.find(tid) == group_.end()) group_[tid] = tid;

    if (starts_with(rest, "--- ")) {
        // --- SIGUSR1 {si_signo=SIGUSR1, si_code=SI_USER, si_pid=2902, si_uid=0} ---
        Event e{.time = time,
                .tid = tid,
                .kind = Kind::signal,
                .call = "---",
                .mechanism = "signal",
                .line = line_};
        size_t end = rest.find(' ', 4);
        e.signal = std::string(rest.substr(4, end == std::string_view::npos ? end : end - 4));
        std::string sender = field(rest, "si_pid");
        e.other = sender.empty() ? 0 : static_cast<int>(to_number(sender));
        add(e);
        return;
    }
    if (starts_with(rest, "+++ ")) {
        std::string_view how = rest.substr(4);
        if (size_t end = how.rfind(" +++"); end != std::string_view::npos) how = how.substr(0, end);
        add({.time = time,
             .tid = tid,
             .kind = Kind::exit,
             .call = "+++",
             .mechanism = "process",
             .detail = std::string(how),
             .line = line_});
        return;
    }

    std::string whole;
    double start = time;
    int first_line = line_;
    if (starts_with(rest, "<... ")) {
        // "<... read resumed>REST": the call began on an earlier line.
        size_t gt = rest.find(" resumed>");
        auto it = pending_.find(tid);
        if (gt == std::string_view::npos || it == pending_.end()) {
            ++unparsed_;
            return;
        }
        start = it->second.start;
        first_line = it->second.line;
        whole = it->second.text + std::string(rest.substr(gt + 9));
        pending_.erase(it);
    } else {
        whole = std::string(rest);
    }
    const std::string unfinished = " <unfinished ...>";
    if (whole.size() >= unfinished.size() &&
        whole.compare(whole.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
        pending_[tid] = {start, first_line, whole.substr(0, whole.size() - unfinished.size())};
        last_unfinished_ = tid;
        return;
    }
    complete(tid, start, first_line, whole);
}

// One whole call line: "name(args) = result <duration>".
void Parser::complete(int tid, double start, int line, const std::string& whole) {
    size_t paren = whole.find('(');
    if (paren == std::string::npos) {
        ++unparsed_;
        return;
    }
    std::string_view after = std::string_view(whole).substr(paren + 1);
    size_t close = args_end(after);
    if (close == std::string_view::npos) {
        ++unparsed_;
        return;
    }
    std::string_view tail = after.substr(close + 1);  // " = 24 <0.000031>"
    size_t eq = tail.find("= ");
    if (eq == std::string_view::npos) {
        ++unparsed_;
        return;
    }
    std::string_view ret = trim(tail.substr(eq + 2));
    double duration = 0;
    if (!ret.empty() && ret.back() == '>') {
        size_t lt = ret.rfind(" <");
        if (lt != std::string_view::npos) {
            duration = std::strtod(std::string(ret.substr(lt + 2)).c_str(), nullptr);
            ret = trim(ret.substr(0, lt));
        }
    }
    call({tid, start, whole.substr(0, paren), split_args(after.substr(0, close)), std::string(ret),
          duration, line});
}

// What each traced call tells, one handler per mechanism. `waits`: the
// call waits for what it reports (a receive, an accept, a connect), so it
// is placed when it returned; any other call is placed when it began. What
// a call hands over moves when it starts and what a call waits for has come
// when it returns, so a send is always drawn before the receive that takes
// it, however the two calls overlap.
struct Parser::Handler {
    void (Parser::*handle)(const Call&, Event&);
    bool waits;
};

const std::map<std::string_view, Parser::Handler>& Parser::handlers() {
    static const std::map<std::string_view, Handler> table = {
        {"clone", {&Parser::on_process, false}},        {"clone3", {&Parser::on_process, false}},
        {"fork", {&Parser::on_process, false}},         {"vfork", {&Parser::on_process, false}},
        {"execve", {&Parser::on_exec, false}},          {"kill", {&Parser::on_kill, false}},
        {"tkill", {&Parser::on_kill, false}},           {"tgkill", {&Parser::on_kill, false}},
        {"msgget", {&Parser::on_ipc_get, false}},       {"semget", {&Parser::on_ipc_get, false}},
        {"shmget", {&Parser::on_ipc_get, false}},       {"msgsnd", {&Parser::on_message, false}},
        {"msgrcv", {&Parser::on_message, true}},        {"semop", {&Parser::on_semaphore, false}},
        {"semtimedop", {&Parser::on_semaphore, false}}, {"semctl", {&Parser::on_semaphore, false}},
        {"shmat", {&Parser::on_segment, false}},        {"shmdt", {&Parser::on_segment, false}},
        {"mknodat", {&Parser::on_mknod, false}},        {"openat", {&Parser::on_open, false}},
        {"connect", {&Parser::on_connection, true}},    {"accept", {&Parser::on_connection, true}},
        {"accept4", {&Parser::on_connection, true}},    {"read", {&Parser::on_transfer, true}},
        {"readv", {&Parser::on_transfer, true}},        {"recvfrom", {&Parser::on_transfer, true}},
        {"recvmsg", {&Parser::on_transfer, true}},      {"write", {&Parser::on_transfer, false}},
        {"writev", {&Parser::on_transfer, false}},      {"sendto", {&Parser::on_transfer, false}},
        {"sendmsg", {&Parser::on_transfer, false}},
    };
    return table;
}

void Parser::call(const Call& c) {
    // Calls that failed or never returned tell nothing here.
    if (c.ret.empty() || c.ret[0] == '?' || starts_with(c.ret, "-1 ")) return;
    auto h = handlers().find(c.name);
    if (h == handlers().end()) return;
    Event e{.time = h->second.waits ? c.start + c.duration : c.start,
            .tid = c.tid,
            .call = c.name,
            .line = c.line};
    (this->*h->second.handle)(c, e);
}

namespace {

std::string_view arg_of(const std::vector<std::string>& args, size_t i) {
    return i < args.size() ? std::string_view(args[i]) : "";
}

}  // namespace

void Parser::on_process(const Call& c, Event& e) {
    bool thread = arg_of(c.args, 0).find("CLONE_THREAD") != std::string_view::npos ||
                  arg_of(c.args, 1).find("CLONE_THREAD") != std::string_view::npos;
    e.kind = thread ? Kind::thread : Kind::spawn;
    e.mechanism = "process";
    e.other = static_cast<int>(to_number(c.ret));
    if (thread) group_[e.other] = c.tid;  // resolved to the process in finish()
    add(e);
}

void Parser::on_exec(const Call& c, Event& e) {
    e.kind = Kind::exec;
    e.mechanism = "process";
    e.detail = unquote(arg_of(c.args, 0));
    // The arguments after the program's name: ["platform", "2", "-b"] -> "2 -b"
    std::string_view list = arg_of(c.args, 1);
    if (list.size() >= 2 && list.front() == '[') {
        auto words = split_args(list.substr(1, list.size() - 2));
        for (size_t i = 1; i < words.size(); ++i)
            e.object += (i > 1 ? " " : "") + unquote(words[i]);
    }
    add(e);
}

void Parser::on_kill(const Call& c, Event& e) {
    e.kind = Kind::kill;
    e.mechanism = "signal";
    e.other = static_cast<int>(to_number(arg_of(c.args, 0)));
    e.signal = std::string(arg_of(c.args, c.name == "tgkill" ? 2 : 1));
    if (e.signal == "0") return;  // a probe, not a signal
    add(e);
}

void Parser::on_ipc_get(const Call& c, Event&) {
    // No event: the key named by the id, for the calls that use the id.
    const std::string& n = c.name;
    const long long id = to_number(c.ret);
    auto& keys = n == "msgget" ? queue_key_ : n == "semget" ? sem_key_ : shm_key_;
    std::string key(arg_of(c.args, 0));
    // A get of an existing segment may ask for size 0; keep the real size.
    if (n == "shmget" && arg_of(c.args, 1) == "0" && keys.count(id)) return;
    if (n == "shmget") key += " (" + std::string(arg_of(c.args, 1)) + " B)";
    keys[id] = key;
}

void Parser::on_message(const Call& c, Event& e) {
    // msgsnd(0, {10, "text"...}, 266, 0) = 0; msgrcv(0, {10, "..."}, 266, 10, 0) = 266
    bool send = c.name == "msgsnd";
    e.kind = send ? Kind::msgsnd : Kind::msgrcv;
    e.mechanism = "message queue";
    e.object = "id " + std::string(arg_of(c.args, 0));
    // {10, "text"...} or {mtype=10, mtext="text"...}
    std::string_view msg = arg_of(c.args, 1);
    if (std::string type = field(msg, "mtype"); !type.empty())
        e.msg_type = to_number(type);
    else if (!msg.empty() && msg[0] == '{')
        e.msg_type = to_number(msg.substr(1));
    e.bytes = send ? to_number(arg_of(c.args, 2)) : to_number(c.ret);
    if (size_t comma = msg.find(','); comma != std::string_view::npos)
        e.data = shown_bytes(msg.substr(comma), &e.data_cut);
    // A receive shows the whole buffer it was given; the message is what
    // the call returned.
    if (static_cast<long long>(e.data.size()) > e.bytes && e.bytes >= 0) {
        e.data.resize(e.bytes);
        e.data_cut = false;
    }
    add(e);
}

void Parser::on_semaphore(const Call& c, Event& e) {
    e.kind = c.name == "semctl" ? Kind::semctl : Kind::semop;
    e.mechanism = "semaphores";
    e.object = "id " + std::string(arg_of(c.args, 0));
    if (e.kind == Kind::semctl) {
        std::string cmd(arg_of(c.args, 2));
        if (starts_with(cmd, "IPC_64|")) cmd = cmd.substr(7);
        if (cmd == "IPC_STAT" || cmd == "SEM_STAT" || starts_with(cmd, "GET")) return;
        e.detail = cmd + (cmd == "SETVAL" ? " " + std::string(arg_of(c.args, 1)) + " = " +
                                                std::string(arg_of(c.args, 3))
                                          : "");
        add(e);
        return;
    }
    // An operation waits only to take (a negative change) or for zero.
    std::string_view ops = arg_of(c.args, 1);
    if (ops.find("sem_op=-") != std::string_view::npos ||
        ops.find("sem_op=0") != std::string_view::npos)
        e.time = c.start + c.duration;
    // [{sem_num=0, sem_op=-1, sem_flg=0}, ...] -> "0:-1 1:+1"
    for (size_t at = ops.find("sem_num="); at != std::string_view::npos;
         at = ops.find("sem_num=", at + 1)) {
        std::string_view one = ops.substr(at);
        long long num = to_number(field(one, "sem_num"));
        long long op = to_number(field(one, "sem_op"));
        if (!e.detail.empty()) e.detail += " ";
        e.detail += std::to_string(num) + ":" + (op > 0 ? "+" : "") + std::to_string(op);
    }
    add(e);
}

void Parser::on_segment(const Call& c, Event& e) {
    e.mechanism = "shared memory";
    if (c.name == "shmat") {
        e.kind = Kind::shmat;
        e.object = "id " + std::string(arg_of(c.args, 0));
        attached_[{c.tid, c.ret}] = to_number(arg_of(c.args, 0));
    } else {
        e.kind = Kind::shmdt;
        e.object = "at " + std::string(arg_of(c.args, 0));  // resolved in finish()
    }
    add(e);
}

void Parser::on_mknod(const Call& c, Event& e) {
    // mknodat(AT_FDCWD</dir>, "NAME", S_IFIFO|0600) = 0
    if (arg_of(c.args, 2).find("S_IFIFO") == std::string_view::npos) return;
    std::string name = unquote(arg_of(c.args, 1));
    std::string path = name[0] == '/' ? name : decoration(arg_of(c.args, 0)) + "/" + name;
    fifos_.insert(path);
    e.kind = Kind::mkfifo;
    e.mechanism = "FIFO";
    e.object = path;
    add(e);
}

void Parser::on_open(const Call& c, Event& e) {
    e.kind = Kind::open;
    e.object = decoration(c.ret);
    e.detail = std::string(arg_of(c.args, 2));
    add(e);  // kept in finish() only if a FIFO
}

void Parser::on_connection(const Call& c, Event& e) {
    bool connect = c.name == "connect";
    std::string d = decoration(connect ? arg_of(c.args, 0) : std::string_view(c.ret));
    e.socket = parse_socket(d);
    if (e.socket.proto.empty()) return;
    e.kind = connect ? Kind::connect : Kind::accept;
    e.mechanism = e.socket.proto;
    if (connect) {
        e.peer = sockaddr_text(arg_of(c.args, 1));
        // The library may bind a socket before it connects, and strace then
        // keeps showing the bound end alone ("TCP:[0.0.0.0:838]"): the
        // socket's later calls take their peer from here.
        connected_[{process(c.tid), d}] = e.peer;
    }
    add(e);
}

void Parser::on_transfer(const Call& c, Event& e) {
    const std::string& n = c.name;
    bool out = n == "write" || n == "writev" || n == "sendto" || n == "sendmsg";
    const long long result = to_number(c.ret);
    std::string d = decoration(arg_of(c.args, 0));
    e.kind = out ? Kind::write : Kind::read;
    e.bytes = result;
    // The buffer, or a message's iovec array.
    e.data = shown_bytes(arg_of(c.args, 1), &e.data_cut);
    if (static_cast<long long>(e.data.size()) > result && result >= 0) e.data.resize(result);
    if (starts_with(d, "pipe:[")) {
        e.mechanism = "pipe";
        e.object = d;
    } else if (!d.empty() && d[0] == '/') {
        e.object = d;  // a FIFO or a plain file: settled in finish()
    } else {
        e.socket = parse_socket(d);
        if (e.socket.proto.empty()) return;  // netlink, signalfd, ...
        e.mechanism = e.socket.proto;
        if (n == "sendto" || n == "recvfrom") e.peer = sockaddr_text(arg_of(c.args, 4));
        if (n == "sendmsg" || n == "recvmsg") e.peer = sockaddr_text(arg_of(c.args, 1));
        // strace learns a socket's peer from the kernel, which may not know
        // it yet right after the connect (or never, for a socket bound
        // before it connected): then the process's own connect says. A
        // UNIX socket's peer is an inode; what its connect named is a path.
        if (auto it = connected_.find({process(c.tid), d});
            e.socket.peer.empty() && it != connected_.end()) {
            if (e.socket.proto == "UNIX")
                e.peer = e.peer.empty() ? it->second : e.peer;
            else
                e.socket.peer = it->second;
        }
        // Raw IP carries protocols of its own, never RPC.
        if (!e.data.empty() && e.socket.proto != "RAW") {
            bool stream = e.socket.proto == "TCP" || e.socket.proto == "UNIX";
            e.rpc = rpc_summary(e.data, stream);
        }
    }
    add(e);
}

int Parser::process(int tid) const {
    // A thread's creator may itself be a thread.
    for (int hops = 0; hops < 64; ++hops) {
        auto it = group_.find(tid);
        if (it == group_.end() || it->second == tid) return tid;
        tid = it->second;
    }
    return tid;
}

std::vector<Event> Parser::finish() {
    std::vector<Event> kept;
    for (Event& e : events_) {
        e.pid = process(e.tid);
        if (e.kind == Kind::shmdt) {
            auto it = attached_.find({e.tid, e.object.substr(3)});
            // Any thread of the process may detach what another attached.
            if (it == attached_.end())
                for (auto& [k, v] : attached_)
                    if (process(k.first) == e.pid && "at " + k.second == e.object)
                        it = attached_.find(k);
            if (it != attached_.end()) e.object = "id " + std::to_string(it->second);
        }
        auto resolve = [&](const std::map<long long, std::string>& keys) {
            if (!starts_with(e.object, "id ")) return;
            auto it = keys.find(to_number(std::string_view(e.object).substr(3)));
            if (it != keys.end()) e.object = it->second;
        };
        if (e.mechanism == "message queue") resolve(queue_key_);
        if (e.mechanism == "semaphores") resolve(sem_key_);
        if (e.mechanism == "shared memory") resolve(shm_key_);
        if ((e.kind == Kind::open || e.kind == Kind::read || e.kind == Kind::write) &&
            e.mechanism.empty()) {
            if (fifos_.count(e.object) == 0) continue;  // a plain file
            e.mechanism = "FIFO";
        }
        kept.push_back(std::move(e));
    }
    events_.clear();
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Event& x, const Event& y) { return x.time < y.time; });
    return kept;
}

std::vector<Event> parse_file(const std::string& path, bool* opened) {
    std::ifstream in(path);
    if (opened) *opened = in.good();
    Parser parser;
    std::string line;
    while (std::getline(in, line)) parser.line(line);
    return parser.finish();
}

}  // namespace trace
