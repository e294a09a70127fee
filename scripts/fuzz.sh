#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while, as many at a time as there
# are cores. Usage: scripts/fuzz.sh [SECONDS_PER_TARGET]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
CC=clang CXX=clang++ ./scripts/build.sh build-fuzz -DTALLOW_FUZZ=ON -DTALLOW_WERROR=ON -DTALLOW_TESTS=OFF -DTALLOW_BENCH=OFF \
  -- fuzz_targets

parallel=${TALLOW_FUZZ_JOBS:-$(nproc)}
logs=build-fuzz/fuzz-logs
mkdir -p "$logs"

# One target: its own corpus folder plus the seeds kept in the repository.
run_target() {
  local target=$1 name
  name=$(basename "$target")
  local corpus="build-fuzz/corpus/$name"
  mkdir -p "$corpus"
  local seeds=()
  [ -d "fuzz/corpus/${name#fuzz_}" ] && seeds=("fuzz/corpus/${name#fuzz_}")
  "$target" -max_total_time="$seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" >"$logs/$name.log" 2>&1
}

# Prints a finished target's outcome; the whole log when it failed.
report() {
  local name=$1 status=$2
  if [ "$status" -eq 0 ]; then
    echo "-- $name (${seconds}s): $(grep -E '^(#|Done)' "$logs/$name.log" | tail -n 1)"
  else
    echo "-- $name FAILED (exit $status):"
    cat "$logs/$name.log"
  fi
}

declare -A running=()
failed=0
finish_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  report "${running[$pid]}" "$status"
  [ "$status" -eq 0 ] || failed=1
  unset "running[$pid]"
}
for target in build-fuzz/bin/fuzz_*; do
  [ -x "$target" ] || continue
  while [ ${#running[@]} -ge "$parallel" ]; do finish_one; done
  run_target "$target" &
  running[$!]=$(basename "$target")
done
while [ ${#running[@]} -gt 0 ]; do finish_one; done
exit "$failed"
