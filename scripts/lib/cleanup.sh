# Sourced by the scripts that start programs in the background (the demos, the desktop perf and
# end-to-end scripts, the benchmark scripts), so that nothing they started outlives them:
#
#   source scripts/lib/cleanup.sh
#   some-server & pids+=($!)              # stopped with SIGTERM and waited for at exit
#   work=$(mktemp -d); remove_at_exit+=("$work")   # removed at exit, after the processes stop
#
# `cleanup` does the same at any earlier point (a demo stops its servers before its summary); it
# runs again at exit, by then with nothing left to do. A script may drop a process it waited for
# itself from `pids`.
pids=()
remove_at_exit=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
  if ((${#remove_at_exit[@]})); then rm -rf "${remove_at_exit[@]}"; fi
  remove_at_exit=()
}
trap cleanup EXIT
