#!/usr/bin/env bash
# Builds the web page (the web preset, into build/web) and serves it on
# localhost, where a browser allows Web Serial and the page's service worker
# without HTTPS:
#   scripts/web.sh [PORT]
#   scripts/web.sh --publish FILE [--notes NOTES] [--name TEXT] [--allow-picked-file] [PORT]
# PORT defaults to 8080; Ctrl+C stops the server. With --publish, the page is
# served as a maker publishes it: the web zip unpacked into a scratch folder,
# FILE beside it and its manifest.json, written by kestrune-pack manifest
# (built by the debug preset) with the options given. The folder goes when
# the server stops. Every file goes with its type (.wasm as application/wasm).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=8080
publish=
manifest_options=()
while [ $# -gt 0 ]; do
    case $1 in
        --publish | --notes | --name)
            if [ $# -lt 2 ]; then
                echo "scripts/web.sh: $1 needs a value" >&2
                exit 2
            fi
            if [ "$1" = --publish ]; then publish=$2; else manifest_options+=("$1" "$2"); fi
            shift 2
            ;;
        --allow-picked-file)
            manifest_options+=("$1")
            shift
            ;;
        [0-9]*)
            port=$1
            shift
            ;;
        *)
            echo "usage: scripts/web.sh [--publish FILE [--notes NOTES] [--name TEXT] [--allow-picked-file]] [PORT]" >&2
            exit 2
            ;;
    esac
done
if [ ${#manifest_options[@]} -gt 0 ] && [ -z "$publish" ]; then
    echo "scripts/web.sh: --notes, --name and --allow-picked-file go with --publish" >&2
    exit 2
fi

(cd "$root" && cmake --preset web >/dev/null && cmake --build --preset web >/dev/null)
folder=$root/build/web
if [ -n "$publish" ]; then
    (cd "$root" && cmake --build --preset web --target package-web >/dev/null &&
        cmake --preset debug >/dev/null && cmake --build --preset debug --target kestrune-pack >/dev/null)
    scratch=$(mktemp -d)
    trap 'rm -rf "$scratch"' EXIT
    trap 'exit 1' HUP INT TERM
    (cd "$scratch" && cmake -E tar xf "$root"/build/web/kestrune-update-web-*.zip)
    folder=$(echo "$scratch"/kestrune-update-web-*)
    cp -- "$publish" "$folder/"
    "$root/build/debug/kestrune-pack" manifest "$folder/$(basename -- "$publish")" "${manifest_options[@]}" \
        >"$folder/manifest.json"
    echo "published: $(basename -- "$publish") with this manifest.json:"
    cat "$folder/manifest.json"
fi
echo "kestrune-update web page: http://localhost:$port/"
echo "(open it in a Chromium-based desktop browser; Ctrl+C stops the server)"
python3 - "$port" "$folder" <<'EOF'
import functools
import http.server
import sys

port, folder = int(sys.argv[1]), sys.argv[2]


class Handler(http.server.SimpleHTTPRequestHandler):
    extensions_map = {
        **http.server.SimpleHTTPRequestHandler.extensions_map,
        '.wasm': 'application/wasm',
        '.js': 'text/javascript',
        '.json': 'application/json',
        '.webmanifest': 'application/manifest+json',
        '.fwu': 'application/octet-stream',
    }


server = http.server.ThreadingHTTPServer(('127.0.0.1', port), functools.partial(Handler, directory=folder))
try:
    server.serve_forever()
except KeyboardInterrupt:
    pass
EOF
