#!/bin/bash
# first_echo.sh [FORWARDER...]: start to first echo, side by side. For each
# run and each forwarder in turn (interleaved, so a busy moment hurts all
# alike): spawn it with `FORWARDER CONFIG.json 10.99.0.1:7777`, wait for its
# "127.0.0.1:PORT -> TARGET" line, connect to PORT and time one echo round
# trip through the tunnel, exactly as measure.sh's connect-latency case does.
# Prints per forwarder the median and the fastest of spawn -> listening line
# and spawn -> first echo, in ms.
#
# Default forwarders: our tw-forward ($BUILD/bin/tw-forward, BUILD defaults
# to build/) and the Go reference (../shared/refclient's build). Runs
# against wg-peer in a namespace of its own (twecho<pid>), torn down at the
# end. Environment: RUNS (20), BUILD, WGPEER. Needs root.
set -u
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
BUILD=${BUILD:-$root/build}
RUNS=${RUNS:-20}
WGPEER=${WGPEER:-$root/../shared/wg-peer/wg-peer}
godef=$root/../shared/refclient/bin/refclient; [ -x "$godef" ] || godef=${XDG_CACHE_HOME:-$HOME/.cache}/refclient/refclient
[ $# -gt 0 ] || set -- "$BUILD/bin/tw-forward" "$godef"
export WGPEER_NS=twecho$(( $$ % 100000 ))
OUT=$(mktemp -d /tmp/first-echo.XXXXXX)
export WGPEER_STATE=$OUT/peer
NS=$WGPEER_NS

die() { echo "first_echo: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root"
[ -x "$WGPEER" ] || die "wg-peer not found at $WGPEER (set WGPEER)"
for f in "$@"; do [ -x "$f" ] || die "$f is not executable"; done
cleanup() { "$WGPEER" down >/dev/null 2>&1; rm -rf "$OUT"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

"$WGPEER" up >"$OUT/peer.env" || die "wg-peer up failed"
. "$OUT/peer.env"
printf '{"serverAddr":"%s","serverPubKey":"%s","clientPrivKey":"%s","tunnelIP":"%s/32","dns":""}\n' \
  "$ENDPOINT" "$SERVER_PUBLIC_KEY" "$CLIENT_PRIVATE_KEY" "$CLIENT_ADDRESS" >"$OUT/cfg.json"
chmod 600 "$OUT/cfg.json"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# one FORWARDER: prints "LISTEN_US ECHO_US" or "fail fail"; the forwarder is
# stopped by its PID before this returns
one() {
  ip netns exec "$NS" bash -c '
    fwd=$0 cfg=$1 err=$2
    t0=${EPOCHREALTIME/./}
    exec {out}< <(exec "$fwd" "$cfg" 10.99.0.1:7777 2>>"$err")
    pid=$!
    stop() {
      kill $pid 2>/dev/null
      for i in $(seq 50); do [ -d /proc/$pid ] || return; sleep 0.1; done
      kill -KILL $pid 2>/dev/null
    }
    read -t 10 -u $out line || { stop; echo fail fail; exit; }
    t1=${EPOCHREALTIME/./}
    port=${line%% *}; port=${port##*:}
    exec 3<>"/dev/tcp/127.0.0.1/$port" && printf "ping\n" >&3 && read -t 30 -u 3 reply
    t2=${EPOCHREALTIME/./}
    exec 3>&-; sleep 0.2 # close first, so the FIN reaches the echo server
    stop
    [ "$reply" = ping ] || { echo fail fail; exit; }
    echo "$(( t1 - t0 ))" "$(( t2 - t0 ))"' "$1" "$OUT/cfg.json" "$OUT/forwarder.stderr"
}

for ((r = 1; r <= RUNS; r++)); do
  i=0
  for f in "$@"; do
    echo "$i $(one "$f")" >>"$OUT/runs.txt"
    i=$((i + 1))
    sleep 0.3
  done
done

echo "# spawn -> listening line and spawn -> first echo (ms), $RUNS runs each, interleaved;" \
  "load before $load_before, after $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-50s %16s %16s %8s\n' forwarder "listen med/min" "echo med/min" failed
i=0
for f in "$@"; do
  awk -v i=$i '$1 == i {print $2, $3}' "$OUT/runs.txt" | python3 -c '
import statistics, sys
rows = [l.split() for l in sys.stdin if l.strip()]
ok = [(int(a) / 1000, int(b) / 1000) for a, b in rows if a != "fail"]
if ok:
    l = [a for a, _ in ok]; e = [b for _, b in ok]
    cell = lambda v: "%.1f/%.1f" % (statistics.median(v), min(v))
    print("%-50s %16s %16s %8d" % (sys.argv[1], cell(l), cell(e), len(rows) - len(ok)))
else:
    print("%-50s %16s %16s %8d" % (sys.argv[1], "-", "-", len(rows)))' "$f"
  i=$((i + 1))
done
