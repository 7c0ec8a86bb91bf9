#!/usr/bin/env bash
# Builds the fuzz harnesses (fuzz/) with clang in their own build folder and runs each one for a
# short time from its seeds: the test fixtures and fuzz/seeds. Fails when a harness finds a crash;
# the input that crashed lands in <build>/fuzz-artifacts/<harness>/ (see fuzz/README.md).
#   FUZZ_SECONDS   seconds per harness (default 20)
#   FUZZ_BUILD     build folder (default build-fuzz)
#   scripts/fuzz-smoke.sh [harness...]   (default: every harness)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-20}
build=${FUZZ_BUILD:-build-fuzz}

launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$build" -G Ninja "${launcher[@]}" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DQOX_BUILD_FUZZ=ON -DQOX_BUILD_TESTS=OFF -DQOX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz -j "$(nproc)"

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

failed=()
for harness in "${harnesses[@]}"; do
  corpus=$build/fuzz-corpus/$harness
  artifacts=$build/fuzz-artifacts/$harness
  mkdir -p "$corpus" "$artifacts"
  mapfile -t seeds < <(seeds_of "$harness")
  if [[ $harness == price_text_fuzz ]]; then seeds+=("$node_texts"); fi
  options=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
    -artifact_prefix="$artifacts/")
  dict=$(dict_of "$harness")
  if [[ -n $dict ]]; then options+=(-dict="$dict"); fi
  echo "== $harness: ${seconds} s from ${#seeds[@]} seed folders"
  if ! "$build/fuzz/$harness" "${options[@]}" "$corpus" "${seeds[@]}" >"$build/fuzz-artifacts/$harness.log" 2>&1; then
    tail -n 60 "$build/fuzz-artifacts/$harness.log"
    echo "!! $harness FAILED; the input is in $artifacts/"
    failed+=("$harness")
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+ *DONE' "$build/fuzz-artifacts/$harness.log" | tr '\n' ' '
    echo
  fi
done
if ((${#failed[@]})); then
  echo "fuzz smoke: FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz smoke: ${#harnesses[@]} harnesses ran ${seconds} s each without a crash"
