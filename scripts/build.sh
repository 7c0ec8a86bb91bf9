#!/usr/bin/env bash
# Configures and builds one build tree with everything (the node, the desktop client, the tests
# and the benchmarks): scripts/build.sh [build-dir] [extra cmake args...]
# The build type and the parts are named on every run, so a tree that scripts/demo.sh configured
# (the node alone, unoptimised) becomes a full build here; extra arguments come last and win.
# BUILD_TARGETS (space-separated) builds those targets instead of everything.
# The compile flags are those of the Debian package (scripts/package.sh: Debian's flags with every
# hardening feature, at -O2 -g): the package is then linked from the objects this build compiled,
# which ccache hands over, instead of compiling everything a second time.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
# Objects are shared between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
source scripts/lib/package-flags.sh
targets=()
for target in ${BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake -S . -B "$dir" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOX_BUILD_DESKTOP=ON -DQOX_BUILD_TESTS=ON -DQOX_BUILD_BENCH=ON \
  "${package_flags[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
