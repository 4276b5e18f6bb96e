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
# fixed ports). Also measured: a clean build against one of an earlier tree,
# and recorded: the wall time of the full test suite.
set -euo pipefail

root=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
me=bench
# shellcheck source=scripts/common.sh
. "$root/scripts/common.sh"

[ $# -ge 1 ] || die "usage: scripts/bench.sh BUILD_DIR"
build=$(cd "$1" && pwd) || die "no build directory $1"
drivers=$build/bench
[ "$(id -u)" -eq 0 ] || die "run as root: the programs run in private namespaces"

started=$(date +%s)
rows=$(mktemp)
recorded=$(mktemp)
trap 'rm -rf "$rows" "$recorded" "${before_tree:-}" "${builds:-}"' EXIT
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

# The drivers and their arguments, as bench/CMakeLists.txt declares them.
runs=$drivers/runs.txt
[ -s "$runs" ] || die "$runs lists no benchmarks (build the default preset)"
while read -r name args; do
    # shellcheck disable=SC2086 # the arguments are words
    run "$name" $args </dev/null
done <"$runs"

# record WHAT SECONDS NOTE
record() { printf '| %s | %s s | %s |\n' "$1" "$2" "$3" | tee -a "$recorded"; }
# children_cpu PID: the CPU time (user + system) of the children shell PID
# has waited for, in seconds: read before and after a step, the difference
# is the step's. (Fields 16 and 17 of /proc/PID/stat: cutime and cstime, in
# clock ticks.)
children_cpu() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($16 + $17) / hz }' "/proc/$1/stat"; }
elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

say "the full test suite (ctest -j $(nproc))"
t=$(date +%s.%N)
(cd "$build" && ctest -j "$(nproc)") >"$drivers/ctest.log" 2>&1 || failed=$((failed + 1))
record "full test suite, ctest -j $(nproc)" "$(elapsed "$t")" \
    "$(grep -E 'tests passed' "$drivers/ctest.log" | tail -n 1)"

# A clean build of this tree, configured and built as ./crosstalk does it
# (Ninja where it is there), beside a clean build of the tree before its
# build was made faster, $build_before, built as its own launcher built it
# (the default generator). The two alternate, three rounds.
build_before=988b53d
# clean_build SOURCE_DIR [CMAKE_ARGS...]: configures SOURCE_DIR's default
# preset in a fresh directory and builds everything with one job per CPU;
# prints the wall time and the CPU time (user + system), in seconds.
clean_build() {
    local source=$1 shell=$BASHPID scratch t cpu0
    shift
    scratch=$(mktemp -d /tmp/crosstalk-clean-build.XXXXXX)
    t=$(date +%s.%N)
    cpu0=$(children_cpu "$shell")
    if ! (cd "$source" && cmake --preset default "$@" -B "$scratch" >/dev/null &&
        cmake --build "$scratch" -j "$(nproc)" >/dev/null); then
        rm -rf "$scratch"
        return 1
    fi
    echo "$(elapsed "$t") $(awk -v a="$cpu0" -v b="$(children_cpu "$shell")" 'BEGIN { printf "%.1f", b - a }')"
    rm -rf "$scratch"
}
say "a clean build against one of $build_before (default preset, -j $(nproc), three rounds)"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
before_tree=$(mktemp -d /tmp/crosstalk-build-before.XXXXXX)
builds=$(mktemp)
load0=$(cut -d' ' -f1 /proc/loadavg)
if ! git -C "$root" archive "$build_before" 2>/dev/null | tar -x -C "$before_tree"; then
    echo "| clean build | $build_before is not in this clone's history | - | - | - | FAILED |" | tee -a "$rows"
    failed=$((failed + 1))
else
    for round in 1 2 3; do
        # Round by round, the other one first.
        if [ $((round % 2)) -eq 1 ]; then
            ours=$(clean_build "$root" "${generator[@]}") && before=$(clean_build "$before_tree")
        else
            before=$(clean_build "$before_tree") && ours=$(clean_build "$root" "${generator[@]}")
        fi || break
        echo "$ours $before" >>"$builds"
    done
    if [ "$(wc -l <"$builds")" -ne 3 ]; then
        echo "| clean build | failed (see the output above) | - | - | - | FAILED |" | tee -a "$rows"
        failed=$((failed + 1))
    else
        # Columns: ours' wall and CPU, the earlier tree's wall and CPU.
        awk -v n="$(nproc)" -v tool="${generator[*]:-make}" -v before="$build_before" \
            -v load0="$load0" -v load1="$(cut -d' ' -f1 /proc/loadavg)" '
            # Of three values, sorted into lo, mid and hi.
            function sort3(a,    t) {
                if (a[1] > a[2]) { t = a[1]; a[1] = a[2]; a[2] = t }
                if (a[2] > a[3]) { t = a[2]; a[2] = a[3]; a[3] = t }
                if (a[1] > a[2]) { t = a[1]; a[1] = a[2]; a[2] = t }
            }
            function median(a) { sort3(a); return a[2] }
            function spread(a) { sort3(a); return sprintf("%.2fx [%.2f..%.2f]", a[2], a[1], a[3]) }
            { ow[NR] = $1; oc[NR] = $2; bw[NR] = $3; bc[NR] = $4; rw[NR] = $1 / $3; rc[NR] = $2 / $4 }
            END {
                ratio = median(rw)
                printf "| clean build of everything (wall clock, configure and build, default preset, -j %d, %s), against the tree at %s (make); load average %s at the start, %s at the end | %.1f s | %.1f s | %s | <= 0.5x | %s |\n",
                    n, tool, before, load0, load1, median(ow), median(bw), spread(rw), ratio <= 0.5 ? "met" : "MISSED"
                printf "| the same builds, CPU time (user + system) | %.1f s | %.1f s | %s | - | recorded |\n",
                    median(oc), median(bc), spread(rc)
            }' "$builds" | tee -a "$rows"
    fi
fi
rm -rf "$before_tree" "$builds"

# What bounds each driver's figures, and its method: bench/NAME.md beside
# each driver, in the order they ran.
limits() {
    echo "## What bounds the figures, and how each is measured"
    local name
    cut -d' ' -f1 "$runs" | awk '!seen[$0]++' | while read -r name; do
        echo
        cat "$root/bench/$name.md"
    done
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
    echo "beside it round by round. The machine is shared, so absolute figures vary"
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
    echo "memory (VmHWM). Where a row says \"the least of three\" or \"best of three\""
    echo "(or of five), each round runs ours and its reference three times each,"
    echo "taking turns (or back to back, where a driver's notes say so), and keeps"
    echo "the best figure of each: other work on the machine can only slow a run"
    echo "down. Where a row"
    echo "says where its processes ran (\"on one CPU\"), the driver pinned them there;"
    echo "each driver's notes below say why. Where the reference is \"the ceiling\" (the"
    echo "same transport carrying the same bytes with no work done on them, a bound no"
    echo "program could pass), the ratio is ours as a share of it."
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
