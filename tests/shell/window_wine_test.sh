#!/usr/bin/env bash
# The Windows window under Wine on a private Xvfb, without the web view
# (WebView2 does not run under Wine): its size at 96 and 144 DPI, its
# minimum size, its place (centred in the work area), title, frame, menu,
# state and background colour, read back by the test hook; and the web
# view runtime missing with its installation declined: one "Error: " line
# and exit status 0, never a hang. Fails (never skips) when Wine or Xvfb is
# missing.
#   window_wine_test.sh PROGRAM_TEST_EXE WINE_RUN
set -u
export LC_ALL=C
EXE="$1" WINE_RUN="$2"
OUT=$(mktemp -d /tmp/window-wine.XXXXXX)
export TW_WINEPREFIX=$OUT/wine-prefix
XVFB_PID=""
fail() { echo "window_wine_test: $*" >&2; exit 1; }
cleanup() {
  [ -d "$TW_WINEPREFIX" ] && WINEPREFIX=$TW_WINEPREFIX wineserver -k >/dev/null 2>&1
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null; wait "$XVFB_PID" 2>/dev/null; fi
  rm -rf "$OUT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
command -v wine >/dev/null || fail "wine is not installed"
command -v Xvfb >/dev/null || fail "Xvfb is not installed (package xvfb)"
[ -f "$EXE" ] || fail "no $EXE"

exec 3>"$OUT/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$OUT/display" ] && break; sleep 0.1; done
[ -s "$OUT/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -1 "$OUT/display")"

# One run of the window alone; its report as key=value lines in $OUT/report.
report() { # dpi
  WINEPREFIX=$TW_WINEPREFIX WINEDEBUG=-all wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f \
    >/dev/null 2>&1 || fail "cannot set the prefix's DPI"
  WINEPREFIX=$TW_WINEPREFIX wineserver -k >/dev/null 2>&1  # the next start reads it
  rm -f "$OUT/report"
  TW_TEST_WINDOW_REPORT="Z:${OUT//\//\\}\\report" timeout 120 "$WINE_RUN" "$EXE" >"$OUT/out" 2>&1
  local rc=$?
  [ "$rc" = 0 ] || fail "the window at $1 DPI ended with status $rc: $(tail -5 "$OUT/out")"
  grep -q '^Error: ' "$OUT/out" && fail "the window at $1 DPI reported: $(grep '^Error: ' "$OUT/out")"
  [ -s "$OUT/report" ] || fail "the window at $1 DPI wrote no report: $(tail -5 "$OUT/out")"
}
val() { sed -n "s/^$1=//p" "$OUT/report"; }
expect() { # key want context
  [ "$(val "$1")" = "$2" ] || fail "$3: $1 is '$(val "$1")', want '$2'"
}

# The prefix, made as the test emulator makes it (no Mono or Gecko).
WINEPREFIX=$TW_WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init >/dev/null 2>&1
WINEPREFIX=$TW_WINEPREFIX wineserver -w
[ -f "$TW_WINEPREFIX/system.reg" ] || fail "cannot make a Wine prefix"
for dpi in 96 144; do
  report "$dpi"
  w=$(( (960 * dpi + 48) / 96 )) h=$(( (620 * dpi + 48) / 96 ))
  mw=$(( (800 * dpi + 48) / 96 )) mh=$(( (540 * dpi + 48) / 96 ))
  expect dpi "$dpi" "at $dpi DPI"
  read -r al at ar ab <<<"$(val work_area)"
  left=$(( al + (ar - al - w) / 2 )) top=$(( at + (ab - at - h) / 2 ))
  expect window "$left $top $((left + w)) $((top + h))" "at $dpi DPI (work area $al $at $ar $ab)"
  expect min_track "$mw $mh" "at $dpi DPI"
  expect title "Tarnwick Connect" "at $dpi DPI"
  expect menu no "at $dpi DPI"
  expect frame system "at $dpi DPI"
  expect topmost no "at $dpi DPI"
  expect state normal "at $dpi DPI"
  expect visible yes "at $dpi DPI"
  expect background "24 78 45" "at $dpi DPI"
done

# No runtime here: the consent is asked and declined.
TW_TEST_RUNTIME_CONSENT=decline timeout 120 "$WINE_RUN" "$EXE" >"$OUT/raw" 2>&1
rc=$?
tr -d '\r' <"$OUT/raw" >"$OUT/out"  # the C runtime's text mode ends lines with CR LF
[ "$rc" = 0 ] || fail "with the runtime declined the program ended with status $rc: $(tail -5 "$OUT/out")"
grep -qx 'shell: test hook: declined installing the web view'"'"'s runtime' "$OUT/out" ||
  fail "the runtime's consent was not asked: $(tail -5 "$OUT/out")"
grep -qx 'Error: the WebView2 runtime (94.0.992.31 or later) is not installed, and installing it was declined' \
  "$OUT/out" || fail "no 'Error: ' line for the declined runtime: $(tail -5 "$OUT/out")"
echo "window_wine_test: passed"
