#!/usr/bin/env bash
# The same whole runs (tests/scenarios) from the Linux build and from the
# WebAssembly build under Node, on the fake clock: exit codes, simulated time,
# flash, driver calls and transcripts must be identical.
#   tests/web/compare_scenarios.sh [NATIVE_BUILD_DIR] [WEB_BUILD_DIR]
# (defaults build/debug and build/web, after the debug and web presets).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
native=${1:-$root/build/debug}
web=${2:-$root/build/web}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$native/kestrune-scenarios" >"$scratch/native.txt"
node "$web/kestrune-scenarios.js" >"$scratch/web.txt"
count=$(grep -c '^scenario ' "$scratch/native.txt")
if ! diff -u "$scratch/native.txt" "$scratch/web.txt" >"$scratch/diff.txt"; then
    head -n 60 "$scratch/diff.txt"
    echo "scenarios: the WebAssembly build differs from the Linux build"
    exit 1
fi
echo "scenarios: $count whole runs, the same exit codes, driver calls and transcripts in both builds"
