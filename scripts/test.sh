#!/usr/bin/env bash
# Sets up the machine, builds, and runs the whole test suite twice: once in the normal build and
# once with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
# On a terminal ctest shows one progress line instead of two lines per test; failures are printed
# in full either way.
ctest_args=(--output-on-failure -j "$(nproc)")
if [[ -t 1 ]]; then ctest_args+=(--progress); fi
scripts/setup.sh
scripts/build.sh build
(cd build && ctest "${ctest_args[@]}")
scripts/test-desktop.sh build
# The simulators are test tools: the sanitizer run uses the plain build's, so each simulated adb
# command does not pay an instrumented start (the node and every test program stay instrumented).
scripts/build.sh build-asan -DQOX_SANITIZE=ON -DQOX_BUILD_BENCH=OFF -DQOX_SIM_BIN_DIR="$PWD/build/bin"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest "${ctest_args[@]}")
scripts/check-windows.sh
scripts/fuzz-smoke.sh
