#!/usr/bin/env bash
# Sets up the machine, builds, and runs the whole test suite: the npm packages' engines, the normal
# build with its tests, the desktop page and client, the AddressSanitizer and
# UndefinedBehaviorSanitizer build with its tests, the Windows compile check, the fuzz smoke run and
# the Debian package (built, checked by lintian, unpacked and run).
# Every stage runs even when an earlier one failed, so one failure never hides the others' results;
# a stage whose prerequisite failed is reported as not run. The last lines are one verdict per
# stage; the exit status is 1 when any stage failed or could not run.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# On a terminal ctest shows one progress line instead of two lines per test; failures are printed
# in full either way.
ctest_args=(--output-on-failure)
if [[ -t 1 ]]; then ctest_args+=(--progress); fi
# The sanitizer run takes two tests per processor: an instrumented test spends most of its time
# waiting on the processes it starts (the node, the plain build's simulators), so one per
# processor leaves them half idle. The plain run stays at one: its desktop tests, two at once
# beside two others, waited out a 30 s timeout each.
asan_ctest_args=("${ctest_args[@]}" -j "$((2 * $(nproc)))")
ctest_args+=(-j "$(nproc)")

# Going on after a stage is a choice for failures, not for a person who pressed Ctrl-C.
trap 'echo; echo "test.sh: interrupted"; exit 130' INT TERM

verdicts=()
passed=0 failed=0 not_run=0
# Runs one stage: its name, then its command. Succeeds when the stage passed.
stage() {
  local name=$1 start=$SECONDS status=0
  shift
  echo
  echo "== $name"
  "$@" || status=$?
  if ((status == 0)); then
    verdicts+=("$(printf '%-8s%s (%d s)' PASS "$name" $((SECONDS - start)))")
    passed=$((passed + 1))
  else
    verdicts+=("$(printf '%-8s%s (%d s, exit status %d)' FAIL "$name" $((SECONDS - start)) "$status")")
    failed=$((failed + 1))
  fi
  return "$status"
}
# A stage that cannot run: its name and why.
skip() {
  echo
  echo "== $1: not run, $2"
  verdicts+=("$(printf '%-8s%s (%s)' 'NOT RUN' "$1" "$2")")
  not_run=$((not_run + 1))
}

plain_ctest() { (cd build && ctest "${ctest_args[@]}"); }
# The simulators are test tools: the sanitizer run uses the plain build's, so each simulated adb
# command does not pay an instrumented start (the node and every test program stay instrumented).
# The same clang tree holds the fuzz harnesses, which the fuzz smoke stage then only runs.
asan_build() { scripts/build-sanitizers.sh build-asan -DQOX_SIM_BIN_DIR="$root/build/bin"; }
asan_ctest() {
  (cd build-asan &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest "${asan_ctest_args[@]}")
}
# The oldest Node.js and npm package.json promises must run every locked package; the check's own
# tests come first so a broken check cannot pass the lock.
npm_engines() {
  node --test tests/scripts/check-node-engines.test.js && node scripts/check-node-engines.js
}

stage "setup (Debian packages, npm ci)" scripts/setup.sh
stage "npm packages run on Debian 12's Node.js" npm_engines
plain=0
stage "plain build" scripts/build.sh build && plain=1
if ((plain)); then
  stage "plain ctest" plain_ctest
  stage "page tests (headless Chromium)" scripts/test-desktop.sh build page
  stage "desktop client under Xvfb" scripts/test-desktop.sh build client
else
  for name in "plain ctest" "page tests (headless Chromium)" "desktop client under Xvfb"; do
    skip "$name" "the plain build failed"
  done
fi
asan=0
stage "sanitizer build" asan_build && asan=1
if ((asan && plain)); then
  stage "sanitizer ctest" asan_ctest
elif ((asan)); then
  skip "sanitizer ctest" "it uses the plain build's simulators, and the plain build failed"
else
  skip "sanitizer ctest" "the sanitizer build failed"
fi
stage "Windows compile check" scripts/check-windows.sh
stage "fuzz smoke" env FUZZ_BUILD=build-asan scripts/fuzz-smoke.sh
stage "Debian package (lintian, unpacked run)" scripts/test-package.sh build-package

echo
echo "== verdicts"
printf '%s\n' "${verdicts[@]}"
# The closing line in the form CI tools read; a stage that could not run counts as skipped there,
# and fails the run all the same.
summary="stages: $passed passed, $failed failed"
if ((not_run)); then summary+=", $not_run skipped"; fi
echo "$summary"
((failed == 0 && not_run == 0))
