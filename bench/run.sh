#!/usr/bin/env bash
# Runs every benchmark side by side with its reference, prints the table and
# writes it to bench/RESULTS.md with a description of the machine.
#
#   bench/run.sh BUILD_DIR       (./crosstalk bench builds the default preset, then runs this)
#
# Every figure is a ratio against a reference that runs in the same
# invocation, alternating with ours round by round: the machines this runs on
# are shared and noisy, so absolute times mean little from one run to the
# next. Run as root: whole programs run in private namespaces (they bind
# fixed ports). Also recorded: the wall time of the full test suite and of a
# clean build.
set -euo pipefail

say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }
die() { printf 'bench: %s\n' "$*" >&2; exit 1; }

[ $# -ge 1 ] || die "usage: bench/run.sh BUILD_DIR"
root=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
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

run caps_filter_bench 64 7          # 64 MB of records, 7 rounds each
run udp_echo_bench 20000 9          # 20000 round trips, 9 rounds each
run casefolder_bench 5 100          # 100 clients, 5 rounds each
run casefolder_bench 3 500          # 500 clients, 3 rounds each
run xdr_bench 15                    # 15 repetitions, in random order
run tricalc_bench 10000 7           # 10000 calls, 7 rounds each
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

- **CaseFolder** answers each receive of at most 50 bytes with one send of the
  same bytes: that is its documented exchange (a chunk is one receive, and a
  chunk that is exactly "end" ends the client), so 1 MB costs a client 20000
  receives and 20000 sends on the service's side. Its target is therefore set
  against the same thread-per-connection echo receiving 50 bytes at a time;
  the "raw echo" rows show what 64 KiB receives give, and the gap between the
  two is the chunking, not the service. The clients connect one after the
  other (each once the one before has its first answer): both servers listen
  with the documented backlog of 10, and a crowd of simultaneous connects
  would lose SYNs and wait out TCP's one-second retry.
- **CapsEchoHost** prints two lines per datagram ("waiting..." and
  "Receiving: ..."), each a write on its line-buffered standard output, on top
  of the reference's receive and send; the lines are its documented output.
  Here they go to /dev/null; to a terminal they cost more.
- **CapsFilter** reads ahead in blocks of 1170 records (64 KiB) and writes each
  block's converted records in one write; a read returns what the pipe holds,
  so one record awaited still gets its answer at once. The conversion is one
  table look-up per byte of text up to its first NUL (like tr), so what is left
  is the per-record work: finding the NUL and checking for "bye".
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
    echo "Written by \`./crosstalk bench\` (bench/run.sh) on $(date -u '+%Y-%m-%d %H:%M UTC'), in ${total} s."
    echo
    echo "Machine: $(nproc) CPUs, $cpu; kernel $(uname -sr); load average at the end $(cut -d' ' -f1-3 /proc/loadavg)."
    echo
    echo "Every ratio compares ours with a reference run in the same invocation,"
    echo "alternating round by round. The machine is shared, so absolute figures vary"
    echo "from run to run and only the ratios compare. Each ratio is the one its target"
    echo "names: for speed, ours relative to the reference (above 1 is faster; for the"
    echo "XDR rows the inline path relative to field by field); for memory and start-up"
    echo "time, ours over the reference (below 1 is smaller or quicker). The figures in"
    echo "the ours and reference columns are medians over the rounds. A speed ratio of a"
    echo "whole program is the median of the per-round ratios (each round pairs ours with"
    echo "the reference run beside it), so on a busy machine it can differ from the"
    echo "quotient of the two medians; the XDR, memory and start-up ratios are quotients"
    echo "of the medians."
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
} >"$root/bench/RESULTS.md"

say "wrote bench/RESULTS.md: $met target(s) met, $missed missed, in ${total} s"
[ "$failed" -eq 0 ] || die "$failed benchmark step(s) failed"
