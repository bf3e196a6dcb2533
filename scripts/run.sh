#!/usr/bin/env bash
# Builds the program and runs it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
ninja -C build tarnwick-connect
exec build/bin/tarnwick-connect "$@"
