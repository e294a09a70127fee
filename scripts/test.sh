#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build, AddressSanitizer with
# UBSan and LeakSanitizer, ThreadSanitizer on the shared-state tests, and a short run of every
# fuzz target. Ends with the time each step took.
# Set TALLOW_TEST_QUICK=1 to run only the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# Most tests wait on sockets, time-outs and child processes rather than compute: twice as many
# at a time as there are cores keeps the cores busy.
test_jobs=$((2 * jobs))
started=$SECONDS
step_names=()
step_times=()
step_started=$SECONDS
step() {
  end_step
  printf '\n==== %s (at %d s) ====\n' "$*" $((SECONDS - started))
  step_names+=("$*")
  step_started=$SECONDS
}
end_step() {
  [ ${#step_names[@]} -gt ${#step_times[@]} ] && step_times+=($((SECONDS - step_started)))
  return 0
}
summary() {
  local status=$?
  end_step
  printf '\n==== step times ====\n'
  local i
  for i in "${!step_times[@]}"; do printf '%6d s  %s\n' "${step_times[$i]}" "${step_names[$i]}"; done
  printf '%6d s  total%s\n' $((SECONDS - started)) "$([ $status -eq 0 ] || echo " (FAILED, exit $status)")"
}
trap summary EXIT

step "install what is missing"
./scripts/install-deps.sh
./scripts/install-web-test-deps.sh

step "build (warnings are errors)"
# Configured for /usr, the prefix the Debian packages install to (the install test below picks
# a prefix of its own).
./scripts/build.sh build -DTALLOW_WERROR=ON -DCMAKE_INSTALL_PREFIX=/usr
step "tests"
ctest --test-dir build --output-on-failure -j "$test_jobs"
step "Debian packages: build, install, use, remove"
./scripts/package-deb.sh build

[ "${TALLOW_TEST_QUICK:-0}" = 1 ] && exit 0

step "AddressSanitizer + UBSan build"
./scripts/build.sh build-asan -DTALLOW_WERROR=ON -DTALLOW_SANITIZE=address -DTALLOW_BENCH=OFF
step "tests under AddressSanitizer + UBSan + LeakSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$test_jobs"

step "ThreadSanitizer build (the shared-state tests and the programs they start)"
./scripts/build.sh build-tsan -DTALLOW_WERROR=ON -DTALLOW_SANITIZE=thread -DTALLOW_BENCH=OFF -- tallow_shared_state_tests
step "shared-state tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp \
  ctest --test-dir build-tsan --output-on-failure -j "$test_jobs" -L tsan

step "fuzz targets (short runs, ${TALLOW_FUZZ_SECONDS:-15} s each)"
./scripts/fuzz.sh "${TALLOW_FUZZ_SECONDS:-15}"
