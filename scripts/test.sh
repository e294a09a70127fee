#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the normal build, AddressSanitizer with
# UBSan, ThreadSanitizer on the shared-state tests, and a short run of every fuzz target.
# Set TALLOW_TEST_QUICK=1 to run only the normal build.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

jobs=$(nproc)
started=$SECONDS
step() { printf '\n==== %s (at %d s) ====\n' "$*" $((SECONDS - started)); }

step "build (warnings are errors)"
./scripts/build.sh build -DTALLOW_WERROR=ON
step "tests"
ctest --test-dir build --output-on-failure -j "$jobs"

[ "${TALLOW_TEST_QUICK:-0}" = 1 ] && exit 0

step "AddressSanitizer + UBSan build"
./scripts/build.sh build-asan -DTALLOW_WERROR=ON -DTALLOW_SANITIZE=address -DTALLOW_BENCH=OFF
step "tests under AddressSanitizer + UBSan"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

step "ThreadSanitizer build"
./scripts/build.sh build-tsan -DTALLOW_WERROR=ON -DTALLOW_SANITIZE=thread -DTALLOW_BENCH=OFF
step "shared-state tests under ThreadSanitizer"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan

step "fuzz targets (short runs)"
./scripts/fuzz.sh "${TALLOW_FUZZ_SECONDS:-20}"
step "done"
