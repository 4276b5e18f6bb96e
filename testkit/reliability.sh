#!/usr/bin/env bash
# The reliability report: runs the load, fault and attack tests (labels "load"
# and "hostile") in the default build, under AddressSanitizer + UBSan and under
# ThreadSanitizer, gathers what the fuzz targets have done
# (build-fuzz/findings/NAME.log), and
# rewrites docs/RELIABILITY.md from those real runs, with the date and the
# machine.
#
#   ./crosstalk reliability                 # builds what it needs itself
#   ./crosstalk reliability --fuzz SECONDS  # first runs every fuzz target SECONDS long
#
# Exits 1 if a load test failed or a fuzz target has a finding; the report is
# written all the same.
set -uo pipefail
cd "$(dirname "$(readlink -f "$0")")/.." || exit 2

me=reliability die_status=2
# shellcheck source=../scripts/common.sh
. scripts/common.sh

fuzz_seconds=
while [ $# -gt 0 ]; do
    case $1 in
        --fuzz)
            [[ ${2:-} =~ ^[0-9]+$ ]] || die "--fuzz needs a whole number of seconds"
            fuzz_seconds=$2
            shift 2
            ;;
        *) die "unknown argument '$1' (usage: ./crosstalk reliability [--fuzz SECONDS])" ;;
    esac
done

report=docs/RELIABILITY.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# ------------------------------------------------------------------ what is tried

# What each load test holds or injects, and what it checks afterwards. The
# figures here are what the tests do; the outcomes below come from the run.
describe_test() {
    case $1 in
        CaseFolderLoad.FiveHundredClientsAtOnceAllAnsweredExactly)
            echo "CaseFolder | 500 connect-back clients connected at once (from 127.0.0.1, .2, .3), 3 chunks each; every fifth leaves with an answer unread (reset under the service), every fifth half-closes mid-exchange | every answer byte-exact; 500 connections and 500 threads held at once; afterwards descriptors and threads back to their count before; no child; still answering" ;;
        CapsEchoLoad.SeveralCallersThousandsOfDatagramsEveryAnswerRight)
            echo "CapsEchoHost | 6 callers × 1000 datagrams (4 in flight each, up to 60 bytes, some with a NUL) and a CapsEchoCaller typing 300 lines, all at once; then a caller that vanishes with 50 datagrams unanswered | every answer right, in order, at the caller that asked (none misrouted); every datagram printed once; descriptors unchanged; no child" ;;
        CalculatorLoad.ClientsComeAndGoWhileRecountsArrive)
            echo "CalcPrimary | 40 rounds of clients closing (code 5) and new ones arriving, a SIGUSR1 recount in every round with requests in flight; 10 TripleAsker processes starting, asking, closing and ending | every reply right and from calculator A; the table as new at the end (four fit, the fifth goes to B); no reply FIFO of a closed client kept; every client process reaped" ;;
        CalculatorLoad.ClientGoneBeforeItsReplyDoesNotStallTheOthers)
            echo "CalcPrimary | a TripleAsker killed right after its request: its reply FIFO is never opened for reading | A gives up on it after 5 s with a report and answers the next client; the gone client takes no place; descriptors back to their count" ;;
        CalculatorLoad.DispatcherKilledUnderCalculatorA)
            echo "CalcPrimary | the dispatcher killed (SIGKILL) with 50 requests on their way and a TripleAsker mid-session | A ends with status 0 at the end of its input; every answer it gave whole and right; the client reports the broken FIFO and ends with status 0; nothing of the scenario left running or unreaped" ;;
        RelayLoad.RelayKilledMidExchangeAndStartedAgain)
            echo "RelayTalker | chat-relay killed mid-exchange under three RelayTalkers; five lines written while no relay runs; a new relay started | no client crashes, reports or spins (under 1 s CPU); every waiting line handed on by the new relay; descriptors and threads unchanged; the killed relay reaped" ;;
        NewsroomLoad.ScreenClosesUnderTheReaders)
            echo "AnchorDesk | 12 news items round the semaphore ring; the screen killed twice: once replaced before the next item, once not | the new screen shows the next item (nothing lost); with no screen the reader on turn ends by SIGPIPE, as readers do, without a report; the other readers keep their descriptors; nothing left unreaped" ;;
        PoolLoad.FourthClientLeavesThenTheRestAndNothingIsLeft)
            echo "PoolHost | 3 rounds: five clients, 1 MB of the parent's stream read byte for byte, the parent's client leaving mid-stream, then the children's clients | the parent reports \"Sending failed\" and ends with status 0; the orphaned children greet on, then end by SIGPIPE; the unserved fifth gets no byte; no process left" ;;
        StationHostile.RefusesAPlatformTableMadeByAnotherUser)
            echo "DepotControl | user nobody makes the platform table first (mode 0666), platform 1 free, every pid word naming a process of ours; a train then calls | refused, naming the key and uid 65534, then \"Could not create shared memory: Permission denied\", status 0; nothing listens; the named process is not signalled" ;;
        NewsroomHostile.RefusesObjectsMadeByAnotherUser)
            echo "AnchorDesk, news-editor | user nobody makes the pid table or the queue first (mode 0666) | each refused with key and owner, then the program's own report; no pid published, no message injected" ;;
        NewsroomHostile.RefusesASemaphoreSetMadeByAnotherUser)
            echo "AnchorDesk | user nobody makes the turn semaphores first (mode 0666), all at 0 | refused with key and owner, then \"Could not create semaphore: Permission denied\" (not fatal); the reader takes its news without the foreign set" ;;
        NewsroomHostile.RefusesAScreenThatIsASymbolicLink)
            echo "AnchorDesk, screen | SCREEN planted as a symbolic link to a file | both refuse (\"SCREEN refused: a symbolic link\"); the file keeps its bytes" ;;
        NewsroomHostile.ScreenShowsControlBytesEscaped)
            echo "screen | ESC ] 0 ; ... BEL ESC [ 2 J and UTF-8 written into SCREEN | shown as \\x1B]0;...\\x07\\x1B[2J, UTF-8 as it came" ;;
        NewsroomHostile.RestartAtTheStartOfAHoldIsNotLost)
            echo "AnchorDesk | SIGUSR2 raised (by a preloaded sigprocmask) between the hold handler's look at sig_rcv and its block of SIGUSR2 | the reader is not held: \"Exiting..\" follows at once" ;;
        AgentHostile.AgentRefusesAQueueMadeByAnotherUser)
            echo "Agent | user nobody makes the agent queue first (mode 0666) | refused with key and owner, then \"Could not createmessage queue: Permission denied\", status 0" ;;
        AgentHostile.CustomerRefusesObjectsMadeByAnotherUser)
            echo "customer | user nobody makes the spot table and queue first, spot 3 naming a process | refused once, status 1; no request put in the foreign queue" ;;
        ChatHostile.RefusesObjectsMadeByAnotherUser)
            echo "DuoChat, RelayTalker, chat-relay | user nobody makes the seat table or the queue first (mode 0666) | each refused with key and owner, then its own report" ;;
        ChatHostile.RefusesAServerFifoThatIsASymbolicLink)
            echo "MuxTalker, fifo-chat-server | SERVER planted as a symbolic link to a file | both refuse; the file keeps its bytes" ;;
        ChatHostile.ControlBytesInMessagesArePrintedEscaped)
            echo "MuxTalker, RelayTalker | a message holding ESC ] 0 ; ... BEL ESC [ 2 J | printed escaped, UTF-8 as it came" ;;
        CalculatorHostile.CalculatorsRefuseAHandoverSegmentMadeByAnotherUser)
            echo "CalcPrimary, calc-b | user nobody makes the handover segment first (mode 0666) | each refused with key and owner, then its own report" ;;
        ServicesHostile.ClientsPrintControlBytesOfAnswersEscaped)
            echo "caps-client, connectback-client | answers holding ESC ] 0 ; ... BEL ESC [ 2 J | printed escaped; the records travel unchanged" ;;
        DatagramHostile.EchoHostPrintsControlBytesEscapedInOneWrite)
            echo "CapsEchoHost | a datagram holding ESC ] 0 ; ... BEL ESC [ 2 J | printed escaped in one write with the next \"waiting...\"; the answer byte-exact" ;;
        DatagramHostile.ListenersPrintControlBytesEscaped)
            echo "BeaconListener, CapsEchoCaller, PayloadTap | a datagram (or answer) holding ESC ] 0 ; ... BEL ESC [ 2 J | printed escaped" ;;
        PoolHostile.ThreeMergedReportsPrintThreeLines)
            echo "PoolHost | three children report while the parent is stopped: one merged SIGUSR1 | three \"Signal Received\" lines, all before the fourth client is served" ;;
        PoolHostile.WatcherPrintsControlBytesEscaped)
            echo "PoolWatcher | a server sending ESC ] 0 ; ... BEL ESC [ 2 J | printed escaped" ;;
        TransportHostile.AcceptPeerPrintsControlBytesEscaped)
            echo "accept-peer | a data segment holding ESC ] 0 ; ... BEL ESC [ 2 J | printed escaped" ;;
        *) echo "? | (no description) | (see the test)" ;;
    esac
}

describe_fuzz() {
    case $1 in
        transport_receive_fuzz) echo "raw-IP transport: the receive path for any datagram (any IHL, any lengths)" ;;
        calc_request_fuzz) echo "CalcPrimary: request handling (table, admission, close, overflow, recount) over any request stream" ;;
        caps_filter_fuzz) echo "CapsFilter: the record loop over any byte stream on standard input" ;;
        fifo_record_fuzz) echo "MuxTalker: printing any 266-byte incoming FIFO record" ;;
        payload_fuzz) echo "PayloadTap: printing any datagram, cut as the socket cuts it, and failed receives" ;;
        xdr_decode_fuzz) echo "RPC: every XDR decoder of the three interfaces over any bytes" ;;
        *) echo "(no description)" ;;
    esac
}

# --------------------------------------------------------------------- load runs

# run_load PRESET: build it, run the load tests, keep ctest's output.
run_load() {
    local preset=$1 start end status
    say "building ($preset)"
    ./crosstalk build --preset "$preset" >"$work/build-$preset.log" 2>&1 ||
        { tail -n 30 "$work/build-$preset.log" >&2; die "build ($preset) failed"; }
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

if [ -n "$fuzz_seconds" ]; then
    say "fuzzing every target for ${fuzz_seconds}s"
    ./crosstalk fuzz all "$fuzz_seconds" || failed=1
fi
run_load default
run_load asan
run_load tsan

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
    echo "every target first); the script is \`testkit/reliability.sh\`."
    echo
    echo "## Load, faults and attacks"
    echo
    echo "The tests labelled \`load\` (\`*/tests/*_load_test.cpp\`) and \`hostile\`"
    echo "(\`*/tests/*_hostile_test.cpp\`: objects made first by user nobody, planted"
    echo "symbolic links, terminal control bytes, signals at the worst moment), each"
    echo "in private namespaces on loopback, bounded in time and count, run with"
    echo "\`ctest -L 'load|hostile' -j $(nproc)\` in the default build, then again with"
    echo "AddressSanitizer + UBSan and with ThreadSanitizer built into the programs,"
    echo "the peers and the tests."
    echo "After every run each test checks what the programs kept: descriptors"
    echo "(\`/proc/PID/fd\`), threads, and processes (children, zombies; the tests of"
    echo "peers that orphan processes become child subreapers to see them end)."
    echo
    echo "| program | load held, faults injected | checked | default | asan | tsan |"
    echo "|---|---|---|---|---|---|"
    while IFS= read -r t; do
        [ -n "$t" ] || continue
        echo "| $(describe_test "$t") | $(outcome "$t" default) | $(outcome "$t" asan) | $(outcome "$t" tsan) |"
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

[ "$failed" -eq 0 ] || { say "a load test failed or a fuzz target has a finding"; exit 1; }
