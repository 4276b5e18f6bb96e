// xdr_operations on an xdrmem stream, per 100-byte record: the inline fast
// path (the stream lends its buffer through XDR_INLINE and the 25 integers
// are moved in one pass) against the slow path (each field through xdr_int,
// as on a stream that cannot lend its buffer, such as a TCP record at a
// fragment's edge). The slow stream is the same xdrmem stream whose inline
// operation declines, so both paths encode and decode the very same bytes.
//
// Google Benchmark runs the four cases with repetitions in random order
// (noise falls on both paths alike); the medians are compared.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

// Keeps every repetition of every benchmark (ns per record, by repetition)
// and lets the console reporter show nothing: the table row says it all.
class Repetitions : public benchmark::BenchmarkReporter {
   public:
    std::map<std::string, std::map<int64_t, double>> ns;
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (run.error_occurred) bench::die(run.benchmark_name() + ": " + run.error_message);
            if (run.run_type == Run::RT_Iteration)
                ns[run.run_name.function_name][run.repetition_index] = run.GetAdjustedRealTime();
        }
    }
    std::vector<double> of(const std::string& name) {
        std::vector<double> v;
        for (const auto& [index, value] : ns[name]) v.push_back(value);
        return v;
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args(argv, argv + argc);
    // A few repetitions at least, for a median and a spread.
    int repetitions = std::max(3, argc > 1 ? std::atoi(argv[1]) : 15);
    std::string reps = "--benchmark_repetitions=" + std::to_string(repetitions);
    std::string flags[] = {reps, "--benchmark_enable_random_interleaving=true",
                           "--benchmark_min_time=0.05", "--benchmark_time_unit=ns"};
    args.resize(1);
    for (auto& f : flags) args.push_back(f.data());
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());

    Repetitions reps_seen;
    benchmark::RunSpecifiedBenchmarks(&reps_seen);
    for (const char* op : {"encode", "decode"}) {
        std::vector<double> fast = reps_seen.of(std::string(op) + "_inline");
        std::vector<double> slow = reps_seen.of(std::string(op) + "_slow");
        if (fast.empty() || fast.size() != slow.size()) bench::die("a benchmark did not run");
        // Repetition i of one against repetition i of the other.
        bench::Ratio ratio = bench::speed_ratio({fast, slow}, bench::Figure::time);
        bench::print({std::string("xdr_operations ") + op + " on xdrmem, per record",
                      bench::fmt(bench::median(fast), "ns", 1) + " (inline)",
                      bench::fmt(bench::median(slow), "ns", 1) + " (field by field)", ratio,
                      ">= 3x", ratio.median >= 3});
    }
}
