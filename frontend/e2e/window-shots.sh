#!/bin/sh
# One snapshot of each screen the real window reaches with the fake backend,
# and a sheet of the page's symbols in the window's fonts.
#   e2e/window-shots.sh [path/to/tw-shell-fake] [output folder]
# Build the window first: ninja -C <build> tw-shell-fake. Needs xvfb-run.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
fake=${1:-$here/../../build/bin/tw-shell-fake}
out=${2:-$here/../test-results/window}
[ -x "$fake" ] || { echo "no window program at $fake (ninja -C build tw-shell-fake)" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "xvfb-run is missing (package xvfb)" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out"
TW_TEST_SCRIPT="$here/window-shots.js" TW_TEST_OUT="$out/out.jsonl" TW_TEST_TIMEOUT=60 \
  xvfb-run -a -s "-screen 0 1280x800x24" "$fake" >"$out/stdout.log" 2>"$out/stderr.log"
cat "$out/out.jsonl"
grep -q '"done":true' "$out/out.jsonl"
ls "$out"/*.png
