#!/bin/sh
# Runs a program inside a private D-Bus session whose Secret Service is gnome-keyring's daemon,
# with a fresh login keyring created and unlocked by a test password, in a throwaway home:
#   tests/gui/keyring_session.sh PROGRAM [ARGS...]
# The desktop client's tests run through it (CTest does this by itself), so they read and write
# a real keyring without a desktop session and without touching the user's own. Everything ends
# with the program: the bus goes away and the keyring daemon with it.
set -eu
for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "keyring_session.sh: $tool is missing (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done
home=$(mktemp -d "${TMPDIR:-/tmp}/qox-keyring.XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/run" "$home/data"
chmod 700 "$home/run"
# Mesa finds its shader cache by the passwd entry, not HOME: XDG_CACHE_HOME keeps it in here too.
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache"
export QOX_TEST_KEYRING_SESSION=1
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
status=0
dbus-run-session -- sh -c '
  printf %s qox-test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || {
    echo "keyring_session.sh: gnome-keyring-daemon did not start" >&2
    exit 1
  }
  exec "$@"' keyring-session "$@" || status=$?
exit "$status"
