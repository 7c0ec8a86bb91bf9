#!/usr/bin/env bash
# The whole desktop client under a private Xvfb, against the stand-in cloud and the simulated
# phone, with its token saved in a private keyring:
#   tests/gui/keyring_session.sh tests/gui/window/desktop_e2e.sh BUILD_DIR
# Checks: with a saved token it connects at start (the cloud sees its heartbeat) and the page shows
# the phone; a second start exits 0 and brings the first window forward; closing the window ends
# the client with status 0 within about 5 s and releases the lock. Keeps a screenshot of the
# running client in BUILD_DIR/desktop-shots/. Ends with "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/../../.."
root=$PWD
build=$(cd "${1:?usage: desktop_e2e.sh BUILD_DIR}" && pwd)
bin=$build/bin
out=$build/desktop-e2e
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

# A display of our own.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$out/display" 2>"$out/xvfb.err" &
pids+=($!)
wait_for 30 grep -q '^[0-9]' "$out/display" || { echo "Xvfb did not start" >&2; cat "$out/xvfb.err" >&2; exit 1; }
export DISPLAY=":$(head -n 1 "$out/display")" GDK_BACKEND=x11 NO_AT_BRIDGE=1 GTK_A11Y=none
unset WAYLAND_DISPLAY

# The simulated phone with the target app (the simulator finds the files the scenario names beside it).
export ADB_PATH=$bin/qox-phone-sim QOX_PHONE_SIM_SCENARIO=$root/tests/fixtures/phone_sim/dewu/phone.json QOX_PHONE_SIM_STATE=$out/phone

# The stand-in cloud, with no tasks: the client only reports its phone.
"$bin/qox-cloud-sim" --record "$out/cloud" --poll-interval 5 >"$out/cloud.out" 2>"$out/cloud.err" &
pids+=($!)
wait_for 30 grep -q '^listening on ' "$out/cloud.out" || { echo "qox-cloud-sim did not start" >&2; exit 1; }
url=$(sed -n 's/^listening on //p' "$out/cloud.out" | head -n 1)
export QOX_DEFAULT_SERVER=$url/api

# A saved token, put into the keyring the way any keyring tool would.
prefix=$(sed -n 's/.*NODE_TOKEN_PREFIX = "\(.*\)";.*/\1/p' "$build/generated/qox/build_config.hpp")
token="${prefix}e2e7f3a9c1"
printf %s "$token" | secret-tool store --label="qox e2e" service quillmere-orvex-agent username node-token
data=$XDG_DATA_HOME/quillmere-orvex-agent

started=$(date +%s.%N)
"$bin/qox-desktop" >"$out/client.out" 2>"$out/client.err" &
client=$!
pids=("$client" "${pids[@]}")

heartbeat_seen() { grep -q '"endpoint":"heartbeat"' "$out/cloud/requests.jsonl" 2>/dev/null && grep -q "$token" "$out/cloud/requests.jsonl"; }
check "connects at start with the saved token: the cloud sees its heartbeat" wait_for 60 heartbeat_seen
# What a user sees: the window's picture has a phone card with its green "空闲" (idle) badge in
# the phone list (below the status block, right-hand side), which an empty list never has.
phone_shown() {
  import -window root -crop 420x640+0+0 +repage "$out/window.png" 2>/dev/null || return 1
  local hits
  hits=$(/usr/bin/convert "$out/window.png" -crop 140x270+280+150 +repage -fuzz 12% -fill white -opaque '#5fd0a6' \
    -fill black +opaque white -format '%[fx:round(mean*w*h)]' info: 2>/dev/null) || return 1
  ((hits >= 15))
}
check "the window shows the simulated phone" wait_for 60 phone_shown

# A second start hands over to the first and exits 0.
second_status=0
timeout 30 "$bin/qox-desktop" >"$out/second.out" 2>"$out/second.err" || second_status=$?
check "a second qox-desktop exits 0" test "$second_status" = 0
check "the second start says it hands over" grep -q '已经有一个客户端在运行，把它带到前面来' "$out/second.err"
check "the first client brings its window forward" wait_for 15 grep -q '把窗口带到前面' "$out/client.err"
check "the first client is still running" kill -0 "$client"
# The page has long painted the phone it logged; the picture shows what a user sees.
import -window root -crop 420x640+0+0 +repage "$shots/desktop-client.png" 2>"$out/import.err" ||
  echo "no screenshot: $(cat "$out/import.err")"

# Closing the window as a user would ends the client within about 5 s with status 0.
closed_at=$(date +%s.%N)
check "the window is found and closed" "$build/tests/qox-x11-close" "Quillmere Orvex 采集节点"
client_exited() { ! kill -0 "$client" 2>/dev/null; }
wait_for 20 client_exited
ended_at=$(date +%s.%N)
status=0
wait "$client" || status=$?
pids=("${pids[@]:1}")
took=$(python3 -c "print(f'{$ended_at - $closed_at:.1f}')")
check "the client exits with status 0 (was $status)" test "$status" = 0
check "it exits within about 5 s of the close (took ${took}s)" python3 -c "import sys; sys.exit(0 if $took <= 6.0 else 1)"
check "the lock is released" flock -n "$data/client.lock" true

echo "client ran $(python3 -c "print(f'{$ended_at - $started:.1f}')")s; logs in $out; screenshot $shots/desktop-client.png"
if ((failed)); then
  echo "--- client standard error"
  cat "$out/client.err"
  echo "--- client standard output"
  tail -n 30 "$out/client.out"
fi
echo "desktop: $passed passed, $failed failed"
((failed == 0))
