#!/usr/bin/env bash
# Builds the web page (the web preset, into build/web) and serves it on
# localhost, where a browser allows Web Serial without HTTPS:
#   scripts/web.sh [PORT]        (PORT defaults to 8080; Ctrl+C stops it)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
port=${1:-8080}
(cd "$root" && cmake --preset web >/dev/null && cmake --build --preset web >/dev/null)
echo "kestrune-update web page: http://localhost:$port/"
echo "(open it in a Chromium-based desktop browser; Ctrl+C stops the server)"
exec python3 -m http.server "$port" --bind 127.0.0.1 --directory "$root/build/web"
