#!/usr/bin/env bash
# The Debian package as a user gets it:
#   scripts/test-package.sh [build-dir]       (default build-package)
# builds it (scripts/package.sh), runs lintian on it (errors fail; the warnings kept are
# explained in packaging/linux/lintian-overrides), checks its launcher and its files, unpacks it
# into a throw-away folder and runs both programs from there: `--version` of each and
# `qox-desktop --selftest`, which must find its page under the unpacked tree's share folder.
# Then the window's Chinese: Depends names the package of the page's CJK font (fonts-noto-cjk),
# fontconfig finds that font for Chinese in a file of that package, and the unpacked client, run
# under Xvfb with a private keyring, draws its window with that file (its web process has it
# mapped); the window's picture is kept in <build-dir>/package-shots/window.png.
# shellcheck disable=SC2317 # functions called through wait_for
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

# The unpacked client's window (run by the part below, inside tests/gui/keyring_session.sh):
#   test-package.sh --window TREE FONT_FILE SHOT
# Succeeds when its web process maps FONT_FILE within 60 s, then keeps a picture of the window
# once it shows text and has settled.
if [[ ${1:-} == --window ]]; then
  tree=$2 font_file=$3 shot=$4
  out=$(dirname "$shot")
  source "$root/scripts/lib/cleanup.sh"
  wait_for() {  # seconds, then a command that succeeds when the wait is over
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
      ((SECONDS < deadline)) || return 1
      sleep 0.1
    done
  }
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$out/display" 2>"$out/xvfb.err" &
  pids+=($!)
  wait_for 30 grep -qs '^[0-9]' "$out/display" || { echo "Xvfb did not start: $(cat "$out/xvfb.err")" >&2; exit 1; }
  DISPLAY=":$(head -n 1 "$out/display")"
  export DISPLAY GDK_BACKEND=x11 NO_AT_BRIDGE=1 GTK_A11Y=none
  unset WAYLAND_DISPLAY QOX_DEFAULT_SERVER
  # No saved token: the window opens on its first-run page, which is all Chinese text.
  "$tree/usr/bin/qox-desktop" >"$out/client.out" 2>"$out/client.err" &
  client=$!
  pids=("$client" "${pids[@]}")
  # The client's processes: itself and everything below it (the web process runs under bubblewrap).
  family() {
    ps -e -o pid= -o ppid= | awk -v top="$client" '
      { parent[$1] = $2 }
      END {
        mine[top] = 1
        do {
          more = 0
          for (p in parent) if (!(p in mine) && (parent[p] in mine)) { mine[p] = 1; more = 1 }
        } while (more)
        for (p in mine) print p
      }'
  }
  # Seen from a chroot, the sandboxed web process's files show by their path outside the root: the
  # font's path may come after a prefix.
  font_mapped() {
    local pid
    for pid in $(family); do grep -qF -- "$font_file" "/proc/$pid/maps" 2>/dev/null && return 0; done
    return 1
  }
  if ! wait_for 60 font_mapped; then
    echo "no process of the unpacked client mapped $font_file within 60 s; its standard error:" >&2
    cat "$out/client.err" >&2
    exit 1
  fi
  # The picture once the window shows its text (light pixels on the dark page) and has settled:
  # the same in five pictures in a row (the page's own fonts come a moment after its first paint).
  last='' same=0
  settled() {
    local light signature
    import -window root -crop 420x640+0+0 +repage "$shot" 2>/dev/null || return 1
    light=$(/usr/bin/convert "$shot" -colorspace gray -threshold 60% -format '%[fx:round(mean*w*h)]' info:) || return 1
    signature=$(identify -format '%#' "$shot") || return 1
    if ((light >= 500)) && [[ $signature == "$last" ]]; then same=$((same + 1)); else same=0; fi
    last=$signature
    ((same >= 4))
  }
  wait_for 30 settled || { echo "the window shows no settled text in $shot" >&2; exit 1; }
  exit 0
fi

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

echo "== the window's Chinese in the page's CJK font"
# The font package is a relation of its own in Depends (no alternative that apt could take instead).
if ! tr ',' '\n' <<<"$depends" | sed -E 's/^ +//; s/ *\(.*//' | grep -qx fonts-noto-cjk; then
  fail "Depends does not name fonts-noto-cjk: $depends"
fi
# The page names "Noto Sans CJK SC" first for Chinese; fontconfig must give that family for Chinese
# text, from a file of the package Depends names.
IFS=$'\t' read -r family font_file < <(fc-match -f '%{family[0]}\t%{file}\n' 'Noto Sans CJK SC:lang=zh-cn') || true
owner=$(dpkg-query -S "${font_file:-none}" 2>/dev/null | cut -d: -f1) || true
if [[ $family != "Noto Sans CJK SC" || $owner != fonts-noto-cjk ]]; then
  fail "fontconfig gives '${family:-nothing}' (${font_file:-no file}, package ${owner:-none}) for Noto Sans CJK SC in Chinese"
elif [[ -z $(fc-list ':family=Noto Sans CJK SC:lang=zh-cn' file) ]]; then
  fail "fontconfig lists no Noto Sans CJK SC for Chinese"
else
  echo "fontconfig: Noto Sans CJK SC for zh-cn is $font_file ($owner)"
  shots=$(realpath -m "$build/package-shots")
  rm -rf "$shots"
  mkdir -p "$shots"
  if tests/gui/keyring_session.sh "$0" --window "$tree" "$font_file" "$shots/window.png"; then
    echo "the unpacked client's web process draws with $font_file; its window: $shots/window.png"
  else
    fail "the unpacked client's window does not draw with $font_file (logs in $shots)"
  fi
fi

if ((status)); then
  echo "test-package: FAILED" >&2
  exit 1
fi
echo "test-package: the package passes"
