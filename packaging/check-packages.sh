#!/usr/bin/env bash
# Checks the release packages: each holds exactly the files it should; the
# programs unpacked from the .deb and the .tar.gz run (kestrune-update, in an
# empty folder with no terminal and no input, ends with "Update-file not
# found." and exit code 0; kestrune-pack tells its version); the guide tells
# the version; every document names only files that ship beside it; lintian
# finds no error or warning in the .deb; the Linux programs are hardened and
# the Windows programs stripped and marked for address randomisation and
# no-execute data. Given second build folders, each package must be byte for
# byte the same as its twin. With --web, the web zip alone: the page's files,
# the notes (the page's and the guide to publishing an update on it) with the
# pictures they show, the guide and the licence, and the same document checks.
# Usage: check-packages.sh LINUX_BUILD_DIR [WINDOWS_BUILD_DIR [LINUX_AGAIN WINDOWS_AGAIN]]
#        check-packages.sh --web WEB_BUILD_DIR [WEB_AGAIN]
#   LINUX_BUILD_DIR: a Linux build folder after `--target package`
#   WINDOWS_BUILD_DIR: a Windows build folder after `--target package-zip`
#   LINUX_AGAIN, WINDOWS_AGAIN: the same built from other folders
#     (presets release-again and windows-again)
#   WEB_BUILD_DIR, WEB_AGAIN: web build folders after `--target package-web`
#     (presets web and web-again)
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/.." && pwd)
web_build=
if [ "${1:-}" = --web ]; then
    web_build=$(cd "$2" && pwd)
    web_again=${3:-}
else
    linux_build=$1
    packages=$(cd "$linux_build/packages" && pwd)
    windows_build=${2:+$(cd "$2" && pwd)}
    linux_again=${3:-}
    windows_again=${4:-}
fi
version=$(sed -n 's/^project(kestrune-update VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
if [ -z "$version" ]; then
    echo "check-packages: no project version in $source_dir/CMakeLists.txt" >&2
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
    echo "FAIL $*" >&2
    failed=1
}

pass() {
    echo "PASS $*"
}

# The user's documents of the Linux packages, by file name.
linux_docs() {
    printf '%s\n' README.md GUIDE.txt linux.md protocol.md update-file.md CHANGELOG.md \
        LICENSE changelog.gz copyright
}

# compare NAME EXPECTED_LIST ACTUAL_LIST: the file lists, sorted, must be equal.
compare() {
    local name=$1
    if diff <(sort <<<"$2") <(sort <<<"$3") >"$work/diff"; then
        pass "$name: $(wc -l <<<"$3") files"
    else
        fail "$name: files differ (< expected, > packaged):"
        cat "$work/diff" >&2
    fi
}

# expect_files ROOT: the files of a Linux package below ROOT (its prefix).
expect_files() {
    local root=$1
    printf '%s\n' "$root/bin/kestrune-update" "$root/bin/kestrune-pack" \
        "$root/lib/udev/rules.d/60-kestrune-converter.rules" \
        "$root/share/man/man1/kestrune-update.1.gz" "$root/share/man/man1/kestrune-pack.1.gz"
    linux_docs | sed "s|^|$root/share/doc/kestrune-update/|"
}

# run_unpacked NAME BIN_DIR
run_unpacked() {
    local name=$1 bin=$2 status=0
    local folder=$work/run-$name
    mkdir "$folder"
    (cd "$folder" && setsid -w "$bin/kestrune-update" </dev/null >"$work/out" 2>"$work/err") ||
        status=$?
    if [ "$status" -ne 0 ] ||
        ! cmp -s "$work/out" <(printf 'Update program start. \nUpdate-file not found.'); then
        fail "$name: kestrune-update ended with exit $status and output:"
        od -c "$work/out" | head -5 >&2
    else
        pass "$name: kestrune-update runs to \"Update-file not found.\""
    fi
    if [ "$("$bin/kestrune-pack" --version)" != "kestrune-pack $version" ]; then
        fail "$name: kestrune-pack --version does not tell $version"
    fi
}

# linked_files DOC: what a document links or names: the targets of its
# links and pictures (Markdown's (...) and HTML's src="..."), other than
# addresses and places in the page, and every *.md name.
linked_files() {
    {
        grep -o '](\([^)#]*\)' "$1" | sed 's/^](//' || true
        grep -o 'src="[^"#]*"' "$1" | sed 's/^src="//; s/"$//' || true
        grep -o '[A-Za-z0-9_./-]*\.md\b' "$1" || true
    } | grep -v -e '^[a-z]*:' -e '^$' | sort -u
}

# bad_fences DOC: the lines of a Markdown document where a code block's
# closing fence has text after it, which keeps the block open and turns what
# follows into code, or where a block is never closed.
bad_fences() {
    awk '
        /^ *```/ {
            if (!open) { open = NR; next }
            if ($0 !~ /^ *``` *$/) { print NR ": text after a closing code fence" }
            open = 0
        }
        END { if (open) print open ": a code block that is never closed" }
    ' "$1"
}

# check_documents NAME FOLDER: the guide's first line tells the version; each
# document's links, pictures and *.md names are files in FOLDER, below the
# document's own folder; each Markdown document's code blocks close cleanly.
check_documents() {
    local name=$1 folder=$2 doc target fences wrong=0
    if ! head -n 1 "$folder/GUIDE.txt" | tr -d '\r' | grep -qx "kestrune-update $version: .*"; then
        fail "$name: GUIDE.txt does not begin with the version $version"
    fi
    for doc in "$folder"/*.md "$folder"/*.txt; do
        [ -f "$doc" ] || continue
        while read -r target; do
            if [ ! -f "$folder/$target" ] || [[ $target == /* || $target == *..* ]]; then
                fail "$name: $(basename "$doc") names $target, which does not ship beside it"
                wrong=1
            fi
        done < <(linked_files "$doc")
        if [[ $doc == *.md ]]; then
            fences=$(bad_fences "$doc")
            if [ -n "$fences" ]; then
                fail "$name: $(basename "$doc"), line $fences"
                wrong=1
            fi
        fi
    done
    if [ "$wrong" -eq 0 ]; then
        pass "$name: the guide tells $version; the documents name only files beside them"
    fi
}

# same_bytes FILE TWIN: a package and the same package from the other folder.
same_bytes() {
    if cmp -s "$1" "$2"; then
        pass "reproducible: $(basename "$1") $(sha256sum <"$1" | cut -c1-16) in both folders"
    else
        fail "not reproducible: $1 and $2 differ"
    fi
}

# The web zip: the page's files, its languages (in lang/), the notes, the
# pictures the notes show (in images/ beside them), the guide and the licence
# in one folder.
if [ -n "$web_build" ]; then
    top=kestrune-update-web-$version
    zip=$web_build/$top.zip
    mapfile -t pictures < <(grep -ohE 'images/[A-Za-z0-9._-]+' "$source_dir/docs/web.md" \
        "$source_dir/docs/publishing.md" | sort -u)
    mapfile -t languages < <(cd "$source_dir/web" && ls lang/*.json)
    compare "web zip $(basename "$zip")" \
        "$(printf "$top/%s\n" index.html page.css page.js texts.js published_manifest.js serial_link.js sim_port.js favicon.svg \
            app.webmanifest service-worker.js kestrune-update.js kestrune-update.wasm web.md publishing.md \
            GUIDE.txt LICENSE \
            "${pictures[@]}" "${languages[@]}" lang/languages.js)" \
        "$(cmake -E tar tf "$zip" | grep -v '/$')"
    mkdir "$work/web"
    (cd "$work/web" && cmake -E tar xf "$zip")
    check_documents "web zip" "$work/web/$top"
    if [ -n "$web_again" ]; then
        same_bytes "$zip" "$web_again/$(basename "$zip")"
    fi
    exit $failed
fi

deb=$packages/kestrune-update_${version}_$(dpkg --print-architecture).deb
tgz=$packages/kestrune-update-$version-Linux.tar.gz
doc_dir=usr/share/doc/kestrune-update

# The .deb: files under /usr, udev reloaded after installing and removing.
compare "deb $(basename "$deb")" "$(expect_files ./usr)" \
    "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}')"
for script in postinst postrm; do
    dpkg-deb -I "$deb" "$script" | grep -q 'udevadm control --reload-rules' ||
        fail "deb: no $script that reloads udev's rules"
done
dpkg-deb -x "$deb" "$work/deb"
run_unpacked deb "$work/deb/usr/bin"
check_documents deb "$work/deb/$doc_dir"
grep -q 'TAG+="uaccess"' "$work/deb/usr/lib/udev/rules.d/60-kestrune-converter.rules" ||
    fail "deb: the udev rule does not open the ports to the user at the seat"
zcat "$work/deb/$doc_dir/changelog.gz" | head -n 1 | grep -q "^kestrune-update ($version)" ||
    fail "deb: changelog.gz does not begin with version $version"

# lintian: no error and no warning; the information tags are shown.
if lintian --fail-on error,warning --display-info "$deb" >"$work/lintian" 2>&1; then
    pass "lintian: no error, no warning$(grep -c '^I:' "$work/lintian" | sed 's/^/; information tags: /')"
    grep '^I:' "$work/lintian" || true
else
    fail "lintian:"
    cat "$work/lintian" >&2
fi

# Hardening: PIE, stack protector, _FORTIFY_SOURCE, full RELRO and BIND_NOW.
# Control flow protection (--nocfprotection; its short form -b also drops the
# BIND_NOW check) is left out: Debian 12's C start files lack it,
# so no program linked there carries it. kestrune-pack reads only into
# buffers whose size the compiler cannot know, so no call of it can be
# fortified (--nofortify); it is built with the same flags as kestrune-update.
if hardening-check --nocfprotection "$work/deb/usr/bin/kestrune-update" >"$work/hardening" &&
    hardening-check --nocfprotection --nofortify "$work/deb/usr/bin/kestrune-pack" \
        >>"$work/hardening"; then
    pass "hardening-check: the Linux programs are hardened"
    cat "$work/hardening"
else
    fail "hardening-check:"
    cat "$work/hardening" >&2
fi

# The .tar.gz: the same tree below one folder.
top=kestrune-update-$version-Linux
compare "tar.gz $(basename "$tgz")" "$(expect_files "$top")" \
    "$(tar -tzf "$tgz" | grep -v '/$')"
mkdir "$work/tgz"
tar -xzf "$tgz" -C "$work/tgz"
run_unpacked tar.gz "$work/tgz/$top/bin"
check_documents tar.gz "$work/tgz/$top/share/doc/kestrune-update"

# The Windows zip: both programs, the guide, the file format, the changes and
# the licence in one folder.
if [ -n "$windows_build" ]; then
    top=kestrune-update-$version
    zip=$windows_build/$top.zip
    compare "zip $(basename "$zip")" \
        "$(printf '%s\n' "$top/kestrune-update.exe" "$top/kestrune-pack.exe" "$top/GUIDE.txt" \
            "$top/update-file.md" "$top/CHANGELOG.md" "$top/LICENSE")" \
        "$(cmake -E tar tf "$zip" | grep -v '/$')"
    mkdir "$work/zip"
    (cd "$work/zip" && cmake -E tar xf "$zip")
    check_documents zip "$work/zip/$top"
    for program in kestrune-update.exe kestrune-pack.exe; do
        header=$(x86_64-w64-mingw32-objdump -p "$work/zip/$top/$program")
        for flag in DYNAMIC_BASE NX_COMPAT HIGH_ENTROPY_VA; do
            grep -q "^[[:space:]]*$flag\$" <<<"$header" || fail "zip: $program lacks $flag"
        done
        x86_64-w64-mingw32-objdump -t "$work/zip/$top/$program" | grep -q 'no symbols' ||
            fail "zip: $program is not stripped"
    done
    pass "zip: the programs are stripped, with DYNAMIC_BASE, NX_COMPAT and HIGH_ENTROPY_VA"
fi

if [ -n "$linux_again" ]; then
    same_bytes "$deb" "$linux_again/packages/$(basename "$deb")"
    same_bytes "$tgz" "$linux_again/packages/$(basename "$tgz")"
fi
if [ -n "$windows_again" ]; then
    same_bytes "$zip" "$windows_again/$(basename "$zip")"
fi

exit $failed
