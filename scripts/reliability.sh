#!/usr/bin/env bash
# The reliability report: runs the load, fault and attack tests (labels "load"
# and "hostile") in the default build, under AddressSanitizer + UBSan and under
# ThreadSanitizer, gathers what the fuzz targets have done
# (build-fuzz/findings/NAME.log), and rewrites docs/RELIABILITY.md from those
# real runs, with the date and the machine.
#
#   scripts/reliability.sh      (./crosstalk reliability builds the default, asan
#                                and tsan presets first, then runs this; with
#                                --fuzz SECONDS it runs every fuzz target first)
#
# What each test does and checks comes from the test itself: every load and
# hostile test records RecordProperty("programs", ...), ("attack", ...) and
# ("checked", ...), which GoogleTest writes into the test's XML result,
# <build>/test-results/SUITE.TEST.xml (cmake/crosstalk.cmake asks for it).
#
# Exits 1 if a load test failed or recorded no description, or a fuzz target
# has a finding; the report is written all the same.
set -uo pipefail
cd "$(dirname "$(readlink -f "$0")")/.." || exit 2

me=reliability die_status=2
# shellcheck source=scripts/common.sh
. scripts/common.sh

[ $# -eq 0 ] || die "takes no arguments (usage: ./crosstalk reliability [--fuzz SECONDS])"

presets=(default asan tsan)
for preset in "${presets[@]}"; do
    [ -f "$(build_dir "$preset")/CTestTestfile.cmake" ] ||
        die "no $preset build in $(build_dir "$preset") (./crosstalk reliability builds it)"
done

report=docs/RELIABILITY.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# ------------------------------------------------------------------ what is tried

# describe_fuzz NAME: what the target feeds, as its folder declares it
# (crosstalk_fuzz DESCRIPTION, collected by the fuzz build).
describe_fuzz() {
    local name text list
    list=$(build_dir fuzz)/fuzz/descriptions.txt
    if [ -f "$list" ]; then
        while IFS=$'\t' read -r name text; do
            [ "$name" = "$1" ] && { echo "$text"; return; }
        done <"$list"
    fi
    echo "(no description)"
}

# --------------------------------------------------------------------- load runs

# run_load PRESET: run its load tests, keep ctest's output and the tests' XML
# results (those of earlier runs are removed first, so that none is read twice).
run_load() {
    local preset=$1 start end status
    rm -rf "$(build_dir "$preset")/test-results"
    say "load and fault tests ($preset)"
    start=$(date +%s.%N)
    # The test preset carries the sanitizers' options (ASAN_OPTIONS, ...).
    ctest --preset "$preset" -L 'load|hostile' -j "$(nproc)" --output-on-failure \
        >"$work/load-$preset.log" 2>&1
    status=$?
    end=$(date +%s.%N)
    awk -v s="$start" -v e="$end" 'BEGIN { printf "%.0f\n", e - s }' >"$work/wall-$preset"
    cat "$work/load-$preset.log" >&2
    [ "$status" -eq 0 ] || failed=1
}

# The descriptions the tests recorded, one line per test,
# "NAME<TAB>programs<TAB>attack<TAB>checked", from the XML results of a
# preset's run. GoogleTest writes each property on a line of its own inside
# the test case's <properties>; the values come back unescaped, with any "|"
# escaped for the Markdown table.
read_descriptions() {
    local results=$1
    [ -d "$results" ] || return 0
    find "$results" -name '*.xml' -type f -print0 | xargs -0 -r awk '
        function attribute(line, name,    rest) {
            if (!match(line, " " name "=\"[^\"]*\"")) return ""
            rest = substr(line, RSTART + length(name) + 3, RLENGTH - length(name) - 4)
            gsub(/&lt;/, "<", rest); gsub(/&gt;/, ">", rest); gsub(/&quot;/, "\"", rest)
            gsub(/&apos;/, "\047", rest); gsub(/&#x0[AD];/, " ", rest); gsub(/&#x09;/, " ", rest)
            gsub(/&amp;/, "\\&", rest); gsub(/\|/, "\\|", rest)
            return rest
        }
        function flush() {
            if (test != "") printf "%s\t%s\t%s\t%s\n", test, p["programs"], p["attack"], p["checked"]
            test = ""; delete p
        }
        /^ *<testcase / { flush(); test = attribute($0, "classname") "." attribute($0, "name") }
        /^ *<properties>/ { inside = 1; next }
        /^ *<\/properties>/ { inside = 0; next }
        inside && /^ *<property / { p[attribute($0, "name")] = attribute($0, "value") }
        END { flush() }'
}

# describe_test NAME: "programs | attack | checked", as the test recorded them
# in the first run that wrote its result.
describe_test() {
    local line
    line=$(awk -F '\t' -v want="$1" '$1 == want && $3 != "" { print; exit }' "$work/descriptions")
    if [ -z "$line" ]; then
        echo "? | (the test recorded no description) | (see the test)"
        return
    fi
    awk -F '\t' '{ printf "%s | %s | %s\n", $2, $3, $4 }' <<<"$line"
}

# Outcome of one test in a preset's run: "passed (4.1 s)", "FAILED (...)".
outcome() {
    local name=$1 preset=$2
    awk -v want="$name" '
        / Test +#[0-9]+: / {
            for (i = 1; i <= NF; ++i) if ($i ~ /^#[0-9]+:$/) { name = $(i + 1); break }
            if (name != want) next
            time = $(NF - 1); status = $(NF - 2); sub(/^[.*]+/, "", status)
            if (status == "Passed") printf "passed (%s s)", time
            else if (status == "Skipped") printf "skipped (see the test)"
            else printf "**FAILED** (%s after %s s)", status, time
            found = 1; exit
        }
        END { if (!found) printf "not run" }' "$work/load-$preset.log"
}

# The names of the tests of the default run, sorted.
load_tests() {
    awk '/ Test +#[0-9]+: / { for (i = 1; i <= NF; ++i) if ($i ~ /^#[0-9]+:$/) print $(i + 1) }' \
        "$work/load-default.log" | sort
}

summary() {
    local preset=$1
    local line
    line=$(grep -E '^[0-9]+% tests passed' "$work/load-$preset.log" || echo "no result")
    printf '%s, %s s wall' "$line" "$(cat "$work/wall-$preset")"
}

# ---------------------------------------------------------------------- fuzzing

# figure LOG: "SECONDS EXECUTIONS OUTCOME" from a libFuzzer log. The final
# statistics stand at its end; a log can be large (what the code under test
# writes on stderr lands there too), so only its tail is read.
fuzz_figures() {
    local log=$1 tail_file=$work/tail
    tail -c 262144 "$log" >"$tail_file"
    local execs seconds verdict
    execs=$(grep -a -E '^stat::number_of_executed_units:' "$tail_file" | tail -n 1 | awk '{ print $2 }')
    seconds=$(grep -a -E '^Done [0-9]+ runs in [0-9]+ second' "$tail_file" | tail -n 1 | awk '{ print $5 }')
    local final=$execs
    # Without final statistics the last status line tells how far it got.
    [ -n "$execs" ] || execs=$(grep -a -o -E '^#[0-9]+' "$tail_file" | tail -n 1 | tr -d '#')
    if grep -a -q -E '^==[0-9]+==ERROR|^SUMMARY: |deadly signal|^==[0-9]+== ERROR: libFuzzer' "$tail_file"; then
        verdict="**FINDING** (see build-fuzz/findings/)"
    elif [ -n "$final" ]; then
        verdict="clean"
    else
        verdict="cut short (no final statistics)"
    fi
    printf '%s %s %s\n' "${seconds:--}" "${execs:--}" "$verdict"
}

# ---------------------------------------------------------------------- the run

: >"$work/descriptions"
for preset in "${presets[@]}"; do
    run_load "$preset"
    read_descriptions "$(build_dir "$preset")/test-results" >>"$work/descriptions"
done
# A load or hostile test that does not say what it does fails the run.
while IFS= read -r t; do
    [ -n "$t" ] || continue
    case $(describe_test "$t") in "?"*) say "$t recorded no description"; failed=1 ;; esac
done < <(load_tests)

say "writing $report"
mkdir -p docs
{
    cpu=$(grep -m 1 'model name' /proc/cpuinfo | sed 's/.*: //')
    echo "# Reliability"
    echo
    echo "What was tried against the programs (load held, peers killed mid-exchange,"
    echo "attacks by other users and peers, bad input) and how they came out, from the run of $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "on a machine with $(nproc) CPUs (\`nproc\`), Linux $(uname -r) ($(uname -m)), ${cpu:-unknown CPU}."
    echo "Every figure below comes from that run or from the fuzz logs it read."
    echo "Regenerate it with \`./crosstalk reliability\` (add \`--fuzz SECONDS\` to fuzz"
    echo "every target first); the script is \`scripts/reliability.sh\`."
    echo
    echo "## Load, faults and attacks"
    echo
    echo "The tests labelled \`load\` (\`*/tests/*load_test.cpp\`) and \`hostile\`"
    echo "(\`*/tests/*hostile_test.cpp\`: objects made first by user nobody, planted"
    echo "symbolic links, terminal control bytes, signals at the worst moment), each"
    echo "in private namespaces on loopback, bounded in time and count, run with"
    echo "\`ctest -L 'load|hostile' -j $(nproc)\` in the default build, then again with"
    echo "AddressSanitizer + UBSan and with ThreadSanitizer built into the programs,"
    echo "the peers and the tests."
    echo "After every run each test checks what the programs kept: descriptors"
    echo "(\`/proc/PID/fd\`), threads, and processes (children, zombies; the tests of"
    echo "peers that orphan processes become child subreapers to see them end)."
    echo "What each row tries and checks is what its test records about itself"
    echo "(GoogleTest's \`RecordProperty\` of \"programs\", \"attack\" and \"checked\")."
    echo
    echo "| test | program | load held, faults injected | checked | default | asan | tsan |"
    echo "|---|---|---|---|---|---|---|"
    while IFS= read -r t; do
        [ -n "$t" ] || continue
        echo "| \`$t\` | $(describe_test "$t") | $(outcome "$t" default) | $(outcome "$t" asan) | $(outcome "$t" tsan) |"
    done < <(load_tests)
    echo
    echo "- default: $(summary default)"
    echo "- asan: $(summary asan)"
    echo "- tsan: $(summary tsan)"
    echo
    echo "## Bad input: fuzzing"
    echo
    echo "libFuzzer targets (clang, AddressSanitizer + UBSan) that feed arbitrary bytes"
    echo "to the very code each program runs on outside input (\`./crosstalk fuzz\`)."
    echo "Figures from the last run of each, in \`build-fuzz/findings/NAME.log\`."
    echo
    echo "| target | what it feeds | run on | seconds | executions | executions/s | outcome |"
    echo "|---|---|---|---|---|---|---|"
    total_seconds=0
    total_execs=0
    targets=()
    if [ -f build-fuzz/fuzz/targets.txt ]; then
        while IFS= read -r line; do [ -n "$line" ] && targets+=("${line%%=*}"); done \
            <build-fuzz/fuzz/targets.txt
    else
        for log in build-fuzz/findings/*.log; do
            [ -f "$log" ] && targets+=("$(basename "$log" .log)")
        done
    fi
    for name in "${targets[@]}"; do
        log=build-fuzz/findings/$name.log
        if [ ! -f "$log" ]; then
            echo "| \`$name\` | $(describe_fuzz "$name") | - | - | - | - | not run |"
            continue
        fi
        read -r seconds execs verdict < <(fuzz_figures "$log")
        case $verdict in *FINDING*) failed=1 ;; esac
        rate=-
        if [[ $seconds =~ ^[0-9]+$ && $execs =~ ^[0-9]+$ && $seconds -gt 0 ]]; then
            rate=$((execs / seconds))
            total_seconds=$((total_seconds + seconds))
            total_execs=$((total_execs + execs))
        fi
        when=$(date -u -r "$log" '+%Y-%m-%d %H:%M')
        echo "| \`$name\` | $(describe_fuzz "$name") | $when | $seconds | $execs | $rate | $verdict |"
    done
    echo
    if [ ${#targets[@]} -eq 0 ]; then
        echo "No fuzz logs were found: run \`./crosstalk fuzz all SECONDS\` (or this command"
        echo "with \`--fuzz SECONDS\`)."
    else
        awk -v s="$total_seconds" -v e="$total_execs" 'BEGIN {
            printf "In all: %d executions in %.2f hours of fuzzing (runs with final statistics).\n", e, s / 3600 }'
    fi
} >"$work/report.md"
mv "$work/report.md" "$report"
say "wrote $report"

if [ "$failed" -ne 0 ]; then
    say "a load test failed or recorded no description, or a fuzz target has a finding"
    exit 1
fi
