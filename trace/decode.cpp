/*
 * Turns the bytes that a traced call moved into one line of readable text, by trying known record
 * layouts and falling back on quoted text. message_text picks the candidates from the event's kind
 * and mechanism; a decoder answers with an empty string when the bytes do not fit its layout, and
 * that lets the next one be tried. RpcDecoder keeps state between messages: call() files what was
 * asked under its xid and reply() looks it up there, because a reply does not say what it answers.
 * Calls must therefore be fed in before their replies, through the same decoder.
 */
#include "trace/decode.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

// The records as the programs define them: one source of truth for sizes,
// offsets and constants.
#include "agent/agent.hpp"
#include "calculator/calc.hpp"
#include "chat/chat.hpp"
#include "newsroom/newsroom.hpp"
#include "rpc/arithplan/arithplan.hpp"
#include "rpc/mathprog.hpp"
#include "rpc/power/power.hpp"
#include "rpc/tricalc/tricalc.hpp"
#include "services/caps_filter.hpp"
#include "station/station.hpp"
#include "transport/transport.hpp"

namespace trace {

namespace {

// A record copied out of the bytes, when there are exactly enough of them.
template <class T>
std::optional<T> record(std::string_view bytes, size_t size = sizeof(T)) {
    // The size must match exactly, since size is what tells one record type from another here. A
    // size below sizeof(T) fills the front of r and leaves the rest zero; a larger one is refused
    // because the copy would run past r. Copying also avoids reading a T through a pointer that
    // may not be aligned for it.
    if (bytes.size() != size || size > sizeof(T)) return std::nullopt;
    T r{};
    std::memcpy(&r, bytes.data(), size);
    return r;
}

// Text up to the first NUL of a fixed field; nullopt when the field has none.
std::optional<std::string> c_string(const char* field, size_t size) {
    // The search is bounded by size, so a field filled to its last byte is not read beyond its
    // end.
    const void* nul = std::memchr(field, '\0', size);
    if (nul == nullptr) return std::nullopt;
    return std::string(field, static_cast<const char*>(nul) - field);
}

// The caller must make sure that at + 1 is inside b. The casts to unsigned char keep bytes from
// 0x80 up from being sign-extended into the other half: 03 C8 gives 3 * 256 + 200 = 968.
uint16_t be16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) << 8 |
                                 static_cast<unsigned char>(b[at + 1]));
}

std::string operation_name(int32_t c) {
    switch (c) {
        case 1:
            return "add";
        case 2:
            return "subtract";
        case 3:
            return "multiply";
        case 4:
            return "divide";
        case op_close:
            return "close";
    }
    return "code " + std::to_string(c);
}

// Reads XDR items one after another; any read past the end marks it bad.
class Xdr {
   public:
    // Keeps a view, not a copy, so the bytes must outlive the reader.
    explicit Xdr(std::string_view b) : b_(b) {}
    uint32_t word() {
        // A failed read yields 0 and sets bad_, which is not cleared again. Callers can thus read
        // a whole run of items and test bad() once, before they trust any of the values.
        if (at_ + 4 > b_.size()) {
            bad_ = true;
            return 0;
        }
        uint32_t v = be32(b_, at_);
        at_ += 4;
        return v;
    }
    int32_t integer() { return static_cast<int32_t>(word()); }
    // Opaque bytes or a string: a length, the bytes, padding to 4.
    std::string bytes() {
        uint32_t n = word();
        // Rounds the length up to a multiple of 4: n = 5 gives 8 / 4 * 4 = 8, and n = 8 stays 8.
        // Widening n before adding 3 keeps a huge length from wrapping to a small one where size_t
        // has 64 bits.
        size_t padded = (static_cast<size_t>(n) + 3) / 4 * 4;
        if (bad_ || at_ + padded > b_.size()) {
            bad_ = true;
            return "";
        }
        // The caller gets the n real bytes, while the position moves past the padding too, to
        // where the next item starts.
        std::string s(b_.substr(at_, n));
        at_ += padded;
        return s;
    }
    std::string_view rest() const { return b_.substr(std::min(at_, b_.size())); }
    bool bad() const { return bad_; }

   private:
    std::string_view b_;
    size_t at_ = 0;
    bool bad_ = false;
};

constexpr uint32_t portmapper_program = 100000;

std::string program_name(uint32_t prog) {
    if (prog == portmapper_program) return "portmapper";
    if (prog == MATHPROG) return "MATHPROG";
    if (prog == SQUARE_PROG) return "SQUARE_PROG";
    return hex(prog);
}

std::string portmapper_procedure(uint32_t vers, uint32_t proc) {
    static const char* const v2[] = {"NULL", "SET", "UNSET", "GETPORT", "DUMP", "CALLIT"};
    static const char* const v34[] = {
        "NULL",        "SET",         "UNSET",       "GETADDR",  "DUMP",        "CALLIT", "GETTIME",
        "UADDR2TADDR", "TADDR2UADDR", "GETVERSADDR", "INDIRECT", "GETADDRLIST", "GETSTAT"};
    // The same number can mean different procedures in different versions: 3 is GETPORT in version
    // 2 and GETADDR in 3 and 4. Numbers beyond the table of their version are printed as they are.
    if (vers == 2 && proc < std::size(v2)) return v2[proc];
    if ((vers == 3 || vers == 4) && proc < std::size(v34)) return v34[proc];
    return "proc " + std::to_string(proc);
}

// A universal address "127.0.0.1.3.200" as "127.0.0.1:968".
std::string uaddr_text(const std::string& u) {
    // The last two numbers are the port's high and low byte, so 3.200 becomes 3 * 256 + 200 = 968.
    // When the only dot is at position 0, last - 1 would wrap round, hence the test for 0. Text
    // with fewer than two dots is returned unchanged.
    size_t last = u.rfind('.');
    size_t before =
        last == std::string::npos || last == 0 ? std::string::npos : u.rfind('.', last - 1);
    if (before == std::string::npos) return u;
    int hi = std::atoi(u.c_str() + before + 1), lo = std::atoi(u.c_str() + last + 1);
    return u.substr(0, before) + ":" + std::to_string(hi * 256 + lo);
}

std::string ip_protocol_name(uint32_t p) {
    return p == IPPROTO_TCP ? "tcp" : p == IPPROTO_UDP ? "udp" : std::to_string(p);
}

}  // namespace

// Puts the bytes in quotes with escapes, so that the result stays on one line. The limit counts
// input bytes, not the characters written; one byte can take up to four, as in \x1B.
std::string shown_text(std::string_view bytes, size_t limit) {
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
        // As unsigned, bytes from 0x80 up compare as large values and reach the hex escape; a
        // multi-byte character therefore comes out as one escape per byte.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\x%02X", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    // The ellipsis stands outside the closing quote, which tells a cut from dots that belong to
    // the text.
    out += bytes.size() > limit ? "\"…" : "\"";
    return out;
}

std::string calc_request_text(std::string_view bytes, const PidText& pid) {
    auto r = record<calc_request>(bytes);
    if (!r) return "";
    auto name = c_string(r->name, sizeof r->name);
    if (!name || name->empty()) return "";
    // A name made of digits alone is taken for a process id and handed to pid for display; any
    // other name is shown as it is. The empty name was turned away above, since it would pass this
    // test as well.
    bool numeric = name->find_first_not_of("0123456789") == std::string::npos;
    return std::to_string(r->a) + " " + std::to_string(r->b) + " " + std::to_string(r->c) + " (" +
           operation_name(r->c) + ") from " + (numeric ? pid(std::atoll(name->c_str())) : *name);
}

std::string calc_reply_text(std::string_view bytes) {
    auto r = record<calc_reply>(bytes);
    // The name is not shown, but it must be terminated: that is a further sign that the bytes are
    // this record and not something else of the same size.
    if (!r || !c_string(r->name, sizeof r->name)) return "";
    return "= " + std::to_string(r->result);
}

std::string fifo_record_text(std::string_view bytes, const PidText& pid) {
    auto r = record<fifo_record>(bytes);
    if (!r) return "";
    auto sender = c_string(r->sender, sizeof r->sender);
    auto text = c_string(r->message, sizeof r->message);
    if (!sender || !text) return "";
    // find_first_not_of finds nothing in an empty string either, so without the first test an
    // empty sender would be looked up as process 0.
    bool numeric = !sender->empty() && sender->find_first_not_of("0123456789") == std::string::npos;
    return (numeric ? pid(std::atoll(sender->c_str())) : shown_text(*sender)) + ": " +
           shown_text(*text);
}

std::string segment_text(std::string_view bytes, bool with_ip) {
    if (with_ip) {
        // The high half of the first byte is the IP version and byte 9 the protocol carried. Bytes
        // that are not IPv4 with this transport's protocol are left to another decoder.
        if (bytes.size() < 20 || (static_cast<unsigned char>(bytes[0]) >> 4) != 4 ||
            static_cast<unsigned char>(bytes[9]) != transport_protocol)
            return "";
        // The low half of the first byte counts 4-byte words: 0x45 gives 5 * 4 = 20, and options
        // make it longer. Below 20 it cannot be an IPv4 header.
        size_t ihl = (static_cast<unsigned char>(bytes[0]) & 0x0f) * 4u;
        if (ihl < 20 || ihl > bytes.size()) return "";
        bytes.remove_prefix(ihl);
    }
    if (bytes.size() < handshake_size) return "";
    segment_header h{};
    // A handshake segment may be shorter than the full header. Copying what there is into a zeroed
    // h makes the absent fields read as 0.
    std::memcpy(&h, bytes.data(), std::min(bytes.size(), sizeof h));
    std::string ports = " " + std::to_string(h.src_port) + " → " + std::to_string(h.dst_port);
    // Data needs the full header, so that seq_no comes from the bytes and not from the zero fill.
    // If several flags are set, the first one tested names the segment.
    if (h.data_flag && bytes.size() >= sizeof h)
        return "data segment " + std::to_string(h.seq_no) + ports;
    if (h.req_flag) return "connection request" + ports;
    if (h.accept_flag) return "accept" + ports;
    if (h.ack_flag) return "acknowledgement" + ports;
    return "";
}

std::string ip_udp_text(std::string_view bytes) {
    // 28 is the shortest IPv4 header, 20 bytes, plus the 8 of a UDP header. The sum is tested
    // again below with the real header length.
    if (bytes.size() < 28 || (static_cast<unsigned char>(bytes[0]) >> 4) != 4 ||
        static_cast<unsigned char>(bytes[9]) != IPPROTO_UDP)
        return "";
    size_t ihl = (static_cast<unsigned char>(bytes[0]) & 0x0f) * 4u;
    if (ihl < 20 || ihl + 8 > bytes.size()) return "";
    // The UDP header starts with the source and destination ports, and the payload follows its 8
    // bytes. The text ends before the first NUL; when there is none, find returns npos and substr
    // takes all that is left.
    return "UDP " + std::to_string(be16(bytes, ihl)) + " → " +
           std::to_string(be16(bytes, ihl + 2)) + " " +
           shown_text(bytes.substr(ihl + 8, bytes.substr(ihl + 8).find('\0')));
}

std::string filter_record_text(std::string_view bytes) {
    auto r = record<filter_record>(bytes);
    if (!r) return "";
    auto text = c_string(r->text, sizeof r->text);
    // The prefix is a byte array in the record, so it is copied into an integer and read in the
    // host's byte order.
    uint32_t prefix;
    std::memcpy(&prefix, r->prefix, sizeof prefix);
    return "record " + std::to_string(prefix) + " " +
           shown_text(text ? *text : std::string(r->text, sizeof r->text));
}

std::string address_record_text(std::string_view bytes) {
    auto a = record<sockaddr_in>(bytes);
    // The family and the zero padding are what tell an address from other data of the same length.
    if (!a || a->sin_family != AF_INET) return "";
    for (unsigned char z : a->sin_zero)
        if (z != 0) return "";
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
}

std::string queue_message_text(int project, long long type, std::string_view text,
                               const PidText& pid) {
    // Each program's queue has a key of its own project id; within one,
    // the records differ in size. The news are as long as their text (with
    // its NUL).
    bool any = project < 0;
    if ((any || project == agent_project_id) && text.size() == trip_request_size) {
        trip_request r{};
        // The copy starts at the first member after the type, because a System V message's type
        // travels apart from its text. Here the type holds the process the message is for.
        std::memcpy(&r.location, text.data(), trip_request_size);
        return "trip request for " + pid(type) + ": from location " + std::to_string(r.location) +
               " to spot " + std::to_string(r.spot);
    }
    if ((any || project == agent_project_id) && text.size() == taxi_report_size &&
        type == taxi_report_type) {
        taxi_report r{};
        std::memcpy(r.reserved, text.data(), taxi_report_size);
        return "taxi report: taxi " + pid(r.taxi);
    }
    if ((any || project == chat_project_id) && text.size() == relay_payload_size) {
        relay_message m{};
        std::memcpy(&m.sender, text.data(), relay_payload_size);
        auto t = c_string(m.text, sizeof m.text);
        // A text that fills its field without a NUL is shown at full length instead of being
        // dropped.
        return "chat from " + pid(m.sender) + ": " +
               shown_text(t ? *t : std::string(m.text, sizeof m.text));
    }
    if ((any || project == chat_project_id) && text.size() == duo_text_size) {
        auto t = c_string(text.data(), text.size());
        return "chat " + shown_text(t ? std::string_view(*t) : text);
    }
    // This test accepts a range of lengths, so it has to come after the fixed-size ones: with an
    // unknown project it would otherwise claim those records whenever they end in a NUL. Text of
    // digits alone is read as a port number.
    if ((any || project == newsroom_project) && !text.empty() && text.size() <= news_text_size &&
        text.back() == '\0') {
        std::string_view t = text.substr(0, text.find('\0'));
        bool port = !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
        return port ? "news: telecast on port " + std::string(t) : "news " + shown_text(t);
    }
    return "";
}

// ---------------------------------------------------------------- ONC RPC

std::string RpcDecoder::message(std::string_view b, bool stream) {
    if (stream) {
        // A record mark: the last fragment's top bit, then its length.
        if (b.size() < 4 || !(static_cast<unsigned char>(b[0]) & 0x80)) return "";
        // The mark 80 00 00 28 means a last fragment of 40 bytes. Bytes after the record are
        // dropped; if the mark promises more than is present, decoding goes on with what there is.
        // Earlier fragments of a split record are not decoded.
        size_t length = be32(b, 0) & 0x7fffffff;
        b.remove_prefix(4);
        if (length < b.size()) b = b.substr(0, length);
    }
    // Both kinds start with the xid and the type and need at least one word more: the RPC version
    // in a call, the status in a reply.
    if (b.size() < 12) return "";
    uint32_t xid = be32(b, 0), type = be32(b, 4);
    if (type == 0) return call(xid, b.substr(8));
    if (type == 1) return reply(xid, b.substr(8));
    return "";
}

std::string RpcDecoder::call(uint32_t xid, std::string_view body) {
    Xdr x(body);
    // Initialisers in one declaration run from left to right, so these reads follow the order on
    // the wire. The same holds for the other multiple reads below.
    uint32_t rpcvers = x.word(), prog = x.word(), vers = x.word(), proc = x.word();
    // Credential and verifier are not shown, but they vary in length and must be read to find
    // where the arguments begin.
    x.word();  // credential: flavour, body
    x.bytes();
    x.word();  // verifier
    x.bytes();
    if (x.bad() || rpcvers != 2) return "";
    // The reader a moves on while args keeps its full size, which picks the interface below and is
    // stored for the reply.
    std::string_view args = x.rest();
    Xdr a(args);
    std::string text;
    if (prog == portmapper_program) {
        std::string name = portmapper_procedure(vers, proc);
        // These are SET, UNSET and GETPORT, which share one argument layout. The port is printed
        // for SET alone, the call that supplies it.
        if (vers == 2 && (proc >= 1 && proc <= 3)) {
            // A mapping: program, version, protocol, port.
            uint32_t p = a.word(), v = a.word(), ip = a.word(), port = a.word();
            text = name + "(" + program_name(p) + " v" + std::to_string(v) + " " +
                   ip_protocol_name(ip) + (proc == 1 ? " port " + std::to_string(port) : "") + ")";
        } else if (vers >= 3 && (proc == 1 || proc == 2 || proc == 3 || proc == 9)) {
            // An rpcb: program, version, network id, universal address, owner.
            uint32_t p = a.word(), v = a.word();
            std::string netid = a.bytes(), addr = a.bytes();
            text = name + "(" + program_name(p) + " v" + std::to_string(v) + " " + netid +
                   (proc == 1 && !addr.empty() ? " at " + uaddr_text(addr) : "") + ")";
        } else {
            text = name + "()";
        }
        // Arguments that end early have left zeros or empty strings in the text, so all of it is
        // replaced.
        if (a.bad()) text = name + "(…)";
        text = "portmapper " + text;
    } else if (proc == 0) {
        text = program_name(prog) + " NULL()";
    } else if (prog == SQUARE_PROG && vers == SQUARE_VERS && proc == SQUAREPROC) {
        int32_t v = a.integer();
        text = "SQUAREPROC(" + (a.bad() ? std::string("…") : std::to_string(v)) + ")";
    } else if (prog == MATHPROG && vers == INITIAL && proc == OPERATE &&
               args.size() == sizeof(Operation)) {
        // TriCalc and ArithPlan share program, version and procedure
        // number: the argument's size tells which interface the caller uses.
        int32_t o1 = a.integer(), o2 = a.integer(), op = a.integer();
        text = "OPERATE(" + std::to_string(o1) + ", " + std::to_string(o2) + ", " +
               std::to_string(op) + ")";
    } else if (prog == MATHPROG && vers == INITIAL && proc == MATHPROC &&
               args.size() == sizeof(operations)) {
        text = "MATHPROC(" + std::to_string(sizeof(operations) / 4) + " integers)";
    } else {
        text = program_name(prog) + " v" + std::to_string(vers) + " proc " + std::to_string(proc) +
               "(" + std::to_string(args.size()) + " B)";
    }
    // A later call with the same xid replaces the earlier one. reply() leaves the entry in place,
    // so a reply seen twice is explained both times.
    calls_[xid] = {prog, vers, proc, args.size(), text};
    return text;
}

std::string RpcDecoder::reply(uint32_t xid, std::string_view body) {
    Xdr x(body);
    uint32_t stat = x.word();
    auto it = calls_.find(xid);
    // The reply may belong to a call that was not recorded; denials and refusals can still be told
    // without it.
    std::string asked = it == calls_.end() ? "reply" : it->second.text;
    if (x.bad()) return "";
    if (stat == 1) return asked + " → denied";
    if (stat != 0) return "";
    x.word();  // verifier
    x.bytes();
    uint32_t accept = x.word();
    if (x.bad()) return "";
    static const char* const refusals[] = {"SUCCESS",      "PROG_UNAVAIL", "PROG_MISMATCH",
                                           "PROC_UNAVAIL", "GARBAGE_ARGS", "SYSTEM_ERR"};
    // A nonzero status means that the server took the message but did not carry out the call.
    // Values beyond the table are shown as numbers.
    if (accept != 0)
        return asked + " → refused: " +
               (accept < std::size(refusals) ? refusals[accept] : std::to_string(accept));
    std::string_view results = x.rest();
    // Results carry no type of their own, so without the call just their size can be given.
    if (it == calls_.end()) return "reply (" + std::to_string(results.size()) + " B of results)";
    const Call& c = it->second;
    Xdr r(results);
    std::string shown;
    // The stored program, version and procedure choose how to read the results. An empty universal
    // address is the answer for a program that is not registered.
    if (c.prog == portmapper_program) {
        if (c.proc == 1 || c.proc == 2)
            shown = r.word() ? "true" : "false";
        else if (c.vers == 2 && c.proc == 3)
            shown = "port " + std::to_string(r.word());
        else if (c.vers >= 3 && (c.proc == 3 || c.proc == 9)) {
            std::string addr = r.bytes();
            shown = addr.empty() ? "not registered" : uaddr_text(addr);
        } else
            shown = std::to_string(results.size()) + " B";
    } else if (c.prog == SQUARE_PROG && c.proc == SQUAREPROC) {
        shown = std::to_string(r.integer());
    } else if (c.prog == MATHPROG && c.arg_size == sizeof(Operation)) {
        shown = results.size() == 4 ? std::to_string(r.integer())
                                    : std::to_string(results.size()) + " B, no integer";
    } else if (c.prog == MATHPROG && c.arg_size == sizeof(operations)) {
        // A plan that reached TriCalc's server is answered as an
        // Operation: one integer, no operations record.
        if (results.size() == sizeof(operations))
            shown = std::to_string(sizeof(operations) / 4) + " integers";
        else if (results.size() == 4)
            shown = "one integer " + std::to_string(r.integer()) +
                    ": answered as OPERATE, no operations record";
        else
            shown = std::to_string(results.size()) + " B, no operations record";
    } else {
        shown = std::to_string(results.size()) + " B";
    }
    // Results that ended early gave zeros or an empty string, which must not pass for real values
    // such as "port 0".
    if (r.bad()) shown = "…";
    return c.text + " → " + shown;
}

// ------------------------------------------------------------ by mechanism

namespace {

// The project id of an ftok key ("0x1d00a8ec" -> 29): its top byte.
int project_of(const std::string& key) {
    // A key that is not in hex gives -1, which queue_message_text takes as "any project".
    if (key.rfind("0x", 0) != 0) return -1;
    return static_cast<int>(std::strtoul(key.c_str(), nullptr, 16) >> 24);
}

bool mostly_text(std::string_view b) {
    if (b.empty()) return false;
    size_t printable = 0;
    for (unsigned char c : b) printable += (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\t';
    // At least nine bytes in ten must be printable: 9 of 10 passes (90 >= 90), 8 of 10 does not
    // (80 >= 90). Multiplying keeps the test exact in whole numbers.
    return printable * 10 >= b.size() * 9;
}

int port_of(const std::string& endpoint) {
    // Searches from the end, so colons inside the address do no harm. Without a colon the result
    // is -1, which matches no real port.
    size_t colon = endpoint.rfind(':');
    return colon == std::string::npos ? -1 : std::atoi(endpoint.c_str() + colon + 1);
}

// Text as a program that prints it would show it: up to the first NUL
// (fixed-size datagrams and records are padded with zeros).
std::string text_of(std::string_view b) {
    std::string_view t = b.substr(0, b.find('\0'));
    return mostly_text(t) ? shown_text(t) : "";
}

}  // namespace

std::string message_text(const Event& e, RpcDecoder& rpc, const PidText& pid) {
    // A negative count marks a failed call, which moved no data.
    if (e.bytes < 0) return "";
    std::string_view b = e.data;
    // Records are decoded only when strace showed every byte the call
    // moved; headers and texts need only their start.
    const bool whole = !e.data_cut && static_cast<long long>(b.size()) == e.bytes;
    const bool shown = whole || e.data_cut;  // else strace showed other bytes than moved
    // Queue messages do not fall back on plain text: what matches no known record stays empty.
    if (e.kind == Kind::msgsnd || e.kind == Kind::msgrcv)
        return whole ? queue_message_text(project_of(e.object), e.msg_type, b, pid) : "";
    if (e.mechanism == "FIFO" || e.mechanism == "pipe") {
        std::string r;
        // The size picks the record, which relies on the three sizes being different: if two were
        // equal, the later result would replace the earlier, even with an empty one.
        if (whole && b.size() == sizeof(calc_request)) r = calc_request_text(b, pid);
        if (whole && b.size() == sizeof(calc_reply)) r = calc_reply_text(b);
        if (whole && b.size() == sizeof(fifo_record)) r = fifo_record_text(b, pid);
        return !r.empty() ? r : shown ? text_of(b) : "";
    }
    if (e.mechanism == "RAW") {
        // A read from an IPv4 raw socket delivers the IP header as well. Sent data has one only if
        // the sender built it, which is recognised by 0x45: version 4 and a header of 20 bytes.
        bool with_ip = e.kind == Kind::read || (b.size() >= 20 && b[0] == 0x45);
        if (std::string s = segment_text(b, with_ip); !s.empty()) return s;
        return ip_udp_text(b);
    }
    // RPC over a stream puts a record mark before the message; over datagrams the message starts
    // at once.
    bool stream = e.mechanism == "TCP" || e.mechanism == "UNIX";
    // RPC is tried before the other layouts, and the attempt has an effect beyond its text: a call
    // is remembered here for the reply that comes later.
    if (whole)
        if (std::string s = rpc.message(b, stream); !s.empty()) return s;
    if (whole && e.mechanism == "TCP" && b.size() == sizeof(sockaddr_in)) {
        std::string a = address_record_text(b);
        // The station's answer to a train: the address of its platform.
        if (!a.empty() && port_of(e.socket.local) == station_port)
            return "platform " + std::to_string(port_of(a) - station_port) + " at " + a;
        if (!a.empty()) return "address " + a;
    }
    if (whole && e.mechanism == "TCP" && b.size() == sizeof(filter_record))
        if (std::string r = filter_record_text(b); !r.empty()) return r;
    return shown ? text_of(b) : "";
}

}  // namespace trace
