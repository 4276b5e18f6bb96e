#!/usr/bin/env bash
# The launcher's checks before a verb runs anything: with stubs on PATH in
# place of the system's tools, each verb that plays scenarios must stop with
# the message of the case and a non-zero status, having installed and built
# nothing. The launcher runs from a copy, so a check that lets a verb
# through reaches the cmake stub, never the real tree.
#
#   launcher_test.sh SOURCE_DIR
set -u
src=${1:?usage: launcher_test.sh SOURCE_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree/scripts" "$work/tree/tour" "$work/stubs"
cp "$src/crosstalk" "$work/tree/"
cp "$src/scripts/common.sh" "$work/tree/scripts/"
cp "$src/tour/play.sh" "$work/tree/tour/"

# stub NAME BODY: a command on PATH that runs BODY (bash).
stub() { printf '#!/usr/bin/env bash\n%s\n' "$2" >"$work/stubs/$1" && chmod +x "$work/stubs/$1"; }

# Who we are: STUB_UID (0 or an ordinary user's).
stub id '[ "${1:-}" = -u ] && { echo "$STUB_UID"; exit; }
[ "${1:-}" = -un ] && { echo student; exit; }
exec /usr/bin/id "$@"'
# Installed unless named in STUB_MISSING.
stub dpkg-query 'for p in $STUB_MISSING; do [ "$p" = "${!#}" ] && exit 1; done
printf "install ok installed"'
# What must never run: each leaves its name in the log.
for tool in apt-get cmake ctest tmux npm; do
    stub "$tool" "echo $tool \"\$@\" >>\"$work/ran\"; exit 1"
done
# unshare: STUB_UNSHARE=refuse fails every call, =refuse-user those that
# make a user namespace; otherwise it runs its command here.
stub unshare 'case ${STUB_UNSHARE:-} in
    refuse) echo "unshare: unshare failed: Operation not permitted" >&2; exit 1 ;;
    refuse-user) [[ " $* " == *" --user "* ]] && { echo "unshare: unshare failed: Operation not permitted" >&2; exit 1; } ;;
esac
while [ $# -gt 0 ]; do
    case $1 in
        --) shift; break ;;
        --propagation) shift 2 ;;
        -*) shift ;;
        *) break ;;
    esac
done
exec "$@"'
# The privileged steps inside the namespaces: STUB_REFUSE names those refused.
stub mount '[[ " ${STUB_REFUSE:-} " == *" mount "* ]] && { echo "mount: /run: permission denied." >&2; exit 32; }; exit 0'
stub ip '[[ " ${STUB_REFUSE:-} " == *" ip "* ]] && { echo "RTNETLINK answers: Operation not permitted" >&2; exit 2; }; exit 0'
# The kernel's settings: STUB_SYSCTL holds NAME=VALUE words.
stub sysctl 'for s in ${STUB_SYSCTL:-}; do [ "${s%%=*}" = "${!#}" ] && { echo "${s#*=}"; exit 0; }; done; exit 255'
stub getsubids 'echo "0: student 100000 65536"'

verbs=("demo" "test" "play calculator" "trace calculator" "report")

# case|uid|missing|unshare|refused|sysctl|expected message
cases=(
    "packages missing, not root|1000|tshark uidmap||||sudo apt-get install -y --no-install-recommends tshark uidmap"
    "root, no namespace rights (a plain container)|0||refuse|||cannot make private namespaces here (unshare: unshare failed: Operation not permitted)"
    "root, mount refused in the namespaces|0|||mount||cannot make private namespaces here (mount: /run: permission denied.)"
    "user namespaces forbidden by the kernel|1000||refuse-user||kernel.unprivileged_userns_clone=0|sudo sysctl -w kernel.unprivileged_userns_clone=1"
    "no user namespaces allowed at all|1000||refuse-user||user.max_user_namespaces=0|user namespaces are forbidden here (user.max_user_namespaces = 0)"
    "a security module strips the namespace's rights|1000|||ip|kernel.apparmor_restrict_unprivileged_userns=1|sudo sysctl -w kernel.apparmor_restrict_unprivileged_userns=0"
    "user namespaces refused by no setting|1000||refuse-user|||no kernel
  setting forbids them"
)

failures=0
for entry in "${cases[@]}"; do
    IFS='|' read -r -d '' what uid missing unshare refused sysctl expected <<<"$entry" || true
    expected=${expected%$'\n'}
    for verb in "${verbs[@]}"; do
        rm -f "$work/ran"
        # shellcheck disable=SC2086  # the verb's words
        err=$(env PATH="$work/stubs:$PATH" STUB_UID="$uid" STUB_MISSING="$missing" \
            STUB_UNSHARE="$unshare" STUB_REFUSE="$refused" STUB_SYSCTL="$sysctl" \
            "$work/tree/crosstalk" $verb 2>&1 </dev/null >/dev/null)
        status=$?
        problem=
        if [ "$status" -eq 0 ]; then
            problem="ended with status 0"
        elif [[ "$err" != *"$expected"* ]]; then
            problem="did not say: $expected"
        elif [ -s "$work/ran" ]; then
            problem="ran $(head -n 1 "$work/ran") before stopping"
        fi
        if [ -n "$problem" ]; then
            printf 'FAIL %s: ./crosstalk %s %s; it said:\n%s\n\n' "$what" "$verb" "$problem" "$err"
            failures=$((failures + 1))
        fi
    done
done

# Listing the scenarios needs no namespaces: with them forbidden, demo --list
# goes on to build the tour (the cmake stub), and says nothing on stdout but
# the list.
rm -f "$work/ran"
out=$(env PATH="$work/stubs:$PATH" STUB_UID=1000 STUB_MISSING= STUB_UNSHARE=refuse \
    "$work/tree/crosstalk" demo --list 2>/dev/null </dev/null)
if ! grep -q '^cmake --preset default' "$work/ran" 2>/dev/null || [ -n "$out" ]; then
    printf 'FAIL demo --list as a user without namespaces: ran [%s], stdout [%s]\n' \
        "$(tr '\n' ';' <"$work/ran" 2>/dev/null)" "$out"
    failures=$((failures + 1))
fi

[ "$failures" -eq 0 ] && echo "every verb stopped as it should in each of the ${#cases[@]} cases"
exit $((failures > 0))
