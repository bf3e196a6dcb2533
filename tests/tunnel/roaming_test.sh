#!/usr/bin/env bash
# The tunnel on a network that moves: an echoed transfer runs through our
# forwarder (tw-forward) to the real WireGuard peer (wg-peer) while the
# client's network changes under it. Every byte must come back unchanged
# (compared with what was sent) over the one connection the transfer opened.
#
#   roaming_test.sh moved  TW_FORWARD WGPEER
#       the route to the peer moves from path A to path B and A's address is
#       removed (a laptop going from Wi-Fi to cable); the peer must learn
#       the client's new address from its next authenticated packet.
#   roaming_test.sh cut    TW_FORWARD WGPEER [GAP_SECONDS]
#       path A is cut for GAP_SECONDS (20; a laptop's lid closed), then
#       restored; the engine must start a new handshake by itself after it.
#       Prints how long data took to flow again after the path returned
#       (bench/tunnel/resume_bench.sh compares that with the kernel's TCP:
#       with TW_ROAM_CLIENT=kernel the transfer runs instead through
#       wg-peer's kernel client, wireguard-go with the kernel's TCP, whose
#       veth is cut the same way).
#
# The echo is this script's own, in the peer's namespace: it stops reading
# while its answer cannot be sent, so a cut holds both directions back
# without losing or wedging anything (wg-peer's socat echo writes into its
# own pipe and can block there for good once the answers are held up).
#
# The client runs in a namespace of its own, joined to the peer's by two
# veth pairs (A: 10.201.1.0/24, B: 10.201.2.0/24); the peer's endpoint is
# 10.201.0.1 on the peer's side, reached by a route through A, then B.
# Names carry this script's PID, so several runs can go on at once. Needs
# root (namespaces); fails, never skips, when it cannot set up. Every wait
# is bounded; the namespaces (and with them the veths) are deleted on every
# way out.
set -u
export LC_ALL=C
MODE="${1:-}" FWD="${2:-}" WGPEER="${3:-}" GAP="${4:-20}" CLIENT="${TW_ROAM_CLIENT:-ours}"
export WGPEER_NS=twrm$$
export WGPEER_STATE=/tmp/wg-peer-$WGPEER_NS
NS=$WGPEER_NS CNS=${WGPEER_NS}c
VA=rmA$$ VCA=rcA$$ VB=rmB$$ VCB=rcB$$   # the peer's and the client's ends
OUT=$(mktemp -d /tmp/roaming.XXXXXX) || exit 1
ECHO_AT=7780
FWD_PID="" PY_PID="" ECHO_PID="" STARTED=""
fail() { echo "roaming_test: $*" >&2; exit 1; }
stop() { # PID: TERM, then KILL after 5 s
  local pid=$1
  [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 50); do [ -d "/proc/$pid" ] || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
}
cleanup() {
  stop "$PY_PID"
  stop "$FWD_PID"
  stop "$ECHO_PID"
  ip netns list | grep -qw "^$CNS" && ip netns del "$CNS"
  [ -n "$STARTED" ] && "$WGPEER" down >/dev/null 2>&1
  rm -rf "$OUT" "$WGPEER_STATE"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
case "$MODE/$CLIENT" in moved/ours | cut/ours | cut/kernel) ;;
  *) fail "usage: [TW_ROAM_CLIENT=ours|kernel] roaming_test.sh moved|cut TW_FORWARD WGPEER [GAP_SECONDS] (kernel: cut only)" ;;
esac
[ "$(id -u)" = 0 ] || fail "needs root (network namespaces)"
[ -x "$FWD" ] || fail "no forwarder at $FWD"
[ -x "$WGPEER" ] || fail "wg-peer not found at $WGPEER"
for c in ip python3 cmp timeout; do command -v $c >/dev/null || fail "$c is not installed"; done

STARTED=1
"$WGPEER" up >"$OUT/peer.env" || fail "wg-peer up failed"
. "$OUT/peer.env"
PORT_UDP=${ENDPOINT##*:}

# ---- the two paths ----
ip netns add "$CNS" || fail "cannot make the client's namespace"
cx() { ip netns exec "$CNS" "$@"; }
px() { ip netns exec "$NS" "$@"; }
cx ip link set lo up
for p in A:1:$VA:$VCA B:2:$VB:$VCB; do
  IFS=: read -r n i pe ce <<<"$p"
  # Made inside the namespaces, so that none is left behind when they go.
  ip link add "$pe" netns "$NS" type veth peer name "$ce" netns "$CNS" || fail "cannot make veth $n"
  px ip addr add "10.201.$i.1/24" dev "$pe" || fail "address on $pe"
  px ip link set "$pe" up
  cx ip addr add "10.201.$i.2/24" dev "$ce" || fail "address on $ce"
  cx ip link set "$ce" up
done
px ip addr add 10.201.0.1/32 dev lo || fail "the peer's endpoint address"
cx ip route add 10.201.0.1/32 via 10.201.1.1 dev "$VCA" || fail "cannot route through A"

# ---- the echo ----
# (ip netns exec directly, not through px: a function run in the background
# is a subshell whose PID $! would be, and stopping it would leave the echo
# running; ip netns exec becomes the program itself)
ip netns exec "$NS" python3 - "$SERVER_ADDRESS" "$ECHO_AT" >"$OUT/echo.out" 2>&1 <<'PY' &
import socket, sys, threading
srv = socket.create_server((sys.argv[1], int(sys.argv[2])))
def echo(c):
    with c:
        while True:
            b = c.recv(65536)
            if not b:
                return
            c.sendall(b)
while True:
    c, _ = srv.accept()
    threading.Thread(target=echo, args=(c,), daemon=True).start()
PY
ECHO_PID=$!
for _ in $(seq 100); do px ss -Hltn "sport = :$ECHO_AT" | grep -q LISTEN && break; sleep 0.1; done
px ss -Hltn "sport = :$ECHO_AT" | grep -q LISTEN || fail "the echo did not start: $(cat "$OUT/echo.out")"

# ---- the client: where the transfer runs, what it connects to ----
if [ "$CLIENT" = ours ]; then
  printf '{"serverAddr":"%s","serverPubKey":"%s","clientPrivKey":"%s","tunnelIP":"%s/32","dns":""}\n' \
    "10.201.0.1:$PORT_UDP" "$SERVER_PUBLIC_KEY" "$CLIENT_PRIVATE_KEY" "$CLIENT_ADDRESS" >"$OUT/cfg.json"
  chmod 600 "$OUT/cfg.json"
  ip netns exec "$CNS" "$FWD" "$OUT/cfg.json" "$SERVER_ADDRESS:$ECHO_AT" >"$OUT/fwd.out" 2>"$OUT/fwd.err" </dev/null &
  FWD_PID=$!
  for _ in $(seq 300); do grep -q ' -> ' "$OUT/fwd.out" && break; [ -d "/proc/$FWD_PID" ] || break; sleep 0.1; done
  PORT=$(sed -n 's/^127\.0\.0\.1:\([0-9]*\) -> .*/\1/p' "$OUT/fwd.out" | head -1)
  [ -n "$PORT" ] || fail "tw-forward printed no listening line: $(cat "$OUT/fwd.err")"
  XNS=$CNS XHOST=127.0.0.1 XPORT=$PORT XKEY=$CLIENT_PUBLIC_KEY
  XLINK=$VCA WANT=10.201.1.2; [ "$MODE" = moved ] && WANT=10.201.2.2
else
  "$WGPEER" kernel-client up >"$OUT/kclient.env" || fail "wg-peer kernel-client up failed"
  . "$OUT/kclient.env"
  XNS=$KERNEL_CLIENT_NS XHOST=$SERVER_ADDRESS XPORT=$ECHO_AT XKEY=$(cat "$WGPEER_STATE/kclient.pub")
  XLINK=$(printf '%.13s' "$NS")cv WANT=198.18.0.2
fi

# The peer's view of the client: its endpoint and its latest handshake (s).
peer_endpoint() { "$WGPEER" wg show "$PEER_INTERFACE" endpoints | awk -v k="$XKEY" '$1 == k {print $2}'; }
peer_handshake() { "$WGPEER" wg show "$PEER_INTERFACE" latest-handshakes | awk -v k="$XKEY" '$1 == k {print $2}'; }

# Bytes the peer's kernel has taken in on the echo's connection.
received() { px ss -Htin "sport = :$ECHO_AT" | grep -o 'bytes_received:[0-9]*' | head -1 | cut -d: -f2; }

# ---- the transfer ----
# 24 MiB echoed over one connection, paced (about 16 MB/s) so that it spans
# the change; the change runs once a quarter has come back. The client
# prints the seconds from the path's return (the time written into the
# file "restored": the link up again, or the move done) to the first
# echoed bytes it reads after it.
rm -f "$OUT/quarter" "$OUT/restored"
head -c $((24 << 20)) /dev/urandom >"$OUT/sent"
timeout 240 ip netns exec "$XNS" python3 - "$XHOST" "$XPORT" "$OUT/sent" "$OUT/got" "$OUT/quarter" "$OUT/restored" \
  >"$OUT/client.out" 2>&1 <<'PY' &
import os, socket, sys, threading, time
host, port, sent = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], "rb").read()
quarter, restored = sys.argv[5], sys.argv[6]
s = socket.create_connection((host, port), timeout=180)
def writer():
    for i in range(0, len(sent), 65536):
        s.sendall(sent[i:i + 65536])
        time.sleep(0.004)
t = threading.Thread(target=writer)
t.start()
got = bytearray()
resume = None
while len(got) < len(sent):
    chunk = s.recv(65536)
    if not chunk:
        break
    got += chunk
    if len(got) >= len(sent) // 4 and not os.path.exists(quarter):
        open(quarter, "w").close()
    if resume is None and os.path.exists(restored):
        resume = time.time() - float(open(restored).read() or "0")
t.join()
open(sys.argv[4], "wb").write(got)
print("resumed %.2f" % (resume if resume is not None else -1))
PY
PY_PID=$!
for _ in $(seq 1200); do [ -e "$OUT/quarter" ] && break; [ -d "/proc/$PY_PID" ] || break; sleep 0.05; done
[ -e "$OUT/quarter" ] || fail "$MODE: the transfer did not get going: $(cat "$OUT/client.out")"

case "$MODE" in
  moved) # the route to B, then A's address gone
    cx ip route replace 10.201.0.1/32 via 10.201.2.1 dev "$VCB" || fail "cannot route through B"
    cx ip addr del 10.201.1.2/24 dev "$VCA" || fail "cannot remove A's address"
    back=$(date +%s.%N)
    ;;
  cut) # the client's link down for GAP seconds (its routes go with it), then up again
    ip -n "$XNS" link set "$XLINK" down || fail "cannot cut $XLINK"
    sleep "$GAP"
    rx0=$(received)
    up_at=$(date +%s.%N)
    ip -n "$XNS" link set "$XLINK" up || fail "cannot bring $XLINK back"
    if [ "$CLIENT" = ours ]; then
      cx ip route replace 10.201.0.1/32 via 10.201.1.1 dev "$VCA" || fail "cannot route through A again"
    fi
    back=$(date +%s.%N)
    ;;
esac
echo "${up_at:-$back}" >"$OUT/restored.tmp" && mv "$OUT/restored.tmp" "$OUT/restored"
if [ "$MODE" = cut ]; then
  # The client's data flows again when the peer's kernel counts new bytes
  # from it (nothing arrives while the link is down); polled, bounded.
  up=-1
  for _ in $(seq 600); do
    rx=$(received)
    if [ -n "$rx" ] && [ -n "$rx0" ] && [ "$rx" -gt "$rx0" ]; then
      up=$(awk -v a="$up_at" -v b="$(date +%s.%N)" 'BEGIN {printf "%.2f", b - a}')
      break
    fi
    sleep 0.05
  done
fi

wait "$PY_PID"
rc=$?
PY_PID=""
[ "$rc" = 0 ] || fail "$MODE: the transfer failed (exit $rc): $(cat "$OUT/client.out")"
cmp -s "$OUT/sent" "$OUT/got" ||
  fail "$MODE: the echoed bytes differ from those sent ($(stat -c %s "$OUT/got") of $(stat -c %s "$OUT/sent") came back)"
[ "$CLIENT" = kernel ] || [ -d "/proc/$FWD_PID" ] || fail "$MODE: the forwarder ended: $(cat "$OUT/fwd.err")"

case "$(peer_endpoint)" in
  "$WANT":*) ;;
  *) fail "$MODE: the peer has the client at $(peer_endpoint), not at $WANT" ;;
esac
if [ "$MODE" = cut ]; then
  # Data resumes on the session from before the cut; the handshake that the
  # unanswered data started must complete by itself once the path is back
  # (its retries come every 5 s). The peer reports whole seconds.
  after() { awk -v h="${1:-0}" -v b="$up_at" 'BEGIN {exit !(h >= int(b))}'; }
  hs=0
  for _ in $(seq 300); do
    hs=$(peer_handshake)
    after "$hs" && break
    sleep 0.1
  done
  after "$hs" || fail "cut: no new handshake within 30 s of the path's return (latest $hs, link up at $up_at)"
  echo "roaming_test: cut ($CLIENT): 24 MiB echoed unchanged over one connection across a ${GAP} s cut;" \
    "after the link came back the peer got data again in $up s, the client its echo in" \
    "$(sed -n 's/^resumed //p' "$OUT/client.out") s;" \
    "a new handshake came by itself"
else
  echo "roaming_test: moved: 24 MiB echoed unchanged over one connection; the peer follows the client to $(peer_endpoint)"
fi
echo "roaming_test: passed"
