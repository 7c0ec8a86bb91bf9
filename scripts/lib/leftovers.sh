# shellcheck shell=sh
# Sourced (POSIX sh or bash) by the test scripts that start other programs, so that a process
# left running by a test is found and named, whatever it did to leave its parent (a daemon that
# forks twice and starts a session of its own is no longer anyone's child):
#
#   . scripts/lib/leftovers.sh
#   leftovers_begin                      # marks every program started from here on
#   ... start and run things ...
#   leftovers_end 10 "what ran" || status=1
#
# The mark is an environment variable of a name of its own (QOX_TEST_RUN_<random>=1), which every
# process started from here inherits, through forks, daemons and D-Bus activation alike, and which
# nested runs keep (each adds its own). leftovers_end waits up to the given seconds for the marked
# processes to end, then names each one still running on standard error, kills it and fails.

# Starts marking: exports a new mark. The calling shell itself carries none (its environment was
# set when it started), so only what it starts from now on is found.
leftovers_begin() {
  leftovers_mark=QOX_TEST_RUN_$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
  export "$leftovers_mark=1"
}

# The pids of the running processes that carry the mark, and of every process below one of them
# (Chromium's helpers, for one, write over their environment to show a longer command line), one a
# line. The search runs without the mark and below no marked process, so it never finds itself;
# a zombie is not counted.
leftovers_pids() {
  leftovers_marked=$(env -u "$leftovers_mark" grep -lszx -F "$leftovers_mark=1" /proc/[0-9]*/environ) || true
  [ -n "$leftovers_marked" ] || return 0
  ps -e -o pid= -o ppid= -o stat= | awk -v marked="$leftovers_marked" '
    BEGIN {
      n = split(marked, files, "\n")
      for (i = 1; i <= n; i++) { split(files[i], part, "/"); found[part[3]] = 1 }
    }
    $3 !~ /^Z/ { parent[$1] = $2 }
    END {
      do {
        more = 0
        for (p in parent) if (!(p in found) && (parent[p] in found)) { found[p] = 1; more = 1 }
      } while (more)
      for (p in found) if (p in parent) print p
    }'
}

# Waits up to $1 seconds for every marked process to end, looking ten times a second; then names
# each one still running (with $2, what ran) on standard error and kills it. Fails when one was left.
leftovers_end() {
  leftovers_limit=$(($1 * 10))
  while leftovers_left=$(leftovers_pids) && [ -n "$leftovers_left" ] && [ "$leftovers_limit" -gt 0 ]; do
    sleep 0.1
    leftovers_limit=$((leftovers_limit - 1))
  done
  [ -n "$leftovers_left" ] || return 0
  for leftovers_pid in $leftovers_left; do
    echo "left running after $2: pid $leftovers_pid: $(tr '\0' ' ' <"/proc/$leftovers_pid/cmdline" 2>/dev/null)" >&2
    kill -KILL "$leftovers_pid" 2>/dev/null || true
  done
  return 1
}
