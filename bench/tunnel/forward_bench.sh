#!/bin/bash
# forward_bench.sh [FORWARDER...]: what the shared comparison (measure.sh)
# does not measure, for each forwarder given (default: our tw-forward; add
# the Go reference's binary to compare):
#   - CPU seconds per GB moved by the forwarding process (utime+stime from
#     /proc/PID/stat around each run), 1 and 8 streams, up and down;
#   - 1000 concurrent echo connections through the one forwarder
#     (tunnel_conn_load): throughput, failures, chunk round trip p50/p99,
#     CPU per GB, peak memory and memory per connection, and the
#     namespace's UDP drops and TCP retransmissions; then
#     how evenly the connections were served (tunnel_conn_load's lines on
#     standard error). The same load through the kernel's TCP over
#     wireguard-go (wg-peer's kernel client, no forwarder) ends the table as
#     the reference.
# The echo connections go to an echo server of this script's own in the
# peer's namespace (10.99.0.1:7778) with a listen backlog of 1024: wg-peer's
# echo server (socat's default backlog of 5) drops or resets connections
# when a few hundred arrive within a second, whatever forwards them. It is
# started afresh for each client: a stopped forwarder's connections that
# never got their FIN out would otherwise keep a handler each, and after a
# thousand or so the server accepts no more.
# Runs against wg-peer in a namespace of its own (twtunb<pid>), torn down at
# the end. Needs root and wg-peer's packages. Each side of CONNS connections
# holds a descriptor per connection (the load and the forwarder), so the
# descriptor limit is raised to fit. Environment: DURATION (5),
# CONNS (1000), BUILD (build), WGPEER, CASES ("iperf load kernel": which
# parts run).
set -u
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
BUILD=${BUILD:-$root/build}
DURATION=${DURATION:-5}
CONNS=${CONNS:-1000}
CASES=${CASES:-iperf load kernel}
has_case() { [[ " $CASES " == *" $1 "* ]]; }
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
fds_needed=$((CONNS + 256))
[ "$(ulimit -n)" -ge "$fds_needed" ] || ulimit -n "$fds_needed" || die "cannot raise the descriptor limit to $fds_needed"
FWD_PID="" ECHO_PID=""
stop_fwd() {
  [ -n "$FWD_PID" ] && [ -d /proc/$FWD_PID ] || return 0
  kill -TERM "$FWD_PID"
  for _ in $(seq 50); do [ -d /proc/$FWD_PID ] || break; sleep 0.1; done
  [ -d /proc/$FWD_PID ] && kill -KILL "$FWD_PID"
  FWD_PID=""
}
stop_echo() { # the echo server and the handlers it forked, by PID
  [ -n "$ECHO_PID" ] && [ -d /proc/$ECHO_PID ] || return 0
  local pids="$ECHO_PID $(cat /proc/$ECHO_PID/task/*/children 2>/dev/null)"
  kill -TERM $pids 2>/dev/null
  for _ in $(seq 50); do [ -d /proc/$ECHO_PID ] || break; sleep 0.1; done
  kill -KILL $pids 2>/dev/null
  ECHO_PID=""
}
cleanup() { stop_fwd; stop_echo; "$WGPEER" down >/dev/null 2>&1; rm -rf "$OUT"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

"$WGPEER" up >"$OUT/peer.env" || die "wg-peer up failed"
. "$OUT/peer.env"
ip netns exec "$NS" sh -c 'echo 1 >/proc/sys/net/ipv4/tcp_no_metrics_save'
printf '{"serverAddr":"%s","serverPubKey":"%s","clientPrivKey":"%s","tunnelIP":"%s/32","dns":""}\n' \
  "$ENDPOINT" "$SERVER_PUBLIC_KEY" "$CLIENT_PRIVATE_KEY" "$CLIENT_ADDRESS" >"$OUT/cfg.json"
chmod 600 "$OUT/cfg.json"
start_echo() {
  stop_echo
  ip netns exec "$NS" socat TCP-LISTEN:7778,bind=10.99.0.1,reuseaddr,fork,backlog=1024 PIPE >/dev/null 2>&1 </dev/null &
  ECHO_PID=$!
  for _ in $(seq 50); do ip netns exec "$NS" ss -Hltn "sport = :7778" | grep -q 10.99.0.1 && break; sleep 0.1; done
}

# The namespace's drop and retransmission counters around a load run: UDP
# datagrams lost to full socket buffers (the tunnel's packets), and the
# kernel TCP's retransmissions and time-outs (the echo server's side, and on
# the kernel path the client's too).
net_counters() { # namespace...
  for ns in "$@"; do ip netns exec "$ns" nstat -az 2>/dev/null; done |
    awk '$1 ~ /^(UdpInErrors|UdpRcvbufErrors|UdpSndbufErrors|TcpRetransSegs|TcpExtTCPTimeouts)$/ {n[$1] += $2}
         END {for (k in n) print k, n[k]}' | sort
}
counter_delta() { # before after
  join -a2 -e0 -o 0,1.2,2.2 <(echo "$1") <(echo "$2") |
    awk '{d = $3 - $2; sub(/^(Udp|Tcp|TcpExt)/, "", $1); printf "%s%s %d", (NR > 1 ? ", " : ""), $1, d}'
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

printf '%-12s %-22s %12s %14s %s\n' forwarder case Mbit/s "CPU s/GB" extra
for fwd in "$@"; do
  name=$(basename "$fwd")
  ip netns exec "$NS" "$fwd" "$OUT/cfg.json" 10.99.0.1:5201 10.99.0.1:7778 >"$OUT/fwd.out" 2>"$OUT/fwd.err" </dev/null &
  FWD_PID=$!
  for _ in $(seq 100); do [ "$(grep -c -- ' -> ' "$OUT/fwd.out")" -ge 2 ] && break; sleep 0.1; done
  [ "$(grep -c -- ' -> ' "$OUT/fwd.out")" -ge 2 ] || die "$name printed no listening lines: $(cat "$OUT/fwd.err")"
  P_IPERF=$(awk '$3 == "10.99.0.1:5201" {sub(/.*:/, "", $1); print $1}' "$OUT/fwd.out")
  P_ECHO=$(awk '$3 == "10.99.0.1:7778" {sub(/.*:/, "", $1); print $1}' "$OUT/fwd.out")
  sleep 1
  printf '%-12s %-22s %12s %14s %s\n' "$name" "idle" - - "VmRSS $(awk -v k="$(kib $FWD_PID VmRSS)" 'BEGIN {printf "%.1f", k/1024}') MiB"
  has_case iperf && for c in "1 up" "1 down" "8 up" "8 down"; do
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
  if ! has_case load; then
    stop_fwd
    sleep 6
    continue
  fi
  start_echo
  echo 5 >"/proc/$FWD_PID/clear_refs"
  rss0=$(kib $FWD_PID VmRSS)
  c0=$(net_counters "$NS")
  t0=$(cpu_ticks $FWD_PID)
  res=$(ip netns exec "$NS" "$LOAD" "$P_ECHO" "$CONNS" "$DURATION" 2>"$OUT/load.err")
  t1=$(cpu_ticks $FWD_PID)
  c1=$(net_counters "$NS")
  bytes=$(echo "$res" | awk '{for (i = 1; i <= NF; i++) if ($i == "bytes") print $(i+1)}')
  mbit=$(echo "$res" | awk '{for (i = 1; i <= NF; i++) if ($i == "echo") print $(i+1)}')
  # Echo moves every byte twice through the forwarder (there and back).
  cpu=$(awk -v t=$((t1 - t0)) -v k="$TCK" -v b="${bytes:-0}" 'BEGIN {if (b > 0) printf "%.2f", (t / k) / (2 * b / 1e9); else print "fail"}')
  printf '%-12s %-22s %12s %14s %s\n' "$name" "$CONNS conns echo" "$mbit" "$cpu" \
    "$(echo "$res" | sed 's/.*connections/conns/; s/ bytes [0-9]*//; s/ echo [0-9.]* Mbit\/s//') VmHWM $(awk -v k="$(kib $FWD_PID VmHWM)" 'BEGIN {printf "%.1f", k/1024}') MiB"
  sed 's/^/    /' "$OUT/load.err"
  # What each connection cost the forwarder: its peak over its idle
  # resident memory, per connection.
  awk -v a="$rss0" -v b="$(kib $FWD_PID VmHWM)" -v n="$CONNS" \
    'BEGIN {printf "    memory per connection: %.0f KiB (peak %.1f MiB over idle %.1f MiB)\n", (b - a) / n, b / 1024, a / 1024}'
  echo "    namespace counters: $(counter_delta "$c0" "$c1")"
  stop_fwd
  sleep 6  # lets the peer's handshake rate limit pass before the next client
done

# The reference: the same load through the kernel's TCP over wireguard-go.
if ! has_case kernel; then
  :
elif "$WGPEER" kernel-client up >"$OUT/kernel-client.env"; then
  KNS=$(sed -n 's/^KERNEL_CLIENT_NS=//p' "$OUT/kernel-client.env")
  ip netns exec "$KNS" sh -c 'echo 1 >/proc/sys/net/ipv4/tcp_no_metrics_save'
  sleep 1.5  # wireguard-go polls its TUN's state once a second
  start_echo
  c0=$(net_counters "$NS" "$KNS")
  res=$(ip netns exec "$KNS" "$LOAD" 10.99.0.1:7778 "$CONNS" "$DURATION" 2>"$OUT/load.err")
  c1=$(net_counters "$NS" "$KNS")
  printf '%-12s %-22s %12s %14s %s\n' "kernel-path" "$CONNS conns echo" \
    "$(echo "$res" | awk '{for (i = 1; i <= NF; i++) if ($i == "echo") print $(i+1)}')" - \
    "$(echo "$res" | sed 's/.*connections/conns/; s/ bytes [0-9]*//; s/ echo [0-9.]* Mbit\/s//')"
  sed 's/^/    /' "$OUT/load.err"
  echo "    namespace counters: $(counter_delta "$c0" "$c1")"
  "$WGPEER" kernel-client down
else
  echo "forward_bench: wg-peer kernel-client up failed; no kernel reference" >&2
fi
