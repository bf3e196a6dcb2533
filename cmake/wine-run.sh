#!/usr/bin/env bash
# Runs a Windows executable of the build under Wine: the emulator that CTest
# and the Windows leg use. The Wine prefix is the build's own
# (TW_WINEPREFIX, default <build>/wine-prefix), made on first use; Wine's
# own chatter is off. A program that Wine cannot start because a DLL is
# missing exits with status 53 and prints nothing: that is said here, with
# the DLLs the executable imports.
set -uo pipefail
exe="$1"; shift
export WINEPREFIX="${TW_WINEPREFIX:-$(cd "$(dirname "$exe")/.." && pwd)/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installers at the prefix's creation.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  (flock 9; [ -f "$WINEPREFIX/system.reg" ] || wineboot --init >/dev/null 2>&1; wineserver -w) 9>"$WINEPREFIX.lock"
fi
wine "$exe" "$@"
rc=$?
if [ "$rc" -eq 53 ]; then
  echo "wine-run: $exe did not start (status 53): a DLL it needs is missing. It imports:" >&2
  x86_64-w64-mingw32-objdump -p "$exe" 2>/dev/null | sed -n 's/^\s*DLL Name: /  /p' >&2
fi
exit "$rc"
