#include "trace/diagram.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "trace/decode.hpp"

namespace trace {

namespace {

std::string basename(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool all_digits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string bytes(long long n) {
    return "(" + std::to_string(n) + " B)";
}

// "0x1d00a8ec" -> "ftok 29": keys come from ftok(".", id), whose top byte
// is the id; the rest changes with the directory, so it is left out.
std::string key_name(const std::string& key) {
    std::string k = key.substr(0, key.find(' '));
    std::string rest = key.size() > k.size() ? key.substr(k.size()) : "";
    if (k == "IPC_PRIVATE" || k == "0") return "private" + rest;
    unsigned long v = std::strtoul(k.c_str(), nullptr, 0);
    return "ftok " + std::to_string(v >> 24) + rest;
}

// Ports the kernel picks for a client change from run to run; shown only
// where a program chose them.
bool fixed_port(const std::string& endpoint) {
    size_t colon = endpoint.rfind(':');
    if (colon == std::string::npos) return true;
    return std::atoi(endpoint.c_str() + colon + 1) < 32768;
}

std::string port_of(const std::string& endpoint) {
    size_t colon = endpoint.rfind(':');
    return colon == std::string::npos ? endpoint : endpoint.substr(colon + 1);
}

class Builder {
   public:
    explicit Builder(const std::vector<Event>& events) : events_(events) {
        name_processes();
        index_objects();
    }

    Diagram build() {
        for (const Event& e : events_) {
            at_ = &e;
            draw(e);
        }
        for (Arrow& a : d_.arrows)
            a.infrastructure = infrastructure_.count(a.from) || infrastructure_.count(a.to) ||
                               a.from.ends_with(":111") || a.to.ends_with(":111");
        return std::move(d_);
    }

   private:
    const std::vector<Event>& events_;
    Diagram d_;
    const Event* at_ = nullptr;             // the event being drawn
    std::set<std::string> infrastructure_;  // the port mapper and rpcinfo lifelines
    int root_ = 0;
    std::map<int, std::string> name_;
    std::map<std::string, std::set<int>> readers_;  // FIFO or pipe -> readers
    std::map<std::string, int> owner_;              // socket key -> process
    std::map<std::string, std::string> unix_peer_;  // inode -> peer inode
    struct Send {
        double time;
        int pid;
        long long bytes;
        std::string target;
        bool lifeline;
        bool matched = false;
    };
    std::vector<Send> datagrams_;
    RpcDecoder rpc_;  // calls seen so far, to name the replies
    // A forked child, until it runs its program: the "fork + exec" arrow
    // drawn for it, and whether its parent has drawn anything since.
    struct Starting {
        std::string parent;
        size_t arrow;
        bool parent_went_on;
    };
    std::map<int, Starting> starting_;
    std::set<const Event*> connected_;  // connects drawn so far
    // connect -> its accept, drawn after the connect
    std::map<const Event*, const Event*> waiting_accepts_;

    // What the event's message says, or "" for none of the suite's formats.
    std::string says(const Event& e) {
        return message_text(e, rpc_, [this](long long v) { return pid_text(v); });
    }

    // "write SERVER: 3 4 1 (add) from ‹client› (24 B)": the call and what it
    // was given, what the message says, the byte count.
    std::string label(const Event& e, const std::string& what) { return label(e, what, says(e)); }
    // The same, with what the message says already decoded.
    std::string label(const Event& e, const std::string& what, const std::string& text) {
        return what + (text.empty() ? "" : ": " + text) + " " + bytes(e.bytes);
    }

    void name_processes() {
        std::map<int, int> parent;
        std::map<int, std::string> program, args;
        std::vector<int> order;
        auto see = [&](int pid) {
            if (std::find(order.begin(), order.end(), pid) == order.end()) order.push_back(pid);
        };
        for (const Event& e : events_) {
            see(e.pid);
            if (e.kind == Kind::spawn) {
                parent[e.other] = e.pid;
                see(e.other);
            }
            if (e.kind == Kind::exec) {
                program[e.pid] = basename(e.detail);
                args[e.pid] = e.object.substr(0, 24);
            }
        }
        // The tour is the process no one started; what it runs are programs.
        for (int pid : order)
            if (parent.count(pid) == 0) {
                root_ = pid;
                break;
            }
        std::function<std::string(int)> base = [&](int pid) -> std::string {
            if (pid == root_) return "tour";
            if (program.count(pid)) return program[pid];
            if (parent.count(pid)) return base(parent[pid]) + " child";
            return "pid " + std::to_string(pid);
        };
        // A program that runs more than once: its runs told apart by their
        // arguments where those differ (seats, ports, train names), else
        // numbered in the order they started.
        std::map<std::string, std::set<std::string>> distinct;
        std::map<std::string, int> count, seen;
        for (int pid : order) {
            ++count[base(pid)];
            distinct[base(pid)].insert(args[pid]);
        }
        for (int pid : order) {
            std::string b = base(pid);
            bool by_args =
                distinct[b].size() == static_cast<size_t>(count[b]) && distinct[b].count("") == 0;
            if (count[b] == 1)
                name_[pid] = b;
            else if (by_args)
                name_[pid] = b + " " + args[pid];
            else
                name_[pid] = b + " " + std::to_string(++seen[b]);
            if (program[pid] == "rpcbind" || program[pid] == "rpcinfo")
                infrastructure_.insert(name_[pid]);
        }
    }

    static std::string socket_key(const std::string& proto, const std::string& local,
                                  const std::string& peer = "") {
        return proto + " " + local + (peer.empty() ? "" : "->" + peer);
    }

    void index_objects() {
        for (const Event& e : events_) {
            if (e.kind == Kind::read && (e.mechanism == "FIFO" || e.mechanism == "pipe") &&
                e.bytes > 0)
                readers_[e.object].insert(e.pid);
            const Socket& s = e.socket;
            if (s.proto.empty()) continue;
            if (s.proto == "UNIX") {
                if (!s.local.empty()) owner_["UNIX " + s.local] = e.pid;
                if (!s.path.empty() && (e.kind == Kind::accept || s.peer.empty()))
                    owner_["UNIX " + unix_path(s.path)] = e.pid;
                if (!s.local.empty() && !s.peer.empty()) {
                    unix_peer_[s.local] = s.peer;
                    unix_peer_[s.peer] = s.local;
                }
            } else if (!s.local.empty()) {
                owner_[socket_key(s.proto, s.local, s.peer)] = e.pid;
                // A socket bound before it connected shows its end as
                // 0.0.0.0:PORT, its peer's accepted socket as 127.0.0.1:PORT:
                // the ports alone tell the connection.
                if (!s.peer.empty())
                    owner_[socket_key(s.proto, ":" + port_of(s.local), ":" + port_of(s.peer))] =
                        e.pid;
                if (s.peer.empty() || e.kind == Kind::accept)
                    owner_.emplace(socket_key(s.proto, s.local), e.pid);
            }
        }
        // Where each datagram went, for matching the receives.
        for (const Event& e : events_)
            if (e.kind == Kind::write && (e.mechanism == "UDP" || e.mechanism == "RAW")) {
                auto [target, lifeline] = datagram_target(e);
                datagrams_.push_back({e.time, e.pid, e.bytes, target, lifeline});
                // Latest first, so that a receive finds the send just before it.
                std::rotate(datagrams_.rbegin(), datagrams_.rbegin() + 1, datagrams_.rend());
            }
    }

    // /var/run is a link to /run.
    static std::string unix_path(const std::string& path) {
        return path.rfind("/var/run/", 0) == 0 ? path.substr(4) : path;
    }

    std::string name(int pid) {
        auto it = name_.find(pid);
        return it != name_.end() ? it->second : "pid " + std::to_string(pid);
    }

    std::optional<int> owner(const std::string& key) {
        auto it = owner_.find(key);
        if (it == owner_.end()) return std::nullopt;
        return it->second;
    }

    // The process behind a datagram's destination, or the address itself.
    std::pair<std::string, bool> datagram_target(const Event& e) {
        std::string dest = !e.peer.empty() ? e.peer : e.socket.peer;
        if (auto o = owner(socket_key(e.mechanism, dest))) return {name(*o), false};
        if (auto o = owner(socket_key(e.mechanism, "0.0.0.0:" + port_of(dest))))
            return {name(*o), false};
        return {address(dest), true};
    }

    // Raw IP has no ports: "127.0.0.2:0" is the address 127.0.0.2.
    static std::string address(const std::string& endpoint) {
        if (endpoint.size() > 2 && endpoint.compare(endpoint.size() - 2, 2, ":0") == 0)
            return endpoint.substr(0, endpoint.size() - 2);
        return endpoint;
    }

    void arrow(const std::string& from, const std::string& to, std::string label,
               bool signal = false) {
        for (const std::string* l : {&from, &to})
            if (std::find(d_.lifelines.begin(), d_.lifelines.end(), *l) == d_.lifelines.end())
                d_.lifelines.push_back(*l);
        // Another child started meanwhile changes nothing for this one.
        bool starts_one = label == "fork" || label == "fork + exec";
        for (auto& [child, start] : starting_)
            if (start.parent == from && !starts_one) start.parent_went_on = true;
        Arrow a{from, to, std::move(label), signal};
        if (at_ != nullptr) {
            a.line = at_->line;
            a.data = at_->data;
            a.data_cut = at_->data_cut;
        }
        d_.arrows.push_back(std::move(a));
    }

    // A value that is a process id of the scenario, shown as its process.
    std::string pid_text(long long value) {
        if (name_.count(static_cast<int>(value))) return "‹" + name(static_cast<int>(value)) + "›";
        return std::to_string(value);
    }

    std::string fifo_text(const std::string& path) {
        std::string b = basename(path);
        return all_digits(b) ? pid_text(std::atoll(b.c_str())) : b;
    }

    void draw(const Event& e) {
        const std::string me = name(e.pid);
        switch (e.kind) {
            case Kind::spawn: {
                bool execs = std::any_of(events_.begin(), events_.end(), [&](const Event& x) {
                    return x.kind == Kind::exec && x.pid == e.other;
                });
                arrow(me, name(e.other), execs ? "fork + exec" : "fork");
                if (execs) starting_[e.other] = {me, d_.arrows.size() - 1, false};
                break;
            }
            case Kind::exec:
                if (auto it = starting_.find(e.pid); it != starting_.end()) {
                    // The parent drew something while the child had not yet
                    // run its program: the fork and the exec in trace order.
                    if (it->second.parent_went_on) {
                        d_.arrows[it->second.arrow].label = "fork";
                        arrow(me, me, "exec " + basename(e.detail));
                    }
                    starting_.erase(it);
                }
                break;
            case Kind::kill: {
                int target = e.other < 0 ? -e.other : e.other;
                if (target == 0) break;
                arrow(me, name(target), e.signal + (e.other < 0 ? " to group" : ""), true);
                break;
            }
            case Kind::write:
                if (e.mechanism == "FIFO")
                    draw_fifo_write(e);
                else if (e.mechanism == "pipe")
                    draw_pipe_write(e);
                else if (e.mechanism == "UDP" || e.mechanism == "RAW")
                    draw_datagram(e);
                else
                    draw_stream(e);
                break;
            case Kind::read:
                if (e.mechanism == "FIFO")
                    draw_fifo_read(e);
                else if (e.mechanism == "UDP" || e.mechanism == "RAW")
                    draw_datagram_receive(e);
                break;
            case Kind::msgsnd:
                arrow(me, "queue " + key_name(e.object),
                      label(e, "msgsnd type " + pid_text(e.msg_type)));
                break;
            case Kind::msgrcv:
                arrow("queue " + key_name(e.object), me,
                      label(e, "msgrcv type " + pid_text(e.msg_type)));
                break;
            case Kind::semop:
                arrow(me, "semaphores " + key_name(e.object), "semop " + e.detail);
                break;
            case Kind::semctl:
                arrow(me, "semaphores " + key_name(e.object), "semctl " + e.detail);
                break;
            case Kind::shmat:
            case Kind::shmdt: {
                // The tour looks into segments to check them; no program sees that.
                if (e.pid == root_) break;
                std::string seg = "segment " + key_name(e.object);
                if (std::find(d_.segments.begin(), d_.segments.end(), seg) == d_.segments.end())
                    d_.segments.push_back(seg);
                arrow(me, seg, e.kind == Kind::shmat ? "shmat" : "shmdt");
                break;
            }
            case Kind::connect:
                draw_connect(e);
                break;
            case Kind::accept:
                if (e.socket.proto != "UNIX") draw_accept(e);
                break;
            default:
                break;  // threads, execs, exits, deliveries, opens: shown otherwise
        }
    }

    void draw_fifo_write(const Event& e) {
        std::set<int> r = readers_[e.object];
        r.erase(e.pid);
        std::string text = label(e, "write " + fifo_text(e.object));
        if (r.size() == 1)
            arrow(name(e.pid), name(*r.begin()), text);
        else
            arrow(name(e.pid), "FIFO " + fifo_text(e.object), text);
    }

    void draw_fifo_read(const Event& e) {
        std::set<int> r = readers_[e.object];
        if (r.size() == 1 || e.bytes <= 0) return;  // drawn with the write
        arrow("FIFO " + fifo_text(e.object), name(e.pid), label(e, "read"));
    }

    void draw_pipe_write(const Event& e) {
        std::set<int> r = readers_[e.object];
        r.erase(e.pid);
        // What programs print goes to the tour, which shows it: that is the
        // transcript, not cooperation.
        if (r.size() != 1 || *r.begin() == root_) return;
        arrow(name(e.pid), name(*r.begin()), label(e, e.pid == root_ ? "stdin" : "pipe"));
    }

    std::string label_for(const Event& e, const std::string& shown) {
        std::string text = says(e);
        if (!e.rpc.empty()) return "RPC " + (text.empty() ? e.rpc : text) + " " + bytes(e.bytes);
        return label(e, e.call + (shown.empty() ? "" : " " + shown), text);
    }

    void draw_datagram(const Event& e) {
        auto [target, lifeline] = datagram_target(e);
        std::string dest = !e.peer.empty() ? e.peer : e.socket.peer;
        if (dest.empty()) return;
        arrow(name(e.pid), target, label_for(e, fixed_port(dest) ? address(dest) : ""));
    }

    void draw_datagram_receive(const Event& e) {
        // A datagram sent straight to this process is drawn already; one
        // sent to an address (a broadcast, a raw datagram, copies of which
        // reach several sockets) is drawn again from that address to each
        // process that received it.
        if (e.peer.empty()) return;
        const std::string me = name(e.pid);
        // The tracer stamps calls of different processes a little unevenly:
        // a receive may seem to end just before its send began.
        const double skew = 0.005;
        for (Send& s : datagrams_) {
            if (s.time > e.time + skew || s.matched) continue;
            if (s.lifeline) {
                // A raw socket takes the IP header too, and as much as it asks for.
                if (s.pid == e.pid || (e.mechanism == "UDP" && e.bytes > s.bytes)) continue;
                arrow(s.target, me, label(e, e.call));
                return;
            }
            if (s.target == me && e.bytes <= s.bytes) {
                s.matched = true;
                return;
            }
        }
        auto sender = owner(socket_key(e.mechanism, e.peer));
        arrow(sender ? name(*sender) : address(e.peer), me, label(e, e.call));
    }

    void draw_stream(const Event& e) {
        const Socket& s = e.socket;
        std::optional<int> target;
        std::string shown;
        if (s.proto == "UNIX") {
            std::string peer = !s.peer.empty() ? s.peer : unix_peer_[s.local];
            if (!peer.empty()) target = owner("UNIX " + peer);
            // The path the process connected to, when the kernel had not
            // told the peer yet.
            if (!target && !e.peer.empty()) target = owner("UNIX " + unix_path(e.peer));
            shown = s.path;
            if (target && shown.empty()) {
                // The client's end has no name; the server's does.
                for (const Event& x : events_)
                    if (x.socket.proto == "UNIX" && x.socket.local == peer &&
                        !x.socket.path.empty())
                        shown = x.socket.path;
            }
        } else if (!s.peer.empty()) {
            target = owner(socket_key(s.proto, s.peer, s.local));
            if (!target)
                target = owner(socket_key(s.proto, ":" + port_of(s.peer), ":" + port_of(s.local)));
            if (fixed_port(s.peer)) shown = s.peer;
        }
        if (!target) return;
        arrow(name(e.pid), name(*target), label_for(e, shown));
    }

    void draw_connect(const Event& e) {
        std::string label = fixed_port(e.peer) ? "connect " + e.peer : "connect";
        std::optional<int> target;
        if (e.socket.proto == "UNIX") {
            target = owner("UNIX " + unix_path(e.peer));
        } else if (const Event* a = acceptance(e)) {
            target = a->pid;
        }
        // A connection nobody accepted waits in the listener's backlog: it
        // reached the address, not a process.
        arrow(name(e.pid), target ? name(*target) : e.peer, label);
        connected_.insert(&e);
        // An accept whose call returned a moment before the connect's did
        // follows it.
        if (auto it = waiting_accepts_.find(&e); it != waiting_accepts_.end()) {
            const Event* accept = it->second;
            waiting_accepts_.erase(it);
            draw_accept(*accept);
        }
    }

    // The accept that took the connection `connect` made: on the address it
    // connected to, with this process's end of the connection as its peer
    // (that end is known from the process's later calls on the socket).
    const Event* acceptance(const Event& connect) {
        std::string mine;
        for (const Event& x : events_)
            if (x.pid == connect.pid && x.time >= connect.time &&
                x.socket.proto == connect.socket.proto && x.socket.peer == connect.peer &&
                !x.socket.local.empty()) {
                mine = x.socket.local;
                break;
            }
        if (mine.empty()) return nullptr;
        for (const Event& x : events_) {
            if (x.kind != Kind::accept || x.socket.proto != connect.socket.proto) continue;
            if (port_of(x.socket.local) != port_of(connect.peer)) continue;
            // An end bound to 0.0.0.0 is known by its port.
            if (x.socket.peer == mine ||
                (mine.rfind("0.0.0.0:", 0) == 0 && port_of(x.socket.peer) == port_of(mine)))
                return &x;
        }
        return nullptr;
    }

    void draw_accept(const Event& e) {
        // The client whose connection this is, when the trace shows it.
        std::optional<int> client;
        for (const Event& x : events_)
            if (x.kind == Kind::connect && x.socket.proto == e.socket.proto &&
                acceptance(x) == &e) {
                if (!connected_.count(&x)) {
                    waiting_accepts_[&x] = &e;
                    return;
                }
                client = x.pid;
                break;
            }
        const std::string me = name(e.pid);
        arrow(me, me, client ? "accept ‹" + name(*client) + "›" : "accept");
    }
};

// Any text as one Mermaid label: nothing in it may end the statement or
// start another. A line end or other control byte would end the line, ';'
// ends a statement, "%%" starts a comment (or a directive) up to the line's
// end, and '#' starts an entity. Every name and label goes through here.
std::string clean(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            out += ' ';
        else if (c == ';' || c == '#')
            out += ',';
        else if (c == '%' && !out.empty() && out.back() == '%')
            out += " %";
        else
            out += c;
    }
    return out;
}

std::string arrow_line(const Arrow& a, const std::map<std::string, std::string>& id) {
    return id.at(a.from) + (a.signal ? "-)" : "->>") + id.at(a.to) + ": " + clean(a.label);
}

bool same(const Arrow& x, const Arrow& y) {
    return x.from == y.from && x.to == y.to && x.label == y.label && x.signal == y.signal;
}

// What the diagram shows in order: an arrow, or a note standing for a run of
// hidden ones.
struct Step {
    const Arrow* arrow = nullptr;
    size_t index = 0;
    std::string note, over, over_to;  // a note spans lifelines over..over_to
};

}  // namespace

Diagram build_diagram(const std::vector<Event>& events) {
    return Builder(events).build();
}

Drawing draw(const Diagram& d, bool hide_infrastructure) {
    std::vector<Step> steps;
    std::set<std::string> used;
    size_t hidden = 0;
    std::set<std::string> touched;  // lifelines the hidden run met
    auto close_run = [&] {
        if (hidden == 0) return;
        // Over the shown lifelines the run met (the first lifeline if none).
        std::string over, over_to;
        for (const std::string& l : d.lifelines)
            if (touched.count(l) && used.count(l)) (over.empty() ? over : over_to) = l;
        if (over.empty()) over = d.lifelines.front();
        used.insert(over);
        steps.push_back({nullptr, 0,
                         "port mapper, rpcinfo: " + std::to_string(hidden) +
                             (hidden == 1 ? " message" : " messages") + " hidden",
                         over, over_to});
        hidden = 0;
        touched.clear();
    };
    for (const Arrow& a : d.arrows)
        if (!hide_infrastructure || !a.infrastructure) used.insert({a.from, a.to});
    for (size_t i = 0; i < d.arrows.size(); ++i) {
        const Arrow& a = d.arrows[i];
        if (hide_infrastructure && a.infrastructure) {
            ++hidden;
            touched.insert({a.from, a.to});
            continue;
        }
        close_run();
        steps.push_back({&a, i, "", "", ""});
    }
    close_run();

    std::ostringstream out;
    Drawing drawing;
    out << "sequenceDiagram\n";
    std::map<std::string, std::string> id;
    for (size_t i = 0; i < d.lifelines.size(); ++i) {
        const std::string& l = d.lifelines[i];
        id[l] = "L" + std::to_string(i);
        if (!used.count(l)) continue;
        out << "    " << (l == "tour" ? "actor " : "participant ") << id[l] << " as " << clean(l)
            << "\n";
    }
    for (const std::string& seg : d.segments)
        if (used.count(seg))
            out << "    Note over " << id[seg] << ": loads and stores are not traced\n";

    auto line = [&](const Step& s, const char* indent) {
        if (s.arrow == nullptr) {
            out << indent << "Note over " << id[s.over]
                << (s.over_to.empty() ? "" : "," + id[s.over_to]) << ": " << clean(s.note) << "\n";
            return;
        }
        out << indent << arrow_line(*s.arrow, id) << "\n";
        drawing.arrows.push_back(s.index);
    };
    auto same_step = [](const Step& x, const Step& y) {
        return x.arrow != nullptr && y.arrow != nullptr && same(*x.arrow, *y.arrow);
    };
    // Fold runs of the same exchange: the block of k arrows that repeats
    // most often from here covers the most arrows.
    const auto& a = steps;
    const size_t max_block = 8;
    for (size_t i = 0; i < a.size();) {
        size_t best_k = 1, best_r = 1;
        for (size_t k = 1; k <= max_block && i + 2 * k <= a.size(); ++k) {
            size_t r = 1;
            while (i + (r + 1) * k <= a.size() &&
                   std::equal(a.begin() + i, a.begin() + i + k, a.begin() + i + r * k, same_step))
                ++r;
            if (r >= 2 && k * r > best_k * best_r) {
                best_k = k;
                best_r = r;
            }
        }
        if (best_r >= 2) {
            out << "    loop × " << best_r << "\n";
            for (size_t j = i; j < i + best_k; ++j) line(a[j], "        ");
            out << "    end\n";
            i += best_k * best_r;
        } else {
            line(a[i], "    ");
            ++i;
        }
    }
    drawing.text = out.str();
    return drawing;
}

std::string mermaid(const Diagram& d) {
    return draw(d, false).text;
}

int arrow_count(const std::string& text) {
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string head = line.substr(0, colon);
        if (head.find("Note ") != std::string::npos) continue;
        if (head.find("->>") != std::string::npos || head.find("-)") != std::string::npos) ++n;
    }
    return n;
}

}  // namespace trace
