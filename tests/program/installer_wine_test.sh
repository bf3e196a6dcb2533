#!/usr/bin/env bash
# The installer and its uninstaller under Wine, in a fresh prefix of this
# test's own, both silent (/S) as an administrator's script would run them:
#  - the install puts exactly the stripped program, the WebView2 loader and
#    the uninstaller into %LOCALAPPDATA%\Programs\Tarnwick Connect, a
#    shortcut into the user's Start menu and the user's uninstall entry
#    (HKCU) with the program's version; installing again over it works;
#  - the uninstaller (which copies itself to the temporary folder and returns
#    at once; the test waits for the prefix's last process, bounded) removes
#    the program, the shortcut, the entry and the web view's data, and leaves
#    the user's configuration folder (%APPDATA%\Tarnwick\connect) as it was.
# Fails (never skips) when Wine or the built installer is missing.
#   installer_wine_test.sh SETUP_EXE STRIPPED_PROGRAM WEBVIEW2_LOADER VERSION
set -u
export LC_ALL=C
SETUP="$1" PROGRAM="$2" LOADER="$3" VERSION="$4"
fail() { echo "installer_wine_test: FAILED: $*" >&2; exit 1; }
for tool in wine wineserver wineboot winepath x86_64-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/setup.sh installs it)"
done
[ -f "$SETUP" ] || fail "no installer at $SETUP (target tarnwick-connect-setup, made with makensis)"
[ -f "$PROGRAM" ] || fail "no stripped program at $PROGRAM"
[ -f "$LOADER" ] || fail "no WebView2 loader at $LOADER"

OUT=$(mktemp -d /tmp/installer-wine.XXXXXX)
export WINEPREFIX=$OUT/prefix WINEDEBUG=-all
# No Mono or Gecko installers, and no menu entries of the host's desktop for
# the shortcut the installer makes (winemenubuilder).
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
cleanup() {
  [ -d "$WINEPREFIX" ] && wineserver -k >/dev/null 2>&1
  rm -rf "$OUT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits, bounded, until every process of this prefix has ended.
settle() {
  timeout "$1" wineserver -w || fail "$2: the prefix's processes did not end within $1 s"
}
# A folder of the prefix's user as Windows names it (cmd's %VAR%) and as a
# Linux path.
win_var() { wine cmd /c "echo %$1%" 2>/dev/null | tr -d '\r'; }
unix_path() { winepath -u "$1" 2>/dev/null | tr -d '\r'; }

timeout 300 wineboot --init >/dev/null 2>&1 || fail "wineboot --init failed"
settle 300 "making the prefix"
LOCALAPPDATA_W=$(win_var LOCALAPPDATA)
APPDATA_W=$(win_var APPDATA)
[ -n "$LOCALAPPDATA_W" ] && [ -n "$APPDATA_W" ] || fail "no APPDATA/LOCALAPPDATA in the prefix"
INSTDIR_W="$LOCALAPPDATA_W\\Programs\\Tarnwick Connect"
INSTDIR=$(unix_path "$INSTDIR_W")
SHORTCUT=$(unix_path "$APPDATA_W\\Microsoft\\Windows\\Start Menu\\Programs")/"Tarnwick Connect.lnk"
CONFIG_DIR=$(unix_path "$APPDATA_W\\Tarnwick\\connect")
WEBVIEW_DIR=$(unix_path "$LOCALAPPDATA_W\\Tarnwick Connect")
KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwick Connect'

install() {
  timeout 300 wine "$SETUP" /S >"$OUT/install.out" 2>&1
  local rc=$?
  [ "$rc" = 0 ] || fail "$1: silent install exited with status $rc: $(cat "$OUT/install.out")"
  settle 120 "$1"
}

check_installed() {
  local got
  got=$(cd "$INSTDIR" 2>/dev/null && ls -A | tr '\n' ' ')
  [ "$got" = "Uninstall.exe WebView2Loader.dll tarnwick-connect.exe " ] ||
    fail "$1: install folder $INSTDIR_W holds [$got]"
  cmp -s "$INSTDIR/tarnwick-connect.exe" "$PROGRAM" || fail "$1: the installed program is not the build's stripped one"
  cmp -s "$INSTDIR/WebView2Loader.dll" "$LOADER" || fail "$1: the installed WebView2Loader.dll is not the SDK's"
  x86_64-w64-mingw32-objdump -h "$INSTDIR/tarnwick-connect.exe" | grep -q '\.debug' &&
    fail "$1: the installed program still carries debug sections"
  [ -f "$SHORTCUT" ] || fail "$1: no Start-menu shortcut at $SHORTCUT"
  grep -aq 'tarnwick-connect\.exe' "$SHORTCUT" || fail "$1: the shortcut does not point at tarnwick-connect.exe"

  timeout 60 wine reg query "$KEY" 2>/dev/null | tr -d '\r' >"$OUT/key.txt"
  local name type want value
  while IFS='|' read -r name type want; do
    value=$(sed -n "s/^    $name    $type    //p" "$OUT/key.txt")
    [ "$value" = "$want" ] || fail "$1: $KEY: $name ($type) is [$value], expected [$want]; the key holds:
$(cat "$OUT/key.txt")"
  done <<EOF
DisplayName|REG_SZ|Tarnwick Connect
DisplayVersion|REG_SZ|$VERSION
Publisher|REG_SZ|Tarnwick
InstallLocation|REG_SZ|$INSTDIR_W
DisplayIcon|REG_SZ|$INSTDIR_W\\tarnwick-connect.exe,0
UninstallString|REG_SZ|"$INSTDIR_W\\Uninstall.exe"
QuietUninstallString|REG_SZ|"$INSTDIR_W\\Uninstall.exe" /S
NoModify|REG_DWORD|0x1
NoRepair|REG_DWORD|0x1
EOF
  echo "installer_wine_test: $1: program, loader, uninstaller, shortcut and uninstall entry in place"
}

# 1. A first install, then the same installer again over it (an update).
install "first install"
check_installed "first install"
install "install over an installed copy"
check_installed "install over an installed copy"

# 2. The user's configuration, and the web view's data from a run.
mkdir -p "$CONFIG_DIR" "$WEBVIEW_DIR/WebView2/EBWebView"
printf '{"serverAddr":"vpn.example.invalid:1337","services":[]}\n' >"$CONFIG_DIR/config.json"
printf 'not a real key\n' >"$CONFIG_DIR/device.key"
cp -p "$CONFIG_DIR/config.json" "$OUT/config.json.before"
cp -p "$CONFIG_DIR/device.key" "$OUT/device.key.before"
printf '{}\n' >"$WEBVIEW_DIR/WebView2/EBWebView/Local State"

# 3. The uninstaller, silent. It returns at once, its copy in the
# temporary folder does the work: wait for the last process of the prefix.
timeout 120 wine "$INSTDIR/Uninstall.exe" /S >"$OUT/uninstall.out" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "silent uninstall exited with status $rc: $(cat "$OUT/uninstall.out")"
settle 120 "uninstall"

[ -e "$INSTDIR" ] && fail "uninstall left $INSTDIR_W: [$(ls -A "$INSTDIR" | tr '\n' ' ')]"
[ -e "$SHORTCUT" ] && fail "uninstall left the shortcut $SHORTCUT"
timeout 60 wine reg query "$KEY" >/dev/null 2>&1 && fail "uninstall left the registry key $KEY"
[ -e "$WEBVIEW_DIR" ] && fail "uninstall left the web view's data in $WEBVIEW_DIR"
cmp -s "$CONFIG_DIR/config.json" "$OUT/config.json.before" || fail "uninstall changed or removed config.json"
cmp -s "$CONFIG_DIR/device.key" "$OUT/device.key.before" || fail "uninstall changed or removed device.key"
echo "installer_wine_test: uninstall removed program, shortcut, entry and web view data; the configuration is untouched"
echo "installer_wine_test: passed"
