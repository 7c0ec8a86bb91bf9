#!/usr/bin/env bash
# The node's main job, end to end, on one machine: a stand-in cloud hands out scrape tasks, a
# simulated phone plays the target app behind a fake adb, and qox-agent collects the snapshots.
#
#   scripts/demo.sh                      # set up, build, run (the scraper's sleeps are recorded)
#   DEMO_REAL_SLEEPS=1 scripts/demo.sh   # the real pacing of a phone: about a minute per task
#   DEMO_VERBOSE=1 scripts/demo.sh       # every adb command line and its output as well
#   DEMO_SKIP_BUILD=1 scripts/demo.sh    # use an existing build (DEMO_BUILD_DIR, default build)
#
# By default the agent records each pause of the scraper (the waits for the app's pages, the
# back-off after a failure) in build/demo/sleeps.log instead of sleeping, so the demo takes a few
# seconds; the phone is simulated, so nothing is lost by not waiting for it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

build_dir=${DEMO_BUILD_DIR:-build}
if [[ -z "${DEMO_SKIP_BUILD:-}" ]]; then
  # Only what the demo runs: the node and the two simulators, with their libraries. A new build
  # folder is configured without the desktop client, the tests and the benchmarks (so neither
  # WebKit nor the test tool chain is needed); a folder that scripts/build.sh made keeps its parts.
  scripts/setup.sh demo
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
  if [[ ! -f "$build_dir/CMakeCache.txt" ]]; then
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    # Unoptimised and without debug information: the demo's programs compile in about half the
    # time of the release flags, and the simulated phone asks nothing of their speed.
    # scripts/build.sh later turns the folder into a normal build.
    cmake -S . -B "$build_dir" -G Ninja "${launcher[@]}" \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DCMAKE_C_FLAGS_DEBUG=-O0 \
      -DQOX_BUILD_DESKTOP=OFF -DQOX_BUILD_TESTS=OFF -DQOX_BUILD_BENCH=OFF >/dev/null
  fi
  cmake --build "$build_dir" -j "$(nproc)" --target qox-agent qox-cloud-sim qox-phone-sim
fi

bin=$root/$build_dir/bin
demo=$root/$build_dir/demo
rm -rf "$demo"
mkdir -p "$demo"
# Every file of the demo stays in $demo: the node's phone leases (otherwise also in the computer's
# lease folder for this user, outside the build) and any temporary file of the programs.
export QOX_LEASE_DIR=$demo/leases TMPDIR=$demo/tmp
mkdir -p "$TMPDIR"
# The computer's lease folders the node would use without QOX_LEASE_DIR, and which of them exist
# now: the demo must not make one.
# (the user's home as the user database gives it, as the node takes it; the fallback in /tmp).
home=$(getent passwd "$(id -u)" | cut -d: -f6)
machine_leases=("/tmp/qox-agent-leases-$(id -u)")
[[ -z "$home" ]] || machine_leases+=("$home/.local/state/quillmere-orvex-agent/leases")
existed=()
for folder in "${machine_leases[@]}"; do [[ ! -e "$folder" ]] || existed+=("$folder"); done

source "$root/scripts/lib/cleanup.sh"
trap 'echo; echo "已中断"; exit 130' INT TERM

# Three tasks: a product id by deep link, an article search, and a product whose page asks for a login.
cat > "$demo/tasks.json" <<'EOF'
[
  {"run_id": "demo-1-deeplink", "entry_type": "deeplink", "entry_value": "1001", "title": "迪奥真我香水"},
  {"run_id": "demo-2-search", "entry_type": "search", "entry_value": "Dior 真我香水 EDP"},
  {"run_id": "demo-3-login", "entry_type": "deeplink", "entry_value": "7001", "title": "需要登录的商品"}
]
EOF
tasks=3

"$bin/qox-cloud-sim" --record "$demo/cloud" --tasks "$demo/tasks.json" --poll-interval 5 \
  >"$demo/cloud.out" 2>"$demo/cloud.err" &
pids+=($!)
for _ in $(seq 1 100); do
  grep -q '^listening on ' "$demo/cloud.out" 2>/dev/null && break
  sleep 0.1
done
url=$(sed -n 's/^listening on //p' "$demo/cloud.out" | head -n 1)
[[ -n "$url" ]] || { echo "云端模拟器没有启动：" >&2; cat "$demo/cloud.err" >&2; exit 1; }

export ADB_PATH=$bin/qox-phone-sim
# The simulated phone: the target app's screens from tests/fixtures (the simulator finds the files
# the scenario names beside it).
export QOX_PHONE_SIM_SCENARIO=$root/tests/fixtures/phone_sim/dewu/phone.json
export QOX_PHONE_SIM_STATE=$demo/phone
unset QOX_SERVER QOX_AGENT_TOKEN
if [[ -n "${DEMO_REAL_SLEEPS:-}" ]]; then
  unset QOX_SLEEP_LOG
  limit=$((tasks * 300))
  pacing="真实节奏（每个任务约一分钟）"
else
  export QOX_SLEEP_LOG=$demo/sleeps.log
  limit=120
  pacing="等待只记录不真睡（DEMO_REAL_SLEEPS=1 可按真实节奏运行）"
fi

echo "== 云端模拟器 $url/api，${tasks} 个任务；模拟手机 SIM8DEWU01；$pacing"
echo "== 采集过程（完整输出在 $build_dir/demo/agent.out）"
if [[ -n "${DEMO_VERBOSE:-}" ]]; then
  show='.'
else
  show='^(===|\[SIM8DEWU01\]|\[popup\]|\[WARN\]|\[ERROR\])'
fi
"$bin/qox-agent" --server "$url/api" --token qox_demo_token --adb "$bin/qox-phone-sim" --data-dir "$demo/data" \
  > >(tee "$demo/agent.out" | grep --line-buffered -E "$show") 2>"$demo/agent.err" &
agent=$!
pids=("$agent" "${pids[@]}")

done_count() {
  local n=0 d
  for d in results failures; do
    [[ -d "$demo/cloud/$d" ]] && n=$((n + $(find "$demo/cloud/$d" -name '*.json' | wc -l)))
  done
  echo "$n"
}
# The thumbnail follows an accepted result, so wait for it too before stopping the agent.
images_expected() { find "$demo/cloud/results" -name '*.json' 2>/dev/null | wc -l; }
images_done() { find "$demo/cloud/images" -name '*.jpg' 2>/dev/null | wc -l; }
deadline=$((SECONDS + limit))
while (($(done_count) < tasks || $(images_done) < $(images_expected))); do
  if ! kill -0 "$agent" 2>/dev/null; then echo "qox-agent 提前退出了" >&2; break; fi
  if ((SECONDS > deadline)); then echo "超过 ${limit}s 仍未完成，停止演示" >&2; break; fi
  sleep 0.5
done

kill -TERM "$agent" 2>/dev/null || true
status=0
wait "$agent" || status=$?
pids=("${pids[@]:1}")
cleanup
sleep 0.2  # let the output filters print their last lines
echo "== qox-agent 已停止，退出码 $status；节点日志（标准错误）："
sed 's/^/  /' "$demo/agent.err"

python3 - "$demo" "$bin/qox-agent" <<'EOF'
import glob, json, os, subprocess, sys

demo, agent = sys.argv[1], sys.argv[2]
queue = json.load(open(os.path.join(demo, "tasks.json"), encoding="utf-8"))
tasks = {t["run_id"]: t for t in queue}
handed_out = iter(queue)  # the cloud hands the tasks out in file order

def title_of(run_id):
    t = tasks.get(run_id, {})
    return t.get("title") or t.get("entry_value") or "商品"

def price_suffix(snapshot):
    fen = snapshot.get("lowest_price")
    if not isinstance(fen, int) or isinstance(fen, bool):
        return ""
    return " ¥" + ("%.2f" % (fen / 100)).rstrip("0").rstrip(".")

print("\n== 动态（按云端收到的请求整理，措辞同客户端的动态栏）")
for line in open(os.path.join(demo, "cloud", "requests.jsonl"), encoding="utf-8"):
    r = json.loads(line)
    when = r["time"][11:19]
    if r["endpoint"] == "heartbeat":
        devices = json.loads(r["body"]).get("devices", [])
        print(f"  {when}  心跳 · {len(devices)} 台手机")
    elif r["endpoint"] == "next_task" and r["status"] == 200:
        task = next(handed_out, None)
        if task:
            print(f"  {when}  领到任务 · {title_of(task['run_id'])}")
    elif r["endpoint"] == "result":
        body = json.loads(r["body"])
        print(f"  {when}  采集完成 · {title_of(r['run_id'])}{price_suffix(body['snapshot'])}"
              f"（用时 {body['duration_seconds']}s）")
    elif r["endpoint"] == "failed":
        body = json.loads(r["body"])
        print(f"  {when}  采集失败 · {body.get('error') or '未知错误'}")
    elif r["endpoint"] == "image":
        print(f"  {when}  商品图已上传 · {title_of(r['run_id'])}")

for path in sorted(glob.glob(os.path.join(demo, "cloud", "results", "*.json")), key=lambda p: int(os.path.basename(p)[:-5])):
    rec = json.load(open(path, encoding="utf-8"))
    run_id = rec["run_id"]
    print(f"\n== 快照 {run_id}（{title_of(run_id)}）")
    print(json.dumps(rec["body"]["snapshot"], ensure_ascii=False, indent=2))
    image = os.path.join(demo, "cloud", "images", run_id + ".jpg")
    if os.path.exists(image):
        print(f"缩略图：{image}（{os.path.getsize(image)} 字节）")
    print(f"现场记录：{os.path.join(demo, 'data', 'runs', run_id)}")

for path in sorted(glob.glob(os.path.join(demo, "cloud", "failures", "*.json"))):
    rec = json.load(open(path, encoding="utf-8"))
    print(f"\n== 失败 {rec['run_id']}：{rec['body'].get('error')}")
    print(f"现场记录：{os.path.join(demo, 'data', 'runs', rec['run_id'])}")

# Each run folder read again without the phone and the cloud: the same snapshot or failure, and the
# evidence of every value (qox-agent --replay FOLDER).
posted = {}
for kind in ("results", "failures"):
    for path in glob.glob(os.path.join(demo, "cloud", kind, "*.json")):
        rec = json.load(open(path, encoding="utf-8"))
        posted[rec["run_id"]] = rec["body"].get("snapshot") if kind == "results" else rec["body"].get("error")
print("\n== 重放现场记录（qox-agent --replay，不连手机和云端）")
for folder in sorted(glob.glob(os.path.join(demo, "data", "runs", "*"))):
    run_id = os.path.basename(folder)
    out = subprocess.run([agent, "--replay", folder, "--data-dir", os.path.join(demo, "data")],
                         capture_output=True, text=True)
    try:
        replayed = json.loads(out.stdout)
    except ValueError:
        print(f"  {run_id}：重放没有给出 JSON（退出码 {out.returncode}）")
        continue
    again = replayed.get("snapshot", replayed.get("error"))
    verdict = "与上传的一致" if again == posted.get(run_id) else "与上传的不一致！"
    fields = replayed.get("evidence", {}).get("fields", {})
    price = fields.get("price", {})
    where = price.get("node", {}).get("id") or price.get("rule") or price.get("left_out") or "（没有读到详情页）"
    print(f"  {run_id}：{verdict}；主价依据：{where}")

log = os.path.join(demo, "sleeps.log")
if os.path.exists(log):
    total = sum(float(x) for x in open(log).read().split())
    print(f"\n记录下来的等待共 {total:g} 秒（真实手机上会真的等这么久）；明细：{log}")
EOF

# The node took the phone's lease in the demo's lease folder and made none outside it.
if ! compgen -G "$demo/leases/*.lock" >/dev/null; then
  echo "演示目录里没有手机租约：$demo/leases" >&2
  status=1
fi
for folder in "${machine_leases[@]}"; do
  if [[ -e "$folder" && " ${existed[*]} " != *" $folder "* ]]; then
    echo "演示在 $build_dir/demo/ 之外建了租约目录：$folder" >&2
    status=1
  fi
done
exit "$status"
