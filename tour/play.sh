#!/usr/bin/env bash
# Play a scenario by hand: one tmux pane per program, started in order in a
# scratch directory, each titled with its program. Leaving tmux tears it all
# down: processes, FIFOs and System V objects.
#
#   play.sh BUILD_DIR SCENARIO               set up and attach
#   play.sh BUILD_DIR SCENARIO --detached    set up, print the directory, return
#   play.sh --end DIR                        tear down a detached session
#
# As root the session lives in private network, IPC, mount and PID
# namespaces: ending it kills every process of the scenario at once and the
# kernel drops its IPC objects. Otherwise it runs in the host's namespaces and
# the teardown kills the panes' process groups and removes the objects.
set -euo pipefail

die() { printf 'play: %s\n' "$*" >&2; exit 1; }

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
titles=() commands=() readies=()
installs=()
while IFS=$'\t' read -r kind a b c; do
    case $kind in
        service) titles+=("${a%% *}"); commands+=("$a"); readies+=("") ;;
        install) installs+=("$a") ;;
        pane) titles+=("$a"); commands+=("$b"); readies+=("$c") ;;
    esac
done <<<"$description"
[ ${#commands[@]} -gt 0 ] || die "scenario $name has no panes"

dir=$(mktemp -d "/tmp/crosstalk-play-$name-XXXXXX")
for i in "${installs[@]}"; do ln -s "$bin/$i" "$dir/$i"; done

# Each pane runs its command with the built programs on PATH, then keeps its
# last words on screen until the session ends.
pane_command() {
    printf 'cd %q && PATH=%q:$PATH; %s; echo; echo "[%s ended: $?]"; exec sleep infinity' \
        "$dir" "$bin" "$1" "${1%% *}"
}

first=$(pane_command "${commands[0]}")
if [ "$(id -u)" -eq 0 ]; then
    # The namespaces' init is a sleep that holds them until teardown.
    unshare --net --ipc --mount --pid --mount-proc --propagation private --kill-child -- \
        bash -c 'ip link set lo up && mount -t tmpfs tmpfs /run &&
                 tmux -S "$0/.tmux" -f /dev/null new-session -d -s play -x 220 -y 60 "$1" &&
                 exec sleep infinity' "$dir" "$first" </dev/null >/dev/null 2>&1 &
    holder=$!
else
    tmux -S "$dir/.tmux" -f /dev/null new-session -d -s play -x 220 -y 60 "$first"
    holder=
fi
printf 'holder=%s\ntour=%s\n' "$holder" "$tour" >"$dir/.play"

for _ in $(seq 100); do tmx has-session -t play 2>/dev/null && break; sleep 0.1; done
tmx has-session -t play 2>/dev/null || { teardown; die "tmux did not start"; }
tmx set -g pane-border-status top
tmx set -g pane-border-format ' #{pane_title} '
tmx set -g mouse on

wait_ready() {  # pane, text
    [ -n "$2" ] || return 0
    for _ in $(seq 100); do
        tmx capture-pane -p -t "$1" | grep -qF -- "$2" && return 0
        sleep 0.1
    done
    printf 'play: %s did not print "%s" within 10 s; going on\n' "$1" "$2" >&2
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
    wait_ready "$pane" "${readies[$i]}"
done

if [ "$detached" = --detached ]; then
    printf '%s\n' "$dir"
    exit 0
fi
printf 'play: %s is up in %s; leave tmux (Ctrl-b d) to end it\n' "$name" "$dir" >&2
TMUX= tmx attach -t play || true  # also from inside another tmux
teardown
