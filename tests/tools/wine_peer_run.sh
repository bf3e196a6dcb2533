#!/usr/bin/env bash
# Runs a Windows test executable under Wine inside the namespace of a real
# WireGuard peer (wg-peer) of its own, with the peer's settings in the
# environment: TW_PEER_ENDPOINT, TW_PEER_PUBLIC_KEY, TW_CLIENT_PRIVATE_KEY,
# TW_CLIENT_ADDRESS (the peer's echo service is 10.99.0.1:7777). Needs root
# and wg-peer's packages; fails (never skips) when it cannot set up. The
# executable's exit status is this script's.
#   wine_peer_run.sh WINE_RUN WGPEER EXE [ARGS...]
set -u
export LC_ALL=C
WINE_RUN="$1" EXE="$3"
. "$(dirname "${BASH_SOURCE[0]}")/wine_peer_setup.sh" wine_peer_run twwpr "$2"
shift 3
[ -f "$EXE" ] || fail "no $EXE"
peer_up
export TW_PEER_ENDPOINT="$ENDPOINT" TW_PEER_PUBLIC_KEY="$SERVER_PUBLIC_KEY"
export TW_CLIENT_PRIVATE_KEY="$CLIENT_PRIVATE_KEY" TW_CLIENT_ADDRESS="$CLIENT_ADDRESS"
ip netns exec "$NS" "$WINE_RUN" "$EXE" "$@" </dev/null
