#!/usr/bin/env bash
# Phone time per task, this tree against an earlier revision, in one run (see phone_time.py).
#   bench/phone_time.sh [build-dir] [earlier-revision] [phone_time.py options...]
# The earlier revision (default: the last one that paced the phone by fixed sleeps) is checked out
# with `git worktree` under <build-dir>/phone-time-before and only its qox-agent is built there.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
before_rev=${2:-abe43e56ea3c2076889946f15b402d7ae32c2407}
shift $(($# < 2 ? $# : 2))
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --build "$build" --target qox-agent qox-cloud-sim qox-phone-sim >/dev/null

src=$build/phone-time-before/src
if [[ ! -d "$src" ]]; then
  mkdir -p "$build/phone-time-before"
  git worktree add --detach "$src" "$before_rev" >/dev/null
fi
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$src" -B "$build/phone-time-before/build" -G Ninja "${launcher[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQOX_BUILD_DESKTOP=OFF -DQOX_BUILD_TESTS=OFF -DQOX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build/phone-time-before/build" --target qox-agent >/dev/null

exec python3 bench/phone_time.py --bin "$build/bin" --before "$build/phone-time-before/build/bin/qox-agent" "$@"
