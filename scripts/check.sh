#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs every test:
# unit and full-run tests (plain and under the sanitizers), the fuzz targets
# briefly, the benchmarks once briefly, the Linux program end to end under
# QEMU, the Windows cross build and its end-to-end tests under wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)

step() { printf '\n== %s\n' "$*"; }

step "format: clang-format over the tracked C++ files"
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror

for preset in debug asan; do
    step "build and test: $preset"
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done

step "fuzz: each target for a short while on a scratch copy of its corpus"
fuzz_seconds=30
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
fuzz_scratch=$(mktemp -d)
for target in load run; do
    cp -r "fuzz/corpus/$target" "$fuzz_scratch/$target"
    if ! "build/fuzz/kestrune-fuzz-$target" -max_total_time="$fuzz_seconds" -timeout=10 \
        -artifact_prefix="$fuzz_scratch/$target-" "$fuzz_scratch/$target" \
        >"$fuzz_scratch/$target.log" 2>&1; then
        tail -n 40 "$fuzz_scratch/$target.log"
        echo "fuzz: $target failed; its log and failing input are in $fuzz_scratch"
        exit 1
    fi
    printf '%s: ' "$target"
    grep -E '^Done [0-9]+ runs' "$fuzz_scratch/$target.log"
done
rm -rf "$fuzz_scratch"

step "build: release and benchmarks"
cmake --preset release
cmake --build --preset release -j "$jobs"
for bench in build/release/kestrune-bench-*; do
    [ -x "$bench" ] || continue
    "$bench" --benchmark_min_time=0.05
done

step "demo: a whole update in real time, answered from standard input"
status=0
echo y | setsid -w build/release/kestrune-demo >build/release/demo.txt || status=$?
tail -c 120 build/release/demo.txt
echo
if [ "$status" -ne 1 ] || ! grep -q "FirmWare update OK." build/release/demo.txt; then
    echo "demo: expected a completed update and exit code 1, got $status"
    exit 1
fi

step "end to end: linux program under QEMU, through the kernel's converter driver"
tests/qemu/run.sh build/debug

step "build: windows"
cmake --preset windows
cmake --build --preset windows -j "$jobs"
cmake --build --preset windows --target package-zip

step "packages: the .deb and .tar.gz, their contents and the zip's"
cmake --build --preset release --target package
# Each package once more from another folder: the bytes must not change. The
# Linux packages are made there under umask 077, so that a mode taken from the
# builder's umask shows as a difference.
(
    umask 077
    cmake --preset release-again
    cmake --build --preset release-again -j "$jobs" --target package
)
cmake --preset windows-again
cmake --build --preset windows-again -j "$jobs" --target package-zip
packaging/check-packages.sh build/release build/windows build/release-again build/windows-again

step "web: the page in WebAssembly, its package, and the page in headless Chromium"
cmake --preset web
cmake --build --preset web -j "$jobs"
cmake --build --preset web --target package-web
# The web zip once more from another folder: the bytes must not change. Its
# files, its documents' links and the two zips' bytes are checked together.
cmake --preset web-again
cmake --build --preset web-again -j "$jobs" --target package-web
packaging/check-packages.sh --web build/web build/web-again
tests/web/run.sh build/web
tests/scenarios/node_compare.sh build/debug build/web
# The page's tests compare with this transcript of the console program.
if ! cmp build/release/demo.txt tests/web/demo-transcript.txt; then
    echo "web: the demo's transcript differs from tests/web/demo-transcript.txt"
    exit 1
fi

if [ -x tests/e2e/run.sh ]; then
    step "end to end: windows program under wine"
    tests/e2e/run.sh build/windows
fi

step "all checks passed"
