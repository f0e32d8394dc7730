#!/usr/bin/env bash
# Runs the full-run scenarios natively and in Node and compares what the two
# print, scenario by scenario, byte for byte: transcript, exit code, driver
# calls, flash digest and simulated time.
#
#   tests/scenarios/node_compare.sh BUILD_DIR_NATIVE BUILD_DIR_WASM
#
# BUILD_DIR_NATIVE holds kestrune-scenarios, BUILD_DIR_WASM
# kestrune-scenarios.js and its .wasm. Prints one line per scenario, then
# "N passed, M failed"; a scenario passes when both print the same and its
# own check holds. Exits 1 when any fails. Building the two:
#
#   cmake --preset debug && cmake --build --preset debug --target kestrune-scenarios
#   cmake -S . -B build/web -G Ninja -DCMAKE_BUILD_TYPE=Release \
#       -DCMAKE_TOOLCHAIN_FILE=/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake \
#       -DKESTRUNE_TESTS=OFF -DKESTRUNE_WERROR=ON
#   cmake --build build/web --target kestrune-scenarios
#
# (the same folder and settings as the web page's preset, where there is one:
# cmake --preset web && cmake --build --preset web --target kestrune-scenarios).
set -euo pipefail

if [[ $# -ne 2 ]]; then
    echo "usage: $0 BUILD_DIR_NATIVE BUILD_DIR_WASM" >&2
    exit 2
fi
native=$1/kestrune-scenarios
wasm=$2/kestrune-scenarios.js
for program in "$native" "$wasm"; do
    if [[ ! -f $program ]]; then
        echo "$0: $program is missing: build the kestrune-scenarios target first" >&2
        exit 2
    fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# run NAME COMMAND...: the output in $work/NAME.txt, the exit code in
# $work/NAME.code, the wall time in milliseconds in $work/NAME.ms.
run() {
    local name=$1 start code=0
    shift
    start=$(now_ms)
    "$@" >"$work/$name.txt" 2>"$work/$name.err" || code=$?
    echo "$code" >"$work/$name.code"
    echo $(($(now_ms) - start)) >"$work/$name.ms"
}
run native "$native"
run node node "$wasm"

# One file per scenario, named after it; the closing summary line apart.
split() {
    mkdir -p "$work/$1"
    awk -v dir="$work/$1" '
        /^scenario / { file = dir "/" $2; print $2 >> (dir "/.names") }
        /^scenarios [0-9]/ { file = dir "/.summary" }
        file == "" { file = dir "/.before" }
        { print > file }' "$work/$1.txt"
    touch "$work/$1/.names"
}
split native
split node

passed=0
failed=0
while read -r name; do
    a=$work/native/$name
    b=$work/node/$name
    if [[ ! -f $b ]]; then
        echo "FAIL $name: Node printed no such scenario"
        failed=$((failed + 1))
    elif ! cmp -s "$a" "$b"; then
        line=$(cmp "$a" "$b" 2>/dev/null | sed -n 's/.* line \([0-9]*\).*/\1/p' || true)
        line=${line:-$(($(wc -l <"$a") + 1))}
        echo "FAIL $name: differs from line $line"
        echo "    native: $(sed -n "${line}p" "$a" | cut -c1-160)"
        echo "    node:   $(sed -n "${line}p" "$b" | cut -c1-160)"
        failed=$((failed + 1))
    elif ! grep -qx 'check ok' "$a"; then
        echo "FAIL $name: the same in both, but its check failed: $(grep '^check' "$a")"
        failed=$((failed + 1))
    else
        echo "ok   $name ($(wc -l <"$a") lines)"
        passed=$((passed + 1))
    fi
done <"$work/native/.names"
while read -r name; do
    if [[ ! -f $work/native/$name ]]; then
        echo "FAIL $name: printed by Node only"
        failed=$((failed + 1))
    fi
done <"$work/node/.names"

# Whatever lies outside the scenarios, and how each program ended.
for side in native node; do
    if [[ -s $work/$side.err ]]; then
        echo "$side wrote to standard error:"
        sed 's/^/    /' "$work/$side.err" | head -20
    fi
done
if [[ $passed -eq 0 ]] || ! cmp -s "$work/native.txt" "$work/node.txt" ||
    [[ $(cat "$work/native.code") != 0 || $(cat "$work/node.code") != 0 ]]; then
    echo "FAIL the whole outputs: native exit $(cat "$work/native.code")," \
        "node exit $(cat "$work/node.code"), identical: $(cmp -s "$work/native.txt" \
        "$work/node.txt" && echo yes || echo no)"
    failed=$((failed + 1))
fi

echo "native $(cat "$work/native.ms") ms ($(wc -c <"$work/native.txt") bytes)," \
    "node $(cat "$work/node.ms") ms ($(wc -c <"$work/node.txt") bytes)"
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
