#!/usr/bin/env bash
# The real kestrune-update updating four devices at once, each served on a
# pseudo-terminal of its own in real time at the line's speed, with no
# terminal (the answer from standard input): a whole batch with one device
# that refuses every block; then a batch killed in the middle of the
# transfer, whose record must say "running" for every unfinished device and
# never keep the earlier success; then the rerun that completes.
# usage: program_batch.sh KESTRUNE_UPDATE KESTRUNE_PACK KESTRUNE_SIM_PTY_DEVICE CHECK_STATUS
set -u
update=$1
pack=$2
pty_device=$3
check_status=$4
# shellcheck source=tests/support/pty_devices.sh
source "$(dirname "$0")/../support/pty_devices.sh"

DEVICE="firmware_version 1.4
erase_time 300ms"
REFUSING="$DEVICE
fault block_answer * refuse"

port_options() {
    local port
    for port in "${ports[@]}"; do
        printf -- '--port\n%s\n' "$port"
    done
}

# expect_flash_holds_image FOLDER: the device's flash starts with the image.
expect_flash_holds_image() {
    cmp -s -n "$image_length" "$1/flash.bin" image.bin ||
        fail "$1: the flash does not hold the image"
}

# make_update_file BLOCKS: Kestrune.fwu, whose image fills BLOCKS blocks, the
# last one partly; the image alone in image.bin, its length in $image_length.
make_update_file() {
    "$pack" sample $(($1 * 512 - 100)) 1.5 Kestrune.fwu >/dev/null || exit 2
    image_length=$(($(stat -c %s Kestrune.fwu) - 4))
    head -c "$image_length" Kestrune.fwu >image.bin
}

make_update_file 16

# --- two names of one port: a usage error, nothing touched --------------------
start_devices alias "$DEVICE"
ln -s "${ports[0]}" alias-link
setsid -w "$update" --port "${ports[0]}" --port alias-link --status alias.json </dev/null \
    >out.txt 2>err.txt
status=$?
stop_devices
[ "$status" -eq 2 ] || fail "two names of one port: exit code $status, expected 2"
grep -q "^kestrune-update: ports '${ports[0]}' and 'alias-link' are one port$" err.txt ||
    fail "two names of one port: $(head -1 err.txt)"
[ ! -e alias.json ] || fail "two names of one port: a status file was written"
grep -q "^blocks_received 0$" alias/0/device.txt && grep -q "^speeds$" alias/0/device.txt ||
    fail "two names of one port: the device was touched: $(tr '\n' ' ' <alias/0/device.txt)"
pass "two names of one port"

# --- a whole batch, one device refusing every block ---------------------------
start_devices whole "$DEVICE" "$DEVICE" "$REFUSING" "$DEVICE"
mapfile -t options < <(port_options)
start=$(date +%s%N)
echo y | timeout 60 setsid -w "$update" "${options[@]}" --status status.json --log run.log \
    >out.txt 2>err.txt
status=$?
ms=$((($(date +%s%N) - start) / 1000000))
stop_devices
[ "$status" -eq 0 ] || fail "whole batch: exit code $status, expected 0 (one device failed)"
for index in 0 1 3; do
    expect_flash_holds_image "whole/$index"
done
grep -q "^blocks_written 0$" whole/2/device.txt || fail "the refusing device took a block"
python3 "$check_status" status.json running=false exit_code=0 device_count=4 \
    completed_count=3 devices.0.ending=completed devices.1.ending=completed \
    devices.2.ending=data_exchange_error devices.2.refusals=20 devices.3.ending=completed \
    "devices.0.port=${ports[0]}" "devices.3.port=${ports[3]}" devices.0.exit_code=1 ||
    fail "whole batch: the status record"
# Whole lines only: nothing drawn in place into a file.
if grep -q $'[\r\x1b]' out.txt; then
    fail "whole batch: the output has carriage returns or escapes"
fi
tail -6 out.txt | head -5 >summary.txt
printf '%s  FirmWare update OK.\n' "${ports[0]}" "${ports[1]}" >expected.txt
printf '%s  Data exchange error.\n' "${ports[2]}" >>expected.txt
printf '%s  FirmWare update OK.\n' "${ports[3]}" >>expected.txt
printf '3 of 4 devices updated\n' >>expected.txt
diff summary.txt expected.txt >/dev/null ||
    fail "whole batch: the summary: $(cat summary.txt)"
[ "$(tail -c 22 out.txt)" = "Press any key to exit." ] || fail "whole batch: the last words"
for port in "${ports[@]}"; do
    grep -q "^$port: .* write(.*, 512) -> 0" run.log || fail "the log has no block for $port"
done
pass "whole batch (${ms} ms)"

# --- killed in the middle of the transfer, then the rerun ----------------------
make_update_file 48
start_devices killed "$DEVICE" "$DEVICE" "$DEVICE" "$DEVICE"
mapfile -t options < <(port_options)
rm -f run.log
echo y >answer.txt
setsid -w "$update" "${options[@]}" --status status.json --log run.log <answer.txt \
    >out.txt 2>err.txt &
runner=$!
# Every device has had a few blocks: then the kill.
# shellcheck disable=SC2317 # called through wait_until
blocks_logged() { [ -e run.log ] && [ "$(grep -c ' write(.*, 512) -> 0' run.log)" -ge 12 ]; }
wait_until 10 blocks_logged
# setsid runs the program in its own place, or in a child when it must.
kill -KILL $(pgrep -P "$runner") "$runner" 2>/dev/null
wait "$runner" 2>/dev/null
python3 "$check_status" status.json running=true exit_code=null device_count=4 \
    completed_count=0 devices.0.ending=running devices.1.ending=running \
    devices.2.ending=running devices.3.ending=running ||
    fail "killed batch: the record after the kill"
pass "killed batch leaves \"running\""

# Killed in the middle of a block, the program leaves each device waiting for
# the rest of it: the operator switches the devices off and on. A converter's
# port leaves exclusive mode at its last close; a pseudo-terminal whose other
# side the device keeps open does not: do here what the last close does
# (root may open a port in exclusive mode).
kill -USR1 "${device_pids[@]}"
for port in "${ports[@]}"; do
    python3 -c 'import fcntl, os, sys, termios
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
fcntl.ioctl(fd, termios.TIOCNXCL)' "$port" || fail "cannot take $port out of exclusive mode"
done

# The devices wait in their bootloaders with their flash partly written.
echo y | timeout 90 setsid -w "$update" "${options[@]}" --status status.json >out.txt 2>err.txt
status=$?
stop_devices
[ "$status" -eq 1 ] || fail "rerun: exit code $status, expected 1: $(tail -6 out.txt)"
for index in 0 1 2 3; do
    expect_flash_holds_image "killed/$index"
done
python3 "$check_status" status.json running=false exit_code=1 completed_count=4 ||
    fail "rerun: the status record"
pass "rerun completes"
exit "$failed"
