#!/usr/bin/env bash
# Runs the real kestrune-update with no terminal and no device, in a scratch
# folder: no update file, a damaged one, and a good one with no device; then
# the options.
# usage: program_endings.sh KESTRUNE_UPDATE KESTRUNE_PACK
set -u
update=$1
pack=$2
version=$(sed -n 's/^project(kestrune-update VERSION \([0-9.]*\).*/\1/p' \
    "$(dirname "$0")/../../CMakeLists.txt")
# shellcheck source=tests/support/e2e.sh
source "$(dirname "$0")/../support/e2e.sh"
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder"
failed=0

# expect NAME EXIT_CODE EXPECTED_OUTPUT MIN_SECONDS MAX_SECONDS [ARGUMENT...]
expect() {
    local name=$1 code=$2 expected=$3 min=$4 max=$5
    shift 5
    local start end actual status
    start=$(date +%s%N)
    # A program that hangs fails the case instead of the whole test.
    timeout $((max + 10)) setsid -w "$update" "$@" </dev/null >out.txt 2>err.txt
    status=$?
    end=$(date +%s%N)
    local ms=$(((end - start) / 1000000))
    actual=$(cat out.txt; printf x)
    if [ "$status" -ne "$code" ] || [ "$actual" != "${expected}x" ] ||
        [ "$ms" -lt $((min * 1000)) ] || [ "$ms" -gt $((max * 1000)) ]; then
        echo "FAIL $name: exit $status, ${ms} ms, output:"
        od -c out.txt | head -10
        failed=1
    else
        echo "PASS $name (${ms} ms)"
    fi
}

expect "no update file" 0 $'Update program start. \nUpdate-file not found.' 1 10

printf 'not an update file' >Kestrune.fwu
expect "damaged update file" 0 $'Update program start. \nHex-file error.' 1 10

# Standard output into a pipe whose reader has gone: each write fails, and the
# run still goes on to its ending, its pause and its exit code.
# expect_with_output_gone NAME COMMAND: COMMAND runs the program with its
# standard output on descriptor 4.
expect_with_output_gone() {
    local name=$1 command=$2 start end status
    rm -f gone
    mkfifo gone
    exec 3<>gone 4>gone 3<&-
    start=$(date +%s%N)
    bash -c "$command" </dev/null >/dev/null 2>err.txt
    status=$?
    end=$(date +%s%N)
    exec 4>&-
    local ms=$(((end - start) / 1000000))
    if [ "$status" -ne 0 ] || [ "$ms" -lt 1000 ]; then
        echo "FAIL $name: exit $status, ${ms} ms"
        failed=1
    else
        echo "PASS $name (${ms} ms)"
    fi
}
expect_with_output_gone "output gone, no terminal" "setsid -w '$update' >&4"
if command -v script >/dev/null; then
    expect_with_output_gone "output gone, in a terminal" "script -qec \"'$update' >&4\" /dev/null"
fi

"$pack" sample 1000 1.5 Kestrune.fwu >/dev/null
expect "no device" 0 $'Update program start. \nDevice not found! \n\nData exchange error.\nPress any key to exit.' 0 5
# Standard error says why.
if [ "$(cat err.txt)" != "kestrune-update: no serial port of a USB-serial converter with vendor ID 0403 found." ]; then
    echo "FAIL no device: standard error:"
    cat err.txt
    failed=1
fi

# expect_err NAME EXPECTED_START: standard error starts with these bytes.
expect_err() {
    if [ "$(head -c ${#2} err.txt)" != "$2" ]; then
        echo "FAIL $1: standard error: $(head -3 err.txt)"
        failed=1
    fi
}

# Options that end before anything is touched: no start message, no pause.
usage="$("$update" --help)"$'\n'
expect "--help" 0 "$usage" 0 1 --help
expect "-h beside a file name" 0 "$usage" 0 1 Kestrune.fwu -h
expect "--version" 0 "kestrune-update $version"$'\n' 0 1 --version
expect "unknown option" 2 "" 0 1 --port /dev/ttyUSB0 --bogus
expect_err "unknown option" $'kestrune-update: unknown option \'--bogus\'\nUsage: kestrune-update'
# A wrong option wins over the list: nothing is listed.
expect "--list --bogus" 2 "" 0 1 --list --bogus
expect_err "--list --bogus" $'kestrune-update: unknown option \'--bogus\'\nUsage: kestrune-update'
# An option where a value belongs is no value: no log named "--list".
expect "--log --list" 2 "" 0 1 --log --list
expect_err "--log --list" $'kestrune-update: option \'--log\' needs a value, not the option \'--list\'\nUsage: kestrune-update'
if [ -e ./--list ]; then
    echo "FAIL --log --list: wrote a file named --list"
    failed=1
fi
expect "--log that cannot be opened" 2 "" 0 1 --log "$folder/no/such/folder/log"
expect_err "--log that cannot be opened" "kestrune-update: cannot open log file $folder/no/such/folder/log: "

expect "--list without converters" 0 "" 0 1 --list
expect_err "--list without converters" "kestrune-update: no serial port of a USB-serial converter with vendor ID 0403 found."

# A port given by name is used and no other: one that is not there ends as no
# device does, and the log and the status record say so.
expect "--port missing" 0 $'Update program start. \nDevice not found! \n\nData exchange error.\nPress any key to exit.' 0 5 \
    --port /dev/kestrune-no-such-port --log run.log --status status.json
expect_err "--port missing" "kestrune-update: cannot open serial port /dev/kestrune-no-such-port: no such port."
if ! grep -q ' ms open(0) -> 1 in ' run.log || ! grep -q 'ending data_exchange_error after .* ms, exit code 0' run.log ||
    ! grep -q '^{"ending": "data_exchange_error", .*"new_version": "1.5", .*"port": "/dev/kestrune-no-such-port"}$' status.json; then
    echo "FAIL --port missing: log and status:"
    cat run.log status.json
    failed=1
fi

# --- The log and the status file: never the update file or each other, never
# holding the run or its exit, and a status record that is always whole. ---
no_device=$'Update program start. \nDevice not found! \n\nData exchange error.\nPress any key to exit.'
cp Kestrune.fwu kept.fwu
ln Kestrune.fwu hard-link.fwu
for arguments in "--status Kestrune.fwu" "--log ./Kestrune.fwu" "--status hard-link.fwu" \
    "--log x.json --status ./x.json"; do
    rm -f x.json
    # shellcheck disable=SC2086
    expect "$arguments" 2 "" 0 1 $arguments
    expect_err "$arguments" "kestrune-update: the "
    if ! cmp -s Kestrune.fwu kept.fwu || [ -e x.json ]; then
        echo "FAIL $arguments: the update file changed, or x.json was made"
        cp kept.fwu Kestrune.fwu
        failed=1
    fi
done

# A usage error leaves no file behind: not even a new, empty log.
expect "--status that cannot be written" 2 "" 0 1 --log new.log --status missing/s.json
expect_err "--status that cannot be written" "kestrune-update: cannot open status file missing/s.json: "
if [ -e new.log ]; then
    echo "FAIL --status that cannot be written: left new.log"
    failed=1
fi

# A read-only file is refused as a status file as it is as a log: exit 2 and
# the file as it was. (Run as nobody: root may write any file.)
unprivileged() {
    if [ "$(id -u)" -eq 0 ]; then
        setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
    else
        "$@"
    fi
}
mkdir -m 0777 shared
for option in --status --log; do
    printf 'kept\n' >shared/read-only
    chmod 0444 shared/read-only
    (cd shared && unprivileged timeout 15 "$update" $option read-only </dev/null >../out.txt 2>../err.txt)
    status=$?
    if [ "$status" -ne 2 ] || [ "$(cat shared/read-only)" != kept ] ||
        ! grep -qx "kestrune-update: cannot open ${option#--} file read-only: Permission denied" err.txt; then
        echo "FAIL $option read-only file: exit $status, the file holds $(head -c 60 shared/read-only), standard error: $(cat err.txt)"
        failed=1
    else
        echo "PASS $option read-only file"
    fi
    rm -f shared/read-only
done

# A status record to standard output's own file comes after the transcript.
timeout 15 setsid -w "$update" --status /dev/stdout </dev/null >out.txt 2>err.txt
if [ "$(head -c ${#no_device} out.txt)" != "$no_device" ] ||
    ! tail -c +$((${#no_device} + 1)) out.txt | grep -q '^{"ending": "data_exchange_error", .*}$'; then
    echo "FAIL --status /dev/stdout > out.txt:"
    cat out.txt
    failed=1
fi

# A log to standard output's own file shares its place in the file with the
# transcript: neither overwrites the other.
timeout 15 setsid -w "$update" --log /dev/stdout </dev/null >out.txt 2>err.txt
# Taking the log's lines out leaves the transcript as it is without a log.
if ! grep -q 'kestrune-update .* starts$' out.txt ||
    ! grep -q ' ending data_exchange_error after .*, exit code 0$' out.txt ||
    [ "$(perl -0pe 's/[0-9]+\.[0-9]{3} ms [^\n]*\n//g' out.txt)" != "$no_device" ]; then
    echo "FAIL --log /dev/stdout > out.txt:"
    cat out.txt
    failed=1
fi

# A FIFO gets the record once, at the ending; without a reader the program
# ends all the same and says so.
mkfifo status.fifo nobody.fifo
timeout 20 cat status.fifo >got.json &
reader=$!
expect "--status FIFO with a reader" 0 "$no_device" 0 5 --status status.fifo
wait $reader
if ! grep -q '^{"ending": "data_exchange_error", .*"exit_code": 0, .*}$' got.json; then
    echo "FAIL --status FIFO with a reader: the reader got: $(cat got.json)"
    failed=1
fi
expect "--status FIFO without a reader" 0 "$no_device" 1 5 --status nobody.fifo
if ! grep -qx 'kestrune-update: cannot write status file nobody.fifo: it was not taken within 1000 ms' err.txt; then
    echo "FAIL --status FIFO without a reader: standard error: $(cat err.txt)"
    failed=1
fi
expect "--log FIFO without a reader" 0 "$no_device" 2 6 --log nobody.fifo
if ! grep -q '^kestrune-update: [0-9]* lines of the log could not be written to nobody.fifo$' err.txt; then
    echo "FAIL --log FIFO without a reader: standard error: $(cat err.txt)"
    failed=1
fi

# Destinations that fail at once say why, and one that cannot be opened at
# all (no terminal for /dev/tty, a socket) is a usage error like any other.
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' status.socket
for arguments in "--status /dev/tty|2|cannot open status file /dev/tty: No such device or address" \
    "--log /dev/tty|2|cannot open log file /dev/tty: No such device or address" \
    "--status status.socket|2|cannot open status file status.socket: No such device or address" \
    "--status /dev/full|0|cannot write status file /dev/full: No space left on device"; do
    IFS='|' read -r option code message <<<"$arguments"
    # shellcheck disable=SC2086
    expect "$option" "$code" "$([ "$code" -eq 0 ] && printf '%s' "$no_device")" 0 5 $option
    if ! grep -qx "kestrune-update: $message" err.txt; then
        echo "FAIL $option: standard error: $(cat err.txt)"
        failed=1
    fi
done
# /proc/self/status is there, but no file can be made beside it (and only
# root may open it for writing).
expect "--status /proc/self/status" 2 "" 0 1 --status /proc/self/status
if ! grep -qx -e 'kestrune-update: cannot open status file /proc/self/status: cannot write a new file beside it: .*' \
    -e 'kestrune-update: cannot open status file /proc/self/status: Permission denied' err.txt; then
    echo "FAIL --status /proc/self/status: standard error: $(cat err.txt)"
    failed=1
fi
# A name as long as a name may be: the status file's new file beside it too.
long=$(printf 's%.0s' $(seq 245))
expect "--status with a name of 245 characters" 0 "$no_device" 0 5 --status "$long" --log "$long.log"
if ! grep -q '^{"ending": "data_exchange_error", ' "$long" || grep -qv 'no serial port' err.txt; then
    echo "FAIL --status with a name of 245 characters: standard error: $(cat err.txt)"
    failed=1
fi

# The ending is recorded before the key wait: a run killed there (here with
# no device, in a terminal) has its final record, never the last run's success.
if command -v script >/dev/null; then
    printf '{"ending": "completed", "exit_code": 1}\n' >killed.json
    mkfifo keys.fifo
    exec 5<>keys.fifo  # a keyboard nobody types on
    timeout 20 script -qec "echo \$\$ >pid.txt; exec '$update' --status killed.json" /dev/null \
        <&5 >terminal.txt 2>&1 &
    terminal=$!
    wait_until 10 grep -q "Press any key" terminal.txt 2>/dev/null
    kill -TERM "$(cat pid.txt)"
    wait $terminal
    exec 5>&-
    if ! grep -q '^{"ending": "data_exchange_error", "message": "Data exchange error.", "exit_code": 0, ' killed.json; then
        echo "FAIL killed at its key wait: the status file holds: $(cat killed.json)"
        failed=1
    else
        echo "PASS killed at its key wait"
    fi
fi
if ls -a | grep -q '\.tmp$'; then
    echo "FAIL temporary files left: $(ls -a)"
    failed=1
fi

exit $failed
