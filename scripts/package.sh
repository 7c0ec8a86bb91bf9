#!/usr/bin/env bash
# Builds the Debian package of the node and the desktop client:
#   scripts/package.sh [build-dir]        (default build-package)
# A release build (Debian's hardening flags at -O2, no tests or benchmarks; the flags and build type
# of scripts/build.sh, so that ccache hands over the objects the plain build compiled, and only the
# two programs are linked anew) installed under /usr into
# <build-dir>/deb/debian/quillmere-orvex-agent, then packed by dpkg-deb as
# <build-dir>/quillmere-orvex-agent_<version>_<arch>.deb; the package's path is the last line.
# Depends is what dpkg-shlibdeps finds the two programs link (runtime libraries only), and the
# CJK font the page sets its Chinese in (fonts-noto-cjk: Noto Sans CJK SC).
# PACKAGE_SKIP_SETUP=1 skips scripts/setup.sh (the machine has the tools already).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
umask 022
build=$(realpath -m "${1:-build-package}")
name=quillmere-orvex-agent
maintainer="Quillmere Orvex <support@orvex.example>"

[[ -n "${PACKAGE_SKIP_SETUP:-}" ]] || scripts/setup.sh package
version=$(sed -nE 's/^project\(qox VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
arch=$(dpkg --print-architecture)
# Every file's time in the package is the last commit's, so the same sources give the same package.
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
fi
export SOURCE_DATE_EPOCH

# Debian's build flags with every hardening feature (scripts/lib/package-flags.sh); the debugging
# information they ask for is stripped at install.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
source scripts/lib/package-flags.sh
((${#package_flags[@]})) || { echo "package: dpkg-buildflags is missing (dpkg-dev: scripts/setup.sh package)" >&2; exit 1; }
cmake -S . -B "$build" -G Ninja "${launcher[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr \
  -DQOX_BUILD_DESKTOP=ON -DQOX_BUILD_TESTS=OFF -DQOX_BUILD_BENCH=OFF \
  "${package_flags[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target qox-agent qox-desktop qox_web_assets

# The tree is laid out as dpkg's tools expect a package's files (debian/<package>/ of a source
# tree, whose debian/control says which package they belong to).
src=$build/deb
stage=$src/debian/$name
rm -rf "$src"
mkdir -p "$src/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$src/debian/control"
DESTDIR=$stage cmake --install "$build" --strip >/dev/null
for font in Geist-Variable.woff2 GeistMono-Variable.woff2; do
  [[ -s "$stage/usr/share/$name/web/fonts/$font" ]] || {
    echo "package: the page's font $font is missing (npm ci: scripts/setup.sh package)" >&2
    exit 1
  }
done

# The compiler's notes (.comment) are of no use at run time.
for program in "$stage"/usr/bin/*; do objcopy --remove-section=.comment "$program"; done
doc=$stage/usr/share/doc/$name
gzip -9n "$stage"/usr/share/man/man1/*.1
cat >"$build/changelog" <<EOF
$name ($version) stable; urgency=medium

  * Release $version of the collection node (qox-agent) and its desktop
    client (qox-desktop).

 -- $maintainer  $(date -R -u -d "@$SOURCE_DATE_EPOCH")
EOF
gzip -9n -c "$build/changelog" >"$doc/changelog.gz"

# The runtime libraries the programs link, as dpkg-shlibdeps names them (it finds the package's
# root by its DEBIAN folder).
mkdir -p "$stage/DEBIAN"
depends=$(cd "$src" && dpkg-shlibdeps -O "debian/$name/usr/bin/qox-agent" "debian/$name/usr/bin/qox-desktop" |
  sed -n 's/^shlibs:Depends=//p')
[[ -n "$depends" ]] || { echo "package: dpkg-shlibdeps found no libraries" >&2; exit 1; }
# The window is written in Chinese, and the page names Noto Sans CJK SC first for it: without it a
# system may have no font that draws Chinese at all (apt's --no-install-recommends, a minimal
# desktop), or draw it in another font's widths than the page was laid out for.
depends+=", fonts-noto-cjk"

find "$stage" -type d -exec chmod 0755 {} +
find "$stage" -type f ! -path "$stage/usr/bin/*" -exec chmod 0644 {} +
(cd "$stage" && find usr -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
size=$(du -sk --exclude=DEBIAN "$stage" | cut -f1)
cat >"$stage/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $depends
Recommends: adb, gnome-keyring
Section: net
Priority: optional
Homepage: https://orvex.example/
Description: collection node of the Quillmere Orvex price-monitoring service
 The node drives Android phones attached over USB through adb: it reports
 the phones to the Quillmere Orvex cloud, takes scrape tasks, reads the
 target shopping app's prices from UI dumps and posts product snapshots
 and thumbnails back.
 .
 qox-desktop is the desktop client (a window with a tray icon; the node
 token is kept in the desktop's keyring). qox-agent is the command line for
 unattended runs, with a systemd user unit (quillmere-orvex-agent.service)
 that reads the token from a file only its owner can read.
EOF

deb=$build/${name}_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
