#!/usr/bin/env bash
# Builds the fuzz harnesses (fuzz/) in the sanitizer tree (scripts/build-sanitizers.sh: clang,
# the libraries instrumented for coverage and checked by AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for a short time from its seeds: the test fixtures
# and fuzz/seeds. The harnesses run side by side, as many at once as there are processors, each
# on one processor for its whole time. Fails when a harness finds a crash; the input that crashed
# lands in <build>/fuzz-artifacts/<harness>/ (see fuzz/README.md).
#   FUZZ_SECONDS   seconds per harness (default 20)
#   FUZZ_BUILD     build folder (default build-asan, the tree scripts/test.sh's sanitizer stage builds)
#   FUZZ_JOBS      harnesses at once (default: the number of processors)
#   scripts/fuzz-smoke.sh [harness...]   (default: every harness)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
build=${FUZZ_BUILD:-build-asan}
jobs=${FUZZ_JOBS:-$(nproc)}

BUILD_TARGETS=fuzz scripts/build-sanitizers.sh "$build"

if (($#)); then
  harnesses=("$@")
else
  mapfile -t harnesses < <(find fuzz -maxdepth 1 -name '*_fuzz.cpp' -printf '%f\n' | sed 's/\.cpp$//' | sort)
fi

# The seed folders of a harness: the fixtures of its kind of input, its own seeds, and the texts of
# the fixture dumps' nodes for the price parsers.
seeds_of() {
  case $1 in
    dump_reader_fuzz | search_results_fuzz | product_detail_fuzz | sku_panel_fuzz)
      find tests/fixtures -name '*.xml' -printf '%h\n' | sort -u ;;
    thumbnail_fuzz)
      find tests/fixtures -name '*.png' -printf '%h\n' | sort -u ;;
  esac
  local own=fuzz/seeds/${1%_fuzz}
  if [[ -d $own ]]; then echo "$own"; fi
}
dict_of() {
  case $1 in
    dump_reader_fuzz | search_results_fuzz | product_detail_fuzz | sku_panel_fuzz | price_text_fuzz)
      echo fuzz/dicts/dump.dict ;;
    thumbnail_fuzz) echo fuzz/dicts/png.dict ;;
    app_tables_fuzz) echo fuzz/dicts/app_tables.dict ;;
    evidence_fuzz) echo fuzz/dicts/evidence.dict ;;
  esac
}

node_texts=$build/fuzz-seeds/node_texts
rm -rf "$node_texts" && mkdir -p "$node_texts"
grep -rhoE '(text|content-desc)="[^"]+"' tests/fixtures --include='*.xml' | sed -E 's/^[a-z-]+="//; s/"$//' |
  sort -u | while IFS= read -r text; do
    printf '%s' "$text" >"$node_texts/$(printf '%s' "$text" | md5sum | cut -c1-16)"
  done

# One harness: its output goes to <build>/fuzz-artifacts/<harness>.log, its exit status to .status.
run_harness() {
  local harness=$1 corpus=$build/fuzz-corpus/$1 artifacts=$build/fuzz-artifacts/$1 dict status=0
  local seeds options
  mkdir -p "$corpus" "$artifacts"
  mapfile -t seeds < <(seeds_of "$harness")
  if [[ $harness == price_text_fuzz ]]; then seeds+=("$node_texts"); fi
  options=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$artifacts/")
  dict=$(dict_of "$harness")
  if [[ -n $dict ]]; then options+=(-dict="$dict"); fi
  echo "${#seeds[@]}" >"$artifacts.seed-folders"
  "$build/fuzz/$harness" "${options[@]}" "$corpus" "${seeds[@]}" >"$artifacts.log" 2>&1 || status=$?
  echo "$status" >"$artifacts.status"
}

echo "fuzz smoke: ${#harnesses[@]} harnesses, ${seconds} s each, $jobs at a time"
mkdir -p "$build/fuzz-artifacts"
running=0
for harness in "${harnesses[@]}"; do
  rm -f "$build/fuzz-artifacts/$harness.status"
  if ((running >= jobs)); then
    wait -n || true
    running=$((running - 1))
  fi
  run_harness "$harness" &
  running=$((running + 1))
done
wait

failed=()
for harness in "${harnesses[@]}"; do
  artifacts=$build/fuzz-artifacts/$harness
  echo "== $harness: ${seconds} s from $(cat "$artifacts.seed-folders" 2>/dev/null || echo '?') seed folders"
  if [[ "$(cat "$artifacts.status" 2>/dev/null)" != 0 ]]; then
    tail -n 60 "$artifacts.log"
    echo "!! $harness FAILED; the input is in $artifacts/"
    failed+=("$harness")
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+ *DONE' "$artifacts.log" | tr '\n' ' '
    echo
  fi
done
if ((${#failed[@]})); then
  echo "fuzz smoke: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz smoke: ${#harnesses[@]} harnesses ran ${seconds} s each without a crash"
