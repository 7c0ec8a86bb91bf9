#!/usr/bin/env bash
# The desktop client's tests that are not CTest programs:
#   scripts/test-desktop.sh [BUILD_DIR]      (default build)
# 1. the page in headless Chromium against a stand-in bridge (node --test tests/gui/page/), with a
#    screenshot of each state in BUILD_DIR/page-shots/;
# 2. the whole client under Xvfb against the stand-in cloud and the simulated phone, with a private
#    keyring (tests/gui/window/desktop_e2e.sh), with a screenshot in BUILD_DIR/desktop-shots/.
# The window's own tests (WebKitGTK under Xvfb) run with the rest of CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
[[ -d node_modules/playwright-core ]] || { echo "node_modules is missing: run scripts/setup.sh (npm ci)" >&2; exit 1; }
[[ -x /usr/bin/chromium ]] || { echo "/usr/bin/chromium is missing: run scripts/setup.sh" >&2; exit 1; }

status=0
echo "== the page in headless Chromium"
QOX_WEB_DIR=$build/bin/web QOX_PAGE_SHOTS=$build/page-shots node --test tests/gui/page/ || status=1
echo "== the whole desktop client under Xvfb"
tests/gui/window/desktop_e2e.sh "$build" || status=1
exit "$status"
