#!/usr/bin/env bash
# Configures and builds the sanitizer tree: everything the sanitizer tests run and the fuzz
# harnesses, built once with clang under AddressSanitizer and UndefinedBehaviorSanitizer (-O1 with
# line tables, the level the sanitizers' documentation recommends), the libraries instrumented for
# libFuzzer's coverage as well (see fuzz/README.md). No benchmarks; with QOX_SIM_BIN_DIR naming
# another build's simulators, not the simulators either.
#   scripts/build-sanitizers.sh [build-dir] [extra cmake args...]    (default build-asan)
# BUILD_TARGETS (space-separated) builds those targets instead of everything (scripts/fuzz-smoke.sh
# asks for the harnesses alone).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-asan}
shift || true
# A tree configured with another compiler (an older sanitizer tree was GCC's) starts anew: CMake
# does not switch a configured tree's compiler.
if [[ -f $dir/CMakeCache.txt ]] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++' "$dir/CMakeCache.txt"; then
  rm -rf "$dir"
fi
# Not the package's flags of scripts/build.sh: fortified functions would hide calls from the
# sanitizers' interceptors.
exec scripts/build.sh "$dir" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS= -DCMAKE_CXX_FLAGS= -DCMAKE_EXE_LINKER_FLAGS= \
  -DQOX_SANITIZE=ON -DQOX_BUILD_FUZZ=ON -DQOX_BUILD_BENCH=OFF "$@"
