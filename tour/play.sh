#!/usr/bin/env bash
# Play a scenario by hand: one tmux pane per program, started in order in a
# scratch directory, each titled with its program, and last a shell in the
# scenario (its namespaces, its directory, the programs on PATH) with a hint
# of what to try there. Leaving tmux tears it all down: processes, FIFOs and
# System V objects.
#
#   play.sh BUILD_DIR SCENARIO               set up and attach
#   play.sh BUILD_DIR SCENARIO --detached    set up, print the directory, return
#   play.sh --end DIR                        tear down a detached session
#
# As root (or as the root of a user namespace, where ./crosstalk play puts an
# ordinary user) the session lives in private network, IPC, mount and PID
# namespaces: ending it kills every process of the scenario at once and the
# kernel drops its IPC objects. Otherwise it runs in the host's namespaces and
# the teardown kills the panes' process groups and removes the objects.
set -euo pipefail

me=play
# shellcheck source=../scripts/common.sh
. "$(dirname "$(readlink -f "$0")")/../scripts/common.sh"

tmx() { tmux -S "$dir/.tmux" "$@"; }

teardown() {
    [ -f "$dir/.play" ] || die "$dir is not a play session"
    local holder tour
    holder=$(sed -n 's/^holder=//p' "$dir/.play")
    tour=$(sed -n 's/^tour=//p' "$dir/.play")
    if [ -n "$holder" ]; then
        # The holder is unshare --kill-child: its end takes the namespaces' init,
        # and with it every process of the scenario.
        kill -KILL "$holder" 2>/dev/null || true
        wait "$holder" 2>/dev/null || true  # when it is our own child
        for _ in $(seq 50); do kill -0 "$holder" 2>/dev/null || break; sleep 0.1; done
    else
        local pid
        for pid in $(tmx list-panes -a -F '#{pane_pid}' 2>/dev/null); do
            kill -KILL -- "-$pid" 2>/dev/null || true
        done
        tmx kill-server 2>/dev/null || true
        "$tour" --clean "$dir"
    fi
    rm -rf "$dir"
}

if [ "${1:-}" = --end ]; then
    dir=${2:?usage: play.sh --end DIR}
    teardown
    exit 0
fi

build=$(readlink -f "${1:?usage: play.sh BUILD_DIR SCENARIO [--detached]}")
name=${2:?usage: play.sh BUILD_DIR SCENARIO [--detached]}
detached=${3:-}
tour=$build/tour/tour
bin=$build/bin
command -v tmux >/dev/null || die "tmux is not installed"

description=$("$tour" --describe "$name") || exit 2
titles=() commands=() readies=() untils=()
installs=() hint=
while IFS= read -r line; do
    # Fields split by tabs; an empty one stays a field of its own (IFS would
    # merge tabs around it, as it does blanks).
    IFS=$'\x1f' read -r kind a b c d <<<"${line//$'\t'/$'\x1f'}"
    case $kind in
        service) titles+=("${a%% *}"); commands+=("$a"); readies+=(""); untils+=("") ;;
        install) installs+=("$a") ;;
        pane) titles+=("$a"); commands+=("$b"); readies+=("$c"); untils+=("$d") ;;
        hint) hint=$a ;;
    esac
done <<<"$description"
[ ${#commands[@]} -gt 0 ] || die "scenario $name has no panes"

dir=$(mktemp -d "${TMPDIR:-/tmp}/crosstalk-play-$name-XXXXXX")
for i in "${installs[@]}"; do ln -s "$bin/$i" "$dir/$i"; done

# Each pane runs its command with the built programs on PATH, then keeps its
# last words on screen until the session ends.
pane_command() {
    printf 'cd %q && PATH=%q:$PATH; %s; status=$?; echo; echo "[%s ended: $status]"; exec sleep infinity' \
        "$dir" "$bin" "$1" "${1%% *}"
}

# The shell pane: the hint, then an interactive shell in the scenario.
shell_command() {
    printf 'cd %q && export PATH=%q:$PATH PS1=%q; printf "%%s\\n" %q; exec bash --norc -i' \
        "$dir" "$bin" "[$name] \\$ " "Try: ${hint:-ls}"
}

# Ready checks a pane may name (play's own: they run in the scenario's
# namespaces). The port mapper answers:
mapper_up() { rpcinfo -p >/dev/null 2>&1; }
# The port mapper lists PROGRAM, version 1, over TCP at a port on which the
# process NAME listens: NAME has registered it (not an earlier server).
registered() {
    local port
    port=$(rpcinfo -p 2>/dev/null | awk -v p="$(($1))" '$1 == p && $2 == 1 && $3 == "tcp" {print $4; exit}')
    [ -n "$port" ] && ss -Hltnp "sport = :$port" 2>/dev/null | grep -qF "((\"$2\","
}
checks="$(declare -f mapper_up registered)"

first=$(pane_command "${commands[0]}")
if [ "$(id -u)" -eq 0 ]; then
    # The namespaces' init is a sleep that holds them until teardown.
    unshare --net --ipc --mount --pid --mount-proc --propagation private --kill-child -- \
        bash -c 'ip link set lo up && mount -t tmpfs tmpfs /run &&
                 tmux -S "$0/.tmux" -f /dev/null new-session -d -s play -c "$0" -x 220 -y 60 "$1" &&
                 exec sleep infinity' "$dir" "$first" </dev/null >/dev/null 2>&1 &
    holder=$!
else
    tmux -S "$dir/.tmux" -f /dev/null new-session -d -s play -c "$dir" -x 220 -y 60 "$first"
    holder=
fi
printf 'holder=%s\ntour=%s\n' "$holder" "$tour" >"$dir/.play"

for _ in $(seq 100); do tmx has-session -t play 2>/dev/null && break; sleep 0.1; done
tmx has-session -t play 2>/dev/null || { teardown; die "tmux did not start"; }
tmx set -g pane-border-status top
tmx set -g pane-border-format ' #{pane_title} '
tmx set -g mouse on
# A window opened by hand (Ctrl-b c) is a shell in the scenario as well.
tmx set -g default-command "$(shell_command)"

# Runs a ready check in the scenario's namespaces: those of the namespaces'
# init, the holder's child.
in_scene() {
    if [ -n "$holder" ]; then
        local init
        init=$(cat "/proc/$holder/task/$holder/children" 2>/dev/null) || return 1
        nsenter -t "${init%% *}" --net --mount --ipc -- bash -c "$checks; $1"
    else
        bash -c "$checks; $1"
    fi
}

wait_ready() {  # pane, text, check
    [ -n "$2" ] || [ -n "$3" ] || return 0
    for _ in $(seq 100); do
        if [ -n "$2" ]; then
            tmx capture-pane -p -t "$1" | grep -qF -- "$2" && return 0
        else
            in_scene "$3" && return 0
        fi
        sleep 0.1
    done
    printf 'play: %s did not get ready ("%s") within 10 s; going on\n' "$1" "${2:-$3}" >&2
}

panes=()
for i in "${!commands[@]}"; do
    if [ "$i" -eq 0 ]; then
        pane=$(tmx list-panes -t play -F '#{pane_id}' | head -n 1)
    else
        pane=$(tmx split-window -t play -P -F '#{pane_id}' "$(pane_command "${commands[$i]}")")
        tmx select-layout -t play tiled >/dev/null
    fi
    tmx select-pane -t "$pane" -T "${titles[$i]}"
    panes+=("$pane")
    wait_ready "$pane" "${readies[$i]}" "${untils[$i]}"
done
pane=$(tmx split-window -t play -P -F '#{pane_id}' "$(shell_command)")
tmx select-layout -t play tiled >/dev/null
tmx select-pane -t "$pane" -T "shell (in the scenario)"
tmx select-pane -t "$pane"  # where the keyboard goes first

if [ "$detached" = --detached ]; then
    printf '%s\n' "$dir"
    exit 0
fi
# The programs that open raw sockets have the rights here; said as the
# session opens, as run by hand elsewhere they have not.
raw=()
for c in "${commands[@]}"; do
    case ${c%% *} in Client | accept-peer | HeaderForge | PayloadTap) raw+=("${c%% *}") ;; esac
done
[ ${#raw[@]} -eq 0 ] || printf '%s\n' \
    "play: ${raw[*]} open raw sockets, which take root: here they run as root of the" \
    "  scenario's namespaces; by hand elsewhere, the folder README says how to give them the rights" >&2
printf 'play: %s is up in %s; leave tmux (Ctrl-b d) to end it\n' "$name" "$dir" >&2
TMUX='' tmx attach -t play || true  # also from inside another tmux
teardown
