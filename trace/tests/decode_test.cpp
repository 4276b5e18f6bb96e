// The decoders on bytes written out by hand from the documented layouts,
// so that a decoder that reads a field at the wrong offset or in the wrong
// byte order shows.
#include "trace/decode.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Little-endian (host order on our machines) and XDR (big-endian) words.
std::string le32(uint32_t v) {
    // Each cast keeps the low eight bits of the shifted value, so le32(3) is 03 00 00 00 and the
    // -7 of the calculator reply, cast to unsigned, is f9 ff ff ff. The braces build a string of
    // exactly four characters, zero bytes included.
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
            static_cast<char>(v >> 24)};
}
// Builds the bytes that trace::be32 of strace.hpp reads back: be32(12) is 00 00 00 0c here, where
// le32(12) is 0c 00 00 00.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
// The count form is needed because a literal made of NULs would end at its first byte.
std::string zeros(size_t n) {
    return std::string(n, '\0');
}
// A text field of `size` bytes, NUL-padded.
std::string field(const std::string& text, size_t size) {
    // The text must not be longer than `size`, since the subtraction is unsigned and would wrap.
    // Text that fills the field exactly gets no NUL: field("12345", 12) has seven of them.
    return text + zeros(size - text.size());
}
std::string xdr_string(const std::string& s) {
    // XDR puts a length word before the bytes and pads them to a multiple of four. "tcp" gets one
    // zero byte, the 13 characters of "0.0.0.0.3.200" get three, and the outer % 4 turns a padding
    // of 4 into 0, so "" is its length word alone.
    return be32(static_cast<uint32_t>(s.size())) + s + zeros((4 - s.size() % 4) % 4);
}

// Passed to the decoders as their way to name a process. The marks around the number show in the
// expected text which numbers went through it: 1865 becomes ‹1865›, while the locations and spots
// of a trip request stay bare.
std::string pid(long long v) {
    return "‹" + std::to_string(v) + "›";
}

// `got` is computed while the table is being built, so every decoder has run before the first
// comparison. An empty `want` means the decoder must decline the bytes.
struct Decoded {
    std::string what, got, want;
};

// In the hand-made IP headers 0x45 means version 4 and five words, so the payload starts at byte
// 20, and byte 9 holds the protocol. The UDP packet has 0x11 there, followed by the ports 0x1388
// (5000) and 0x1f41 (8001) in network order.
TEST(Decode, RecordsOfTheSuite) {
    // A 20-byte IPv4 header in front of a segment, as a raw receive gets it.
    std::string ip = "\x45" + zeros(8) + "\xfd" + zeros(10);
    // The explicit length keeps the zero bytes, as a plain literal would stop after 0a. The ports
    // read 10 and 20 only with the low byte first.
    const std::string handshake("\x0a\x00\x14\x00", 4);  // ports 10 -> 20, host order
    // The four bytes after the ports tell the kinds of segment apart: the set byte is the first
    // for a request, the second for an accept, the third for an acknowledgement and the fourth for
    // data. The segment number follows, low byte first, and zeros fill the segment up to 1000
    // bytes.
    std::string data_segment = handshake + std::string("\0\0\0\1", 4) + "\x03\x00" + zeros(2);
    data_segment += zeros(1000 - data_segment.size());
    std::string udp_packet =
        "\x45" + zeros(8) + "\x11" + zeros(10) + "\x13\x88\x1f\x41" + zeros(4) + "hi\n";
    // Limits count source bytes, not the characters they are escaped to: in the last case seven
    // bytes come before the z's, so a limit of 12 leaves room for five z's. The address record
    // holds port 0x9c41, which is 40001.
    const std::vector<Decoded> cases = {
        {"calculator request",
         trace::calc_request_text(field("12345", 12) + le32(3) + le32(4) + le32(1), pid),
         "3 4 1 (add) from ‹12345›"},
        {"calculator request with no NUL in its name",
         trace::calc_request_text(std::string(12, 'x') + le32(3) + le32(4) + le32(1), pid), ""},
        {"calculator reply",
         trace::calc_reply_text(field("A", 12) + le32(static_cast<uint32_t>(-7))), "= -7"},
        {"chat record through a FIFO",
         trace::fifo_record_text(field("42", 10) + field("hello", 256), pid), "‹42›: \"hello\""},
        {"connection request", trace::segment_text(handshake + std::string("\1\0\0\0", 4), false),
         "connection request 10 → 20"},
        {"accept, received with its IP header",
         trace::segment_text(ip + handshake + std::string("\0\1\0\0", 4), true), "accept 10 → 20"},
        {"acknowledgement", trace::segment_text(handshake + std::string("\0\0\1\0", 4), false),
         "acknowledgement 10 → 20"},
        {"data segment, its number little-endian", trace::segment_text(data_segment, false),
         "data segment 3 10 → 20"},
        {"another protocol behind the IP header",
         trace::segment_text("\x45" + zeros(8) + "\x11" + zeros(10) + handshake + "\1" + zeros(3),
                             true),
         ""},
        {"UDP datagram with its headers", trace::ip_udp_text(udp_packet),
         "UDP 5000 → 8001 \"hi\\n\""},
        {"address record",
         trace::address_record_text(std::string("\x02\x00\x9c\x41\x7f\x00\x00\x01", 8) + zeros(8)),
         "127.0.0.1:40001"},
        {"address record of another family",
         trace::address_record_text(std::string("\x0a\x00\x9c\x41\x7f\x00\x00\x01", 8) + zeros(8)),
         ""},
        {"capsfilter record", trace::filter_record_text(le32(2) + field("Bye", 52)),
         "record 2 \"Bye\""},
        {"trip request", trace::queue_message_text(37, 555, le32(12) + le32(3), pid),
         "trip request for ‹555›: from location 12 to spot 3"},
        {"taxi report", trace::queue_message_text(37, 10, zeros(16) + le32(1865), pid),
         "taxi report: taxi ‹1865›"},
        {"duo chat text", trace::queue_message_text(29, 2, field("hi", 100), pid), "chat \"hi\""},
        {"relay chat text", trace::queue_message_text(29, 10, le32(42) + field("yo", 100), pid),
         "chat from ‹42›: \"yo\""},
        {"news item", trace::queue_message_text(23, 1, std::string("flash\0", 6), pid),
         "news \"flash\""},
        {"news ordering a telecast",
         trace::queue_message_text(23, 1, std::string("8100\0", 5), pid),
         "news: telecast on port 8100"},
        {"a 100-byte news item is news, not chat",
         trace::queue_message_text(23, 1, std::string(99, 'x') + std::string(1, '\0'), pid),
         "news \"" + std::string(32, 'x') + "\"…"},
        {"datagram text, escaped and shortened",
         trace::shown_text("a\"b\\\n\x1b\x7f" + std::string(40, 'z'), 12),
         "\"a\\\"b\\\\\\n\\x1B\\x7Fzzzzz\"…"},
    };
    for (const Decoded& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// An ONC RPC call as a stream carries it: record mark, header with empty
// credential and verifier, arguments.
std::string call(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                 const std::string& args) {
    // After the xid come 0 for a call and 2 for the RPC version, then program, version and
    // procedure. Two zero words each make the empty credential and verifier, so the arguments
    // start at byte 40.
    std::string body = be32(xid) + be32(0) + be32(2) + be32(prog) + be32(vers) + be32(proc) +
                       be32(0) + be32(0) + be32(0) + be32(0) + args;
    // The top bit marks the last fragment and the other bits give the body's length without the
    // mark. A square call has 44 bytes, so its mark is 0x8000002c; substr(4) drops the mark to
    // make the UDP form.
    return be32(0x80000000u | static_cast<uint32_t>(body.size())) + body;
}
// The words are the xid, 1 for a reply, 0 for accepted, two for an empty verifier and the accept
// status. Status 0 puts the results at byte 24; status 4 is what the refused registration carries.
std::string reply(uint32_t xid, uint32_t accept_stat, const std::string& results) {
    std::string body =
        be32(xid) + be32(1) + be32(0) + be32(0) + be32(0) + be32(accept_stat) + results;
    return be32(0x80000000u | static_cast<uint32_t>(body.size())) + body;
}

TEST(Decode, RpcCallsAndTheRepliesThatAnswerThem) {
    const uint32_t mathprog = 0x21111111, square = 0x31230000, portmapper = 100000;
    std::string plan;
    // The plan goes to the same program, version and procedure as the operate call. What differs
    // is the arguments, 100 bytes against 12, so the decoder has to tell the two apart by them.
    for (int i = 0; i < 25; ++i) plan += be32(static_cast<uint32_t>(i));
    // One decoder serves the whole table because it remembers the calls by xid. A braced list is
    // evaluated in order, so a reply's row must stay below its call's row; moved above it, the
    // reply would read like the one to no call seen.
    trace::RpcDecoder rpc;
    // Replies come in another order than the calls: each by its xid.
    const std::vector<Decoded> cases = {
        {"operate", rpc.message(call(1, mathprog, 1, 1, be32(3) + be32(4) + be32(1)), true),
         "OPERATE(3, 4, 1)"},
        {"plan", rpc.message(call(2, mathprog, 1, 1, plan), true), "MATHPROC(25 integers)"},
        {"square over UDP, no record mark",
         rpc.message(call(3, square, 1, 1, be32(12)).substr(4), false), "SQUAREPROC(12)"},
        {"look-up",
         rpc.message(
             call(4, portmapper, 4, 3,
                  be32(mathprog) + be32(1) + xdr_string("tcp") + xdr_string("") + xdr_string("")),
             true),
         "portmapper GETADDR(MATHPROG v1 tcp)"},
        {"registration",
         rpc.message(call(5, portmapper, 3, 1,
                          be32(square) + be32(1) + xdr_string("udp") + xdr_string("0.0.0.0.3.200") +
                              xdr_string("0")),
                     true),
         "portmapper SET(SQUARE_PROG v1 udp at 0.0.0.0:968)"},
        {"the plan answered by the other server", rpc.message(reply(2, 0, be32(13)), true),
         "MATHPROC(25 integers) → one integer 13: answered as OPERATE, no operations record"},
        {"operate's result", rpc.message(reply(1, 0, be32(7)), true), "OPERATE(3, 4, 1) → 7"},
        {"square's result", rpc.message(reply(3, 0, be32(144)).substr(4), false),
         "SQUAREPROC(12) → 144"},
        {"look-up's address", rpc.message(reply(4, 0, xdr_string("127.0.0.1.3.200")), true),
         "portmapper GETADDR(MATHPROG v1 tcp) → 127.0.0.1:968"},
        {"registration refused", rpc.message(reply(5, 4, ""), true),
         "portmapper SET(SQUARE_PROG v1 udp at 0.0.0.0:968) → refused: GARBAGE_ARGS"},
        {"a reply to no call seen", rpc.message(reply(99, 0, be32(1)), true),
         "reply (4 B of results)"},
        {"a stream write without a record mark",
         rpc.message(call(6, square, 1, 1, be32(2)).substr(4), true), ""},
    };
    for (const Decoded& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
