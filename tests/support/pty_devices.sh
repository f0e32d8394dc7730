# shellcheck shell=bash disable=SC2154
# Shared by the scripts that run the real kestrune-update against simulated
# devices on pseudo-terminals (tests/app/device_runs.sh,
# tests/batch/program_batch.sh). Sourced, not run: it makes a scratch folder
# and goes into it, and at the exit stops any device still running and removes
# the folder. The script sets pty_device to kestrune-sim-pty-device's path.

# shellcheck source=tests/support/e2e.sh
source "$(dirname "${BASH_SOURCE[0]}")/e2e.sh"

folder=$(mktemp -d)
device_pids=()
cleanup() {
    [ ${#device_pids[@]} -eq 0 ] || kill "${device_pids[@]}" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$folder"
}
trap cleanup EXIT
cd "$folder" || exit 2
failed=0
failures=0
passed_at=0

# fail TEXT...: a FAIL line; the script then ends with exit code 1.
fail() {
    echo "FAIL $*"
    failed=1
    failures=$((failures + 1))
}

# pass TEXT...: a PASS line, unless something has failed since the last pass.
pass() {
    [ "$failures" -gt "$passed_at" ] || echo "PASS $*"
    passed_at=$failures
}

# start_devices NAME TEXT...: one simulated device on a pseudo-terminal for
# each TEXT, in NAME/0, NAME/1 ... (NAME emptied first); their ports in $ports.
start_devices() {
    local name=$1 index=0 text
    shift
    ports=()
    device_pids=()
    rm -rf "$name"
    for text in "$@"; do
        mkdir -p "$name/$index"
        printf '%s\n' "$text" >"$name/$index/device.txt.in"
        "$pty_device" "$name/$index/device.txt.in" "$name/$index" >"$name/$index/log" 2>&1 &
        device_pids+=($!)
        index=$((index + 1))
    done
    for ((index = 0; index < $#; index++)); do
        wait_until 5 [ -s "$name/$index/pty" ] || fail "$name: device $index made no pseudo-terminal"
        ports+=("$(cat "$name/$index/pty")")
    done
}

# stop_devices: ends the devices; each writes its flash and its counts
# (device.txt) in its folder.
stop_devices() {
    [ ${#device_pids[@]} -gt 0 ] || return
    kill -TERM "${device_pids[@]}" 2>/dev/null
    wait "${device_pids[@]}" 2>/dev/null
    device_pids=()
}
