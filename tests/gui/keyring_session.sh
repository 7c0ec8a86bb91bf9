#!/bin/sh
# Runs a program inside a private D-Bus session whose Secret Service is gnome-keyring's daemon,
# with a fresh login keyring created and unlocked by a test password, in a throwaway home:
#   tests/gui/keyring_session.sh PROGRAM [ARGS...]
# The desktop client's tests run through it (CTest does this by itself), so they read and write
# a real keyring without a desktop session and without touching the user's own.
#
# Nothing started here outlives it. The bus (dbus-daemon) and the keyring daemon run in the
# foreground as this script's children and are stopped by their pids once the program has ended,
# or when this script gets SIGINT, SIGTERM or SIGHUP (the program is stopped first). (Left to
# itself, `gnome-keyring-daemon --unlock` forks twice into a session of its own and returns before
# it has connected to the bus: neither a process group nor the bus's end is sure to take it
# along.) Everything the session starts carries a mark in its environment
# (scripts/lib/leftovers.sh): a process still running a few seconds after the session was stopped
# (a detached daemon, a forgotten child) is named and killed, and the exit status is then 1.
# Otherwise the exit status is the program's (128 + the signal's number after a signal).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib/leftovers.sh
. "$here/../../scripts/lib/leftovers.sh"
for tool in dbus-daemon gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "keyring_session.sh: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done
[ "$#" -gt 0 ] || { echo "usage: keyring_session.sh PROGRAM [ARGS...]" >&2; exit 2; }

what="$*"
home=$(mktemp -d "${TMPDIR:-/tmp}/qox-keyring.XXXXXX")
bus='' keyring='' program=''
# Whether a process still runs (a child of ours that ended stays a zombie until it is waited for).
running() {
  line=
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  state=${line##*) }
  [ "${state%% *}" != Z ]
}
# Stops children of ours: SIGTERM, up to 5 s to end, then SIGKILL.
stop() {
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  n=50
  for pid in "$@"; do
    while running "$pid" && [ "$n" -gt 0 ]; do
      sleep 0.1
      n=$((n - 1))
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
# Ends the session with status $1: the program (when a signal came first), the keyring daemon,
# the bus, then whatever else carries the mark; the home goes last.
finish() {
  status=$1
  trap - EXIT INT TERM HUP
  # shellcheck disable=SC2086 # the pids that are set
  stop $program $keyring $bus
  leftovers_end 10 "keyring_session.sh $what" || status=1
  rm -rf "$home"
  exit "$status"
}
trap 'finish 1' EXIT
trap 'finish 130' INT
trap 'finish 143' TERM
trap 'finish 129' HUP

mkdir -p "$home/run" "$home/data"
chmod 700 "$home/run"
# Mesa finds its shader cache by the passwd entry, not HOME: XDG_CACHE_HOME keeps it in here too.
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache"
export QOX_TEST_KEYRING_SESSION=1
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
leftovers_begin

# The bus prints its address once it listens.
mkfifo "$home/bus.fifo" "$home/keyring.fifo"
dbus-daemon --session --nofork --nopidfile --address="unix:path=$home/run/bus" --print-address=3 \
  3>"$home/bus.fifo" </dev/null >/dev/null 2>"$home/bus.log" &
bus=$!
if ! read -r address <"$home/bus.fifo"; then
  echo "keyring_session.sh: dbus-daemon did not start: $(cat "$home/bus.log")" >&2
  exit 1
fi
export DBUS_SESSION_BUS_ADDRESS="$address"

# In the foreground the keyring daemon closes its standard output once it is ready: the login
# keyring is created (or unlocked) with the password read from standard input, and the Secret
# Service is on the bus.
printf %s qox-test-password >"$home/password"
gnome-keyring-daemon --foreground --unlock --components=secrets <"$home/password" \
  >"$home/keyring.fifo" 2>"$home/keyring.log" &
keyring=$!
timeout 60 cat "$home/keyring.fifo" >/dev/null || true
if ! running "$keyring"; then
  echo "keyring_session.sh: gnome-keyring-daemon did not start: $(cat "$home/keyring.log")" >&2
  exit 1
fi

# A command started in the background gets /dev/null as standard input: give it ours.
exec 3<&0
"$@" 0<&3 3<&- &
program=$!
exec 3<&-
status=0
wait "$program" || status=$?
program=
finish "$status"
