#!/usr/bin/env bash
# Node overhead per scrape (see scrape_overhead_bench.cpp), plus how often the node reads a dump:
# every open of an attempt folder's .xml for reading by the node process itself (the simulator's
# own writes of the pulled files are not counted), from strace.
#   bench/scrape_overhead.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench=$build/bench/scrape_overhead_bench
cmake --build "$build" --target scrape_overhead_bench qox-phone-sim >/dev/null
"$bench" --benchmark_min_time=5

if command -v strace >/dev/null; then
  trace=$(mktemp)
  trap 'rm -f "$trace"' EXIT
  strace -f -qq -e trace=openat -o "$trace" "$bench" --benchmark_min_time=0 >/dev/null 2>&1
  main=$(head -n 1 "$trace" | awk '{print $1}')
  reads=$(awk -v pid="$main" '$1 == pid && /\/runs\/[0-9]+\/attempt_[0-9]+\/[^"]*\.xml"/ && /O_RDONLY/' "$trace" | wc -l)
  runs=$(grep -o '/runs/[0-9]*/' "$trace" | sort -u | wc -l)
  dumps=$(awk -v pid="$main" '$1 == pid && /\/runs\/[0-9]+\/attempt_[0-9]+\/[^"]*\.xml"/ && /O_RDONLY/' "$trace" |
    grep -o 'attempt_[0-9]*/[^"]*\.xml' | sort -u | wc -l)
  echo "dump reads per scrape: $((reads / runs)) (over $runs scrape(s); $((dumps / runs)) distinct dump files)"
fi
