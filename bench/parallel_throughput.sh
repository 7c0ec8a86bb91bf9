#!/usr/bin/env bash
# Tasks per minute of qox-agent --parallel with 1, 2 and 4 simulated phones, against the stand-in
# cloud. The scraper's pauses are really slept but shortened by a fixed factor (QOX_SLEEP_SCALE), so
# a task keeps the shape of a real one (mostly waiting on the app) at a fraction of its length.
# Reports per phone count: tasks, wall seconds, tasks per minute, the ratio to one phone, the
# node's own CPU seconds per task, and its peak resident memory.
#   bench/parallel_throughput.sh [build-dir] [tasks-per-phone] [sleep-scale]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
per_phone=${2:-8}
scale=${3:-0.05}
bin=$root/$build/bin
source "$root/scripts/lib/cleanup.sh"
work=$(mktemp -d)
remove_at_exit+=("$work")
ticks=$(getconf CLK_TCK)

run() {
  local phones=$1 tasks=$((phones * per_phone)) dir=$work/run-$1
  mkdir -p "$dir"
  python3 - "$root/tests/fixtures/phone_sim/dewu/phone.json" "$dir/phone.json" "$dir/tasks.json" "$phones" "$tasks" <<'PY'
import json, os, sys
src, dst, tasks_file, phones, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
base = os.path.dirname(src)
s = json.load(open(src, encoding="utf-8"))
for screen in s["screens"].values():
    for key in ("dump", "screenshot"):
        if key in screen:
            screen[key] = os.path.normpath(os.path.join(base, screen[key]))
s["default_screenshot"] = os.path.normpath(os.path.join(base, s["default_screenshot"]))
s.pop("variants", None)
first = s["devices"][0]
s["devices"] = [dict(first, serial=f"BENCH{i:02d}", transport_id=i) for i in range(1, phones + 1)]
json.dump(s, open(dst, "w"))
json.dump([{"run_id": f"par-{i:04d}", "entry_type": "deeplink", "entry_value": "1001"} for i in range(n)],
          open(tasks_file, "w"))
PY
  "$bin/qox-cloud-sim" --record "$dir/cloud" --tasks "$dir/tasks.json" --poll-interval 5 >"$dir/cloud.out" 2>/dev/null &
  local cloud=$!
  pids+=("$cloud")
  for _ in $(seq 1 100); do grep -q '^listening on ' "$dir/cloud.out" 2>/dev/null && break; sleep 0.1; done
  local url
  url=$(sed -n 's/^listening on //p' "$dir/cloud.out" | head -n 1)
  local start_ns
  start_ns=$(date +%s%N)
  QOX_PHONE_SIM_SCENARIO=$dir/phone.json QOX_PHONE_SIM_STATE=$dir/phone QOX_SLEEP_SCALE=$scale \
    "$bin/qox-agent" --parallel --server "$url/api" --token qox_bench --adb "$bin/qox-phone-sim" \
    --data-dir "$dir/data" >/dev/null 2>"$dir/agent.err" &
  local agent=$!
  pids+=("$agent")
  local done_now=0 peak=0
  while ((done_now < tasks)); do
    kill -0 "$agent" 2>/dev/null || { echo "agent exited early" >&2; cat "$dir/agent.err" >&2; exit 1; }
    done_now=$({ find "$dir/cloud/results" "$dir/cloud/failures" -name "*.json" 2>/dev/null || true; } | wc -l)
    sleep 0.1
  done
  local end_ns
  end_ns=$(date +%s%N)
  peak=$(awk '/^VmHWM/ {print $2}' "/proc/$agent/status")
  local cpu_ticks
  cpu_ticks=$(awk '{print $14 + $15}' "/proc/$agent/stat")
  kill -TERM "$agent" "$cloud"
  wait "$agent" "$cloud" 2>/dev/null || true
  local failures
  failures=$({ find "$dir/cloud/failures" -name "*.json" 2>/dev/null || true; } | wc -l)
  python3 - "$phones" "$tasks" "$start_ns" "$end_ns" "$cpu_ticks" "$ticks" "$peak" "$failures" <<'PY'
import sys
phones, tasks, start, end, cpu, hz, peak, failures = map(int, sys.argv[1:])
wall = (end - start) / 1e9
print(f"{phones:6d} {tasks:6d} {wall:8.1f} {tasks / wall * 60:10.1f} {cpu / hz / tasks:12.3f} {peak / 1024:9.1f} {failures:8d}")
PY
}

echo "sleep scale $scale, $per_phone tasks per phone (a deep-link task with three capacity tiles)"
printf '%6s %6s %8s %10s %12s %9s %8s\n' phones tasks wall_s tasks_min cpu_s_task rss_mib failures
rows=()
for phones in 1 2 4; do rows+=("$(run "$phones")"); echo "${rows[-1]}"; done
base=$(awk '{print $4}' <<<"${rows[0]}")
for row in "${rows[@]}"; do
  awk -v base="$base" '{printf "%d phones: %.2f x one phone (aim %.1f)\n", $1, $4 / base, 0.9 * $1}' <<<"$row"
done
