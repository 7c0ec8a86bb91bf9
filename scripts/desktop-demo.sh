#!/usr/bin/env bash
# The desktop client as a customer sees it, on one machine: the stand-in cloud with two tasks, a
# simulated phone with the target app, and qox-desktop with its token saved in a private keyring.
#
#   scripts/desktop-demo.sh                       # set up, build, open the window
#   DEMO_SKIP_BUILD=1 scripts/desktop-demo.sh     # use an existing build (DEMO_BUILD_DIR, default build)
#
# With a display (DISPLAY or WAYLAND_DISPLAY set) the window opens there and the demo runs until
# you close it. Without one it runs under Xvfb for DEMO_SECONDS (default 25) and keeps a
# screenshot of the window in <build>/desktop-demo/window.png. The scraper's pauses are recorded
# instead of slept, as in scripts/demo.sh. Everything stays under <build>/desktop-demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build_dir=${DEMO_BUILD_DIR:-build}
if [[ -z "${DEMO_SKIP_BUILD:-}" ]]; then
  scripts/setup.sh
  scripts/build.sh "$build_dir"
fi
build=$root/$build_dir
bin=$build/bin
demo=$build/desktop-demo

# The client's token lives in the keyring: run inside a private one, never the user's own.
if [[ -z "${QOX_TEST_KEYRING_SESSION:-}" ]]; then
  rm -rf "$demo"
  mkdir -p "$demo"
  exec tests/gui/keyring_session.sh "$0"
fi

source "$root/scripts/lib/cleanup.sh"

headless=
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  headless=1
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$demo/display" 2>"$demo/xvfb.err" &
  pids+=($!)
  for _ in $(seq 1 100); do grep -q '^[0-9]' "$demo/display" 2>/dev/null && break; sleep 0.1; done
  export DISPLAY=":$(head -n 1 "$demo/display")" GDK_BACKEND=x11 NO_AT_BRIDGE=1 GTK_A11Y=none
fi

cat >"$demo/tasks.json" <<'JSON'
[
  {"run_id": "desk-1-deeplink", "entry_type": "deeplink", "entry_value": "1001", "title": "迪奥真我香水"},
  {"run_id": "desk-2-search", "entry_type": "search", "entry_value": "Dior 真我香水 EDP"}
]
JSON
# The simulator finds the files the scenario names beside it.
export ADB_PATH=$bin/qox-phone-sim QOX_PHONE_SIM_SCENARIO=$root/tests/fixtures/phone_sim/dewu/phone.json QOX_PHONE_SIM_STATE=$demo/phone
export QOX_SLEEP_LOG=$demo/sleeps.log

"$bin/qox-cloud-sim" --record "$demo/cloud" --tasks "$demo/tasks.json" --poll-interval 5 \
  >"$demo/cloud.out" 2>"$demo/cloud.err" &
pids+=($!)
for _ in $(seq 1 100); do grep -q '^listening on ' "$demo/cloud.out" 2>/dev/null && break; sleep 0.1; done
url=$(sed -n 's/^listening on //p' "$demo/cloud.out" | head -n 1)
[[ -n "$url" ]] || { echo "云端模拟器没有启动" >&2; cat "$demo/cloud.err" >&2; exit 1; }
export QOX_DEFAULT_SERVER=$url/api

prefix=$(sed -n 's/.*NODE_TOKEN_PREFIX = "\(.*\)";.*/\1/p' "$build/generated/qox/build_config.hpp")
printf %s "${prefix}demo7f3a9c1e" | secret-tool store --label="qox demo" service quillmere-orvex-agent username node-token

echo "== 云端模拟器 $url/api，2 个任务；模拟手机 SIM8DEWU01；令牌已存入临时钥匙串"
echo "== 客户端日志：$demo/client.err"
"$bin/qox-desktop" >"$demo/client.out" 2>"$demo/client.err" &
client=$!
pids=("$client" "${pids[@]}")

if [[ -z "$headless" ]]; then
  echo "== 窗口已打开；关掉窗口结束演示"
  status=0
  wait "$client" || status=$?
  pids=("${pids[@]:1}")
  echo "== 客户端已退出，退出码 $status"
  exit "$status"
fi

seconds=${DEMO_SECONDS:-25}
echo "== 没有显示器：在 Xvfb 里运行 ${seconds}s，然后截图"
for _ in $(seq 1 "$((seconds * 10))"); do
  kill -0 "$client" 2>/dev/null || break
  sleep 0.1
done
import -window root -crop 420x640+0+0 +repage "$demo/window.png"
echo "== 截图：$demo/window.png"
echo "== 云端收到的请求："
python3 - "$demo/cloud/requests.jsonl" <<'PY'
import collections, json, sys
counts = collections.Counter(json.loads(line)["endpoint"] for line in open(sys.argv[1], encoding="utf-8"))
for endpoint, n in counts.items():
    print(f"  {endpoint}: {n}")
PY
# Closed as a user closes it. While a phone collects the client asks first, and a second close
# is the user's yes: then it stops collecting and exits.
close_window() { "$build/tests/qox-x11-close" "Quillmere Orvex 采集节点" 2>/dev/null; }
gone_within() {  # tenths of a second
  for _ in $(seq 1 "$1"); do
    kill -0 "$client" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}
close_window || true
if ! gone_within 30; then
  echo "== 手机正在采集，客户端先问了一次；再关一次就是确认"
  close_window || true
  gone_within 100 || kill -TERM "$client" 2>/dev/null || true
fi
status=0
wait "$client" || status=$?
pids=("${pids[@]:1}")
echo "== 客户端已退出，退出码 $status"
