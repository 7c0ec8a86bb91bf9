#!/usr/bin/env bash
# A tour of the real window through the states staff meet, for a person to look at: the whole
# client under a private Xvfb, keyring and D-Bus session, against the stand-in cloud and the
# simulated phone, driven with xdotool (clicks, keys) and xclip (a real paste):
#   tests/gui/window/desktop_tour.sh BUILD_DIR
# Screenshots go to BUILD_DIR/desktop-tour/NN-name.png; each step prints what it shows and the
# checks it can make from outside (what client.json holds). Not a test: it waits on the clock
# where the client works at its own pace (heartbeats, task pulls).
set -uo pipefail
cd "$(dirname "$0")/../../.."
root=$PWD
build=$(cd "${1:?usage: desktop_tour.sh BUILD_DIR}" && pwd)
bin=$build/bin
out=$build/desktop-tour
if [[ -z "${QOX_TEST_KEYRING_SESSION:-}" ]]; then
  rm -rf "$out"
  mkdir -p "$out"
  exec "$root/tests/gui/keyring_session.sh" "$0" "$build"
fi
mkdir -p "$out"
source "$root/scripts/lib/cleanup.sh"
title="Quillmere Orvex 采集节点"
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
say() { echo "== $*"; }

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$out/display" 2>"$out/xvfb.err" &
pids+=($!)
wait_for 30 grep -q '^[0-9]' "$out/display" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$out/display")" GDK_BACKEND=x11 NO_AT_BRIDGE=1 GTK_A11Y=none
unset WAYLAND_DISPLAY
export QOX_SLEEP_LOG=$out/sleeps.log  # the scraper's pauses are recorded, not slept

# Scenarios: the dewu phone as it is, one whose launch fails as adb does when the cable is pulled,
# and one without ADBKeyBoard. File names inside are made absolute so the copies work from here.
python3 - "$root/tests/fixtures/phone_sim/dewu/phone.json" "$out" <<'PY'
import copy, json, os, sys
src, out = sys.argv[1], sys.argv[2]
base = os.path.dirname(os.path.abspath(src))
scenario = json.load(open(src, encoding="utf-8"))
def absolute(x):
    if isinstance(x, dict):
        return {k: (os.path.normpath(os.path.join(base, v)) if k in ("dump", "screenshot", "default_screenshot") and isinstance(v, str) else absolute(v)) for k, v in x.items()}
    if isinstance(x, list):
        return [absolute(v) for v in x]
    return x
scenario = absolute(scenario)
json.dump(scenario, open(f"{out}/phone.json", "w", encoding="utf-8"), ensure_ascii=False)
unplugged = copy.deepcopy(scenario)
unplugged["faults"] = [{"command": "monkey", "kind": "offline"}, {"command": "am", "kind": "offline"}]
json.dump(unplugged, open(f"{out}/phone-unplugged.json", "w", encoding="utf-8"), ensure_ascii=False)
bare = copy.deepcopy(scenario)
for d in bare["devices"]:
    d["packages"] = [p for p in d["packages"] if p != "com.android.adbkeyboard"]
    d["enabled_input_methods"] = "com.sohu.inputmethod.sogouoem/.SogouIME"
    d["selected_input_method"] = "com.sohu.inputmethod.sogouoem/.SogouIME"
json.dump(bare, open(f"{out}/phone-bare.json", "w", encoding="utf-8"), ensure_ascii=False)
PY
export ADB_PATH=$bin/qox-phone-sim QOX_PHONE_SIM_SCENARIO=$out/phone.json QOX_PHONE_SIM_STATE=$out/phone

cloud_port=
start_cloud() {
  local args=(--record "$out/cloud" --poll-interval 5)
  [[ -n "$cloud_port" ]] && args+=(--port "$cloud_port")
  : >"$out/cloud.out"
  "$bin/qox-cloud-sim" "${args[@]}" >"$out/cloud.out" 2>>"$out/cloud.err" &
  cloud=$!
  pids+=("$cloud")
  wait_for 30 grep -q '^listening on ' "$out/cloud.out" || { echo "qox-cloud-sim did not start" >&2; exit 1; }
  cloud_port=$(sed -n 's/^listening on http:\/\/127.0.0.1://p' "$out/cloud.out" | head -n 1)
}
control() { python3 -c "import sys, urllib.request; urllib.request.urlopen(urllib.request.Request(sys.argv[1], data=sys.argv[2].encode(), method='POST')).read()" "http://127.0.0.1:$cloud_port/_control" "$1"; }
start_cloud
export QOX_DEFAULT_SERVER=http://127.0.0.1:$cloud_port/api
prefix=$(sed -n 's/.*NODE_TOKEN_PREFIX = "\(.*\)";.*/\1/p' "$build/generated/qox/build_config.hpp")
token="${prefix}tour4f1c9a7e2b3d5a6c"
# The admin console's command names the same cloud by another address, so it is saved as an override.
command="qox-agent --server http://localhost:$cloud_port/api --token $token"
data=$XDG_DATA_HOME/quillmere-orvex-agent
mkdir -p "$HOME/Downloads"

client=
start_client() {
  "$bin/qox-desktop" >>"$out/client.out" 2>>"$out/client.err" &
  client=$!
  pids=("$client" "${pids[@]}")
  wait_for 60 xdotool search --name "$title" >/dev/null 2>&1
  wait_for 60 grep -q '界面已载入' <(tail -n 50 "$out/client.err")
  sleep 2
}
stop_client() {
  [[ -n "$client" ]] || return 0
  kill -TERM "$client" 2>/dev/null
  wait "$client" 2>/dev/null
  pids=("${pids[@]:1}")
  client=
}
focus() { xdotool search --name "$title" windowfocus --sync 2>/dev/null | head -n 1; }
# Clicks, then moves the pointer out of the way so no tooltip covers the picture.
click() { focus; xdotool mousemove --sync "$1" "$2" click 1 mousemove 419 639; sleep 0.6; }
paste() { printf %s "$1" | xclip -selection clipboard -i; xdotool key --clearmodifiers ctrl+v; sleep 1; }
key() { xdotool key --clearmodifiers "$@"; sleep 0.6; }
shot() { sleep "${2:-1.2}"; import -window root -crop 420x640+0+0 +repage "$out/$1.png"; say "screenshot $out/$1.png"; }
no_token_in_files() {
  if grep -rl "$token" "$data" 2>/dev/null; then echo "!! the token is in a file above"; else echo "   no file under the data folder holds the token"; fi
  echo "   client.json: $(cat "$data/client.json" 2>/dev/null)"
}

say "1. first start: the whole command pasted into the server field of 分开填写"
start_client
click 115 169          # 分开填写
click 209 311          # the server field
paste "$command"
shot 01-command-pasted-into-server-field
key Return
wait_for 60 grep -q '已连接' "$out/client.err"
shot 02-connected 2
no_token_in_files

say "2. the server answered, then goes away: away, not wrong; repeats folded; the detail one click away"
kill -TERM "$cloud"; wait "$cloud" 2>/dev/null
wait_for 60 grep -q '心跳失败' "$out/client.err"
shot 03-server-down 3
sleep 40
shot 04-feed-folded 1
click 200 372          # the top row of the feed
shot 05-row-detail-open
start_cloud            # the same address answers again

say "3. an address that never answered: the change is offered; the whole command pasted there"
stop_client
printf '{\n  "server": "http://127.0.0.1:9/api"\n}' >"$data/client.json"
start_client
sleep 4
shot 06-never-answered 1
click 84 230           # 修改服务器地址
paste "$command"
shot 07-command-pasted-into-address-field
key Return
sleep 6
shot 08-address-changed 1
no_token_in_files

say "4. a client.json an earlier release wrote with the whole command in it"
stop_client
printf '{\n  "server": "%s"\n}' "$command" >"$data/client.json"
start_client
sleep 3
shot 09-earlier-file-cleaned 1
no_token_in_files

say "5. the token is rejected: a new token, pasted as the whole command"
stop_client
control '{"rules": [{"endpoint": "heartbeat", "count": 1, "status": 401, "json": {"detail": "令牌无效或已被吊销"}}]}'
start_client
sleep 3
shot 10-token-rejected 1
click 70 249           # 换一个令牌
paste "$command"
shot 11-new-token-pasted
key Return
sleep 6
shot 12-new-token-connected 1
no_token_in_files

say "6. the phone is unplugged in the middle of a task"
stop_client
export QOX_PHONE_SIM_SCENARIO=$out/phone-unplugged.json
control '{"tasks": [{"run_id": "tour-1", "entry_type": "deeplink", "entry_value": "1001", "title": "迪奥真我香水"}]}'
start_client
wait_for 120 grep -q '采集失败' "$out/client.err"
shot 13-phone-unplugged 2
click 200 305          # the failure, on top of the feed
shot 14-unplugged-detail
export QOX_PHONE_SIM_SCENARIO=$out/phone.json

say "7. no adb: not a pause"
stop_client
(unset ADB_PATH; export PATH=/usr/bin:/bin; "$bin/qox-desktop" >>"$out/client.out" 2>>"$out/client.err" & echo $! >"$out/noadb.pid"; wait)&
wait_for 60 xdotool search --name "$title" >/dev/null 2>&1
sleep 5
shot 15-adb-missing 1
kill -TERM "$(cat "$out/noadb.pid")" 2>/dev/null
sleep 2

say "8. a phone without ADBKeyBoard: the window's own way first; an outcome belongs to the phone's state"
rm -rf "$out/phone"
export QOX_PHONE_SIM_SCENARIO=$out/phone-bare.json
start_client
sleep 4
shot 16-install-steps 1
click 165 326          # 安装已下载的 ADBKeyBoard, nothing downloaded yet
shot 17-install-nothing-downloaded 2
printf 'PK\003\004tour' >"$HOME/Downloads/ADBKeyboard.apk"
click 165 326
shot 18-installed 3
sleep 35               # the next listing sees it installed
shot 19-after-listing 1
# Later the phone loses ADBKeyBoard again: its card asks for it, without the old green words.
python3 - "$out/phone/state.json" <<'PY'
import json, sys
state = json.load(open(sys.argv[1]))
for d in state["devices"].values():
    d["installed_packages"] = []
    d["enabled_imes"] = "com.sohu.inputmethod.sogouoem/.SogouIME"
    d["selected_ime"] = "com.sohu.inputmethod.sogouoem/.SogouIME"
json.dump(state, open(sys.argv[1], "w"))
PY
sleep 35
shot 20-adbkeyboard-lost-again 1
stop_client
echo "tour done: $out"
