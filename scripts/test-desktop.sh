#!/usr/bin/env bash
# The desktop client's tests that are not CTest programs:
#   scripts/test-desktop.sh [BUILD_DIR] [page|client]      (default build, both parts)
# page:   the page in headless Chromium against a stand-in bridge (node --test tests/gui/page/),
#         with a screenshot of each state in BUILD_DIR/page-shots/;
# client: the whole client under Xvfb against the stand-in cloud and the simulated phone, with a
#         private keyring: without a status area (tests/gui/window/desktop_e2e.sh) and with a
#         stand-in one whose menu the test drives over D-Bus (desktop_tray_e2e.sh), with
#         screenshots in BUILD_DIR/desktop-shots/.
# The window's own tests (WebKitGTK under Xvfb) run with the rest of CTest.
# Nothing the tests start outlives them: SIGINT or SIGTERM stops the part that runs (with SIGTERM),
# and a process the tests started that still runs 10 s after they ended (passed, failed or
# stopped) is named, killed, and fails the run (scripts/lib/leftovers.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
part=${2:-all}
case $part in
  all | page | client) ;;
  *) echo "usage: scripts/test-desktop.sh [BUILD_DIR] [page|client]" >&2; exit 2 ;;
esac

# The client's checks read its Chinese menu through gdbus, which prints text in the locale's
# character set: outside a UTF-8 locale (a bare `env -i` shell, a fresh root) every character
# comes out as an escape and no menu entry is found.
if [[ "$(locale charmap 2>/dev/null)" != UTF-8 ]]; then export LC_ALL=C.UTF-8; fi

source scripts/lib/leftovers.sh
leftovers_begin
running=
# shellcheck disable=SC2317 # called by the traps below
finish() {
  local status=$1
  trap - EXIT INT TERM
  if [[ -n $running ]]; then
    kill -TERM "$running" 2>/dev/null || true
    wait "$running" 2>/dev/null || true
  fi
  leftovers_end 10 "scripts/test-desktop.sh $part" || status=1
  exit "$status"
}
trap 'finish $?' EXIT
trap 'finish 130' INT
trap 'finish 143' TERM
# Runs a part as a child this script waits for, so that a signal reaches the script (and through
# it the part) at once rather than after the part.
run() {
  local result=0
  "$@" &
  running=$!
  wait "$running" || result=$?
  running=
  return "$result"
}

status=0
if [[ $part != client ]]; then
  echo "== the page in headless Chromium"
  if [[ ! -d node_modules/playwright-core ]]; then
    echo "node_modules is missing: run scripts/setup.sh (npm ci)" >&2
    status=1
  elif [[ ! -x /usr/bin/chromium ]]; then
    echo "/usr/bin/chromium is missing: run scripts/setup.sh" >&2
    status=1
  else
    # Chromium's GLib keeps its caches (dconf) under XDG_CACHE_HOME: in the build folder, not ~/.cache.
    page_home=$build/page-tests-home
    rm -rf "$page_home"
    mkdir -p "$page_home"
    XDG_CACHE_HOME=$page_home/cache XDG_CONFIG_HOME=$page_home/config \
      QOX_WEB_DIR=$build/bin/web QOX_PAGE_SHOTS=$build/page-shots run node --test tests/gui/page/ || status=1
  fi
fi
if [[ $part != page ]]; then
  echo "== the whole desktop client under Xvfb"
  run tests/gui/window/desktop_e2e.sh "$build" || status=1
  echo "== the whole desktop client under Xvfb, with a status area"
  run tests/gui/window/desktop_tray_e2e.sh "$build" || status=1
fi
exit "$status"
