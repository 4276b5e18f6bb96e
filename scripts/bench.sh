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

run caps_filter_bench 64 21         # 64 MB of records, 21 rounds of each of 5 programs
run udp_echo_bench 20000 7          # 20000 round trips, 7 rounds each
run casefolder_bench 3 100 1000     # 3 rounds: 100 clients streaming; 1000 at once; a burst of 1000
run xdr_bench 15                    # 15 repetitions, in random order
run tricalc_bench 10000 7           # 10000 calls, 7 rounds each
run rpc_load_bench 3 1000 5         # 3 rounds: 1000 TCP clients, 5 null calls each
run startup_bench 21                # 21 starts of each program and reference

# record WHAT SECONDS NOTE
record() { printf '| %s | %s s | %s |\n' "$1" "$2" "$3" | tee -a "$recorded"; }
elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

say "the full test suite (ctest -j $(nproc))"
t=$(date +%s.%N)
(cd "$build" && ctest -j "$(nproc)") >"$drivers/ctest.log" 2>&1 || failed=$((failed + 1))
record "full test suite, ctest -j $(nproc)" "$(elapsed "$t")" \
    "$(grep -E 'tests passed' "$drivers/ctest.log" | tail -n 1)"

say "a clean build (default preset, -j $(nproc))"
scratch=$(mktemp -d /tmp/crosstalk-clean-build.XXXXXX)
t=$(date +%s.%N)
if (cd "$root" && cmake --preset default -B "$scratch" >/dev/null && cmake --build "$scratch" -j "$(nproc)" >/dev/null); then
    record "clean build, configure and build everything, -j $(nproc)" "$(elapsed "$t")" "default preset, fresh directory"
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
- **CapsEchoHost** prints two lines per datagram ("waiting..." and
  "Receiving: ..."), on top of the reference's receive and send; the lines
  are its documented output. Both it and the reference loop write them into
  a pipe that the driver reads.
- **CapsFilter** reads ahead in blocks of 1170 records (64 KiB) and writes each
  block's converted records in one write; a read returns what the pipe holds,
  so one record awaited still gets its answer at once. The conversion is two
  branch-free loops over the 52 bytes of each text, which the compiler
  vectorises, so its CPU time is a small part of the copying through the
  pipes: the throughput is that of the pipes and of the scheduling of the
  three processes around them, which on a shared machine varies widely from
  round to round (see the brackets), for cat as for the filters.
- **TriCalc over UDP**: every request, the null call included, also costs the
  server's MSG_PEEK receive that notes the datagram's length (so that a short
  argument is refused rather than completed from stale bytes); the ratio is
  the codec, dispatcher and routine on top of that floor.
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
    echo "the median ratio."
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
