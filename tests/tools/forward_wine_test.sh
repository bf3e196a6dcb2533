#!/usr/bin/env bash
# The Windows forwarder (tw-forward.exe under Wine) against a real WireGuard
# peer (wg-peer) in a namespace of this test's own: bytes echoed through the
# tunnel arrive whole, and for configurations that fail, it says exactly
# what the Linux build says. Needs root and wg-peer's packages; fails (never
# skips) when it cannot set up.
#   forward_wine_test.sh WIN_FORWARD_EXE LINUX_FORWARD WINE_RUN WGPEER
set -u
export LC_ALL=C
WIN_FWD="$1" LINUX_FWD="$2" WINE_RUN="$3"
# The peer's namespace and a Wine prefix of this test's own: Wine's sockets
# live in its server process, which must start inside the namespace, not be
# one already running outside.
. "$(dirname "${BASH_SOURCE[0]}")/wine_peer_setup.sh" forward_wine_test twwine "$4"
FWD_PID=""
on_exit() {
  if [ -n "$FWD_PID" ] && [ -d "/proc/$FWD_PID" ]; then
    kill -TERM "$FWD_PID" 2>/dev/null
    for _ in $(seq 50); do [ -d "/proc/$FWD_PID" ] || break; sleep 0.1; done
    kill -KILL "$FWD_PID" 2>/dev/null
  fi
}
[ -f "$WIN_FWD" ] || fail "no $WIN_FWD"
[ -x "$LINUX_FWD" ] || fail "no Linux forwarder at $LINUX_FWD (build build/ first)"

peer_up
ip netns exec "$NS" "$WINE_RUN" "$WIN_FWD" >/dev/null 2>&1  # makes the prefix (usage: status 2)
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
# No half-close: the forwarder ends both directions when one ends.
t = threading.Thread(target=s.sendall, args=(sent,))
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
# A host name that does not resolve stays as it is, and the transport
# refuses it when the settings are applied.
cfg "no-such-host.invalid:51820" "$SERVER_PUBLIC_KEY" "$CLIENT_PRIVATE_KEY" "$CLIENT_ADDRESS" >"$OUT/host-name.json"
echo '{"serverAddr": 5}' >"$OUT/bad-json.json"
status=0
for c in bad-priv bad-pub bad-ip bad-endpoint host-name bad-json; do
  ip netns exec "$NS" "$LINUX_FWD" "$OUT/$c.json" 10.99.0.1:7777 >/dev/null 2>"$OUT/$c.linux" </dev/null
  lrc=$?
  ip netns exec "$NS" "$WINE_RUN" "$WIN_FWD" "$OUT/$c.json" 10.99.0.1:7777 >/dev/null 2>"$OUT/$c.win" </dev/null
  wrc=$?
  # The error is the last line; a diagnostic line before it may carry the
  # system resolver's own words, which differ between the systems.
  if [ "$lrc" != "$wrc" ] || [ "$(tr -d '\r' <"$OUT/$c.linux" | tail -1)" != "$(tr -d '\r' <"$OUT/$c.win" | tail -1)" ]; then
    echo "forward_wine_test: $c: Linux (status $lrc) said: $(cat "$OUT/$c.linux")" >&2
    echo "forward_wine_test: $c: Windows (status $wrc) said: $(cat "$OUT/$c.win")" >&2
    status=1
  else
    echo "forward_wine_test: $c: both say (status $lrc): $(tail -1 "$OUT/$c.linux")"
  fi
done
[ "$status" = 0 ] || fail "the error texts differ"
echo "1 passed, 0 failed"
