#!/usr/bin/env bash
# Figures of the desktop client, measured on the real program under a private Xvfb against the
# stand-in cloud and the simulated phone, with a saved token in a private keyring:
#   scripts/desktop-perf.sh [BUILD_DIR] [IDLE_SECONDS]     (defaults: build, 60)
# - time from start to the page's first paint (the window's picture leaves the bare background,
#   tests/qox-x11-first-paint);
# - resident memory (RSS, and PSS which counts shared pages once) of the client with all its
#   web-view processes after IDLE_SECONDS with the page polling once a second;
# - CPU time the whole process tree used over those seconds, as a share of one core;
# - the get_state round trip through the real bridge (tests/qox-bridge-roundtrip);
# - the client with its status icon on (a stand-in status area, tests/qox-sni-watcher, when built);
# - then, in the same run and under the same settings, the smallest WebKitGTK window showing a
#   blank page (tests/qox-minimal-webview): its memory and idle CPU, and the client's memory as a
#   multiple of it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:-build}" && pwd)
idle=${2:-60}
out=$build/desktop-perf
if [[ -z "${QOX_TEST_KEYRING_SESSION:-}" ]]; then
  rm -rf "$out"
  mkdir -p "$out"
  exec tests/gui/keyring_session.sh "$0" "$build" "$idle"
fi
bin=$build/bin
source "$root/scripts/lib/cleanup.sh"

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$out/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^[0-9]' "$out/display" 2>/dev/null && break; sleep 0.1; done
export DISPLAY=":$(head -n 1 "$out/display")" GDK_BACKEND=x11 NO_AT_BRIDGE=1 GTK_A11Y=none
unset WAYLAND_DISPLAY

export ADB_PATH=$bin/qox-phone-sim QOX_PHONE_SIM_SCENARIO=$root/tests/fixtures/phone_sim/dewu/phone.json QOX_PHONE_SIM_STATE=$out/phone
"$bin/qox-cloud-sim" --record "$out/cloud" --poll-interval 5 >"$out/cloud.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^listening on ' "$out/cloud.out" 2>/dev/null && break; sleep 0.1; done
export QOX_DEFAULT_SERVER=$(sed -n 's/^listening on //p' "$out/cloud.out")/api
prefix=$(sed -n 's/.*NODE_TOKEN_PREFIX = "\(.*\)";.*/\1/p' "$build/generated/qox/build_config.hpp")
printf %s "${prefix}perf7f3a9c1e" | secret-tool store --label="qox perf" service quillmere-orvex-agent username node-token

# The process tree of a pid: itself and every descendant.
tree() {
  local pid=$1 child
  echo "$pid"
  for child in $(pgrep -P "$pid"); do tree "$child"; done
}
cpu_ticks() {  # utime + stime of the whole tree
  local total=0 pid
  for pid in $(tree "$1"); do
    [[ -r /proc/$pid/stat ]] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$total"
}

# A status area (the stand-in StatusNotifierWatcher), so the client is measured with its status
# icon on, as on a desktop that shows one.
if [[ -x "$build/tests/qox-sni-watcher" ]]; then
  "$build/tests/qox-sni-watcher" >"$out/watcher.out" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 1 100); do grep -q '^watching' "$out/watcher.out" 2>/dev/null && break; sleep 0.1; done
fi

# The private keyring, the display and the stand-in cloud have just started; a user starts the
# client on a desktop that has long settled.
sleep 2

# First paint: the window's picture holds more than its background colour (logo, texts), watched
# from beside the client every 10 ms.
"$build/tests/qox-x11-first-paint" "Quillmere Orvex 采集节点" '#0d1014' 2000 60 >"$out/first-paint" &
watcher=$!
pids+=("$watcher")
start=$(date +%s.%N)
"$bin/qox-desktop" >"$out/client.out" 2>"$out/client.err" &
client=$!
pids=("$client" "${pids[@]}")
wait "$watcher" || { echo "the page never painted" >&2; exit 1; }
painted=$(cat "$out/first-paint")
for _ in $(seq 1 100); do grep -q '界面已载入' "$out/client.err" && break; sleep 0.1; done
loaded=$(sed -n 's/^\([0-9-]* [0-9:]*\),\([0-9]*\) .*界面已载入.*/\1.\2/p' "$out/client.err" | head -n 1)
loaded_at=$(date -d "$loaded" +%s.%N 2>/dev/null || echo "$painted")
echo "page loaded (WebKit's load finished, logged): $(python3 -c "print(f'{($loaded_at - $start) * 1000:.0f}')") ms after start"
echo "first paint on screen: $(python3 -c "print(f'{($painted - $start) * 1000:.0f}')") ms after start"

# CPU share of one core used by a process tree over the idle time, then its memory (PSS in KiB on
# the last line of the memory report).
measure() {
  local name=$1 pid=$2 ticks0 ticks1 t0 t1 hz
  sleep 3  # let the start-up settle (first heartbeat, the page's first polls)
  ticks0=$(cpu_ticks "$pid")
  t0=$(date +%s.%N)
  sleep "$idle"
  ticks1=$(cpu_ticks "$pid")
  t1=$(date +%s.%N)
  hz=$(getconf CLK_TCK)
  echo "$name: CPU over ${idle}s idle: $(python3 -c "print(f'{($ticks1 - $ticks0) / $hz / ($t1 - $t0) * 100:.2f}')") % of one core"
  python3 - "$pid" "$idle" "$name" "$out/$3.pss" <<'PY'
import os, sys
root, idle, name, keep = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
parent = {}
for entry in os.listdir("/proc"):
    if entry.isdigit():
        try:
            fields = open(f"/proc/{entry}/stat").read().rsplit(")", 1)[1].split()
            parent[int(entry)] = int(fields[1])
        except OSError:
            pass
tree, grew = {root}, True
while grew:
    more = {pid for pid, ppid in parent.items() if ppid in tree} - tree
    tree |= more
    grew = bool(more)
rss = pss = 0
names, shares = [], []
for pid in sorted(tree):
    try:
        comm = open(f"/proc/{pid}/comm").read().strip()
        one_rss = next(int(l.split()[1]) for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:"))
        one_pss = next(int(l.split()[1]) for l in open(f"/proc/{pid}/smaps_rollup") if l.startswith("Pss:"))
    except (OSError, StopIteration):
        continue
    names.append(comm)
    rss += one_rss
    pss += one_pss
    if one_pss >= 1024:
        shares.append(f"{comm} {one_pss // 1024}")
print(f"{name}: memory after {idle}s: RSS {rss // 1024} MiB, PSS {pss // 1024} MiB over {len(names)} processes ({' '.join(names)})")
print(f"{name}: PSS by process (MiB, 1 MiB and more): {', '.join(shares)}")
open(keep, "w").write(str(pss))
PY
}

measure "client" "$client" client
if grep -q '状态栏图标已挂载' "$out/client.err"; then echo "client: measured with its status icon on"; fi

if [[ -x "$build/tests/qox-bridge-roundtrip" ]]; then
  "$build/tests/qox-bridge-roundtrip" 2>/dev/null | tail -n 1
fi
# With its status icon on, a closed window only leaves the screen: the client is ended instead.
kill -TERM "$client" 2>/dev/null || true
wait "$client" 2>/dev/null || true

# The yardstick, on the same display with the same settings, after the client has gone.
if [[ -x "$build/tests/qox-minimal-webview" ]]; then
  start=$(date +%s.%N)
  "$build/tests/qox-minimal-webview" >"$out/minimal.out" 2>/dev/null &
  minimal=$!
  pids=("$minimal" "${pids[@]}")
  measure "minimal WebKitGTK window" "$minimal" minimal
  loaded_at=$(sed -n 's/^page loaded at //p' "$out/minimal.out")
  [[ -n "$loaded_at" ]] &&
    echo "minimal WebKitGTK window: page loaded $(python3 -c "print(f'{($loaded_at - $start) * 1000:.0f}')") ms after start"
  echo "client / minimal window (PSS): $(python3 -c "print(f'{$(cat "$out/client.pss") / $(cat "$out/minimal.pss"):.2f}')")x"
  "$build/tests/qox-x11-close" "minimal web view" || true
  wait "$minimal" 2>/dev/null || true
else
  echo "tests/qox-minimal-webview is missing: build it to compare the client with a minimal window" >&2
fi
