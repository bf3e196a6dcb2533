#!/usr/bin/env bash
# scripts/run.sh's hint about the remote desktop card's target: one line
# when nothing listens on the port map's target, none when something does.
# Loopback only; the listener is this test's own child, ended by its PID.
set -euo pipefail
run_sh="$1"
work="$(mktemp -d)"
listener=""
cleanup() {
  if [ -n "$listener" ]; then kill "$listener" 2>/dev/null || true; wait "$listener" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# The function alone, as run.sh defines it.
sed -n '/^rdp_target_hint() {$/,/^}$/p' "$run_sh" >"$work/hint.sh"
grep -q rdp_target_hint "$work/hint.sh" || { echo "FAIL: no rdp_target_hint in $run_sh"; exit 1; }
# shellcheck disable=SC1091
source "$work/hint.sh"

# A free port: bind to 0, note it, let it go; then listen on it ourselves.
python3 - "$work/port" <<'PY'
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", 0)); open(sys.argv[1], "w").write(str(s.getsockname()[1])); s.close()
PY
port="$(cat "$work/port")"
cat >"$work/settings.json" <<JSON
{
  "port_maps": [
    {
      "port": 3389,
      "target": "127.0.0.1:$port"
    }
  ]
}
JSON

out="$(rdp_target_hint "$work/settings.json")"
case "$out" in
  "run: nothing listens on 127.0.0.1:$port, so the remote desktop card cannot open;"*xrdp*) ;;
  *) echo "FAIL: with nothing on the target, got: '$out'"; exit 1 ;;
esac
[ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || { echo "FAIL: more than one line: '$out'"; exit 1; }

python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(8)
open(sys.argv[2], "w").write("ready")
time.sleep(30)' "$port" "$work/ready" &
listener=$!
for _ in $(seq 1 100); do [ -s "$work/ready" ] && break; sleep 0.05; done
[ -s "$work/ready" ] || { echo "FAIL: the test's listener did not start"; exit 1; }
out="$(rdp_target_hint "$work/settings.json")"
[ -z "$out" ] || { echo "FAIL: with a listener on the target, got: '$out'"; exit 1; }
echo "ok"
