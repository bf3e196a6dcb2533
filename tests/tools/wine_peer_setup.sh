# Sourced by the Wine tests that need a real WireGuard peer: a namespace of
# the caller's own for wg-peer ($NS), a scratch folder ($OUT) and a Wine
# prefix in it ($TW_WINEPREFIX) whose server starts inside the namespace,
# and `fail`. On exit all of it is taken down, after the caller's own
# `on_exit` when it defines one. `peer_up` starts the peer and reads its
# settings (the names of its peer.env). Needs root; fails (never skips)
# when it cannot set up.
#   . wine_peer_setup.sh NAME NAMESPACE_STEM WGPEER
_wps_name="$1"
WGPEER="$3"
export WGPEER_NS=$2$(( $$ % 100000 ))
export WGPEER_STATE=/tmp/$WGPEER_NS
NS=$WGPEER_NS
OUT=$(mktemp -d "/tmp/$_wps_name.XXXXXX")
export TW_WINEPREFIX=$OUT/wine-prefix
fail() { echo "$_wps_name: $*" >&2; exit 1; }
_wps_cleanup() {
  if declare -F on_exit >/dev/null; then on_exit; fi
  [ -d "$TW_WINEPREFIX" ] && WINEPREFIX=$TW_WINEPREFIX wineserver -k >/dev/null 2>&1
  "$WGPEER" down >/dev/null 2>&1
  rm -rf "$OUT"
}
trap _wps_cleanup EXIT
trap 'exit 130' INT TERM
[ "$(id -u)" = 0 ] || fail "needs root (network namespaces)"
[ -x "$WGPEER" ] || fail "wg-peer not found at $WGPEER"

peer_up() {
  "$WGPEER" up >"$OUT/peer.env" || fail "wg-peer up failed"
  . "$OUT/peer.env"
}
