#!/bin/bash
# responder_bench.sh: the same forwarding load through two WireGuard
# servers, side by side, in one run:
#   - wireguard-go as the server (wg-peer's namespace set-up: the kernel's
#     TCP behind it, iperf3 on 10.99.0.1:5201);
#   - our responder (tw-devserver: our engine over our user-space stack,
#     forwarding 10.99.0.1:5201 to an iperf3 on the namespace's loopback).
# The client is the same for both: tw-forward (our tunnel in its own
# process) with iperf3 through it, 1 and 8 streams, upload and download.
# Per case: throughput, the server process's CPU seconds per GB (utime +
# stime of wireguard-go or tw-devserver) and the whole machine's CPU
# seconds per GB (/proc/stat, everything but idle and iowait: for
# wireguard-go the kernel's TCP work is not in its process).
#
# Needs root and wg-peer's packages; runs in a namespace of its own
# (twdsb<pid>), torn down at the end. Environment: DURATION (5), BUILD
# (build), WGPEER.
set -u
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
BUILD=${BUILD:-$root/build}
DURATION=${DURATION:-5}
WGPEER=${WGPEER:-$root/../shared/wg-peer/wg-peer}
export WGPEER_NS=twdsb$(( $$ % 100000 ))
export WGPEER_STATE=/tmp/$WGPEER_NS
NS=$WGPEER_NS
TCK=$(getconf CLK_TCK)
OUT=$(mktemp -d /tmp/responder-bench.XXXXXX)
FWD=$BUILD/bin/tw-forward
DEVSERVER=$BUILD/bin/tw-devserver

die() { echo "responder_bench: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root"
[ -x "$FWD" ] && [ -x "$DEVSERVER" ] || die "build tw-forward and tw-devserver first (ninja -C $BUILD tw-forward tw-devserver)"

PIDS=()
stop_all() {
  for p in "${PIDS[@]}"; do
    [ -d "/proc/$p" ] || continue
    kill -TERM "$p" 2>/dev/null
    for _ in $(seq 50); do [ -d "/proc/$p" ] || break; sleep 0.1; done
    [ -d "/proc/$p" ] && kill -KILL "$p" 2>/dev/null
  done
  PIDS=()
}
cleanup() { stop_all; "$WGPEER" down >/dev/null 2>&1; rm -rf "$OUT"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Busy ticks of the whole machine (user nice system irq softirq steal).
busy_ticks() { awk '$1 == "cpu" {print $2 + $3 + $4 + $7 + $8 + $9}' /proc/stat; }

"$WGPEER" up >"$OUT/peer.env" || die "wg-peer up failed"
. "$OUT/peer.env"
WGGO_PID=$(cat "$WGPEER_STATE/wgs.pid")

# tw-forward CONFIG, forwarding a local port to 10.99.0.1:5201; sets port.
# (Not in a command substitution: its PID must reach stop_all.)
start_forward() { # CONFIG
  ip netns exec "$NS" "$FWD" "$1" 10.99.0.1:5201 >"$OUT/fwd.out" 2>"$OUT/fwd.err" </dev/null &
  PIDS+=($!)
  for _ in $(seq 100); do grep -q -- ' -> ' "$OUT/fwd.out" && break; sleep 0.1; done
  grep -q -- ' -> ' "$OUT/fwd.out" || die "tw-forward did not start: $(cat "$OUT/fwd.err")"
  port=$(awk '{sub(/.*:/, "", $1); print $1; exit}' "$OUT/fwd.out")
}

run_cases() { # NAME SERVER_PID LOCAL_PORT
  local name=$1 spid=$2 port=$3 c streams dir args t0 t1 b0 b1 bytes mbit
  sleep 1
  for c in "1 up" "1 down" "8 up" "8 down"; do
    set -- $c
    streams=$1 dir=$2
    args=(-P "$streams"); [ "$dir" = down ] && args+=(-R)
    t0=$(cpu_ticks "$spid"); b0=$(busy_ticks)
    timeout $((DURATION + 30)) ip netns exec "$NS" iperf3 -J -t "$DURATION" -c 127.0.0.1 -p "$port" "${args[@]}" >"$OUT/iperf.json" 2>&1
    t1=$(cpu_ticks "$spid"); b1=$(busy_ticks)
    read -r bytes mbit < <(python3 -c 'import json,sys; d=json.load(open(sys.argv[1]))["end"]["sum_received"]; print(int(d["bytes"]), "%.0f" % (d["bits_per_second"]/1e6))' "$OUT/iperf.json" 2>/dev/null || echo "0 fail")
    awk -v n="$name" -v c="$streams stream $dir" -v m="$mbit" -v t=$((t1 - t0)) -v b=$((b1 - b0)) -v k="$TCK" -v by="$bytes" \
      'BEGIN {if (by > 0) printf "%-14s %-16s %10s %14.2f %14.2f\n", n, c, m, (t/k)/(by/1e9), (b/k)/(by/1e9); else printf "%-14s %-16s %10s %14s %14s\n", n, c, "fail", "-", "-"}'
    sleep 1
  done
}

printf '%-14s %-16s %10s %14s %14s\n' server case Mbit/s "server CPU s/GB" "machine CPU s/GB"

# 1. wireguard-go.
printf '{"serverAddr":"%s","serverPubKey":"%s","clientPrivKey":"%s","tunnelIP":"%s/32","dns":""}\n' \
  "$ENDPOINT" "$SERVER_PUBLIC_KEY" "$CLIENT_PRIVATE_KEY" "$CLIENT_ADDRESS" >"$OUT/wggo.json"
chmod 600 "$OUT/wggo.json"
start_forward "$OUT/wggo.json"
run_cases wireguard-go "$WGGO_PID" "$port"
stop_all

# 2. our responder, in the same namespace, on its own UDP port, forwarding
# to an iperf3 on the namespace's loopback.
ip netns exec "$NS" iperf3 -s -B 127.0.0.1 -p 5202 >"$OUT/iperf-s.log" 2>&1 </dev/null &
PIDS+=($!)
ip netns exec "$NS" "$DEVSERVER" --state "$OUT/state" --api-port 0 --api-listen 127.0.0.1 --wg-port 51821 \
  --map 5201=127.0.0.1:5202 >"$OUT/ds.out" 2>"$OUT/ds.err" </dev/null &
DS_PID=$!
PIDS+=($DS_PID)
for _ in $(seq 100); do grep -q '^tw-devserver ready:' "$OUT/ds.out" && break; sleep 0.1; done
grep -q '^tw-devserver ready:' "$OUT/ds.out" || die "tw-devserver did not start: $(cat "$OUT/ds.err")"
api=$(sed -n 's/^tw-devserver ready: api \(\S*\) .*/\1/p' "$OUT/ds.out")
password=$(sed -n 's/^demo password: //p' "$OUT/ds.out")
# Enroll one device with openssl and curl, as any client would.
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$OUT/dev.key" \
  -subj /CN=demo@tarnwick.test -out "$OUT/dev.csr" 2>/dev/null || die "openssl req failed"
python3 - "$OUT" "$password" <<'PY'
import json, sys
out, pw = sys.argv[1], sys.argv[2]
json.dump({"email": "demo@tarnwick.test", "password": pw, "mfa_code": "",
           "csr_pem": open(out + "/dev.csr").read(), "device_name": "bench"}, open(out + "/req.json", "w"))
PY
ip netns exec "$NS" curl -s --cacert "$OUT/state/ca.crt" -H 'Content-Type: application/json' \
  --data-binary @"$OUT/req.json" "$api/api/v1/enroll" >"$OUT/enroll.json" || die "enroll failed"
python3 - "$OUT" <<'PY' || die "enroll answer: $(cat "$OUT/enroll.json")"
import json, sys
out = sys.argv[1]
t = json.load(open(out + "/enroll.json"))["tunnel"]
json.dump({"serverAddr": t["server_addr"], "serverPubKey": t["server_pub_key"],
           "clientPrivKey": t["client_priv_key"], "tunnelIP": t["tunnel_ip"], "dns": ""},
          open(out + "/ours.json", "w"))
PY
chmod 600 "$OUT/ours.json"
start_forward "$OUT/ours.json"
run_cases tw-devserver "$DS_PID" "$port"
echo "tw-devserver memory: $(awk '$1 == "VmHWM:" {printf "peak %.1f MiB", $2/1024}' /proc/$DS_PID/status)"
