#!/bin/bash
# forward_bench.sh [FORWARDER...]: what the shared comparison (measure.sh)
# does not measure, for each forwarder given (default: our tw-forward; add
# the Go reference's binary to compare):
#   - CPU seconds per GB moved by the forwarding process (utime+stime from
#     /proc/PID/stat around each run), 1 and 8 streams, up and down;
#   - 200 concurrent echo connections (tunnel_conn_load): throughput,
#     failures, chunk round trip p50/p99, CPU per GB and peak memory.
# Runs against wg-peer in a namespace of its own (twtunb<pid>), torn down at
# the end. Needs root and wg-peer's packages. Environment: DURATION (5),
# CONNS (200), BUILD (build), WGPEER.
set -u
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
BUILD=${BUILD:-$root/build}
DURATION=${DURATION:-5}
CONNS=${CONNS:-200}
WGPEER=${WGPEER:-$root/../shared/wg-peer/wg-peer}
LOAD=$BUILD/bin/tunnel_conn_load
export WGPEER_NS=twtunb$(( $$ % 100000 ))
export WGPEER_STATE=/tmp/$WGPEER_NS
NS=$WGPEER_NS
TCK=$(getconf CLK_TCK)
OUT=$(mktemp -d /tmp/forward-bench.XXXXXX)
[ $# -gt 0 ] || set -- "$BUILD/bin/tw-forward"

die() { echo "forward_bench: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root"
[ -x "$LOAD" ] || die "build tunnel_conn_load first (ninja -C $BUILD tunnel_conn_load)"
FWD_PID=""
stop_fwd() {
  [ -n "$FWD_PID" ] && [ -d /proc/$FWD_PID ] || return 0
  kill -TERM "$FWD_PID"
  for _ in $(seq 50); do [ -d /proc/$FWD_PID ] || break; sleep 0.1; done
  [ -d /proc/$FWD_PID ] && kill -KILL "$FWD_PID"
  FWD_PID=""
}
cleanup() { stop_fwd; "$WGPEER" down >/dev/null 2>&1; rm -rf "$OUT"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

"$WGPEER" up >"$OUT/peer.env" || die "wg-peer up failed"
. "$OUT/peer.env"
ip netns exec "$NS" sh -c 'echo 1 >/proc/sys/net/ipv4/tcp_no_metrics_save'
printf '{"serverAddr":"%s","serverPubKey":"%s","clientPrivKey":"%s","tunnelIP":"%s/32","dns":""}\n' \
  "$ENDPOINT" "$SERVER_PUBLIC_KEY" "$CLIENT_PRIVATE_KEY" "$CLIENT_ADDRESS" >"$OUT/cfg.json"
chmod 600 "$OUT/cfg.json"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

printf '%-12s %-22s %12s %14s %s\n' forwarder case Mbit/s "CPU s/GB" extra
for fwd in "$@"; do
  name=$(basename "$fwd")
  ip netns exec "$NS" "$fwd" "$OUT/cfg.json" 10.99.0.1:5201 10.99.0.1:7777 >"$OUT/fwd.out" 2>"$OUT/fwd.err" </dev/null &
  FWD_PID=$!
  for _ in $(seq 100); do [ "$(grep -c -- ' -> ' "$OUT/fwd.out")" -ge 2 ] && break; sleep 0.1; done
  [ "$(grep -c -- ' -> ' "$OUT/fwd.out")" -ge 2 ] || die "$name printed no listening lines: $(cat "$OUT/fwd.err")"
  P_IPERF=$(awk '$3 == "10.99.0.1:5201" {sub(/.*:/, "", $1); print $1}' "$OUT/fwd.out")
  P_ECHO=$(awk '$3 == "10.99.0.1:7777" {sub(/.*:/, "", $1); print $1}' "$OUT/fwd.out")
  sleep 1
  printf '%-12s %-22s %12s %14s %s\n' "$name" "idle" - - "VmRSS $(awk -v k="$(kib $FWD_PID VmRSS)" 'BEGIN {printf "%.1f", k/1024}') MiB"
  for c in "1 up" "1 down" "8 up" "8 down"; do
    set -- $c
    args=(-P "$1"); [ "$2" = down ] && args+=(-R)
    t0=$(cpu_ticks $FWD_PID)
    timeout $((DURATION + 30)) ip netns exec "$NS" iperf3 -J -t "$DURATION" -c 127.0.0.1 -p "$P_IPERF" "${args[@]}" >"$OUT/iperf.json" 2>&1
    t1=$(cpu_ticks $FWD_PID)
    read -r bytes mbit < <(python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))["end"]["sum_received"]; print(int(d["bytes"]), "%.0f" % (d["bits_per_second"]/1e6))' "$OUT/iperf.json" 2>/dev/null || echo "0 fail")
    cpu=$(awk -v t=$((t1 - t0)) -v k="$TCK" -v b="$bytes" 'BEGIN {if (b > 0) printf "%.2f", (t / k) / (b / 1e9); else print "fail"}')
    printf '%-12s %-22s %12s %14s\n' "$name" "iperf3 $1 stream $2" "$mbit" "$cpu"
    sleep 1
  done
  echo 5 >"/proc/$FWD_PID/clear_refs"
  t0=$(cpu_ticks $FWD_PID)
  res=$(ip netns exec "$NS" "$LOAD" "$P_ECHO" "$CONNS" "$DURATION")
  t1=$(cpu_ticks $FWD_PID)
  bytes=$(echo "$res" | awk '{for (i = 1; i <= NF; i++) if ($i == "bytes") print $(i+1)}')
  mbit=$(echo "$res" | awk '{for (i = 1; i <= NF; i++) if ($i == "echo") print $(i+1)}')
  # Echo moves every byte twice through the forwarder (there and back).
  cpu=$(awk -v t=$((t1 - t0)) -v k="$TCK" -v b="${bytes:-0}" 'BEGIN {if (b > 0) printf "%.2f", (t / k) / (2 * b / 1e9); else print "fail"}')
  printf '%-12s %-22s %12s %14s %s\n' "$name" "$CONNS conns echo" "$mbit" "$cpu" \
    "$(echo "$res" | sed 's/.*connections/conns/; s/ bytes [0-9]*//; s/ echo [0-9.]* Mbit\/s//') VmHWM $(awk -v k="$(kib $FWD_PID VmHWM)" 'BEGIN {printf "%.1f", k/1024}') MiB"
  stop_fwd
  sleep 6  # lets the peer's handshake rate limit pass before the next client
done
