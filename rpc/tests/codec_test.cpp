// The ArithPlan and square codecs byte for byte, on memory and record
// streams, and their server routines, all in this process.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "rpc/arithplan/arithplan.hpp"
#include "rpc/power/power.hpp"
#include "rpc/tests/xdr_bytes.hpp"
#include "testkit/gtest.hpp"

using namespace xdrtest;

namespace {

// The record every test of operations starts from, and its 100 bytes.
operations sample() {
    // Nothing is initialised beforehand, so every field must be set here: 2 heads, 20 items and 3
    // tails make 25 integers, or 100 bytes in XDR. The -1 puts a negative value through the codec.
    operations r;
    r.head1 = 1;
    r.head2 = -1;
    for (int i = 0; i < 20; ++i) r.items[i] = i;
    r.tail1 = 7;
    r.tail2 = 8;
    r.tail3 = 9;
    return r;
}

// Words are eight hex digits parted by one space, the form hex() gives, so the two strings compare
// directly. Item 19, for example, appears as 00000013.
std::string sample_hex() {
    std::string text = "00000001 ffffffff";
    char word[16];
    for (int i = 0; i < 20; ++i) {
        std::snprintf(word, sizeof word, " %08x", i);
        text += word;
    }
    return text + " 00000007 00000008 00000009";
}

// Comparing raw memory covers all fields at once, including one that a decoder skipped and left at
// the test's fill pattern.
bool same(const operations& a, const operations& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

// The codec can write through a window into the buffer or go field by field. The memory stream
// grants the window only at an aligned address, so the two rounds drive both ways and hold them to
// the same bytes.
TEST(ArithPlanCodec, SampleEncodesToTheSameHundredBytesEitherWay) {
    for (bool aligned : {true, false}) {
        Buffer buf;
        // The sample contains a zero, items[0]. In a zeroed buffer an encoder that skipped it
        // would go unnoticed; against 0xAA it shows.
        std::memset(buf.bytes, 0xAA, sizeof buf.bytes);
        // Guards the test itself: if both addresses were treated alike, the two rounds would
        // exercise the same path and prove nothing about the other.
        ASSERT_EQ(window_granted(buf.at(aligned), 100, 100), aligned);

        operations r = sample();
        XDR x;
        xdrmem_create(&x, reinterpret_cast<char*>(buf.at(aligned)), 100, XDR_ENCODE);
        ASSERT_TRUE(xdr_operations(&x, &r)) << "aligned " << aligned;
        EXPECT_EQ(xdr_getpos(&x), 100u);
        EXPECT_EQ(hex(buf.at(aligned), 100), sample_hex()) << "aligned " << aligned;
        xdr_destroy(&x);

        operations back;
        std::memset(&back, 0x55, sizeof back);
        xdrmem_create(&x, reinterpret_cast<char*>(buf.at(aligned)), 100, XDR_DECODE);
        ASSERT_TRUE(xdr_operations(&x, &back));
        EXPECT_TRUE(same(back, sample())) << "aligned " << aligned;
        xdr_destroy(&x);
    }
}

TEST(ArithPlanCodec, TooShortABufferFailsAndKeepsWhatWasDone) {
    // Encoding: 99 bytes take the first 24 integers, not the 25th.
    Buffer buf;
    std::memset(buf.bytes, 0, sizeof buf.bytes);
    operations r = sample();
    XDR x;
    // A 100-byte window cannot come out of 99 bytes, even at an aligned address. After 24
    // integers, 96 bytes are used and the 3 left cannot hold tail3.
    xdrmem_create(&x, reinterpret_cast<char*>(buf.at(true)), 99, XDR_ENCODE);
    EXPECT_FALSE(xdr_operations(&x, &r));
    // Each word takes 9 characters with its space, so 24 words less the last space are 215
    // characters: the sample without tail3.
    EXPECT_EQ(hex(buf.at(true), 96), sample_hex().substr(0, 24 * 9 - 1));
    xdr_destroy(&x);

    // Decoding the 12 bytes of an Operation: head1, head2 and items[0] take
    // them, the rest of the record is left as it was.
    const unsigned char twelve[12] = {0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 1};
    for (bool aligned : {true, false}) {
        std::memcpy(buf.at(aligned), twelve, sizeof twelve);
        operations back;
        std::memset(&back, 0x55, sizeof back);
        xdrmem_create(&x, reinterpret_cast<char*>(buf.at(aligned)), 12, XDR_DECODE);
        EXPECT_FALSE(xdr_operations(&x, &back));
        xdr_destroy(&x);
        EXPECT_EQ(back.head1, 3);
        EXPECT_EQ(back.head2, 4);
        EXPECT_EQ(back.items[0], 1);
        // The first and the last field out of reach still hold the fill, so a failed decode
        // neither clears nor completes the record. A caller must not use a record whose decoding
        // returned false.
        EXPECT_EQ(back.items[1], 0x55555555);
        EXPECT_EQ(back.tail3, 0x55555555);
    }
}

// A record stream, as TCP uses: with 100-byte buffers the 4-byte record
// mark leaves too little room for the window, so the record goes field by
// field across two fragments and must come back whole.
namespace {
// Stands in for the connection. The writing and the reading stream share one object; reading only
// moves read_at, so the bytes stay whole for the test to take the record marks apart itself.
struct Pipe {
    std::string bytes;
    size_t read_at = 0;
};
// The handle is the pointer given to xdrrec_create. The record stream takes any count other than
// len as a failed write, so the full length is returned.
int write_pipe(void* handle, void* data, int len) {
    static_cast<Pipe*>(handle)->bytes.append(static_cast<char*>(data), len);
    return len;
}
int read_pipe(void* handle, void* data, int len) {
    auto* p = static_cast<Pipe*>(handle);
    size_t n = std::min(static_cast<size_t>(len), p->bytes.size() - p->read_at);
    // End of data must be -1, which the record stream treats as a failed read. A 0 would pass for
    // success without bytes, and the stream would keep asking.
    if (n == 0) return -1;
    std::memcpy(data, p->bytes.data() + p->read_at, n);
    p->read_at += n;
    return static_cast<int>(n);
}
}  // namespace

TEST(ArithPlanCodec, RecordStreamCarriesTheSameBytes) {
    Pipe pipe;
    XDR out;
    xdrrec_create(&out, 100, 100, &pipe, read_pipe, write_pipe);
    // Unlike xdrmem_create, xdrrec_create takes no direction, so x_op has to be set before the
    // first field is coded.
    out.x_op = XDR_ENCODE;
    operations r = sample();
    ASSERT_TRUE(xdr_operations(&out, &r));
    // TRUE marks the fragment as the record's last and sends it at once. Without this call the
    // final bytes would stay in the stream's buffer and never reach the pipe.
    ASSERT_TRUE(xdrrec_endofrecord(&out, TRUE));
    xdr_destroy(&out);

    // Strip the record marks (4 bytes each, high bit set on the last).
    std::string payload;
    // The first fragment is a 4-byte mark and 96 bytes, filling the 100-byte buffer; the second is
    // a mark and the remaining 4 bytes. So at goes 0, 100, 108, and the second mark, 0x80000004,
    // yields length 4 once its high bit is masked off.
    for (size_t at = 0; at + 4 <= pipe.bytes.size();) {
        uint32_t mark;
        std::memcpy(&mark, pipe.bytes.data() + at, 4);
        mark = ntohl(mark);
        size_t len = mark & 0x7FFFFFFF;
        payload += pipe.bytes.substr(at + 4, len);
        at += 4 + len;
    }
    EXPECT_EQ(pipe.bytes.size(), 108u) << "expected two fragments";
    EXPECT_EQ(hex(payload.data(), payload.size()), sample_hex());

    XDR in;
    xdrrec_create(&in, 100, 100, &pipe, read_pipe, write_pipe);
    in.x_op = XDR_DECODE;
    // A fresh decoding stream stands at the end of a record, so this call is needed to step to the
    // first one; decoding without it would fail.
    ASSERT_TRUE(xdrrec_skiprecord(&in));
    operations back;
    std::memset(&back, 0x55, sizeof back);
    EXPECT_TRUE(xdr_operations(&in, &back));
    EXPECT_TRUE(same(back, sample()));
    xdr_destroy(&in);
}

TEST(ArithPlanCodec, FreeReleasesNothingAndSucceeds) {
    operations r = sample();
    XDR x;
    // Only x_op is set and no stream is created, so the codec must not touch any other member of
    // the XDR when freeing.
    x.x_op = XDR_FREE;
    EXPECT_TRUE(xdr_operations(&x, &r));
    EXPECT_TRUE(same(r, sample()));
}

// A long travels as 4 bytes: values in the 32-bit range come back unchanged,
// negative ones too; beyond it only the low 32 bits travel.
TEST(PowerCodec, LongsAtTheThirtyTwoBitEdges) {
    // Here back is the value after the trip: the low 32 bits of value, read as a signed number.
    // For 2^31 the bytes are 80000000, which come back as -2^31.
    struct Case {
        long value;
        const char* bytes;
        long back;
    };
    const Case cases[] = {
        {0, "00000000", 0},
        {144, "00000090", 144},
        {-1, "ffffffff", -1},
        {INT32_MAX, "7fffffff", INT32_MAX},
        {INT32_MIN, "80000000", INT32_MIN},
        {INT32_MAX + 1L, "80000000", INT32_MIN},
        {INT32_MIN - 1L, "7fffffff", INT32_MAX},
        {(1L << 32) + 5, "00000005", 5},
    };
    for (const Case& c : cases) {
        // Two buffers let each record type use its own alignment: square_in goes through the
        // aligned address and square_out through the unaligned one.
        Buffer buf, other;
        XDR x;
        square_in in{c.value};
        xdrmem_create(&x, reinterpret_cast<char*>(buf.at(true)), 4, XDR_ENCODE);
        ASSERT_TRUE(xdr_square_in(&x, &in)) << c.value;
        EXPECT_EQ(hex(buf.at(true), 4), c.bytes) << c.value;
        xdr_destroy(&x);

        square_out out{c.value};
        xdrmem_create(&x, reinterpret_cast<char*>(other.at(false)), 4, XDR_ENCODE);
        ASSERT_TRUE(xdr_square_out(&x, &out)) << c.value;
        EXPECT_EQ(hex(other.at(false), 4), c.bytes) << c.value;
        xdr_destroy(&x);

        // 12345 is none of the expected values, so a decoder that reported success without storing
        // anything would be caught.
        square_in in_back{12345};
        xdrmem_create(&x, reinterpret_cast<char*>(buf.at(true)), 4, XDR_DECODE);
        ASSERT_TRUE(xdr_square_in(&x, &in_back));
        EXPECT_EQ(in_back.value, c.back) << c.bytes;
        xdr_destroy(&x);

        square_out out_back{12345};
        xdrmem_create(&x, reinterpret_cast<char*>(other.at(false)), 4, XDR_DECODE);
        ASSERT_TRUE(xdr_square_out(&x, &out_back));
        EXPECT_EQ(out_back.result, c.back) << c.bytes;
        xdr_destroy(&x);
    }

    // Fewer than 4 bytes: nothing decodes, the field keeps its value.
    Buffer buf;
    square_in in{77};
    XDR x;
    xdrmem_create(&x, reinterpret_cast<char*>(buf.at(true)), 3, XDR_DECODE);
    EXPECT_FALSE(xdr_square_in(&x, &in));
    EXPECT_EQ(in.value, 77);
    xdr_destroy(&x);
}

TEST(ServerRoutines, SquareOfAnyLong) {
    struct Case {
        long value, result;
    };
    // 46341 squared is already past the 32-bit range but must be exact here, since cutting is left
    // to the codec. For LONG_MAX, (2^63 - 1)^2 is 2^126 - 2^64 + 1, which leaves 1 modulo 2^64.
    const Case cases[] = {
        {12, 144},     {-3, 9}, {46341, 2147488281L}, {INT32_MIN, 1L << 62},
        {LONG_MAX, 1},  // wraps modulo 2^64, without overflow
    };
    for (const Case& c : cases) {
        square_in in{c.value};
        // The routine does not use its request argument, so null will do. Its result is one static
        // record that the next call overwrites, hence the check inside the loop.
        square_out* out = squareproc_1_svc(&in, nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->result, c.result) << c.value;
    }
}

TEST(ServerRoutines, ArithPlanRunsThePlan) {
    // running lists the expected value after each step, and its size is also the count the reply
    // must report. undefined and wrapped count steps, not plans.
    struct Case {
        const char* what;
        int opcode, count;
        std::vector<int> items;
        std::vector<int> running;
        int result, undefined, wrapped;
    };
    // The first value is taken as it stands and the operator applies from the second on, so the
    // unknown operator over three values gives 2 undefined steps, not 3. An undefined step leaves
    // 0 and the plan goes on: 100, 33, 0 after dividing by zero, then 0 / 5 = 0.
    const Case cases[] = {
        {"sum", 1, 4, {1, 2, 3, 4}, {1, 3, 6, 10}, 10, 0, 0},
        {"factorials", 3, 5, {1, 2, 3, 4, 5}, {1, 2, 6, 24, 120}, 120, 0, 0},
        {"difference", 2, 3, {10, 3, 4}, {10, 7, 3}, 3, 0, 0},
        {"quotients", 4, 4, {100, 3, 0, 5}, {100, 33, 0, 0}, 0, 1, 0},
        {"INT_MIN / -1", 4, 2, {INT_MIN, -1}, {INT_MIN, 0}, 0, 1, 0},
        {"wraps", 1, 3, {INT_MAX, 1, 1}, {INT_MAX, INT_MIN, INT_MIN + 1}, INT_MIN + 1, 0, 1},
        {"unknown operator", 9, 3, {5, 6, 7}, {5, 0, 0}, 0, 2, 0},
        {"empty", 1, 0, {}, {}, 0, 0, 0},
        {"count below 0", 1, -5, {1, 2}, {}, 0, 0, 0},
        {"items beyond the count", 1, 2, {1, 2, 3}, {1, 3}, 3, 0, 0},
    };
    for (const Case& c : cases) {
        operations plan;
        // Items past the count and the three tails go in as 0x55 junk, so the zeros expected below
        // show that the routine does not pass its input through.
        std::memset(&plan, 0x55, sizeof plan);
        plan.head1 = c.opcode;
        plan.head2 = c.count;
        for (size_t i = 0; i < c.items.size(); ++i) plan.items[i] = c.items[i];
        operations* r = mathproc_1_svc(&plan, nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->head1, c.opcode) << c.what;
        // The reply carries the count actually used, so a plan asking for -5 values comes back
        // with 0.
        EXPECT_EQ(r->head2, static_cast<int>(c.running.size())) << c.what;
        for (int i = 0; i < 20; ++i) {
            int expected = i < static_cast<int>(c.running.size()) ? c.running[i] : 0;
            EXPECT_EQ(r->items[i], expected) << c.what << ", item " << i;
        }
        EXPECT_EQ(r->tail1, c.result) << c.what;
        EXPECT_EQ(r->tail2, c.undefined) << c.what;
        EXPECT_EQ(r->tail3, c.wrapped) << c.what;
    }

    // A count above 20 is cut to the 20 items there are.
    operations plan;
    std::memset(&plan, 0, sizeof plan);
    plan.head1 = 1;
    // With every item 1, the sum equals the number of values taken, so 20 in tail1 shows that the
    // count was cut before the steps ran and not merely in the reply.
    plan.head2 = 1000;
    for (int i = 0; i < 20; ++i) plan.items[i] = 1;
    operations* r = mathproc_1_svc(&plan, nullptr);
    EXPECT_EQ(r->head2, 20);
    EXPECT_EQ(r->tail1, 20);
}
