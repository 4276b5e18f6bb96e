// xdr_operations on an xdrmem stream, per 100-byte record: the inline fast
// path (the stream lends its buffer through XDR_INLINE and the 25 integers
// are moved in one pass) against the slow path (each field through xdr_int,
// as on a stream that cannot lend its buffer, such as a TCP record at a
// fragment's edge). The slow stream is the same xdrmem stream whose inline
// operation declines, so both paths encode and decode the very same bytes.
//
//   xdr_bench [ROUNDS]
//
// A round times, on one CPU, batches of 2000 records, one of each path in
// turn, 4000 times over, and keeps each path's quickest batch; the rounds'
// batches are interleaved (see time_rounds()).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "bench/bench.hpp"
#include "rpc/arithplan/arithplan.hpp"

namespace {

// The table of a stream's operations (a type declared inside XDR).
using stream_ops = struct __rpc_xdr::xdr_ops;

// An xdrmem stream whose XDR_INLINE always declines: xdr_operations must
// take its field-by-field path.
int32_t* no_inline(XDR*, u_int) {
    return nullptr;
}

struct Stream {
    char buf[100];
    XDR xdrs;
    stream_ops slow_ops;

    Stream(xdr_op op, bool inline_window) {
        std::memset(buf, 0, sizeof buf);
        xdrmem_create(&xdrs, buf, sizeof buf, op);
        if (!inline_window) {
            slow_ops = *xdrs.x_ops;
            slow_ops.x_inline = no_inline;
            xdrs.x_ops = &slow_ops;
        }
    }
};

operations sample() {
    operations rec{};
    rec.head1 = 3;
    rec.head2 = 10;
    for (int i = 0; i < 20; ++i) rec.items[i] = (i + 1) * 1000003;
    rec.tail1 = -1;
    rec.tail2 = 2;
    rec.tail3 = 0x7fffffff;
    return rec;
}

// Tells the compiler that memory may have been read and written here, so
// that it neither drops nor merges the work of the records around it.
inline void clobber_memory() {
    asm volatile("" : : : "memory");
}

// What a batch reads and writes, in static storage: at the same addresses
// in every batch.
operations record = sample(), decoded;

// Seconds to take `records` records through xdr_operations on `s`.
double batch(Stream& s, int records) {
    double start = bench::now();
    for (int i = 0; i < records; ++i) {
        xdr_setpos(&s.xdrs, 0);
        operations* rec = s.xdrs.x_op == XDR_ENCODE ? &record : &decoded;
        if (!xdr_operations(&s.xdrs, rec)) bench::die("xdr_operations failed");
        clobber_memory();
    }
    return bench::now() - start;
}

constexpr int records_per_batch = 2000, batches_per_round = 4000;

// `rounds` rounds of an operation, timed together: seconds per record of
// the quickest batch of each path in each round (ours: the inline path). A
// batch takes tens of microseconds (the inline path) or a fraction of a
// millisecond, and the quickest of 4000 is one that nothing interrupted.
// The two paths take turns batch by batch, so that both are timed in the
// same moments, and batch b counts for round b mod `rounds`, so that every
// round is spread over the whole run. On this kind of machine (a virtual
// machine on a shared host) a path's quickest batch moves by up to half
// from one spell of a second or more to the next, the two paths by
// different factors, and the guest's own CPU time does not show it: rounds
// of two seconds one after the other agreed within a tenth in most runs,
// but one that fell wholly in such a spell came out at 1.52 of the median.
// Spread over the run, the rounds meet the same spells, and their spread
// says how well the quickest batches agree (xdr_bench.md has the methods
// that did not reproduce).
bench::Rounds time_rounds(Stream& fast, Stream& slow, int rounds) {
    bench::Rounds r;
    r.ours.assign(static_cast<size_t>(rounds), 1e9);
    r.ref.assign(static_cast<size_t>(rounds), 1e9);
    for (int b = 0; b < batches_per_round * rounds; ++b) {
        size_t round = static_cast<size_t>(b % rounds);
        // Which path goes first changes from one sweep of the rounds to
        // the next.
        bool fast_first = (b / rounds) % 2 == 0;
        for (bool is_fast : {fast_first, !fast_first}) {
            double t = batch(is_fast ? fast : slow, records_per_batch) / records_per_batch;
            double& best = is_fast ? r.ours[round] : r.ref[round];
            best = std::min(best, t);
        }
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    // Rounds, at least a few for a median and a spread.
    int rounds = std::max(3, argc > 1 ? std::atoi(argv[1]) : 9);
    // One CPU for every batch: a thread moved to another CPU starts over
    // with cold caches.
    bench::place(0, 0);

    Stream encode_fast(XDR_ENCODE, true), encode_slow(XDR_ENCODE, false);
    Stream decode_fast(XDR_DECODE, true), decode_slow(XDR_DECODE, false);
    // Both decoding streams read the record as the encoder wrote it.
    if (!xdr_operations(&encode_fast.xdrs, &record)) bench::die("xdr_operations failed");
    std::memcpy(decode_fast.buf, encode_fast.buf, sizeof encode_fast.buf);
    std::memcpy(decode_slow.buf, encode_fast.buf, sizeof encode_fast.buf);

    for (std::string op : {"encode", "decode"}) {
        Stream& fast = op == "encode" ? encode_fast : decode_fast;
        Stream& slow = op == "encode" ? encode_slow : decode_slow;
        bench::Rounds r = time_rounds(fast, slow, rounds);
        for (auto* side : {&r.ours, &r.ref})
            for (double& seconds : *side) seconds *= 1e9;
        if (op == "decode" && std::memcmp(&decoded, &record, sizeof record) != 0)
            bench::die("the decoded record differs from the one encoded");
        bench::Ratio ratio = bench::speed_ratio(r, bench::Figure::time);
        bench::print(
            {"xdr_operations " + op + " on xdrmem, per record (wall clock, the quickest of " +
                 std::to_string(batches_per_round) + " batches of " +
                 std::to_string(records_per_batch) +
                 " records per round, the two paths taking turns batch by batch, the rounds' "
                 "batches interleaved)",
             bench::fmt(bench::median(r.ours), "ns", 1) + " (inline)",
             bench::fmt(bench::median(r.ref), "ns", 1) + " (field by field)", ratio, ">= 3x",
             ratio.median >= 3});
    }
}
