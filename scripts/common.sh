# shellcheck shell=bash
# What the shell scripts of this tree share; sourced, never run. The script
# sets `me` (the name its errors start with) before it sources this file,
# and `die_status` if its errors end with a status other than 1.

# A step worth seeing in a long run, in bold on standard error.
say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }

# An error the script cannot go on from: named after the script, on
# standard error, then the script's exit.
# shellcheck disable=SC2154 # me comes from the sourcing script
die() { printf '%s: %s\n' "$me" "$*" >&2; exit "${die_status:-1}"; }

# The build directory of a CMake preset (as CMakePresets.json names them).
build_dir() {
    case $1 in
        default) echo build ;;
        *) echo "build-$1" ;;
    esac
}
