#!/usr/bin/env bash
# Runs packaging/source-date-epoch.cmake with a stand-in git in front of the
# real one: the packages' time is SOURCE_DATE_EPOCH when set, else the last
# commit's; a checkout whose git fails stops the build with git's own words,
# never a made-up time; only a source folder that is no checkout has the
# fixed time.
# usage: source_date_epoch.sh CMAKE SOURCE_DATE_EPOCH_SCRIPT
set -u
cmake=$1
script=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

mkdir -p "$work/bin" "$work/checkout/.git" "$work/unpacked"
# git as the test wants it: GIT_ANSWER is what it prints, GIT_STATUS its exit.
cat >"$work/bin/git" <<'GIT'
#!/bin/sh
echo "$GIT_ANSWER"
[ "$GIT_STATUS" -eq 0 ] || echo "$GIT_ANSWER" >&2
exit "$GIT_STATUS"
GIT
chmod +x "$work/bin/git"

# expect NAME SOURCE_DIR EXIT WRITTEN MESSAGE [ENV...]: runs the script with
# ENV; it must end with EXIT, leave WRITTEN in the output file (empty: no
# file) and say MESSAGE on its error output (empty: nothing).
expect() {
    local name=$1 source=$2 code=$3 written=$4 message=$5 status=0 actual=
    shift 5
    rm -f "$work/epoch.txt"
    env -u SOURCE_DATE_EPOCH PATH="$work/bin:$PATH" "$@" \
        "$cmake" -DSOURCE_DIR="$source" -DOUTPUT="$work/epoch.txt" -P "$script" \
        >"$work/out" 2>"$work/err" || status=$?
    [ -f "$work/epoch.txt" ] && actual=$(cat "$work/epoch.txt")
    if [ "$status" -ne "$code" ] || [ "$actual" != "$written" ] ||
        { [ -n "$message" ] && ! grep -qF "$message" "$work/err"; } ||
        { [ -z "$message" ] && [ -s "$work/err" ]; }; then
        echo "FAIL $name: exit $status, wrote \"$actual\", said:"
        cat "$work/err"
        failed=1
    else
        echo "PASS $name"
    fi
}

dubious="fatal: detected dubious ownership in repository at '$work/checkout'"
expect "the last commit's time" "$work/checkout" 0 1700000000 "" \
    GIT_ANSWER=1700000000 GIT_STATUS=0
expect "SOURCE_DATE_EPOCH wins over git" "$work/checkout" 0 1234567890 "" \
    SOURCE_DATE_EPOCH=1234567890 GIT_ANSWER="$dubious" GIT_STATUS=128
expect "a git that fails in a checkout stops the build" "$work/checkout" 1 "" "dubious ownership" \
    GIT_ANSWER="$dubious" GIT_STATUS=128
expect "a git that answers no time stops the build" "$work/checkout" 1 "" "no time" \
    GIT_ANSWER="" GIT_STATUS=0
expect "SOURCE_DATE_EPOCH that is no number stops the build" "$work/checkout" 1 "" \
    "SOURCE_DATE_EPOCH" SOURCE_DATE_EPOCH=yesterday GIT_ANSWER=1700000000 GIT_STATUS=0
expect "a source folder that is no checkout has the fixed time" "$work/unpacked" 0 946684800 "" \
    GIT_ANSWER="fatal: not a git repository" GIT_STATUS=128
# A folder whose time is unchanged keeps its file, so nothing is packed again.
printf 1700000000 >"$work/epoch.txt"
touch -d @1 "$work/epoch.txt"
env -u SOURCE_DATE_EPOCH PATH="$work/bin:$PATH" GIT_ANSWER=1700000000 GIT_STATUS=0 \
    "$cmake" -DSOURCE_DIR="$work/checkout" -DOUTPUT="$work/epoch.txt" -P "$script"
if [ "$(stat -c %Y "$work/epoch.txt")" != 1 ]; then
    echo "FAIL an unchanged time rewrote its file"
    failed=1
fi
exit $failed
