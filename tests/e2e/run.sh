#!/usr/bin/env bash
# End-to-end tests of the Windows program, kestrune-update.exe, under wine.
#
#   tests/e2e/run.sh [BUILD_WINDOWS_DIR]        (default: build/windows)
#
# The build folder must hold the windows preset's build: the program, the
# packing tool kestrune-pack.exe, and the test equipment in sim-dll/ (the
# simulated driver library FTD2XX.DLL, console-probe.exe, driver-probe.exe
# and start-without-handles.exe) and sim-dll-partial/ (a driver library that
# lacks an operation).
#
# Most cases run the program inside a pseudo-terminal (a tmux pane), so that it
# has a real console: keys are typed with tmux send-keys, standard output goes
# to a file (in one case to the console screen, read back from the pane), and
# after the program has ended console-probe.exe lists the key presses it left
# in the console input. The simulated library reads its device
# from sim-device.txt in the current folder and leaves sim-calls.txt (the
# driver calls, written as they happen) and sim-flash.bin there; a case with
# several devices adds sim-device-N.txt for device index N, whose record and
# flash are sim-calls-N.txt and sim-flash-N.bin. A few cases run without any
# terminal and with standard input from /dev/null, as CI does.
#
# Needs wine64 and tmux (Debian packages wine64, wine and tmux). Everything
# it makes, the wine prefix included, stays in BUILD_WINDOWS_DIR/e2e.
# Prints one PASS or FAIL line per case and ends with "N passed, M failed".
set -uo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
build_arg=${1:-$src/build/windows}
if ! build=$(cd "$build_arg" 2>/dev/null && pwd); then
    echo "run.sh: no build folder $build_arg (build the windows preset first)" >&2
    exit 2
fi

program=$build/kestrune-update.exe
sim_dll=$build/sim-dll/FTD2XX.DLL
partial_dll=$build/sim-dll-partial/FTD2XX.DLL
probe=$build/sim-dll/console-probe.exe
driver_probe=$build/sim-dll/driver-probe.exe
launcher=$build/sim-dll/start-without-handles.exe
pack=$build/kestrune-pack.exe
work=$build/e2e
VERSION=$(sed -n 's/^project(kestrune-update VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")

wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
for candidate in "$(dirname "$wine")/wineserver64" "$(dirname "$wine")/wineserver"; do
    [ -n "$wineserver" ] || { [ -x "$candidate" ] && wineserver=$candidate; }
done
objdump=$(command -v x86_64-w64-mingw32-objdump || true)

missing=()
for tool in "$wine" "${wineserver:-wineserver}" "$(command -v tmux || echo tmux)" \
    "${objdump:-x86_64-w64-mingw32-objdump}"; do
    [ -x "$tool" ] || missing+=("$tool")
done
for file in "$program" "$sim_dll" "$partial_dll" "$probe" "$driver_probe" "$launcher"; do
    [ -f "$file" ] || missing+=("$file")
done
if [ -z "${KESTRUNE_PACK:-}" ] && [ ! -f "$pack" ]; then
    missing+=("$pack")
fi
if [ ${#missing[@]} -gt 0 ]; then
    printf 'run.sh: missing: %s\n' "${missing[@]}" >&2
    exit 2
fi

export WINEPREFIX=$work/wineprefix
export WINEARCH=win64
export WINEDEBUG=-all
# No .NET or HTML engine installs when the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
export TERM=${TERM:-xterm}
unset DISPLAY WAYLAND_DISPLAY

tmux_socket=$work/tmux.sock
tmux_session=e2e
tmux_() { tmux -S "$tmux_socket" -f /dev/null "$@"; }

# Time budgets, in seconds.
HEADLESS_LIMIT=30  # a run without a terminal
STEP_LIMIT=15      # one awaited step
WAITING_PROOF=2    # longer than the one-second pause: still there means waiting for a key

# shellcheck source=tests/support/e2e.sh
source "$src/tests/support/e2e.sh"

# --- small tools ---------------------------------------------------------

# Windows form of an absolute path (wine's drive Z: is the root).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# expect_bytes FILE WHAT PRINTF-FORMAT [ARGS...]: the file holds exactly these bytes.
expect_bytes() {
    local file=$1 what=$2
    shift 2
    # shellcheck disable=SC2059
    printf "$@" >"$file.expected"
    if ! cmp -s "$file" "$file.expected"; then
        problem "$what differs: got [$(show_bytes "$file")] expected [$(show_bytes "$file.expected")]"
    fi
}

# expect_prefix FILE WHAT PRINTF-FORMAT: the file starts with these bytes.
expect_prefix() {
    local file=$1 what=$2
    shift 2
    # shellcheck disable=SC2059
    printf "$@" >"$file.expected-start"
    local size
    size=$(stat -c %s "$file.expected-start")
    if ! cmp -s -n "$size" "$file" "$file.expected-start" ||
        [ "$(stat -c %s "$file")" -lt "$size" ]; then
        problem "$what starts wrongly: got [$(show_bytes "$file")]" \
            "expected start [$(show_bytes "$file.expected-start")]"
    fi
}

expect_exit() {
    local got
    got=$(tr -d '\r\n ' 2>/dev/null <"$case_dir/run/rc.txt")
    [ "$got" = "$1" ] || problem "exit code ${got:-none}, expected $1"
}

# The driver calls the simulated library recorded so far (CR dropped).
calls() { tr -d '\r' 2>/dev/null <"$case_dir/run/sim-calls.txt"; }
count_calls() { calls | grep -cx -- "$1"; }
# The last driver call, leaving out the library's own attach and detach lines.
last_call() { calls | grep -vx -e attach -e detach | tail -1; }
has_call() { calls | grep -qx -- "$1"; }
calls_at_least() { [ "$(count_calls "$1")" -ge "$2" ]; }
exited() { [ -s "$case_dir/run/rc.txt" ]; }
finished() { [ -s "$case_dir/run/done.txt" ]; }

# The key presses console-probe.exe found unread after the program ended.
expect_key_left() {
    if ! grep -q "^down char=$1 " "$case_dir/run/keys.txt" 2>/dev/null; then
        problem "key with code $1 not left in the console input; probe saw:" \
            "$(tr '\r\n' '  ' <"$case_dir/run/keys.txt" 2>/dev/null)"
    fi
}

# expect_flash_holds FILE BLOCKS [FLASH]: the first BLOCKS blocks of flash
# (default sim-flash.bin) hold the update.
expect_flash_holds() {
    local file=$1 blocks=$2 flash=$case_dir/run/${3:-sim-flash.bin}
    if [ ! -f "$flash" ]; then
        problem "no simulated flash left behind"
        return
    fi
    expected_flash "$file" | head -c $((blocks * 512)) >"$flash.expected"
    if ! cmp -s -n $((blocks * 512)) "$flash" "$flash.expected"; then
        problem "flash differs from the update in its first $blocks blocks:" \
            "$(cmp -n $((blocks * 512)) "$flash" "$flash.expected" 2>&1 | head -1)"
    fi
}

# --- one case ------------------------------------------------------------

# new_case NAME: a fresh folder with prog/ (the program) and run/ (the current folder).
new_case() {
    case_name=$1
    case_dir=$work/cases/$case_name
    problems=()
    case_start=$(now_ms)
    rm -rf "$case_dir"
    mkdir -p "$case_dir/prog" "$case_dir/run"
    cp "$program" "$case_dir/prog/"
}

device() { printf '%s\n' "$@" >"$case_dir/run/sim-device.txt"; }
# numbered_device N LINE...: device index N, played beside device 0.
numbered_device() {
    local index=$1
    shift
    printf '%s\n' "$@" >"$case_dir/run/sim-device-$index.txt"
}
update_file() { cp "$1" "$case_dir/run/Kestrune.fwu"; }

# Starts the program in a console: a tmux pane running a batch file under
# wine's cmd, which keeps one console for the program and the probe after it.
start_in_console() {
    local run=$case_dir/run
    printf '@echo off\r\n"%s" > out.txt\r\n>rc.txt echo %%ERRORLEVEL%%\r\n"%s" > keys.txt\r\n>done.txt echo done\r\n' \
        "$(winpath "$case_dir/prog/kestrune-update.exe")" "$(winpath "$probe")" >"$run/run.bat"
    tmux_ kill-session -t "$tmux_session" 2>/dev/null
    tmux_ new-session -d -s "$tmux_session" -x 100 -y 30 \
        "cd '$run' && '$wine' cmd /c run.bat; sleep 600"
}

# Starts the program with its standard output on the console screen itself,
# with the arguments given (each a single word).
start_on_screen() {
    local run=$case_dir/run
    tmux_ kill-session -t "$tmux_session" 2>/dev/null
    tmux_ new-session -d -s "$tmux_session" -x 100 -y 30 \
        "cd '$run' && '$wine' '$case_dir/prog/kestrune-update.exe' $*; echo \$? >rc.txt; echo done >done.txt; sleep 600"
}

# The rows of the console screen, without the empty rows below the text.
screen_rows() {
    tmux_ capture-pane -p -t "$tmux_session" |
        awk '{ row[NR] = $0 } END { n = NR; while (n > 0 && row[n] == "") n--; for (i = 1; i <= n; i++) print row[i] }'
}

keys() {
    local key
    for key in "$@"; do
        tmux_ send-keys -t "$tmux_session" "$key"
        sleep 0.1
    done
}

# Waits for a step or records that it never came.
step() {
    local what=$1
    shift
    wait_until "$STEP_LIMIT" "$@" || {
        problem "gave up waiting for: $what"
        return 1
    }
}

# After the program has ended: wait for the probe, then close the pane.
end_console_case() {
    wait_until "$STEP_LIMIT" finished || problem "the program or the probe did not end"
    tmux_ kill-session -t "$tmux_session" 2>/dev/null
    # A program that hangs is stopped with everything else in this prefix
    # (only this suite's processes run there); the server then starts anew.
    if ! finished; then
        "$wineserver" -k 2>/dev/null
        "$wineserver" -w 2>/dev/null
        "$wineserver" -p 2>/dev/null
    fi
    report
}

# The key that ended the wait is still unread; then the case ends.
end_console_case_with_key() {
    wait_until "$STEP_LIMIT" finished && expect_key_left "$1"
    end_console_case
}

# Still running after longer than any pause: it waits for a key.
expect_waiting_for_key() {
    sleep "$WAITING_PROOF"
    if exited; then
        problem "ended by itself where it must wait for a key"
        return 1
    fi
}

# run_headless [ARGUMENT...]: runs the program with no terminal at all and
# standard input from $input (default /dev/null).
run_headless() {
    local run=$case_dir/run start
    start=$(now_ms)
    (cd "$run" && timeout "$HEADLESS_LIMIT" setsid -w "$wine" "$case_dir/prog/kestrune-update.exe" \
        "$@" <"${input:-/dev/null}" >out.txt 2>err.txt)
    echo $? >"$run/rc.txt"
    elapsed_ms=$(($(now_ms) - start))
}

# --- the cases -----------------------------------------------------------

START=$'Update program start. \r\n'
DEVICE_NOT_FOUND=$'Device not found! \r\n'
DATA_ERROR_END=$'\r\nData exchange error.\r\nPress any key to exit.'

# Bootloader 2.1 with main firmware 1.2, a short erase.
OLD_DEVICE=("bootloader_version 2.1" "firmware_version 1.2" "erase_time 300ms" "flash_size 65536")
VERSIONS=$'Bootloader firmware version: 2.1\r\nNew main firmware version: 1.3\r\nOld main firmware version: 1.2\r\n'
QUESTION="Do you want to continue (Y or N)? "

case_imports() {
    new_case imports-only-windows-libraries
    if ! bash "$src/packaging/check-imports.sh" "$program" "$objdump" >"$case_dir/imports.txt" 2>&1; then
        problem "$(grep -v '^import ok' "$case_dir/imports.txt" | tr '\n' ' ')"
    fi
    if grep -qi 'ftd2xx' "$case_dir/imports.txt"; then
        problem "the driver library is imported instead of loaded at run time"
    fi
    report
}

case_headless_no_file() {
    new_case headless-no-update-file
    run_headless
    expect_exit 0
    expect_bytes "$case_dir/run/out.txt" "output" '%sUpdate-file not found.' "$START"
    [ "$elapsed_ms" -ge 1000 ] || problem "ended after $elapsed_ms ms, before its one-second pause"
    report
}

case_headless_damaged_file() {
    new_case headless-damaged-file
    update_file "$work/files/damaged.fwu"
    run_headless
    expect_exit 0
    expect_bytes "$case_dir/run/out.txt" "output" '%sHex-file error.' "$START"
    [ "$elapsed_ms" -ge 1000 ] || problem "ended after $elapsed_ms ms, before its one-second pause"
    report
}

case_headless_no_device() {
    new_case headless-no-device
    update_file "$work/files/small.fwu"
    run_headless
    expect_exit 0
    expect_bytes "$case_dir/run/out.txt" "output" '%s%s%s' "$START" "$DEVICE_NOT_FOUND" \
        "$DATA_ERROR_END"
    # No console, so no key to wait for: it ends at once.
    [ "$elapsed_ms" -lt 1000 ] || problem "took $elapsed_ms ms; with no console it must not wait"
    report
}

# run_without_handles LAUNCHER-ARGUMENT...: the old device and the small file
# in the case's folder, and the program started there by the launcher without
# the standard handles its arguments name; standard input from $input
# (/dev/null when unset).
run_without_handles() {
    local run=$case_dir/run
    cp "$sim_dll" "$case_dir/prog/"
    update_file "$work/files/small.fwu"
    device "${OLD_DEVICE[@]}"
    (cd "$run" && timeout "$HEADLESS_LIMIT" setsid -w "$wine" "$launcher" "$@" \
        "$(winpath "$case_dir/prog/kestrune-update.exe")" <"${input:-/dev/null}" >out.txt 2>err.txt)
    echo $? >"$run/rc.txt"
}

# A program started without standard handles: as null, or as the value of a
# handle it does not inherit. Windows passes such a value on as it is, and a
# handle the program opens later may take it; wine turns it into null, so
# here both show that a missing handle is harmless: what the program would
# write goes nowhere, a missing input answers N, and only the driver library
# talks to the device.
case_without_standard_handles() {
    new_case without-standard-handles
    run_without_handles --foreign in,out,err
    expect_exit 0
    local run=$case_dir/run
    [ -s "$run/out.txt" ] && problem "output with no output handle: $(show_bytes "$run/out.txt")"
    has_call "write(8)" && problem "the erase command was sent with no input to answer"
    [ "$(last_call)" = close ] || problem "the link was not closed last: $(last_call)"
    report

    new_case without-output-and-error-handles
    input=$case_dir/run/answer.txt
    printf 'y' >"$input"
    run_without_handles out,err
    unset input
    expect_exit 1
    run=$case_dir/run
    [ -s "$run/out.txt" ] && problem "output with no output handle: $(show_bytes "$run/out.txt")"
    [ "$(count_calls "write(512)")" -eq "$SMALL_BLOCKS" ] ||
        problem "$(count_calls "write(512)") blocks sent, expected $SMALL_BLOCKS"
    expect_flash_holds "$work/files/small.fwu" "$SMALL_BLOCKS"
    report
}

all_blocks_sent_and_closed() {
    calls_at_least "write(512)" "$SMALL_BLOCKS" && [ "$(last_call)" = close ]
}

case_complete_update() {
    new_case complete-update
    cp "$sim_dll" "$case_dir/prog/"
    update_file "$work/files/small.fwu"
    device "${OLD_DEVICE[@]}"
    start_in_console
    step "the version query" has_call "write(4)" &&
        sleep 0.5 && keys y &&
        step "the link closed after $SMALL_BLOCKS blocks" all_blocks_sent_and_closed &&
        expect_waiting_for_key && keys k &&
        step "the end after the key" exited
    expect_exit 1
    expect_bytes "$case_dir/run/out.txt" "transcript" '%s%s%s%s%s%s%s' "$START" \
        $'Connection OK. \r\n' "$VERSIONS" "$QUESTION" $'Y \r\nErase OK.\r\n' \
        "$(progress_texts "$SMALL_IMAGE")" $'\r\nFirmWare update OK.\r\nPress any key to exit.'
    [ "$(count_calls "write(512)")" -eq "$SMALL_BLOCKS" ] ||
        problem "$(count_calls "write(512)") blocks sent, expected $SMALL_BLOCKS"
    expect_flash_holds "$work/files/small.fwu" "$SMALL_BLOCKS"
    end_console_case_with_key 107
}

case_progress_on_one_screen_row() {
    new_case progress-rewritten-on-one-screen-row
    cp "$sim_dll" "$case_dir/prog/"
    update_file "$work/files/small.fwu"
    device "${OLD_DEVICE[@]}"
    start_on_screen
    # Typed once the program runs: the terminal would echo an earlier key.
    if step "the version query" has_call "write(4)" && sleep 0.5 && keys y &&
        step "the link closed after $SMALL_BLOCKS blocks" all_blocks_sent_and_closed; then
        sleep 0.5
        # Each progress text overwrote the one before; the terminal drops
        # the blanks at the ends of rows.
        screen_rows >"$case_dir/screen.txt"
        printf '%s\n' "Update program start." "Connection OK." \
            "Bootloader firmware version: 2.1" "New main firmware version: 1.3" \
            "Old main firmware version: 1.2" "Do you want to continue (Y or N)? Y" "Erase OK." \
            "Load: 89 %" "FirmWare update OK." "Press any key to exit." >"$case_dir/screen.expected"
        cmp -s "$case_dir/screen.txt" "$case_dir/screen.expected" ||
            problem "screen differs: got [$(tr '\n' '|' <"$case_dir/screen.txt")]" \
                "expected [$(tr '\n' '|' <"$case_dir/screen.expected")]"
        expect_waiting_for_key && keys k && step "the end after the key" exited
    fi
    expect_exit 1
    expect_flash_holds "$work/files/small.fwu" "$SMALL_BLOCKS"
    end_console_case
}

case_answer_n_typed_early() {
    new_case answer-n-typed-before-the-question
    cp "$sim_dll" "$case_dir/prog/"
    update_file "$work/files/small.fwu"
    device "${OLD_DEVICE[@]}"
    start_in_console
    keys n
    step "the end after the pause" exited
    expect_exit 0
    expect_bytes "$case_dir/run/out.txt" "transcript" '%s%s%s%s%s' "$START" $'Connection OK. \r\n' \
        "$VERSIONS" "$QUESTION" $'N \r\nExit.'
    has_call "write(8)" && problem "the erase command was sent after the answer N"
    [ "$(last_call)" = close ] || problem "the link was not closed last: $(last_call)"
    end_console_case
}

case_other_keys_ignored() {
    new_case other-keys-ignored-at-the-question
    cp "$sim_dll" "$case_dir/prog/"
    update_file "$work/files/small.fwu"
    device "${OLD_DEVICE[@]}"
    start_in_console
    if step "the version query" has_call "write(4)"; then
        sleep 0.5
        # Function keys alone and with Shift or Alt, a cursor key, Esc, a
        # letter, a digit, Enter and space. (Ctrl+C is left out: wine's console
        # on a terminal ends the program on it whatever the input mode.)
        keys F1 S-F5 M-F2 F12 Up Escape x 1 Enter Space
        sleep 1
        exited && problem "the program ended on a key other than Y or N"
        has_call "write(8)" && problem "a key other than Y started the erase"
        keys n
        step "the end after N" exited
    fi
    expect_exit 0
    expect_bytes "$case_dir/run/out.txt" "transcript" '%s%s%s%s%s' "$START" $'Connection OK. \r\n' \
        "$VERSIONS" "$QUESTION" $'N \r\nExit.'
    end_console_case
}

case_abort_during_transfer() {
    new_case abort-by-key-during-transfer
    cp "$sim_dll" "$case_dir/prog/"
    update_file "$work/files/large.fwu"
    device "${OLD_DEVICE[@]}" "flash_size 131072"
    start_in_console
    step "the version query" has_call "write(4)" && sleep 0.3 && keys y &&
        step "three blocks sent" calls_at_least "write(512)" 3 && keys q &&
        step "the end after the abort" exited
    expect_exit 0
    local sent
    sent=$(count_calls "write(512)")
    [ "$sent" -lt "$LARGE_BLOCKS" ] || problem "all $sent blocks were sent despite the key"
    expect_prefix "$case_dir/run/out.txt" "transcript" '%s%s%s%s%s' "$START" \
        $'Connection OK. \r\n' "$VERSIONS" "$QUESTION" $'Y \r\nErase OK.\r\nLoad: 0 %'
    if ! tail -c 40 "$case_dir/run/out.txt" | grep -q $'%\r\nFirmware update terminated by user.$'; then
        problem "transcript does not end with the abort: [$(tail -c 80 "$case_dir/run/out.txt" | od -An -c | tr -s ' ' | tr -d '\n')]"
    fi
    [ "$(last_call)" = close ] || problem "the link was not closed last: $(last_call)"
    expect_flash_holds "$work/files/large.fwu" "$sent"
    end_console_case_with_key 113
}

# Runs a case whose device cannot be opened: "Device not found!", the data
# exchange ending, then a wait that only a key ends.
run_device_not_found() {
    start_in_console
    expect_waiting_for_key && keys k && step "the end after the key" exited
    expect_exit 0
    expect_bytes "$case_dir/run/out.txt" "transcript" '%s%s%s' "$START" "$DEVICE_NOT_FOUND" \
        "$DATA_ERROR_END"
}

case_no_driver_library() {
    new_case no-driver-library
    update_file "$work/files/small.fwu"
    run_device_not_found
    end_console_case_with_key 107
}

case_library_in_current_folder_only() {
    new_case library-only-in-current-folder-not-loaded
    cp "$sim_dll" "$case_dir/run/"
    update_file "$work/files/small.fwu"
    device "${OLD_DEVICE[@]}"
    run_device_not_found
    [ -e "$case_dir/run/sim-calls.txt" ] &&
        problem "the library in the current folder was loaded: $(calls | tr '\n' ' ')"
    end_console_case_with_key 107
}

case_library_missing_an_operation() {
    new_case library-missing-an-operation
    cp "$partial_dll" "$case_dir/prog/"
    update_file "$work/files/small.fwu"
    device "${OLD_DEVICE[@]}"
    run_device_not_found
    # Loaded, found lacking and let go, without one call.
    [ "$(calls | tr '\n' ' ')" = "attach detach " ] ||
        problem "expected the library loaded and released untouched, got: $(calls | tr '\n' ' ')"
    end_console_case_with_key 107
}

case_key_waiting_before_the_end() {
    new_case key-typed-early-ends-the-final-wait
    cp "$sim_dll" "$case_dir/prog/"
    update_file "$work/files/small.fwu"
    # The bootloader never reports its versions: a data exchange error after
    # the query's one-second wait, with a key typed during that wait.
    device "${OLD_DEVICE[@]}" "fault version * silent"
    start_in_console
    step "the version query" has_call "write(4)" && keys k &&
        step "the end, with no further key" exited
    expect_exit 0
    expect_bytes "$case_dir/run/out.txt" "transcript" '%s%s%s' "$START" $'Connection OK. \r\n' \
        "$DATA_ERROR_END"
    end_console_case_with_key 107
}

# --- main ----------------------------------------------------------------

mkdir -p "$work/files" "$work/cases"
tmux_ kill-server 2>/dev/null
suite_start=$(now_ms)

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "making the wine prefix in $WINEPREFIX"
    "$wine" wineboot -i >/dev/null 2>&1
    # Let the prefix's set-up finish before any case runs.
    "$wineserver" -w 2>/dev/null
fi
# One wine server for the whole suite, so that no case pays for its start.
"$wineserver" -p 2>/dev/null
trap '"$wineserver" -k 2>/dev/null; tmux_ kill-server 2>/dev/null' EXIT

# --- options ---------------------------------------------------------------

# The driver library beside the program and a device at index 3 in the folder.
new_options_case() {
    new_case "$1"
    cp "$sim_dll" "$case_dir/prog/"
    update_file "$work/files/small.fwu"
    device "${OLD_DEVICE[@]}" "device_index 3"
}

# Nothing was touched: the driver library was never even loaded.
expect_library_untouched() {
    [ ! -e "$case_dir/run/sim-calls.txt" ] || problem "the driver library was loaded: $(calls | tr '\n' ' ')"
}

case_options_that_touch_nothing() {
    local option name
    for option in --help -h /? --version; do
        name=${option//[^a-z]/}
        new_options_case "option-${name:-slash-question-mark}"
        run_headless "$option"
        expect_exit 0
        if [ "$option" = --version ]; then
            expect_bytes "$case_dir/run/out.txt" "output" 'kestrune-update %s\r\n' "$VERSION"
        else
            expect_prefix "$case_dir/run/out.txt" "output" 'Usage: kestrune-update [OPTION]...\r\n'
            grep -q -- "--status FILE" "$case_dir/run/out.txt" || problem "the usage lacks --status"
        fi
        expect_library_untouched
        report
    done
}

case_unknown_option() {
    local arguments
    # A wrong option wins over --list; an option is no option's value.
    for arguments in "--bogus" "--port abc" "--list --bogus" "--bogus --list" "--log --list"; do
        new_options_case "unknown-option-${arguments//[^a-z]/}"
        # shellcheck disable=SC2086
        run_headless $arguments
        expect_exit 2
        expect_bytes "$case_dir/run/out.txt" "output" ''
        expect_prefix "$case_dir/run/err.txt" "standard error" 'kestrune-update: '
        grep -q "Usage: kestrune-update" "$case_dir/run/err.txt" || problem "no usage on standard error"
        expect_library_untouched
        [ ! -e "$case_dir/run/--list" ] || problem "a log named --list was written"
        report
    done
}

# A log or status file that is the update file (by any spelling of its name,
# the case of letters included) or the other option's file: exit 2, the
# library never loaded, the update file as it was.
case_files_that_clash() {
    local arguments
    for arguments in "--status Kestrune.fwu" "--log .\\kestrune.FWU" "--log x.json --status X.JSON"; do
        new_options_case "files-that-clash-${arguments//[^a-z]/}"
        # shellcheck disable=SC2086
        run_headless $arguments
        expect_exit 2
        expect_prefix "$case_dir/run/err.txt" "standard error" 'kestrune-update: the '
        expect_library_untouched
        cmp -s "$case_dir/run/Kestrune.fwu" "$work/files/small.fwu" || problem "the update file changed"
        [ ! -e "$case_dir/run/x.json" ] || problem "x.json was made"
        report
    done
}

# --list opens and at once closes each device index, and calls nothing else.
case_list() {
    new_options_case list-device-indexes
    run_headless --list
    expect_exit 0
    expect_bytes "$case_dir/run/out.txt" "output" 'device index 3\r\n'
    local expected="attach" index
    for index in $(seq 0 15); do
        expected+=" open($index)"
        [ "$index" -eq 3 ] && expected+=" close"
    done
    [ "$(calls | tr '\n' ' ')" = "$expected detach " ] ||
        problem "driver calls: $(calls | tr '\n' ' ')"
    report
}

# update_by_port INDEX VERSIONS: --port INDEX --status status.json with the
# answer Y on standard input, ending in a completed update that showed these
# version lines.
update_by_port() {
    input=$case_dir/answer
    printf 'y' >"$input"
    run_headless --port "$1" --status status.json
    unset input
    expect_exit 1
    expect_bytes "$case_dir/run/out.txt" "transcript" '%s%s%s%s%s%s%s' "$START" \
        $'Connection OK. \r\n' "$2" "$QUESTION" $'Y \r\nErase OK.\r\n' \
        "$(progress_texts "$SMALL_IMAGE")" $'\r\nFirmWare update OK.\r\nPress any key to exit.'
}

# --port picks the device index; a wrong one is not found and no other is tried.
case_port() {
    new_options_case port-picks-device-index
    update_by_port 3 "$VERSIONS"
    [ "$(count_calls "open(3)")" -eq 2 ] && [ "$(calls | grep -c '^open')" -eq 2 ] ||
        problem "openings: $(calls | grep '^open' | tr '\n' ' ')"
    expect_flash_holds "$work/files/small.fwu" "$SMALL_BLOCKS"
    grep -q '"ending": "completed", .*"blocks_accepted": '"$SMALL_BLOCKS"', .*"port": "device index 3"}' \
        "$case_dir/run/status.json" 2>/dev/null || problem "status: $(cat "$case_dir/run/status.json" 2>&1)"
    # The record took the file's name in one step: nothing is left beside it.
    [ -z "$(find "$case_dir/run" -name '*.tmp')" ] || problem "left: $(ls "$case_dir/run")"
    report

    new_options_case port-not-there
    run_headless --port 2
    expect_exit 0
    expect_bytes "$case_dir/run/out.txt" "output" '%s%s%s' "$START" "$DEVICE_NOT_FOUND" "$DATA_ERROR_END"
    [ "$(calls | grep -v -e attach -e detach | tr '\n' ' ')" = "open(2) " ] ||
        problem "driver calls: $(calls | tr '\n' ' ')"
    report
}

# kestrune-pack.exe killed before its new file took the output's name leaves
# that file behind ("NAME.PID-N.tmp"); its next write of that name clears it,
# but not one its writer still holds open.
case_pack_clears_abandoned_files() {
    new_case pack-clears-what-a-killed-write-left
    local run=$case_dir/run
    if [ ! -f "$pack" ]; then
        notes+=("skipped: no $pack")
        report
        return
    fi
    head -c 100000 /dev/zero >"$run/out.fwu.99999-0.tmp"
    touch "$run/out.fwu.other.tmp"
    (cd "$run" && "$wine" "$pack" sample 1000 1.3 out.fwu >/dev/null 2>&1)
    [ -s "$run/out.fwu" ] || problem "no out.fwu written"
    [ -e "$run/out.fwu.99999-0.tmp" ] && problem "the abandoned file is still there"
    [ -e "$run/out.fwu.other.tmp" ] || problem "a file of another name was removed"
    report
}

# --- several devices ---------------------------------------------------------

# The record of device N (0: sim-calls.txt) on one line, CR dropped.
record_of() {
    local name=sim-calls.txt
    [ "$1" -eq 0 ] || name=sim-calls-$1.txt
    tr -d '\r' 2>/dev/null <"$case_dir/run/$name" | tr '\n' ' '
}

# expect_record N CALLS: device N's record holds exactly these calls.
expect_record() {
    [ "$(record_of "$1")" = "$2 " ] || problem "device $1's record: $(record_of "$1" | cut -c1-400)"
}

# --list over devices 0, 1, 2 and 4 of which 1 has a bad description and 2
# is unplugged at its first open: each device answers only its own index, the
# faulted ones change nothing for the others, and device 0 takes the opens of
# the indexes nobody plays.
case_list_several_devices() {
    new_options_case list-several-devices
    device "${OLD_DEVICE[@]}"
    numbered_device 1 "${OLD_DEVICE[@]}" "device_index 0"
    numbered_device 2 "${OLD_DEVICE[@]}" "fault open 1 drop"
    numbered_device 4 "${OLD_DEVICE[@]}"
    run_headless --list
    expect_exit 0
    expect_bytes "$case_dir/run/out.txt" "output" 'device index 0\r\ndevice index 4\r\n'
    local expected="attach open(0) close" index
    for index in 3 $(seq 5 15); do
        expected+=" open($index)"
    done
    expect_record 0 "$expected detach"
    expect_record 1 "attach config error: device_index 0 in a file of device index 1 detach"
    expect_record 2 "attach open(2) detach"
    expect_record 4 "attach open(4) close detach"
    report
}

# --port 2 of three devices with settings of their own: only device 2 hears a
# call and is written; devices 0 and 1 are loaded with the library and
# nothing more.
case_port_of_several_devices() {
    new_options_case port-picks-one-of-several-devices
    device "${OLD_DEVICE[@]}"
    numbered_device 1 "${OLD_DEVICE[@]}"
    numbered_device 2 "${OLD_DEVICE[@]}" "bootloader_version 2.2" "firmware_version 1.1"
    update_by_port 2 $'Bootloader firmware version: 2.2\r\nNew main firmware version: 1.3\r\nOld main firmware version: 1.1\r\n'
    local openings
    openings=$(record_of 2 | grep -o 'open([0-9]*)' | tr '\n' ' ')
    [ "$openings" = "open(2) open(2) " ] || problem "device 2's openings: $openings"
    expect_flash_holds "$work/files/small.fwu" "$SMALL_BLOCKS" sim-flash-2.bin
    expect_record 0 "attach detach"
    expect_record 1 "attach detach"
    if [ -e "$case_dir/run/sim-flash.bin" ] || [ -e "$case_dir/run/sim-flash-1.bin" ]; then
        problem "a device that was never called has its flash saved"
    fi
    grep -q '"port": "device index 2"}' "$case_dir/run/status.json" 2>/dev/null ||
        problem "status: $(cat "$case_dir/run/status.json" 2>&1)"
    report
}

# Three devices opened and driven at once, each from a thread of its own (the
# first opens race with the loading of the library), through the
# program's own driver; device 1 is unplugged at its fifth write. Every
# device's record holds its own calls in its own order, and the others end
# as if device 1 were fine.
case_devices_driven_at_once() {
    new_case several-devices-driven-at-once
    cp "$sim_dll" "$driver_probe" "$case_dir/prog/"
    device "flash_size 512"
    numbered_device 1 "flash_size 512" "fault write 5 drop"
    numbered_device 2 "flash_size 512"
    local rounds=200
    (cd "$case_dir/run" && timeout "$HEADLESS_LIMIT" "$wine" "$case_dir/prog/driver-probe.exe" \
        "$rounds" 0 1 2 >out.txt 2>err.txt)
    # Device 1: four rounds and the set_timeouts of the fifth went through.
    expect_bytes "$case_dir/run/out.txt" "probe's output" '%s\r\n' \
        "index 0: open 0, 0 of 600 calls failed, close 0" \
        "index 1: open 0, 587 of 600 calls failed, close 4" \
        "index 2: open 0, 0 of 600 calls failed, close 0"
    local index expected
    for index in 0 1 2; do
        expected="attach open($index)"
        for _ in $(seq "$rounds"); do
            expected+=" set_timeouts(0,0) write($((index + 1))) read($((index + 1)))"
        done
        expect_record "$index" "$expected close detach"
    done
    report
}

# A batch of three devices found with --all, device 1 unplugged in the middle
# of its transfer: one table, one question, the others' records, flash and
# endings as each alone would have them (a single run with --port), the
# record of the batch read strictly, the log's lines each after its port.
BATCH_TABLE=$'Port            Bootloader  Old main firmware  New main firmware\r\ndevice index 0  2.1         1.2                1.3\r\ndevice index 1  2.1         1.2                1.3\r\ndevice index 2  2.2         1.1                1.3\r\n'
batch_devices() {
    device "${OLD_DEVICE[@]}"
    numbered_device 1 "${OLD_DEVICE[@]}" "fault echo 4 drop"
    numbered_device 2 "${OLD_DEVICE[@]}" "bootloader_version 2.2" "firmware_version 1.1"
}

# A device's record from its first opening at the speed of a run on, without
# the opens and closes of --all's look at the device indexes.
run_record_of() {
    record_of "$1" | sed 's/^attach //; s/ detach $//; s/^open([0-9]*) close //' |
        sed 's/^\(open(\([3-9]\|1[0-5]\)) \)*//'
}

case_batch_of_three_devices() {
    new_options_case batch-of-three-devices
    batch_devices
    input=$case_dir/answer
    printf 'y' >"$input"
    run_headless --all --status status.json --log run.log
    unset input
    expect_exit 0
    expect_prefix "$case_dir/run/out.txt" "transcript" '%s%s%s' "$START" "$BATCH_TABLE" \
        $'Do you want to continue (Y or N)? Y \r\n'
    tail -c 200 "$case_dir/run/out.txt" | tr -d '\r' | tail -5 | head -4 >"$case_dir/summary.txt"
    printf '%s\n' "device index 0  FirmWare update OK." "device index 1  Data exchange error." \
        "device index 2  FirmWare update OK." "2 of 3 devices updated" >"$case_dir/summary.expected"
    cmp -s "$case_dir/summary.txt" "$case_dir/summary.expected" ||
        problem "summary: [$(tr '\n' '|' <"$case_dir/summary.txt")]"
    sed 's/\r$//' "$case_dir/run/out.txt" | grep -q $'\r' && problem "a row was drawn in place in a file"
    expect_flash_holds "$work/files/small.fwu" "$SMALL_BLOCKS"
    expect_flash_holds "$work/files/small.fwu" "$SMALL_BLOCKS" sim-flash-2.bin
    python3 "$src/tests/batch/check_status.py" "$case_dir/run/status.json" running=false \
        exit_code=0 device_count=3 completed_count=2 "devices.0.port=device index 0" \
        devices.0.ending=completed devices.1.ending=data_exchange_error \
        devices.1.blocks_accepted=3 devices.2.ending=completed devices.2.old_version='"1.1"' \
        >"$case_dir/status-check.txt" || problem "status: $(cat "$case_dir/status-check.txt")"
    local index
    for index in 0 1 2; do
        grep -q "^device index $index: .* write(.*, 512) -> 0" "$case_dir/run/run.log" ||
            problem "the log has no block for device index $index"
    done
    local batch_dir=$case_dir
    local -a records=([0]="$(run_record_of 0)" [2]="$(run_record_of 2)")
    report

    # Each clean device alone, by --port, beside the same faulted device.
    local alone
    for index in 0 2; do
        new_options_case "batch-device-$index-alone"
        batch_devices
        input=$case_dir/answer
        printf 'y' >"$input"
        run_headless --port "$index"
        unset input
        expect_exit 1
        alone=$(record_of "$index" | sed 's/^attach //; s/ detach $//')
        # Device 0 also takes the opens of the indexes nobody plays: none here.
        [ "${records[index]}" = "$alone" ] ||
            problem "device $index's calls in the batch differ from its calls alone:" \
                "$(diff <(tr ' ' '\n' <<<"${records[index]}") <(tr ' ' '\n' <<<"$alone") | head -5 | tr '\n' ' ')"
        report
    done
    case_dir=$batch_dir
}

batch_summary_shown() { screen_rows | grep -q "devices updated"; }
batch_question_shown() { screen_rows | grep -q "^Do you want to continue (Y or N)?"; }
# Longer than the batch's quiet while before a key counts (1.2 s).
BATCH_QUIET=2

# The same batch on the console screen: one row per device, drawn in place.
case_batch_rows_in_place() {
    new_options_case batch-rows-in-place
    batch_devices
    start_on_screen --all
    if step "the question" batch_question_shown && sleep "$BATCH_QUIET" && keys y &&
        step "the end of the batch" batch_summary_shown; then
        sleep 0.5
        screen_rows | sed -n '/^Do you want/,$p' >"$case_dir/screen.txt"
        printf '%s\n' "Do you want to continue (Y or N)? Y" \
            "device index 0  FirmWare update OK.  100 %  8 of 8 blocks" \
            "device index 1  Data exchange error.   37 %  3 of 8 blocks" \
            "device index 2  FirmWare update OK.  100 %  8 of 8 blocks" \
            "device index 0  FirmWare update OK." "device index 1  Data exchange error." \
            "device index 2  FirmWare update OK." "2 of 3 devices updated" \
            "Press any key to exit." >"$case_dir/screen.expected"
        cmp -s "$case_dir/screen.txt" "$case_dir/screen.expected" ||
            problem "screen: [$(tr '\n' '|' <"$case_dir/screen.txt")]"
        expect_waiting_for_key && keys k && step "the end after the key" exited
    fi
    expect_exit 0
    end_console_case
}

# A y typed while the devices are reached is gone when the batch's question
# appears, from the console's input as well: nothing is erased, and the
# question waits for a key pressed after it; N then leaves every device alone.
case_batch_y_typed_early() {
    new_options_case batch-y-typed-before-the-question
    device "${OLD_DEVICE[@]}"
    numbered_device 1 "${OLD_DEVICE[@]}"
    start_on_screen --all
    if step "the driver library loaded" has_call attach; then
        keys y
        batch_question_shown && problem "the y came after the question: the case shows nothing"
        if step "the question" batch_question_shown && sleep "$BATCH_QUIET"; then
            exited && problem "ended without an answer"
            keys n
            step "the end after N" exited
        fi
    fi
    expect_exit 0
    screen_rows | grep -qx "Do you want to continue (Y or N)? N" ||
        problem "screen: [$(screen_rows | tr '\n' '|')]"
    local index
    for index in 0 1; do
        record_of "$index" | grep -q 'write(8)' && problem "device $index was sent the erase"
    done
    end_console_case
}

# Update files: a small one for whole updates and a larger one to abort.
SMALL_IMAGE=4000
LARGE_IMAGE=60000
SMALL_BLOCKS=$(((SMALL_IMAGE + 511) / 512))
LARGE_BLOCKS=$(((LARGE_IMAGE + 511) / 512))
make_update() {
    if [ -n "${KESTRUNE_PACK:-}" ]; then
        (cd "$work/files" && "$KESTRUNE_PACK" sample "$1" 1.3 "$2" >/dev/null)
    else
        (cd "$work/files" && "$wine" "$pack" sample "$1" 1.3 "$2" >/dev/null 2>&1)
    fi
    [ -s "$work/files/$2" ] || {
        echo "run.sh: could not make $2 with kestrune-pack" >&2
        exit 2
    }
}
make_update "$SMALL_IMAGE" small.fwu
make_update "$LARGE_IMAGE" large.fwu
# The same file with one image byte changed.
cp "$work/files/small.fwu" "$work/files/damaged.fwu"
printf '\x5a' | dd of="$work/files/damaged.fwu" bs=1 seek=100 conv=notrunc status=none
cmp -s "$work/files/small.fwu" "$work/files/damaged.fwu" &&
    printf '\xa5' | dd of="$work/files/damaged.fwu" bs=1 seek=100 conv=notrunc status=none

echo "wine prefix and update files ready ($(($(now_ms) - suite_start)) ms)"

case_imports
case_headless_no_file
case_headless_damaged_file
case_headless_no_device
case_without_standard_handles
case_no_driver_library
case_library_in_current_folder_only
case_library_missing_an_operation
case_complete_update
case_progress_on_one_screen_row
case_answer_n_typed_early
case_other_keys_ignored
case_abort_during_transfer
case_key_waiting_before_the_end
case_options_that_touch_nothing
case_unknown_option
case_files_that_clash
case_list
case_port
case_pack_clears_abandoned_files
case_list_several_devices
case_port_of_several_devices
case_devices_driven_at_once
case_batch_of_three_devices
case_batch_rows_in_place
case_batch_y_typed_early

echo "end to end: $(($(now_ms) - suite_start)) ms"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
