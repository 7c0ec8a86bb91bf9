#!/usr/bin/env bash
# Resident memory of qox-agent across many consecutive tasks, and what it leaves open: a stand-in
# cloud hands out N deep-link tasks (default 200), the simulated phone serves a product with three
# capacity tiles, the scraper's sleeps are recorded instead of slept. Every STEP completed tasks the
# agent's VmRSS, open file descriptors and child processes are sampled from /proc.
#   bench/agent_memory.sh [build-dir] [tasks] [step]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
tasks=${2:-200}
step=${3:-20}
bin=$root/$build/bin
source "$root/scripts/lib/cleanup.sh"
work=$(mktemp -d)
remove_at_exit+=("$work")

python3 - "$work/tasks.json" "$tasks" <<'PY'
import json, sys
tasks_file, n = sys.argv[1], int(sys.argv[2])
json.dump([{"run_id": f"mem-{i:04d}", "entry_type": "deeplink", "entry_value": "1001"} for i in range(n)],
          open(tasks_file, "w"))
PY

"$bin/qox-cloud-sim" --record "$work/cloud" --tasks "$work/tasks.json" --poll-interval 5 >"$work/cloud.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^listening on ' "$work/cloud.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$work/cloud.out" | head -n 1)

ADB_PATH=$bin/qox-phone-sim QOX_PHONE_SIM_SCENARIO=$root/tests/fixtures/phone_sim/dewu/phone.json QOX_PHONE_SIM_STATE=$work/phone \
  QOX_SLEEP_LOG=$work/sleeps.log \
  "$bin/qox-agent" --server "$url/api" --token qox_bench --adb "$bin/qox-phone-sim" --data-dir "$work/data" \
  >/dev/null 2>"$work/agent.err" &
agent=$!
pids=("$agent" "${pids[@]}")

completed() { { find "$work/cloud/results" -name "*.json" 2>/dev/null || true; } | wc -l; }
sample() {
  local rss fds kids
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$agent/status")
  fds=$(find "/proc/$agent/fd" -mindepth 1 2>/dev/null | wc -l)
  kids=$({ ps --ppid "$agent" -o pid= || true; } | wc -l)
  printf '%8s %10s %6s %8s\n' "$1" "$rss" "$fds" "$kids"
}
printf '%8s %10s %6s %8s\n' tasks rss_kib fds children
start=$SECONDS
next=0
while :; do
  done_now=$(completed)
  if ((done_now >= next)); then
    sample "$done_now"
    next=$((next + step))
  fi
  ((done_now >= tasks)) && break
  kill -0 "$agent" 2>/dev/null || { echo "agent exited early" >&2; cat "$work/agent.err" >&2; exit 1; }
  sleep 0.2
done
sleep 1  # the last thumbnail upload
sample "$(completed) (end)"
echo "open descriptors at the end (kind: count):"
for fd in /proc/"$agent"/fd/*; do readlink "$fd" || true; done |
  sed -E 's/^(socket|pipe|anon_inode):.*/\1/; s|^/tmp/[^/]*/|<work>/|' | sort | uniq -c | sed 's/^/  /'
echo "wall ${tasks} tasks: $((SECONDS - start)) s; failures: $({ find "$work/cloud/failures" -name "*.json" 2>/dev/null || true; } | wc -l)"
kill -TERM "$agent"
status=0
wait "$agent" || status=$?
pids=("${pids[@]:1}")
echo "agent exit status after SIGTERM: $status"
