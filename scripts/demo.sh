#!/usr/bin/env bash
# Builds kestrune-demo and runs it: the updater's own run against the simulated
# device, in real time, in a scratch folder with a sample update file. Answer Y
# and watch the progress row; any key ends it at the close.
# When the build fails, its output (the compiler's errors) is shown and the
# script exits with 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

echo "demo: checking the packages the build needs (scripts/install-deps.sh --program)"
"$root/scripts/install-deps.sh" --program

echo "demo: building kestrune-demo in build/release (the first time takes a minute or two)"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! (cd "$root" && cmake --preset release && cmake --build --preset release --target kestrune-demo) \
    >"$log" 2>&1; then
    cat "$log" >&2
    echo "demo: the build failed; its output is above" >&2
    exit 1
fi

echo "demo: starting build/release/kestrune-demo"
echo
status=0
"$root/build/release/kestrune-demo" || status=$?
echo
echo "(exit code $status: 1 after a completed update, 0 otherwise)"
