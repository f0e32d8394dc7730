#!/usr/bin/env bash
# Runs the built programs for real: kestrune-update against the simulated
# device served on a pseudo-terminal (kestrune-sim-pty-device) at the line's
# speed, given with --port, and kestrune-pack and kestrune-demo. Each case
# starts a fresh device and takes a second or two.
# usage: device_runs.sh KESTRUNE_UPDATE KESTRUNE_PACK KESTRUNE_DEMO SIM_PTY_DEVICE
set -u
update=$1
pack=$2
demo=$3
pty_device=$4
# shellcheck source=tests/support/pty_devices.sh
source "$(dirname "$0")/../support/pty_devices.sh"

# A device with an older main firmware and a short erase; the update file has
# 3000 bytes of image: six blocks.
DEVICE="bootloader_version 2.1
firmware_version 1.4
erase_time 200ms"
"$pack" sample 3000 1.5 Kestrune.fwu >/dev/null
BLOCKS=6

# start_device: a fresh device in dev/0; its port's path is in $port.
start_device() {
    start_devices dev "$DEVICE"
    port=${ports[0]}
}

# device_says NAME VALUE: the device's report holds this line.
device_says() {
    grep -qx "$1 $2" dev/0/device.txt
}

# --- Standard input, output or error closed -----------------------------
# Each is opened onto the null device before anything else is opened, so the
# serial port never takes its number: no console text reaches the device, and
# the device's bytes are never read as the answer.

start_device
echo y | timeout 20 setsid -w "$update" --port "$port" >&- 2>err.txt
status=$?
stop_devices
if [ "$status" -ne 1 ] || ! device_says blocks_written $BLOCKS || ! device_says blocks_refused 0; then
    fail "output closed: exit $status, the device got:" "$(tr '\n' ' ' <dev/0/device.txt)"
else
    echo "PASS output closed"
fi

start_device
timeout 20 setsid -w "$update" --port "$port" <&- >out.txt 2>err.txt
status=$?
stop_devices
if [ "$status" -ne 0 ] || ! device_says blocks_received 0 ||
    [ "$(tail -c 10 out.txt)" != $'? N \nExit.' ]; then
    fail "input closed: exit $status, the device got: $(tr '\n' ' ' <dev/0/device.txt)" \
        "output ends: $(tail -c 40 out.txt | od -c | head -3)"
else
    echo "PASS input closed: the end of the input answers N"
fi

start_device
rm -f run.log
echo y | timeout 20 setsid -w "$update" --port "$port" --log run.log >out.txt 2>&-
status=$?
stop_devices
if [ "$status" -ne 1 ] || ! device_says blocks_written $BLOCKS || grep -q 'kestrune-update:' run.log; then
    fail "error closed: exit $status, the log holds:" "$(grep 'kestrune-update:' run.log)"
else
    echo "PASS error closed"
fi

# start_program terminal|setsid ARGUMENT...: starts the program on a fresh
# device with --port and these arguments, in the background ($program), and
# waits for its question. Its standard input is input.fifo, held open on
# descriptor 6 for keys to be typed into; the case closes it at the end.
# "terminal" runs it in a terminal (script) that shows everything in out.txt,
# with the program's pid in pid.txt; "setsid" without one, its standard output
# in out.txt.
start_program() {
    local where=$1 line
    shift
    rm -f input.fifo out.txt pid.txt
    mkfifo input.fifo
    exec 6<>input.fifo
    start_device
    if [ "$where" = terminal ]; then
        line=$(printf "'%s' " "$update" --port "$port" "$@")
        timeout 20 script -qec "echo \$\$ >pid.txt; exec $line" /dev/null <&6 >out.txt 2>&1 &
    else
        # A job started with & ignores SIGINT unless told otherwise.
        env --default-signal=INT timeout 20 setsid -w "$update" --port "$port" "$@" \
            <&6 >out.txt 2>/dev/null &
    fi
    program=$!
    wait_until 10 grep -q "continue (Y or N)?" out.txt 2>/dev/null
}

# --- The status record and the log while the program waits for a key -----
# In a terminal (script), keys typed into its input FIFO. The record says
# "running" until the ending, in place of an earlier success, and holds the
# ending as soon as it is known: a run killed at its last key wait has
# completed, and its record and log say so.
if command -v script >/dev/null; then
    # run_in_terminal KEYS UNTIL: starts the program in a terminal with a
    # status file and a log, types KEYS once the question is shown, and kills
    # it (SIGKILL) once the terminal shows UNTIL.
    run_in_terminal() {
        local keys=$1 until=$2
        rm -f run.log
        printf '{"ending": "completed", "exit_code": 1}\n' >status.json
        start_program terminal --status status.json --log run.log
        [ -z "$keys" ] || printf '%s' "$keys" >&6
        wait_until 10 grep -q "$until" out.txt 2>/dev/null
        kill -KILL "$(cat pid.txt)"
        wait $program
        exec 6>&-
        stop_devices
    }

    run_in_terminal "" "continue (Y or N)?"
    if ! grep -q '^{"ending": "running", "message": null, "exit_code": null, ' status.json; then
        fail "killed at the question: the status file holds: $(cat status.json)"
    else
        echo "PASS killed at the question: the record says running"
    fi

    run_in_terminal y "Press any key to exit."
    if ! device_says blocks_written $BLOCKS ||
        ! grep -q '^{"ending": "completed", "message": "FirmWare update OK.", "exit_code": 1, ' status.json ||
        ! grep -q ' ending completed after [0-9]* ms, exit code 1$' run.log; then
        fail "completed, killed at its key wait: the status file holds: $(cat status.json)" \
            "the log ends: $(tail -3 run.log)"
    else
        echo "PASS completed, killed at its key wait: the record and the log say completed"
    fi
fi

# --- The log when a signal ends the run ----------------------------------
# The log goes to a FIFO that nobody reads until the signal has come: every
# line is still queued then. The program writes out its queue before it ends
# with the signal, within a short bound, and the reader that opens the FIFO
# right after the signal gets the whole record so far. Without a terminal the
# program waits for its answer on standard input, a FIFO nobody writes to; in
# a terminal (script), for a key nobody types.
signals=(HUP TERM INT)
command -v script >/dev/null && signals+=("TERM in a terminal")
for signal in "${signals[@]}"; do
    rm -f log.fifo got.log
    mkfifo log.fifo
    if [ "$signal" = "TERM in a terminal" ]; then
        start_program terminal --log log.fifo
    else
        start_program setsid --log log.fifo
    fi
    if [ -s pid.txt ]; then
        kill -TERM "$(cat pid.txt)"
    else
        kill -"$signal" "$(pgrep -P $program)"  # the program, under timeout
    fi
    timeout 5 cat log.fifo >got.log
    wait $program
    status=$?
    exec 6>&-
    stop_devices
    if [ "$status" -ne $((128 + $(kill -l "${signal%% *}"))) ] ||
        ! grep -q ' starts$' got.log || ! grep -q 'say "Connection OK. \\n"$' got.log ||
        ! grep -q 'say "Do you want to continue (Y or N)? "$' got.log; then
        fail "SIG$signal at the question: exit $status, the log got $(wc -l <got.log) lines: $(tail -2 got.log)"
    else
        echo "PASS SIG$signal at the question: the log holds the record so far"
    fi
done

# A log nobody ever reads holds the signal's ending only that short bound.
rm -f log.fifo
mkfifo log.fifo
start_program setsid --log log.fifo
start=$(date +%s%N)
kill -TERM "$(pgrep -P $program)"
wait $program
status=$?
ms=$((($(date +%s%N) - start) / 1000000))
exec 6>&-
stop_devices
if [ "$status" -ne 143 ] || [ "$ms" -gt 2000 ]; then
    fail "SIGTERM with a log nobody reads: exit $status after $ms ms"
else
    echo "PASS SIGTERM with a log nobody reads: ended after $ms ms"
fi

# kestrune-pack and kestrune-demo hold them open on the null device too, so
# that nothing they open takes their numbers; a write there still fails as on
# a closed descriptor.
# null_standard_descriptors PID: 0, 1 and 2 of the process are the null device.
null_standard_descriptors() {
    for fd in 0 1 2; do
        [ "$(readlink "/proc/$1/fd/$fd")" = /dev/null ] || return 1
    done
}
mkdir demo-tmp
TMPDIR=$folder/demo-tmp setsid "$demo" <&- >&- 2>&- &
demo_pid=$!
# shellcheck disable=SC2317 # called through wait_until
demo_started() { [ -n "$(ls demo-tmp)" ]; }
wait_until 5 demo_started
if ! null_standard_descriptors $demo_pid; then
    fail "kestrune-demo with its standard streams closed:" "$(ls -l /proc/$demo_pid/fd | tail -n +2)"
else
    echo "PASS kestrune-demo with its standard streams closed"
fi
kill -TERM $demo_pid
wait $demo_pid 2>/dev/null

mkfifo image.fifo
exec 3<>image.fifo
"$pack" build - 1.5 out.fwu <image.fifo >&- 2>&- 3>&- &
pack_pid=$!
sleep 0.2
if [ "$(readlink /proc/$pack_pid/fd/1)" != /dev/null ] || [ "$(readlink /proc/$pack_pid/fd/2)" != /dev/null ]; then
    fail "kestrune-pack with output and error closed:" "$(ls -l /proc/$pack_pid/fd | tail -n +2)"
else
    echo "PASS kestrune-pack with output and error closed"
fi
exec 3>&-
wait $pack_pid
"$pack" sample 10 1.0 - >&- 2>err.txt
status=$?
if [ "$status" -ne 2 ] || ! grep -q 'cannot write standard output' err.txt; then
    fail "kestrune-pack writing to a closed output: exit $status: $(cat err.txt)"
else
    echo "PASS kestrune-pack writing to a closed output fails"
fi

# kestrune-pack killed before its new file took the output's name leaves
# that file behind (".NAME.PID-N.tmp"); its next write of that name clears
# it, but not one whose writer is still at work (it holds a lock on it).
head -c 100000 /dev/zero >.out.fwu.99999-0.tmp
touch .out.fwu.99998-0.tmp
flock .out.fwu.99998-0.tmp sleep 5 &
writer=$!
sleep 0.2
"$pack" sample 1000 1.5 out.fwu >/dev/null
if [ -e .out.fwu.99999-0.tmp ] || [ ! -e .out.fwu.99998-0.tmp ] || [ ! -s out.fwu ]; then
    fail "kestrune-pack after a killed write: $(ls -a | tr '\n' ' ')"
else
    echo "PASS kestrune-pack clears what a killed write left"
fi
kill $writer 2>/dev/null
wait $writer 2>/dev/null

exit $failed
