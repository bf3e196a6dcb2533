#!/usr/bin/env bash
# Builds the program and the development server and runs the program.
#
# When the page's built-in server is the local one (https://localhost:1337)
# and nothing answers on port 1337, the development server is started in
# the background for the program's lifetime (its log in its state folder),
# its CA is put into the program's configuration folder as ca.crt when none
# is there, and the demo account is printed. One-time codes the server
# sends are shown here as they come.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build tarnwick-connect tw-devserver

# The page's built-in server address, as the build fixed it in the page
# that the program embeds.
page_server="$(head -n1 build/page-server-url.txt)"

answers_on_1337() { (exec 3<>/dev/tcp/127.0.0.1/1337) 2>/dev/null; }

# One line when the remote desktop card's target (the first port map's, in
# the development server's settings $1; xrdp on 127.0.0.1:3389 by default)
# is not listening, so that a new user knows why the card cannot open.
rdp_target_hint() {
  local target
  target="$(grep -o '"target": *"[^"]*"' "$1" 2>/dev/null | head -n1 | sed 's/.*"\([^"]*\)"$/\1/')"
  target="${target:-127.0.0.1:3389}"
  local host="${target%:*}" port="${target##*:}"
  host="${host#[}"
  host="${host%]}"
  if ! (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
    echo "run: nothing listens on $target, so the remote desktop card cannot open;" \
         "start xrdp there (Debian: sudo apt-get install xrdp; sudo systemctl start xrdp)"
  fi
}

server_pid=""
follow_pid=""
stop_server() {
  if [ -n "$follow_pid" ]; then kill "$follow_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    echo "run: development server stopped"
  fi
}
trap stop_server EXIT

if [ "$page_server" = "https://localhost:1337" ] && ! answers_on_1337; then
  state="${XDG_STATE_HOME:-$HOME/.local/state}/Tarnwick/devserver"
  # The program's configuration folder (APPDATA wins, as in the program).
  if [ -n "${APPDATA:-}" ]; then
    config="$APPDATA/Tarnwick/connect"
  else
    config="${XDG_CONFIG_HOME:-$HOME/.config}/Tarnwick/connect"
  fi

  # First start: make the state and show the demo password (on this
  # terminal only; the server keeps a hash of it).
  first="$(build/bin/tw-devserver --state "$state" --init)"
  log="$state/devserver.log"
  : >>"$log"
  chmod 600 "$log"
  build/bin/tw-devserver --state "$state" >>"$log" 2>&1 &
  server_pid=$!
  ready=""
  for _ in $(seq 1 300); do
    if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
    if grep -q '^tw-devserver ready:' "$log"; then ready=1; break; fi
    sleep 0.1
  done
  if [ -z "$ready" ]; then
    echo "run: the development server did not start; its log ($log):" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  # One-time codes go to the server's standard output, that is its log.
  # (tail ends with the server.)
  tail -n0 -F --pid="$server_pid" "$log" 2>/dev/null | grep --line-buffered '^one-time code for ' &
  follow_pid=$!

  mkdir -p -m 700 "$config"
  if [ ! -e "$config/ca.crt" ]; then
    cp "$state/ca.crt" "$config/ca.crt"
    chmod 644 "$config/ca.crt"
    echo "run: trusting the development server's CA: $config/ca.crt"
  elif ! cmp -s "$state/ca.crt" "$config/ca.crt"; then
    echo "run: note: $config/ca.crt is not the development server's CA ($state/ca.crt);" \
         "enrolling against it fails until you replace it" >&2
  fi

  echo "run: development server on https://localhost:1337 (log: $log)"
  if [ -n "$first" ]; then
    printf '%s\n' "$first" | sed 's/^/run: /'
  else
    echo "run: demo accounts demo@tarnwick.test and demo-kode@tarnwick.test (one-time code shown here);" \
         "the password was shown at the first start; a new one: stop this, then" \
         "build/bin/tw-devserver --state '$state' --new-password"
  fi
  rdp_target_hint "$state/settings.json"
fi

build/bin/tarnwick-connect "$@"
