#!/usr/bin/env bash
# Runs every libFuzzer target for longer than the test run can, keeping what
# the runs find from one run to the next.
#
#   bash scripts/fuzz.sh                      # every target, 600 s each, 4 at a time
#   FUZZ_SECONDS=300 FUZZ_JOBS=2 bash scripts/fuzz.sh
#   bash scripts/fuzz.sh devserver_request_fuzzer bridge_message_fuzzer
#
# FUZZ_SECONDS: seconds per target (600); FUZZ_JOBS: targets at a time (4);
# JOBS: build jobs (4). Targets named on the command line, else every one in
# build-fuzz/fuzz-targets.txt.
#
# Builds build-fuzz/ (clang, -DTW_FUZZ=ON) when needed. Each target starts
# from fuzz/seeds/<target>/ and fuzz/corpus/<target>/ and adds what it finds
# to the latter; at the end the corpus is merged down (-merge=1) to the
# files that add coverage, seeds left out, so that it stays small enough to
# commit. Crashes, leaks and hangs go to build-fuzz/crashes/<target>/, logs
# to build-fuzz/fuzz-logs/<target>.log, and the table of figures to standard
# output and build-fuzz/fuzz-summary.txt. Exits 1 when a target crashed.
# Everything runs on this machine: no target touches the network.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
FUZZ_SECONDS="${FUZZ_SECONDS:-600}"
FUZZ_JOBS="${FUZZ_JOBS:-4}"
jobs="${JOBS:-4}"
[[ "$FUZZ_SECONDS" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: FUZZ_SECONDS must be a whole number of seconds" >&2; exit 2; }
[[ "$FUZZ_JOBS" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: FUZZ_JOBS must be a whole number" >&2; exit 2; }

build=build-fuzz
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DTW_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
ninja -C "$build" -j "$jobs" tw-fuzzers

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(grep -v '^\s*$' "$build/fuzz-targets.txt")
fi
for t in "${targets[@]}"; do
  [ -x "$build/bin/$t" ] || { echo "fuzz: no such target: $t" >&2; exit 2; }
done

logs="$build/fuzz-logs"
mkdir -p "$logs"

# One target: fuzz, then merge its corpus down. Writes its figures to
# $logs/<target>.figures as "seconds executions features coverage crashes".
fuzz_one() {
  local t="$1" bin="$build/bin/$1" corpus="fuzz/corpus/$1" seeds="fuzz/seeds/$1"
  local crashes="$build/crashes/$1" log="$logs/$1.log"
  mkdir -p "$corpus" "$crashes"
  local seed_dirs=()
  [ -d "$seeds" ] && seed_dirs=("$seeds")
  local t0=$SECONDS rc=0
  touch "$crashes/.start"  # what is newer is this run's
  # -max_total_time ends the run; timeout is the bound should it not.
  timeout -k 30 $((FUZZ_SECONDS + 120)) "$bin" -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "${seed_dirs[@]}" >"$log" 2>&1 || rc=$?
  local secs=$((SECONDS - t0))
  local execs features coverage
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ -z "$execs" ]; then  # ended by a crash: the last status line's count
    execs=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#' || true)
  fi
  features=$(grep -oE ' ft: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+' || true)
  coverage=$(grep -oE ' cov: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+' || true)
  local found
  found=$(find "$crashes" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
    -o -name 'oom-*' \) -newer "$crashes/.start" | wc -l)
  if [ "$rc" -ne 0 ] && [ "$found" -eq 0 ]; then found="exit $rc"; fi

  # Merge down: the smallest set of corpus files that keeps every feature
  # of corpus and seeds, minus the seeds themselves.
  local merged="$build/merge/$t"
  rm -rf "$merged"
  mkdir -p "$merged"
  if timeout -k 30 1800 "$bin" -merge=1 -rss_limit_mb=2048 -timeout=30 -artifact_prefix="$crashes/" \
    "$merged" "$corpus" "${seed_dirs[@]}" >"$logs/$t.merge.log" 2>&1; then
    if [ -d "$seeds" ]; then
      for s in "$seeds"/*; do
        [ -f "$s" ] && rm -f "$merged/$(sha1sum <"$s" | cut -d' ' -f1)"
      done
    fi
    rm -rf "$corpus.old"
    mv "$corpus" "$corpus.old" && mv "$merged" "$corpus" && rm -rf "$corpus.old"
  else
    echo "fuzz: merging the corpus of $t failed (kept as it was; see $logs/$t.merge.log)" >&2
  fi
  echo "$secs ${execs:-0} ${features:-?} ${coverage:-?} $found" >"$logs/$t.figures"
}

echo "fuzz: ${#targets[@]} targets, $FUZZ_SECONDS s each, $FUZZ_JOBS at a time"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$FUZZ_JOBS" ]; do wait -n || true; done
  echo "fuzz: $t"
  rm -f "$logs/$t.figures"
  fuzz_one "$t" &
done
wait

summary="$build/fuzz-summary.txt"
failed=0
{
  printf '%-26s %7s %12s %8s %7s %9s %9s %7s  %s\n' target seconds executions exec/s files size features cov crashes
  for t in "${targets[@]}"; do
    if [ ! -f "$logs/$t.figures" ]; then
      printf '%-26s %s\n' "$t" "no figures (see $logs/$t.log)"
      failed=1
      continue
    fi
    read -r secs execs features coverage found <"$logs/$t.figures"
    files=$(find "fuzz/corpus/$t" -type f | wc -l)
    size=$(find "fuzz/corpus/$t" -type f -printf '%s\n' | awk '{ n += $1 } END { printf "%d", (n + 1023) / 1024 }')
    rate=$((execs / (secs > 0 ? secs : 1)))
    printf '%-26s %7s %12s %8s %7s %7sKB %9s %7s  %s\n' "$t" "$secs" "$execs" "$rate" "$files" "$size" \
      "$features" "$coverage" "$found"
    [ "$found" = 0 ] || failed=1
  done
  printf 'corpus in all: %s KB in %s files (fuzz/corpus/)\n' \
    "$(find fuzz/corpus -mindepth 2 -type f -printf '%s\n' | awk '{ n += $1 } END { printf "%d", (n + 1023) / 1024 }')" \
    "$(find fuzz/corpus -mindepth 2 -type f | wc -l)"
} >"$summary"  # in this shell, not a pipeline's: failed must outlive the block
cat "$summary"
if [ "$failed" -ne 0 ]; then
  echo "fuzz: something was found: see $build/crashes/ and $logs/" >&2
  exit 1
fi
