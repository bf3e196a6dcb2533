#!/bin/bash
# path_bench.sh [OURS [GO]]: one stream up and one stream down over two
# harder paths, for our forwarder, the Go reference forwarder and the
# kernel's TCP over wireguard-go, side by side in one run:
#   - a ~22 ms round trip with 1 % random loss (1 % of the WireGuard
#     datagrams dropped in each direction);
#   - a ~100 ms round trip without loss.
# Prints one table (receiver-side Mbit/s, median of REPS runs, every run in
# brackets); raw iperf3 output stays in $OUT.
#
# The paths are wg-peer's UDP relay in front of the WireGuard peer, inside
# the namespace this script creates (twpath<pid>): this kernel has no netem,
# and the relay is what measure.sh uses for its delay case. The relay serves
# one client at a time, so the three clients take turns, interleaved per
# run: a fresh forwarder (ours, then the Go reference) per path and run,
# then the kernel client, whose wireguard-go runs in the peer's namespace
# (to reach the relay on 127.0.0.1) with its TUN moved into a namespace of
# its own. The forwarders are started with `FORWARDER CONFIG.json TARGET`
# and must print "127.0.0.1:PORT -> TARGET".
#
# Defaults: OURS = $BUILD/bin/tw-forward (BUILD defaults to build/), GO =
# the refclient built by ../shared/refclient/build.sh. Environment: REPS (3),
# DURATION (8, seconds per iperf3 run: the long path needs about a second
# of slow start), OUT (default /tmp/path-bench-<time>), WGPEER.
# Needs root and wg-peer's packages. Everything it starts it stops by PID;
# it deletes only the namespaces it created.
set -u
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
BUILD=${BUILD:-$root/build}
REFDIR=$root/../shared/refclient
godef=$REFDIR/bin/refclient; [ -x "$godef" ] || godef=${XDG_CACHE_HOME:-$HOME/.cache}/refclient/refclient
OURS=$(readlink -f "${1:-$BUILD/bin/tw-forward}")
GO=$(readlink -f "${2:-$godef}")
REPS=${REPS:-3} DURATION=${DURATION:-8}
OUT=${OUT:-/tmp/path-bench-$(date +%Y%m%d-%H%M%S)}
WGPEER=${WGPEER:-$root/../shared/wg-peer/wg-peer}
export WGPEER_NS=twpath$(( $$ % 100000 ))
export WGPEER_STATE=$OUT/peer
NS=$WGPEER_NS
KR_NS=${NS}r KR_IF=$(printf '%.13s' "$NS")r KR_ADDR=10.99.0.4
IPERF_TIMEOUT=$((DURATION + 30))
# name, one-way delay (ms), loss per direction (%)
PATHS=("22ms-loss1 11 1" "100ms 50 0")

die() { echo "path_bench: $*" >&2; exit 1; }
log() { echo "[$(date +%T)] $*" >&2; }
[ "$(id -u)" = 0 ] || die "needs root"
[ -x "$WGPEER" ] || die "wg-peer not found at $WGPEER (set WGPEER)"
[ -x "$OURS" ] || die "our forwarder $OURS is not executable (ninja -C $BUILD tw-forward)"
[ -x "$GO" ] || die "the Go reference $GO is not executable (run $REFDIR/build.sh)"
for c in iperf3 wireguard-go wg ip timeout; do command -v $c >/dev/null || die "$c is not installed"; done
mkdir -p "$OUT/raw" || die "cannot create $OUT"
: >"$OUT/results.tsv"

# ---------- processes started here, stopped by PID ----------
FWD_PID="" KR_PID=""
stop() { # PID
  local pid=$1 i
  [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 50; i++)); do [ -d "/proc/$pid" ] || return 0; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null
}
cleanup() {
  stop "$FWD_PID"; FWD_PID=""
  stop "$KR_PID"; KR_PID=""
  ip netns list | grep -qw "^$KR_NS" && ip netns del "$KR_NS"
  "$WGPEER" down >/dev/null 2>&1
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---------- helpers ----------
median() { # numbers... ("fail" ignored) -> median, or "fail"
  printf '%s\n' "$@" | grep -E '^[0-9.]+$' | sort -g | awk '{v[NR]=$1} END {
    if (NR == 0) print "fail"; else if (NR % 2) print v[(NR+1)/2]; else printf "%.1f\n", (v[NR/2]+v[NR/2+1])/2 }'
}
record() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$OUT/results.tsv"; } # CASE REP VALUE
values() { awk -F'\t' -v c="$1" '$1 == c {print $3}' "$OUT/results.tsv"; }

# iperf NAME REP NETNS IPERF3-ARGS...: one bounded run; records receiver Mbit/s
iperf() {
  local name=$1 rep=$2 ns=$3; shift 3
  local f="$OUT/raw/$name.$rep.txt" v
  timeout "$IPERF_TIMEOUT" ip netns exec "$ns" iperf3 -f m -t "$DURATION" "$@" >"$f" 2>&1
  v=$(awk '/receiver$/ {for (i = 1; i <= NF; i++) if ($i == "Mbits/sec") r = $(i-1)}
           END {if (r == "") print "fail"; else print r}' "$f")
  record "$name" "$rep" "$v"
  log "$name run $rep: $v Mbit/s"
  sleep 1
}
echo_ok() { # NETNS HOST PORT: one echo round trip (a lost handshake is retried after 5 s)
  timeout 35 ip netns exec "$1" bash -c 'exec 3<>"/dev/tcp/$0/$1" && printf "ping\n" >&3 && read -t 30 -u 3 l && [ "$l" = ping ]' "$2" "$3"
}
# start_fwd NAME BINARY CONFIG: the forwarder for iperf3 and echo, sets FWD_PID, P_IPERF, P_ECHO
start_fwd() {
  local name=$1 bin=$2 cfg=$3 out="$OUT/raw/$1.stdout" i
  : >"$out"
  ip netns exec "$NS" "$bin" "$cfg" 10.99.0.1:5201 10.99.0.1:7777 >"$out" 2>>"$OUT/raw/$name.stderr" </dev/null &
  FWD_PID=$!
  for ((i = 0; i < 200; i++)); do
    [ "$(grep -c -- ' -> ' "$out")" -ge 2 ] && break
    [ -d "/proc/$FWD_PID" ] || die "$name exited: $(cat "$OUT/raw/$name.stderr")"
    sleep 0.05
  done
  [ "$(grep -c -- ' -> ' "$out")" -ge 2 ] || die "$name printed no listening lines in 10 s"
  P_IPERF=$(awk '$3 == "10.99.0.1:5201" {sub(/.*:/, "", $1); print $1}' "$out")
  P_ECHO=$(awk '$3 == "10.99.0.1:7777" {sub(/.*:/, "", $1); print $1}' "$out")
}

# ---------- set-up ----------
log "output: $OUT"
{
  echo "date: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "ours: $OURS"
  echo "go: $GO"
  echo "kernel: $(uname -r), cpus: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "reps: $REPS, iperf3 -t $DURATION"
} >"$OUT/env.txt"
"$WGPEER" up >"$OUT/peer.env" || die "wg-peer up failed"
. "$OUT/peer.env"
nometrics() { ip netns exec "$1" sh -c "echo 1 >/proc/sys/net/ipv4/tcp_no_metrics_save"; }
nometrics "$NS"

# kernel-TCP client: wireguard-go in the peer's namespace, its TUN in $KR_NS
ip netns add "$KR_NS" || die "ip netns add $KR_NS"
ip -n "$KR_NS" link set lo up
nometrics "$KR_NS"
ip netns exec "$NS" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 LOG_LEVEL=error \
  wireguard-go -f "$KR_IF" >"$OUT/raw/kr-wireguard-go.log" 2>&1 </dev/null &
KR_PID=$!
for ((i = 0; i < 100; i++)); do [ -S "/var/run/wireguard/$KR_IF.sock" ] && break; sleep 0.1; done
[ -S "/var/run/wireguard/$KR_IF.sock" ] || die "the kernel client's wireguard-go did not start"
ip -n "$NS" link set "$KR_IF" netns "$KR_NS" || die "cannot move $KR_IF"
(umask 077; wg genkey >"$OUT/kr.key"; wg pubkey <"$OUT/kr.key" >"$OUT/kr.pub")
wg set "$KR_IF" private-key "$OUT/kr.key" peer "$SERVER_PUBLIC_KEY" endpoint "$ENDPOINT" allowed-ips 10.99.0.0/24 ||
  die "wg set $KR_IF failed"
"$WGPEER" wg set "$PEER_INTERFACE" peer "$(cat "$OUT/kr.pub")" allowed-ips "$KR_ADDR/32"
ip -n "$KR_NS" addr add "$KR_ADDR/24" dev "$KR_IF"
ip -n "$KR_NS" link set "$KR_IF" mtu 1420 up
sleep 1.5 # wireguard-go polls the TUN's state once a second
echo_ok "$KR_NS" 10.99.0.1 7777 || die "no echo through the kernel client"

# ---------- the paths ----------
for p in "${PATHS[@]}"; do
  set -- $p
  path=$1 delay=$2 loss=$3
  RELAY=$("$WGPEER" relay --delay "$delay" --loss "$loss" | sed -n 's/^RELAY_ENDPOINT=//p')
  [ -n "$RELAY" ] || die "wg-peer relay failed"
  printf '{"serverAddr":"%s","serverPubKey":"%s","clientPrivKey":"%s","tunnelIP":"%s/32","dns":""}\n' \
    "$RELAY" "$SERVER_PUBLIC_KEY" "$CLIENT_PRIVATE_KEY" "$CLIENT_ADDRESS" >"$OUT/$path.json"
  chmod 600 "$OUT/$path.json"
  log "path $path: relay $RELAY, ${delay} ms each way, ${loss} % loss each way"
  for ((r = 1; r <= REPS; r++)); do
    for who in ours go; do
      bin=$OURS; [ $who = go ] && bin=$GO
      start_fwd "$who-$path.$r" "$bin" "$OUT/$path.json"
      if echo_ok "$NS" 127.0.0.1 "$P_ECHO"; then
        iperf "$who-$path-up" "$r" "$NS" -c 127.0.0.1 -p "$P_IPERF"
        iperf "$who-$path-down" "$r" "$NS" -c 127.0.0.1 -p "$P_IPERF" -R
      else
        log "$who: no echo through the relay"
        record "$who-$path-up" "$r" fail; record "$who-$path-down" "$r" fail
      fi
      stop "$FWD_PID"; FWD_PID=""
    done
    wg set "$KR_IF" peer "$SERVER_PUBLIC_KEY" endpoint "$RELAY"
    if echo_ok "$KR_NS" 10.99.0.1 7777; then
      iperf "kernel-$path-up" "$r" "$KR_NS" -c 10.99.0.1
      iperf "kernel-$path-down" "$r" "$KR_NS" -c 10.99.0.1 -R
    else
      log "kernel: no echo through the relay"
      record "kernel-$path-up" "$r" fail; record "kernel-$path-down" "$r" fail
    fi
    wg set "$KR_IF" peer "$SERVER_PUBLIC_KEY" endpoint "$ENDPOINT"
  done
done

# ---------- the table ----------
{
  echo "# $(sed -n 's/^date: //p' "$OUT/env.txt"), load before: $(sed -n 's/.*load: //p' "$OUT/env.txt"), after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "# receiver Mbit/s, median of $REPS x iperf3 -t $DURATION, 1 stream; [every run]"
  printf '%-26s %-5s %22s %22s %22s %8s %8s\n' path dir ours "Go reference" "kernel path" ours/kern ours/go
  for p in "${PATHS[@]}"; do
    set -- $p
    path=$1 delay=$2 loss=$3
    label="$((2 * delay)) ms"; [ "$loss" != 0 ] && label="$label, $loss % loss each way"
    for dir in up down; do
      cells=() meds=()
      for who in ours go kernel; do
        v=$(values "$who-$path-$dir"); m=$(median $v); meds+=("$m")
        cells+=("$(printf '%s [%s]' "$m" "$(echo $v | tr ' ' ',')")")
      done
      ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a + 0 > 0 && b + 0 > 0) printf "%.2f", a / b; else print "-"}'; }
      printf '%-26s %-5s %22s %22s %22s %8s %8s\n' "$label" "$dir" "${cells[0]}" "${cells[1]}" "${cells[2]}" \
        "$(ratio "${meds[0]}" "${meds[2]}")" "$(ratio "${meds[0]}" "${meds[1]}")"
    done
  done
} | tee "$OUT/summary.txt"
