#!/usr/bin/env bash
# The Debian package as a user gets it:
#   scripts/test-package.sh [build-dir]       (default build-package)
# builds it (scripts/package.sh), runs lintian on it (errors fail; the warnings kept are
# explained in packaging/linux/lintian-overrides), checks its launcher and its files, unpacks it
# into a throw-away folder and runs both programs from there: `--version` of each and
# `qox-desktop --selftest`, which must find its page under the unpacked tree's share folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-package}

deb=$(scripts/package.sh "$build" | tail -n 1)
[[ -f "$deb" ]] || { echo "test-package: scripts/package.sh named no package" >&2; exit 1; }
echo "== $deb ($(du -k "$deb" | cut -f1) KiB)"
dpkg-deb --info "$deb" | sed -n '/^ Package:/,/^ Description:/p'

status=0
fail() {
  echo "FAILED: $*" >&2
  status=1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== lintian"
# --fail-on error: a warning is printed (and must be explained in the overrides) but passes.
# Lintian leaves a file of its own in TMPDIR (mldbm-elf-*): it goes with the work folder.
mkdir -p "$work/tmp"
TMPDIR=$work/tmp lintian --fail-on error --display-info --tag-display-limit 0 "$deb" || fail "lintian reports errors"
tree=$work/root
dpkg-deb -x "$deb" "$tree"

echo "== contents"
name=quillmere-orvex-agent
for path in usr/bin/qox-agent usr/bin/qox-desktop \
  usr/share/$name/web/index.html usr/share/$name/assets/icons/tray_32.png \
  usr/share/applications/$name.desktop \
  usr/share/icons/hicolor/scalable/apps/$name.svg usr/share/icons/hicolor/48x48/apps/$name.png \
  usr/share/icons/hicolor/128x128/apps/$name.png usr/share/icons/hicolor/256x256/apps/$name.png \
  usr/lib/systemd/user/$name.service usr/share/doc/$name/copyright; do
  [[ -s "$tree/$path" ]] || fail "$path is missing from the package"
done
desktop-file-validate "$tree/usr/share/applications/$name.desktop" || fail "the launcher does not validate"
grep -qx "StartupWMClass=$name" "$tree/usr/share/applications/$name.desktop" || fail "the launcher names another window class"
grep -qx "Icon=$name" "$tree/usr/share/applications/$name.desktop" || fail "the launcher names another icon"
unit=$tree/usr/lib/systemd/user/$name.service
for line in 'ExecStart=/usr/bin/qox-agent --token-file %E/quillmere-orvex-agent/token' \
  'Restart=on-failure' 'RestartPreventExitStatus=2'; do
  grep -qxF "$line" "$unit" || fail "the user unit lacks: $line"
done
# Depends names runtime libraries, never a development package.
depends=$(dpkg-deb --field "$deb" Depends)
if grep -qE -- '-dev\b' <<<"$depends"; then fail "Depends names a development package: $depends"; fi
for program in qox-agent qox-desktop; do
  if readelf -S "$tree/usr/bin/$program" | grep -q '\.symtab'; then fail "$program is not stripped"; fi
done

echo "== the unpacked programs"
version=$(sed -nE 's/^project\(qox VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
for program in qox-agent qox-desktop; do
  out=$("$tree/usr/bin/$program" --version) || fail "$program --version exits with $?"
  echo "$program --version: $out"
  [[ "$out" == "$version" ]] || fail "$program --version says '$out', not $version"
done
# Without a display and with no source tree to fall back on: the page must come from the package.
if out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$tree/usr/bin/qox-desktop" --selftest 2>&1); then
  echo "qox-desktop --selftest: $out"
  [[ "$out" == *"界面资源 $tree/usr/share/$name/web "* ]] || fail "the self-test did not use the package's page: $out"
else
  fail "qox-desktop --selftest from the unpacked package: $out"
fi

if ((status)); then
  echo "test-package: FAILED" >&2
  exit 1
fi
echo "test-package: the package passes"
