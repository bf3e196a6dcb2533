#!/usr/bin/env bash
# Builds and runs every test: the plain build, the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the ThreadSanitizer build of the
# concurrent parts, bounded fuzzer runs, the page's tests, and the Windows
# build (cross-compiled with MinGW-w64) with its suites under Wine.
# WINDOWS=0 leaves the Windows leg out; WINDOWS_ONLY=1 runs only it (it
# needs the plain build's tw-forward for its comparison: build/ is built
# first when missing).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
jobs="${JOBS:-$(nproc)}"
FUZZ_SECONDS="${FUZZ_SECONDS:-20}"

bash scripts/setup.sh

step() { printf '\n=== %s ===\n' "$*"; }

configure() { # dir, extra cmake args...
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

windows_leg() {
  local t0=$SECONDS
  step "Windows build (build-win/, MinGW-w64)"
  configure build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DTW_LINUX_BUILD="$root/build"
  ninja -C build-win -j "$jobs"
  step "Windows tests under Wine (build-win/)"
  ctest --test-dir build-win --output-on-failure -j 1
  echo "Windows leg: $((SECONDS - t0)) s"
}

if [ "${WINDOWS_ONLY:-0}" = 1 ]; then
  [ -x build/bin/tw-forward ] || { configure build; ninja -C build -j "$jobs" tw-forward; }
  windows_leg
  step "all tests passed"
  exit 0
fi

step "build (build/)"
configure build
ninja -C build -j "$jobs"
step "tests (build/)"
ctest --test-dir build --output-on-failure -j 1

step "build with AddressSanitizer + UBSan (build-asan/)"
configure build-asan -DTW_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug
ninja -C build-asan -j "$jobs" tw-tests
step "tests under AddressSanitizer + UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j 1

step "build with ThreadSanitizer (build-tsan/)"
configure build-tsan -DTW_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
ninja -C build-tsan -j "$jobs" tw-concurrent-tests
step "concurrent tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j 1 -L concurrent

step "fuzzers (build-fuzz/, ${FUZZ_SECONDS} s each)"
CC=clang CXX=clang++ configure build-fuzz -DTW_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build-fuzz -j "$jobs" tw-fuzzers
for f in $(cat build-fuzz/fuzz-targets.txt); do
  corpus="build-fuzz/corpus/$f"; mkdir -p "$corpus"
  seeds="fuzz/seeds/$f"; [ -d "$seeds" ] || seeds=""
  # What longer runs found (scripts/fuzz.sh), read only: new finds go to
  # the first folder, build-fuzz/corpus, alone.
  kept="fuzz/corpus/$f"; [ -d "$kept" ] || kept=""
  echo "fuzzing $f"
  "build-fuzz/bin/$f" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -print_final_stats=0 \
    "$corpus" $seeds $kept 2>"build-fuzz/$f.log" || { tail -50 "build-fuzz/$f.log"; exit 1; }
done

if [ -f frontend/package.json ]; then
  step "page: install, type check, unit tests, browser test"
  (cd frontend && npm ci --no-audit --no-fund && npm run check && npm test && npm run build && npm run e2e)
fi

if [ "${WINDOWS:-1}" != 0 ]; then
  windows_leg
fi

step "all tests passed"
