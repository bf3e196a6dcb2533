#!/usr/bin/env bash
# Runs a Windows test executable under Wine inside the namespace of a real
# WireGuard peer (wg-peer) of its own, with the peer's settings in the
# environment: TW_PEER_ENDPOINT, TW_PEER_PUBLIC_KEY, TW_CLIENT_PRIVATE_KEY,
# TW_CLIENT_ADDRESS (the peer's echo service is 10.99.0.1:7777). A Wine
# prefix of its own, whose server starts inside the namespace. Needs root
# and wg-peer's packages; fails (never skips) when it cannot set up. The
# executable's exit status is this script's.
#   wine_peer_run.sh WINE_RUN WGPEER EXE [ARGS...]
set -u
export LC_ALL=C
WINE_RUN="$1" WGPEER="$2" EXE="$3"; shift 3
export WGPEER_NS=twwpr$(( $$ % 100000 ))
export WGPEER_STATE=/tmp/$WGPEER_NS
OUT=$(mktemp -d /tmp/wine-peer-run.XXXXXX)
export TW_WINEPREFIX=$OUT/wine-prefix
fail() { echo "wine_peer_run: $*" >&2; exit 1; }
cleanup() {
  [ -d "$TW_WINEPREFIX" ] && WINEPREFIX=$TW_WINEPREFIX wineserver -k >/dev/null 2>&1
  "$WGPEER" down >/dev/null 2>&1
  rm -rf "$OUT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
[ "$(id -u)" = 0 ] || fail "needs root (network namespaces)"
[ -f "$EXE" ] || fail "no $EXE"
[ -x "$WGPEER" ] || fail "wg-peer not found at $WGPEER"

"$WGPEER" up >"$OUT/peer.env" || fail "wg-peer up failed"
. "$OUT/peer.env"
export TW_PEER_ENDPOINT="$ENDPOINT" TW_PEER_PUBLIC_KEY="$SERVER_PUBLIC_KEY"
export TW_CLIENT_PRIVATE_KEY="$CLIENT_PRIVATE_KEY" TW_CLIENT_ADDRESS="$CLIENT_ADDRESS"
ip netns exec "$WGPEER_NS" "$WINE_RUN" "$EXE" "$@" </dev/null
