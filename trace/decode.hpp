// What the suite's messages say, read back from the bytes a trace shows.
//
// Each format is decoded here once, from the records the programs
// themselves use (calc_request, segment_header, trip_request, the RPC
// interfaces' records, ...), and the diagrams' labels and the tests share
// these functions. A decoder returns "" when the bytes are not its format
// (wrong size, cut short by the tracer, a field out of range): the caller
// then falls back to the call's name and byte count.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "trace/strace.hpp"

namespace trace {

// How a decoder shows a number that may be a process id ("‹train A›" for a
// pid of the scenario, else the number).
using PidText = std::function<std::string(long long)>;

// Text shown on one diagram line: control bytes, quotes and backslashes as
// C escapes, cut to `limit` characters with "…" when longer.
std::string shown_text(std::string_view bytes, size_t limit = 32);

// The calculator's records through its FIFOs: "3 4 1 (add) from 12345", "= 7".
std::string calc_request_text(std::string_view bytes, const PidText& pid);
std::string calc_reply_text(std::string_view bytes);
// A chat record through the FIFO "SERVER" or a client's FIFO: "‹Ann›: "hi"".
std::string fifo_record_text(std::string_view bytes, const PidText& pid);

// A protocol 253 segment: "connection request 10 → 20", "data segment 3 of 1000 B".
// `with_ip`: the bytes start with the IPv4 header (what a raw receive gets).
std::string segment_text(std::string_view bytes, bool with_ip);
// A UDP datagram a raw socket received or forged, IPv4 and UDP headers in
// front of the text: "UDP 127.0.0.1:8000 → :8001 "text"".
std::string ip_udp_text(std::string_view bytes);

// A capsfilter record: "record 1 "hello world"" (its prefix read as the
// number caps-client puts there, in host order).
std::string filter_record_text(std::string_view bytes);

// A 16-byte IPv4 socket address record (family in host order, port and
// address in network order): "127.0.0.1:40001".
std::string address_record_text(std::string_view bytes);

// A System V message's text (without its type) by what the suite sends:
// trip requests, taxi reports, chat texts, news items. `project`: the ftok
// project id of the queue's key (-1: not known, told by size alone).
std::string queue_message_text(int project, long long type, std::string_view text,
                               const PidText& pid);

// ONC RPC messages, a call's program, procedure and arguments, a reply's
// results. Replies are named by the call they answer (the same xid), so
// the calls must be seen first, in trace order.
class RpcDecoder {
   public:
    // The message at the start of `bytes` ("" when it is no RPC message);
    // `stream`: TCP or UNIX, whose records start with a 4-byte mark.
    std::string message(std::string_view bytes, bool stream);

   private:
    struct Call {
        uint32_t prog, vers, proc;
        size_t arg_size;
        std::string text;  // "OPERATE(3, 4, 1)"
    };
    std::string call(uint32_t xid, std::string_view body);
    std::string reply(uint32_t xid, std::string_view body);
    std::map<uint32_t, Call> calls_;  // by xid
};

// The label of one event's message, or "" when it carries none of the
// suite's formats. `rpc` keeps the calls between events.
std::string message_text(const Event& e, RpcDecoder& rpc, const PidText& pid);

}  // namespace trace
