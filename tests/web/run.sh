#!/usr/bin/env bash
# The web page in headless Chromium:
#   tests/web/run.sh [BUILD_DIR] [--only PATTERN] [--pictures DIR]
# (BUILD_DIR defaults to build/web, made by the web preset; --only runs the
# cases whose names match PATTERN, a regular expression; --pictures writes the
# pictures of docs/web.md into DIR instead of BUILD_DIR/screenshots:
#   tests/web/run.sh build/web --only pictures --pictures docs/images
# remakes them). The published page's cases make their update files and
# manifests with kestrune-pack: $KESTRUNE_PACK, else the one built by the
# release or the debug preset. Installs the test driver and axe-core from the
# lockfile when they are missing; the browser is the system's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_arg=$here/../../build/web
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
    build_arg=$1
    shift
fi
build=$(cd "$build_arg" && pwd)
if [ ! -f "$build/index.html" ] || [ ! -f "$build/kestrune-update.wasm" ]; then
    echo "tests/web: no page in $build (cmake --preset web && cmake --build --preset web)"
    exit 1
fi
if [ ! -d "$here/node_modules/playwright-core" ] || [ ! -d "$here/node_modules/axe-core" ]; then
    (cd "$here" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
fi
chromium=${CHROMIUM:-$(command -v chromium-headless-shell || command -v chromium || true)}
if [ -z "$chromium" ]; then
    echo "tests/web: no chromium (scripts/install-deps.sh installs it)"
    exit 1
fi

pack=${KESTRUNE_PACK:-}
for candidate in "$here/../../build/release/kestrune-pack" "$here/../../build/debug/kestrune-pack"; do
    if [ -z "$pack" ] && [ -x "$candidate" ]; then
        pack=$(cd "$(dirname "$candidate")" && pwd)/kestrune-pack
    fi
done
if [ -z "$pack" ]; then
    echo "tests/web: no kestrune-pack (cmake --build --preset debug --target kestrune-pack, or set KESTRUNE_PACK)"
    exit 1
fi

page_files=(index.html page.css page.js texts.js published_manifest.js serial_link.js sim_port.js favicon.svg
    app.webmanifest service-worker.js kestrune-update.js kestrune-update.wasm)
# With the languages: the page fetches the catalogue of the language it shows
# (and English's), never all of them.
mapfile -t language_files < <(cd "$build" && ls lang/*.json lang/languages.js)
bytes=0
for file in "${page_files[@]}"; do
    bytes=$((bytes + $(stat -c %s "$build/$file")))
done
packed=$(cd "$build" && cat "${page_files[@]}" | gzip -9 | wc -c)
echo "figure: page size $bytes bytes in ${#page_files[@]} files ($packed bytes gzipped)"
language_bytes=0
language_packed=0
for file in "${language_files[@]}"; do
    language_bytes=$((language_bytes + $(stat -c %s "$build/$file")))
    language_packed=$((language_packed + $(gzip -9 <"$build/$file" | wc -c)))
done
echo "figure: languages $language_bytes bytes in ${#language_files[@]} files ($language_packed bytes gzipped one by one, as served)"

CHROMIUM=$chromium KESTRUNE_PACK=$pack node "$here/browser_test.js" "$build" "$here/demo-transcript.txt" "$@"
