#!/usr/bin/env bash
# The whole desktop client with a status area: under a private Xvfb and a private D-Bus session
# where a stand-in StatusNotifierWatcher (qox-sni-watcher) takes the client's status icon, against
# the stand-in cloud and the simulated phone, with its token in a private keyring:
#   tests/gui/keyring_session.sh tests/gui/window/desktop_tray_e2e.sh BUILD_DIR
# Checks, driving the icon's menu over D-Bus as a status area does: the icon registers and its menu
# shows the state, 打开窗口, 暂停采集 / 继续采集 and 退出; the first close keeps the window while the
# page says that collecting goes on, and the next takes the window off the screen while the node
# keeps asking for tasks; 暂停采集 pauses and 打开窗口 brings the window back showing it; a later
# close hides at once (said once, remembered); a second start brings the window back; 退出 ends
# the client with status 0. Screenshots in BUILD_DIR/desktop-shots/tray-*.png. Ends with
# "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/../../.."
root=$PWD
build=$(cd "${1:?usage: desktop_tray_e2e.sh BUILD_DIR}" && pwd)
bin=$build/bin
out=$build/desktop-tray-e2e
shots=$build/desktop-shots
rm -rf "$out"
mkdir -p "$out" "$shots"

if [[ -z "${QOX_TEST_KEYRING_SESSION:-}" ]]; then
  exec "$root/tests/gui/keyring_session.sh" "$0" "$build"
fi

passed=0
failed=0
check() {  # name, then a command that succeeds when the check holds
  local name=$1
  shift
  if "$@"; then
    echo "ok: $name"
    passed=$((passed + 1))
  else
    echo "FAILED: $name"
    failed=$((failed + 1))
  fi
}
# Waits up to $1 seconds for a command to succeed, looking ten times a second.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

source "$root/scripts/lib/cleanup.sh"
title="Quillmere Orvex 采集节点"

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$out/display" 2>"$out/xvfb.err" &
pids+=($!)
wait_for 30 grep -q '^[0-9]' "$out/display" || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$out/display")" GDK_BACKEND=x11 NO_AT_BRIDGE=1 GTK_A11Y=none
unset WAYLAND_DISPLAY

export ADB_PATH=$bin/qox-phone-sim QOX_PHONE_SIM_SCENARIO=$root/tests/fixtures/phone_sim/dewu/phone.json QOX_PHONE_SIM_STATE=$out/phone
"$bin/qox-cloud-sim" --record "$out/cloud" --poll-interval 5 >"$out/cloud.out" 2>"$out/cloud.err" &
pids+=($!)
wait_for 30 grep -q '^listening on ' "$out/cloud.out" || { echo "qox-cloud-sim did not start" >&2; exit 1; }
export QOX_DEFAULT_SERVER=$(sed -n 's/^listening on //p' "$out/cloud.out" | head -n 1)/api

prefix=$(sed -n 's/.*NODE_TOKEN_PREFIX = "\(.*\)";.*/\1/p' "$build/generated/qox/build_config.hpp")
printf %s "${prefix}tray7f3a9c1e" | secret-tool store --label="qox tray e2e" service quillmere-orvex-agent username node-token
data=$XDG_DATA_HOME/quillmere-orvex-agent

# The status area.
"$build/tests/qox-sni-watcher" >"$out/watcher.out" 2>"$out/watcher.err" &
pids+=($!)
wait_for 30 grep -q '^watching' "$out/watcher.out" || { echo "qox-sni-watcher did not start" >&2; cat "$out/watcher.err" >&2; exit 1; }

"$bin/qox-desktop" >"$out/client.out" 2>"$out/client.err" &
client=$!
pids=("$client" "${pids[@]}")

check "the status icon registers with the status area" wait_for 60 grep -q '^registered org.kde.StatusNotifierItem-' "$out/watcher.out"
item=$(sed -n 's/^registered //p' "$out/watcher.out" | head -n 1)
check "the client knows its icon is there" wait_for 30 grep -q '状态栏图标已挂载' "$out/client.err"

# "--" ends gdbus's own options: -1 (the whole depth) is an argument of the call.
menu() { gdbus call --session --dest "$item" --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]' 2>&1; }
click() { gdbus call --session --dest "$item" --object-path /MenuBar --method com.canonical.dbusmenu.Event -- "$1" clicked '<0>' 0 >/dev/null 2>&1; }
menu_has() { menu | grep -q "$1"; }
shown() { "$build/tests/qox-x11-close" --shown "$title"; }
hidden() { ! "$build/tests/qox-x11-close" --shown "$title"; }
alive() { kill -0 "$client" 2>/dev/null; }
pulls() { if [[ -f $out/cloud/requests.jsonl ]]; then grep -c '"endpoint":"next_task"' "$out/cloud/requests.jsonl"; else echo 0; fi; }
shot() { import -window root -crop 420x640+0+0 +repage "$shots/tray-$1.png" 2>>"$out/import.err"; }
# The window's picture now differs from the picture $1 (more than 500 pixels): the page has drawn
# what changed.
differs_from() {
  import -window root -crop 420x640+0+0 +repage "$out/now.png" 2>/dev/null || return 1
  # Drawn at all: Xvfb's bare root is black, the window's own background is not.
  local drawn ae
  drawn=$(/usr/bin/convert "$out/now.png" -fuzz 2% -fill white +opaque black -format '%[fx:round(mean*100)]' info: 2>/dev/null) || return 1
  ((drawn >= 90)) || return 1
  ae=$(compare -metric AE -fuzz 5% "$1" "$out/now.png" null: 2>&1 >/dev/null) || true
  ((${ae%%.*} > 500))
}
# The window's picture has a phone card with its green idle badge (see desktop_e2e.sh).
phone_shown() {
  import -window root -crop 420x640+0+0 +repage "$out/window.png" 2>/dev/null || return 1
  local hits
  hits=$(/usr/bin/convert "$out/window.png" -crop 140x270+280+150 +repage -fuzz 12% -fill white -opaque '#5fd0a6' \
    -fill black +opaque white -format '%[fx:round(mean*w*h)]' info: 2>/dev/null) || return 1
  ((hits >= 15))
}

check "the window shows the simulated phone" wait_for 60 phone_shown
check "the menu shows the state line" wait_for 30 menu_has "在线"
menu >"$out/menu-online.txt"
for entry in 打开窗口 暂停采集 退出; do check "the menu has $entry" grep -q "$entry" "$out/menu-online.txt"; done
shot 1-window

# The first close: the window stays and the page says that collecting goes on in the background.
"$build/tests/qox-x11-close" "$title"
check "the first close asks in the window" wait_for 15 grep -q '先在窗口里问一下再关' "$out/client.err"
check "the window stays and shows the notice" wait_for 15 differs_from "$shots/tray-1-window.png"
check "the window is still there" shown
shot 2-background-notice
# A second close is the OK: the window leaves the screen, the client goes on.
"$build/tests/qox-x11-close" "$title"
check "the second close takes the window off the screen" wait_for 15 hidden
check "the client keeps running" alive
check "that it was said is remembered" test -f "$data/background-notice.seen"
before=$(pulls)
more_pulls() { (($(pulls) > before)); }
check "with the window closed the node keeps asking for tasks" wait_for 30 more_pulls

# 暂停采集 from the menu pauses; 打开窗口 shows the window, paused.
click 4
check "暂停采集 pauses: the menu now offers 继续采集" wait_for 30 menu_has "继续采集"
check "the menu's state line says 已暂停" menu_has "已暂停"
menu >"$out/menu-paused.txt"
click 3
check "打开窗口 brings the window back" wait_for 15 shown
check "the window shows the pause" wait_for 15 differs_from "$shots/tray-1-window.png"
shot 3-paused-from-menu
click 4
check "继续采集 from the menu continues" wait_for 30 menu_has "暂停采集"

# Told once already: the next close hides at once.
"$build/tests/qox-x11-close" "$title"
check "a later close hides the window at once" wait_for 15 hidden
check "the client still runs" alive

# Starting the launcher again brings the window back.
second=0
timeout 30 "$bin/qox-desktop" >"$out/second.out" 2>"$out/second.err" || second=$?
check "a second start exits 0" test "$second" = 0
check "the second start brings the window back" wait_for 15 shown
check "the window is drawn again, collecting" wait_for 15 phone_shown
shot 4-back-after-second-start

# 退出 from the menu ends the client.
click 6
client_gone() { ! alive; }
check "退出 ends the client" wait_for 20 client_gone
status=0
wait "$client" || status=$?
pids=("${pids[@]:1}")
check "the client exits with status 0 (was $status)" test "$status" = 0
check "the lock is released" flock -n "$data/client.lock" true

if ((failed)); then
  echo "--- client standard error"
  cat "$out/client.err"
  echo "--- watcher"
  cat "$out/watcher.out" "$out/watcher.err"
fi
echo "desktop with a status area: $passed passed, $failed failed"
((failed == 0))
