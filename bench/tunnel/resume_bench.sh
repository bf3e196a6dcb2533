#!/bin/bash
# resume_bench.sh [TW_FORWARD]: how soon a connection carries data again
# after its path was cut for GAP seconds (20; a laptop's lid closed) and
# restored: our forwarder against the kernel's TCP through wireguard-go
# (wg-peer's kernel client), each in turn for RUNS rounds (3), interleaved
# so that a busy moment hurts both alike.
#
# Each run is one run of tests/tunnel/roaming_test.sh cut (the lid-closed
# test, with TW_ROAM_CLIENT=kernel for the kernel's TCP), which reports two
# times from the link's return: until the peer's kernel takes in new data
# from the client ("up": what the client's TCP decides), and until the
# client reads the first echoed bytes ("echo": also waits for the peer's
# TCP to send again). Prints per client the median and every run.
#
# Environment: RUNS (3), GAP (20), BUILD (build/), WGPEER. Needs root.
set -u
export LC_ALL=C
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
BUILD=${BUILD:-$root/build}
RUNS=${RUNS:-3} GAP=${GAP:-20}
WGPEER=${WGPEER:-$root/../shared/wg-peer/wg-peer}
FWD=$(readlink -f "${1:-$BUILD/bin/tw-forward}")
TEST=$root/tests/tunnel/roaming_test.sh
die() { echo "resume_bench: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || die "needs root"
[ -x "$FWD" ] || die "our forwarder $FWD is not executable (ninja -C $BUILD tw-forward)"
[ -x "$WGPEER" ] || die "wg-peer not found at $WGPEER (set WGPEER)"
OUT=$(mktemp -d /tmp/resume-bench.XXXXXX) || exit 1
trap 'rm -rf "$OUT"' EXIT
trap 'exit 130' INT TERM

median() { # numbers -> median, or "fail"
  printf '%s\n' "$@" | grep -E '^[0-9.]+$' | sort -g | awk '{v[NR]=$1} END {
    if (NR == 0) print "fail"; else if (NR % 2) print v[(NR+1)/2]; else printf "%.2f\n", (v[NR/2]+v[NR/2+1])/2 }'
}
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for ((r = 1; r <= RUNS; r++)); do
  for who in ours kernel; do
    log=$OUT/$who.$r.log
    TW_ROAM_CLIENT=$who bash "$TEST" cut "$FWD" "$WGPEER" "$GAP" >"$log" 2>&1
    line=$(grep 'got data again' "$log")
    up=$(sed -n 's/.*got data again in \([0-9.-]*\) s.*/\1/p' <<<"$line")
    echo=$(sed -n 's/.*its echo in \([0-9.-]*\) s.*/\1/p' <<<"$line")
    [ -n "$line" ] || { up=fail echo=fail; tail -3 "$log" >&2; }
    echo "$who $r $up $echo" >>"$OUT/results"
    echo "[$(date +%T)] $who run $r: up ${up} s, echo ${echo} s" >&2
  done
done
echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cpus, load before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# seconds from the link's return after a ${GAP} s cut; median of $RUNS [every run]"
printf '%-8s %24s %24s\n' client "up (peer takes data)" "echo (client reads)"
for who in ours kernel; do
  ups=$(awk -v w=$who '$1 == w {print $3}' "$OUT/results")
  echos=$(awk -v w=$who '$1 == w {print $4}' "$OUT/results")
  printf '%-8s %24s %24s\n' "$who" "$(median $ups) [$(echo $ups | tr ' ' ',')]" \
    "$(median $echos) [$(echo $echos | tr ' ' ',')]"
done
