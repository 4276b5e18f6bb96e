// xdr_operations on an xdrmem stream, per 100-byte record: the inline fast
// path (the stream lends its buffer through XDR_INLINE and the 25 integers
// are moved in one pass) against the slow path (each field through xdr_int,
// as on a stream that cannot lend its buffer, such as a TCP record at a
// fragment's edge). The slow stream is the same xdrmem stream whose inline
// operation declines, so both paths encode and decode the very same bytes.
//
// Google Benchmark times each path, one run at a time; each round runs the
// two paths of an operation three times each, alternating, on one CPU, and
// keeps the best CPU time per record of each (bench::beside).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

void encode(benchmark::State& state, bool inline_window) {
    Stream s(XDR_ENCODE, inline_window);
    operations rec = sample();
    for (auto _ : state) {
        xdr_setpos(&s.xdrs, 0);
        if (!xdr_operations(&s.xdrs, &rec)) state.SkipWithError("encode failed");
        benchmark::DoNotOptimize(s.buf);
        benchmark::ClobberMemory();
    }
}

void decode(benchmark::State& state, bool inline_window) {
    Stream enc(XDR_ENCODE, true);
    operations rec = sample();
    xdr_operations(&enc.xdrs, &rec);
    Stream s(XDR_DECODE, inline_window);
    std::memcpy(s.buf, enc.buf, sizeof s.buf);
    operations out;
    for (auto _ : state) {
        xdr_setpos(&s.xdrs, 0);
        if (!xdr_operations(&s.xdrs, &out)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    if (std::memcmp(&out, &rec, sizeof rec) != 0) state.SkipWithError("decoded record differs");
}

void encode_inline(benchmark::State& s) {
    encode(s, true);
}
void encode_slow(benchmark::State& s) {
    encode(s, false);
}
void decode_inline(benchmark::State& s) {
    decode(s, true);
}
void decode_slow(benchmark::State& s) {
    decode(s, false);
}
BENCHMARK(encode_inline);
BENCHMARK(encode_slow);
BENCHMARK(decode_inline);
BENCHMARK(decode_slow);

// Keeps the time per record of the one benchmark run and lets the console
// reporter show nothing: the table row says it all.
class OneRun : public benchmark::BenchmarkReporter {
   public:
    double ns = -1;
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) bench::die(run.benchmark_name() + ": " + run.error_message);
            ns = run.GetAdjustedCPUTime();
        }
    }
};

// Runs the benchmark `name` once, as many iterations as fill the minimum
// time: the CPU time per record, in nanoseconds.
double ns_per_record(const std::string& name) {
    OneRun one;
    if (benchmark::RunSpecifiedBenchmarks(&one, "^" + name + "$") != 1 || one.ns < 0)
        bench::die("the benchmark " + name + " did not run");
    return one.ns;
}

}  // namespace

int main(int argc, char** argv) {
    // Rounds, at least a few for a median and a spread.
    int rounds = std::max(3, argc > 1 ? std::atoi(argv[1]) : 11);
    std::vector<char*> args{argv[0]};
    // Runs of 0.2 s: with 0.05 s the best of three of the inline encode
    // still spread by a fifth from round to round; with 0.2 s, by a tenth.
    std::string flags[] = {"--benchmark_min_time=0.2", "--benchmark_time_unit=ns"};
    for (auto& f : flags) args.push_back(f.data());
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    // One CPU for every run: a thread moved to another CPU starts over with
    // cold caches.
    bench::place(0, 0);

    for (std::string op : {"encode", "decode"}) {
        // Each round, the inline path and the field-by-field path three
        // times each, alternating; the best of each.
        bench::Pair p = bench::beside(rounds, 1, 3, [&](size_t side) {
            return bench::Figures{ns_per_record(op + (side == 0 ? "_inline" : "_slow"))};
        })[0];
        bench::Ratio ratio = bench::speed_ratio({p.ours[0], p.ref[0]}, bench::Figure::time);
        bench::print({"xdr_operations " + op +
                          " on xdrmem, CPU time per record (best of three "
                          "per round, taking turns)",
                      bench::fmt(bench::median(p.ours[0]), "ns", 1) + " (inline)",
                      bench::fmt(bench::median(p.ref[0]), "ns", 1) + " (field by field)", ratio,
                      ">= 3x", ratio.median >= 3});
    }
}
