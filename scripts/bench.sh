#!/usr/bin/env bash
# Runs every benchmark side by side with its reference, prints the table and
# writes it to docs/BENCHMARKS.md with a description of the machine.
#
#   scripts/bench.sh BUILD_DIR   (./crosstalk bench builds the default preset, then runs this)
#
# Every figure is a ratio against a reference that runs in the same
# invocation, alternating with ours round by round: the machines this runs on
# are shared and noisy, so absolute times mean little from one run to the
# next. Run as root: whole programs run in private namespaces (they bind
# fixed ports). Also recorded: the wall time of the full test suite and of a
# clean build.
set -euo pipefail

root=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
me=bench
# shellcheck source=scripts/common.sh
. "$root/scripts/common.sh"

[ $# -ge 1 ] || die "usage: scripts/bench.sh BUILD_DIR"
build=$(cd "$1" && pwd) || die "no build directory $1"
drivers=$build/bench
[ -x "$drivers/caps_filter_bench" ] || die "$drivers holds no benchmarks (build the default preset)"
[ "$(id -u)" -eq 0 ] || die "run as root: the programs run in private namespaces"

started=$(date +%s)
rows=$(mktemp)
recorded=$(mktemp)
trap 'rm -f "$rows" "$recorded"' EXIT
failed=0

header='| measurement | ours | reference | ratio | target | verdict |
|---|---|---|---|---|---|'
printf '%s\n' "$header"

# run DRIVER [ARGS]: its rows go to the table; a driver that fails leaves a
# row saying so, and the others still run.
run() {
    local name=$1
    shift
    say "$name $*"
    if [ ! -x "$drivers/$name" ]; then
        echo "| $name | not built | - | - | - | MISSING |" | tee -a "$rows"
        failed=$((failed + 1))
        return
    fi
    if ! "$drivers/$name" "$@" | tee -a "$rows"; then
        echo "| $name | failed (see the output above) | - | - | - | FAILED |" | tee -a "$rows"
        failed=$((failed + 1))
    fi
}

run caps_filter_bench 64 11 1000 11 # 64 MB through pipes, 11 rounds of 7 programs; a 1000 MB file, 11 rounds of 3
run udp_echo_bench 20000 7          # 20000 round trips, 7 rounds each
run casefolder_bench 3 100 1000     # 3 rounds: 100 clients streaming; 1000 at once; a burst of 1000
run xdr_bench 15                    # 15 repetitions, in random order
run tricalc_bench 10000 7           # 10000 calls, 7 rounds each
for clients in 10 100 1000; do      # the call rate's curve over the number of clients
    run rpc_load_bench 3 "$clients" 5 # 3 rounds: N TCP clients, 5 null calls each
done
run startup_bench 21                # 21 starts of each program and reference

# record WHAT SECONDS NOTE
record() { printf '| %s | %s s | %s |\n' "$1" "$2" "$3" | tee -a "$recorded"; }
# The CPU time (user + system) of the children this shell has waited for,
# in seconds: read before and after a step, the difference is the step's.
# (Fields 16 and 17 of /proc/PID/stat: cutime and cstime, in clock ticks.)
children_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($16 + $17) / hz }' /proc/$$/stat; }
elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

say "the full test suite (ctest -j $(nproc))"
t=$(date +%s.%N)
(cd "$build" && ctest -j "$(nproc)") >"$drivers/ctest.log" 2>&1 || failed=$((failed + 1))
record "full test suite, ctest -j $(nproc)" "$(elapsed "$t")" \
    "$(grep -E 'tests passed' "$drivers/ctest.log" | tail -n 1)"

say "a clean build (default preset, -j $(nproc))"
scratch=$(mktemp -d /tmp/crosstalk-clean-build.XXXXXX)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja) # as ./crosstalk does for a fresh directory
t=$(date +%s.%N)
cpu0=$(children_cpu)
load0=$(cut -d' ' -f1 /proc/loadavg)
if (cd "$root" && cmake --preset default "${generator[@]}" -B "$scratch" >/dev/null && cmake --build "$scratch" -j "$(nproc)" >/dev/null); then
    wall=$(elapsed "$t")
    cpu=$(awk -v a="$cpu0" -v b="$(children_cpu)" 'BEGIN { printf "%.1f", b - a }')
    record "clean build, configure and build everything, -j $(nproc)" "$wall" \
        "default preset, fresh directory, ${generator[*]:-make}; CPU time (user + system) $cpu s, $(awk -v c="$cpu" -v n="$(nproc)" 'BEGIN { printf "%.1f", c / n }') s over $(nproc) CPUs; load average $load0 at the start, $(cut -d' ' -f1 /proc/loadavg) at the end"
else
    record "clean build" "$(elapsed "$t")" "FAILED"
    failed=$((failed + 1))
fi
rm -rf "$scratch"

# What bounds the figures: the parts of each program's documented behaviour
# that a faster program could not drop.
limits() {
    cat <<'TEXT'
## What limits the rest

- **CaseFolder** receives up to 65500 bytes at a time and cuts them into the
  50-byte chunks that receives of 50 bytes would have returned (a chunk that
  is exactly "end" ends the client, as before), then answers all of them in
  one send. Its CPU per MB is set against the echo receiving 50 bytes at a
  time, the pattern of a receive and a send per chunk that it had before;
  beside the 64 KiB echo it still does the per-chunk look for "end" and the
  conversion. The streaming clients connect one after another; the "all
  connected before any is answered" run holds 1000 connections at once
  before a byte flows. The burst overflows the documented listen backlog of
  10: the kernel drops the SYNs (or the handshakes) that find the queue full
  and the clients' TCP retries after 1, 3, 7, 15 ... seconds, which is what
  its time measures, for the echo with the same backlog as for CaseFolder.
  The count is taken at 25 s, past the wave at 15 s: with a deadline of
  10 s, between the waves at 7 and 15 s, it swung with the machine's load
  from run to run. Each CaseFolder client makes two connections (its
  control connection, and CaseFolder's connection back to it), an echo
  client one.
- **CapsEchoHost** prints two lines per datagram ("waiting..." and
  "Receiving: ..."), on top of the reference's receive and send; the lines
  are its documented output. Both it and the reference loop write them into
  a pipe that the driver reads. With one caller waiting for each answer,
  the rate is set by two wake-ups per round trip, which a loaded machine
  delays far more than either program's few microseconds of work: a single
  run per round once put it above the bare loop, which makes fewer system
  calls. Each round now takes the best of three runs, and the rows of the
  server's own CPU time per round trip (wait4) say what it costs.
- **CapsFilter** reads ahead in blocks of 18724 records (1 MiB) and writes
  each block's converted records in one write, and asks for pipe buffers of
  1 MiB (a pipe otherwise never hands over more than 64 KiB at once); a read
  returns what the pipe holds, so one record awaited still gets its answer
  at once. The conversion is two branch-free loops over the 52 bytes of each
  text, built twice (AVX2, and the SSE2 every x86-64 has), the processor's
  own picked at start. The reference of the targets is the same C filter
  with the same block and pipes, built -O3 -march=native. Through pipes, the
  time is that of the pipes and of the scheduling of the three processes
  around them, which varies widely on a shared machine even as the best of
  three runs per round (see the brackets); the ceiling row is the same 1 MiB
  C program copying without converting. The filter alone (a file in,
  /dev/null out, its own CPU time, the least of three runs per round) is the
  tight figure. Its peak memory is its 1 MiB block, as the C filter's, plus
  the pages of libstdc++, which are mapped from the page cache and shared.
- **TriCalc over UDP**: every request, the null call included, also costs the
  server's MSG_PEEK receive that notes the datagram's length (so that a short
  argument is refused rather than completed from stale bytes); the ratio is
  the codec, dispatcher and routine on top of that floor.
- **The RPC servers with many TCP clients**: the library's server loop
  polls every connected descriptor for every request it serves, so the
  null-call rate round N connections falls as N grows (10, 100, 1000
  clients in the rows above), for our servers as for the reference server,
  which runs the very same loop: the ratio against it is the servers' own
  share, the curve itself that of the loop.
- **Start-up and memory** cover the programs that reach their first line (or
  their listening port, their raw socket, or their registration with the port
  mapper) on their own, the pipe readers with their producers beside them. The
  others (the transport client, the newsroom readers, the agent, the
  calculators, TripleAsker, MuxTalker, PoolWatcher, TriCalcConsole) only start
  inside a scenario, waiting for a peer, a FIFO, shared memory or a signal,
  and are not measured here. Peak memory is the kernel's high-water mark
  (VmHWM) at the moment the program is ready; most of it is the C library's
  pages, shared with every other process. For the chat clients it depends on
  how far their two threads have got by then; the reference starts the same
  threads and uses printf and scanf as they do.
TEXT
}

missed=$(grep -c '| MISSED |' "$rows" || true)
met=$(grep -c '| met |' "$rows" || true)
total=$(($(date +%s) - started))

cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //')
{
    echo "# Benchmarks"
    echo
    echo "Written by \`./crosstalk bench\` (scripts/bench.sh) on $(date -u '+%Y-%m-%d %H:%M UTC'), in ${total} s."
    echo
    echo "Machine: $(nproc) CPUs, $cpu; kernel $(uname -sr); load average at the end $(cut -d' ' -f1-3 /proc/loadavg)."
    echo
    echo "Every ratio compares ours with a reference run in the same invocation,"
    echo "alternating round by round. The machine is shared, so absolute figures vary"
    echo "from run to run and only the ratios compare. Each ratio is the one its target"
    echo "names: for speed, ours relative to the reference (above 1 is faster; for the"
    echo "XDR rows the inline path relative to field by field; for CPU time, how many"
    echo "times less ours used); for memory and start-up time, ours over the reference"
    echo "(below 1 is smaller or quicker). Every ratio is taken round by round (each"
    echo "round pairs ours with the reference run beside it); the table shows the"
    echo "median of those per-round ratios and, in brackets, the smallest and the"
    echo "largest. The verdict is on the median. The ours and reference columns are"
    echo "medians over the rounds, so on a busy machine their quotient can differ from"
    echo "the median ratio. Each row says its method: wall clock (throughput, rate"
    echo "or time), the program's own CPU time (user + system, from wait4), or peak"
    echo "memory (VmHWM). Where a row says \"the least of three\" or \"best of three\","
    echo "each round runs each program three times back to back and keeps its best"
    echo "figure: other work on the machine can only slow a run down."
    echo
    echo "$header"
    cat "$rows"
    echo
    echo "Targets met: $met; missed: $missed."
    echo
    echo "Recorded, without a reference:"
    echo
    echo "| what | wall time | note |"
    echo "|---|---|---|"
    cat "$recorded"
    echo
    limits
    echo
    # Tracing is measured by its own runs (it plays whole scenarios); its
    # figures live with its description and are repeated here with the rest.
    echo "## Tracing"
    echo
    echo "From [TRACING.md](TRACING.md), where they are measured and explained:"
    sed -n '/^## Performance$/,/^## /{/^## /d;p}' "$root/docs/TRACING.md"
} >"$root/docs/BENCHMARKS.md"

say "wrote docs/BENCHMARKS.md: $met target(s) met, $missed missed, in ${total} s"
[ "$failed" -eq 0 ] || die "$failed benchmark step(s) failed"
