#!/usr/bin/env bash
# The Windows forwarder (tw-forward.exe under Wine) against a real WireGuard
# peer (wg-peer) in a namespace of this test's own: bytes echoed through the
# tunnel arrive whole, and for configurations that fail, it says exactly
# what the Linux build says. Needs root and wg-peer's packages; fails (never
# skips) when it cannot set up.
#   forward_wine_test.sh WIN_FORWARD_EXE LINUX_FORWARD WINE_RUN WGPEER
set -u
export LC_ALL=C
WIN_FWD="$1" LINUX_FWD="$2" WINE_RUN="$3" WGPEER="$4"
export WGPEER_NS=twwine$(( $$ % 100000 ))
export WGPEER_STATE=/tmp/$WGPEER_NS
NS=$WGPEER_NS
OUT=$(mktemp -d /tmp/forward-wine.XXXXXX)
FWD_PID=""
fail() { echo "forward_wine_test: $*" >&2; exit 1; }
cleanup() {
  if [ -n "$FWD_PID" ] && [ -d "/proc/$FWD_PID" ]; then
    kill -TERM "$FWD_PID" 2>/dev/null
    for _ in $(seq 50); do [ -d "/proc/$FWD_PID" ] || break; sleep 0.1; done
    kill -KILL "$FWD_PID" 2>/dev/null
  fi
  "$WGPEER" down >/dev/null 2>&1
  rm -rf "$OUT"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
[ "$(id -u)" = 0 ] || fail "needs root (network namespaces)"
[ -f "$WIN_FWD" ] || fail "no $WIN_FWD"
[ -x "$LINUX_FWD" ] || fail "no Linux forwarder at $LINUX_FWD (build build/ first)"
[ -x "$WGPEER" ] || fail "wg-peer not found at $WGPEER"

"$WGPEER" up >"$OUT/peer.env" || fail "wg-peer up failed"
. "$OUT/peer.env"
cfg() { # serverAddr serverPubKey clientPrivKey tunnelIP
  printf '{"serverAddr":"%s","serverPubKey":"%s","clientPrivKey":"%s","tunnelIP":"%s","dns":""}\n' "$@"
}
cfg "$ENDPOINT" "$SERVER_PUBLIC_KEY" "$CLIENT_PRIVATE_KEY" "$CLIENT_ADDRESS/32" >"$OUT/good.json"

# 1. Forwarding: 4 MiB of random bytes through the tunnel to the peer's
# echo service and back, compared by checksum.
ip netns exec "$NS" "$WINE_RUN" "$WIN_FWD" "$OUT/good.json" 10.99.0.1:7777 >"$OUT/fwd.out" 2>"$OUT/fwd.err" </dev/null &
FWD_PID=$!
for _ in $(seq 600); do grep -q ' -> ' "$OUT/fwd.out" && break; [ -d "/proc/$FWD_PID" ] || break; sleep 0.1; done
grep -q ' -> 10.99.0.1:7777' "$OUT/fwd.out" || fail "tw-forward.exe printed no listening line: $(cat "$OUT/fwd.err")"
PORT=$(sed -n 's/^127\.0\.0\.1:\([0-9]*\) -> .*/\1/p' "$OUT/fwd.out" | head -1)
head -c 4194304 /dev/urandom >"$OUT/sent"
timeout 120 ip netns exec "$NS" python3 - "$PORT" "$OUT/sent" "$OUT/got" <<'PY' || fail "echo through the tunnel failed"
import socket, sys, threading
port, sent, got = int(sys.argv[1]), open(sys.argv[2], "rb").read(), bytearray()
s = socket.create_connection(("127.0.0.1", port), timeout=60)
def send():
    s.sendall(sent)
    s.shutdown(socket.SHUT_WR)
t = threading.Thread(target=send)
t.start()
while len(got) < len(sent):
    chunk = s.recv(65536)
    if not chunk:
        break
    got += chunk
t.join()
open(sys.argv[3], "wb").write(got)
PY
cmp -s "$OUT/sent" "$OUT/got" || fail "echoed bytes differ from those sent ($(stat -c %s "$OUT/got") of 4194304 came back)"
echo "forward_wine_test: 4 MiB echoed through tw-forward.exe unchanged"
kill -TERM "$FWD_PID"; wait "$FWD_PID" 2>/dev/null; FWD_PID=""

# 2. Failures: the same configurations, the same words on both systems.
cfg "$ENDPOINT" "$SERVER_PUBLIC_KEY" "not-base64!" "$CLIENT_ADDRESS/32" >"$OUT/bad-priv.json"
cfg "$ENDPOINT" "AAAA" "$CLIENT_PRIVATE_KEY" "$CLIENT_ADDRESS/32" >"$OUT/bad-pub.json"
cfg "$ENDPOINT" "$SERVER_PUBLIC_KEY" "$CLIENT_PRIVATE_KEY" "10.99.0.300" >"$OUT/bad-ip.json"
cfg "[::1" "$SERVER_PUBLIC_KEY" "$CLIENT_PRIVATE_KEY" "$CLIENT_ADDRESS" >"$OUT/bad-endpoint.json"
echo '{"serverAddr": 5}' >"$OUT/bad-json.json"
status=0
for c in bad-priv bad-pub bad-ip bad-endpoint bad-json; do
  ip netns exec "$NS" "$LINUX_FWD" "$OUT/$c.json" 10.99.0.1:7777 >/dev/null 2>"$OUT/$c.linux" </dev/null
  lrc=$?
  ip netns exec "$NS" "$WINE_RUN" "$WIN_FWD" "$OUT/$c.json" 10.99.0.1:7777 >/dev/null 2>"$OUT/$c.win" </dev/null
  wrc=$?
  # The configuration's path is the one thing that may be written differently.
  if [ "$lrc" != "$wrc" ] || ! diff <(tr -d '\r' <"$OUT/$c.linux") <(tr -d '\r' <"$OUT/$c.win") >/dev/null; then
    echo "forward_wine_test: $c: Linux (status $lrc) said: $(cat "$OUT/$c.linux")" >&2
    echo "forward_wine_test: $c: Windows (status $wrc) said: $(cat "$OUT/$c.win")" >&2
    status=1
  else
    echo "forward_wine_test: $c: both say (status $lrc): $(cat "$OUT/$c.linux")"
  fi
done
[ "$status" = 0 ] || fail "the error texts differ"
echo "1 passed, 0 failed"
