#!/usr/bin/env bash
# Installs the Debian packages (and the page's npm packages) that a command of this repository
# needs. Runs as root on a fresh Debian 12 machine; safe to run again.
#
#   scripts/setup.sh demo   # what scripts/demo.sh needs: the compiler tool chain and the libraries
#                           # of qox-agent and the two simulators, nothing of the desktop or tests
#   scripts/setup.sh package  # what scripts/package.sh needs: the node's and the desktop client's
#                             # libraries, the page's fonts (npm) and dpkg's tools
#   scripts/setup.sh [all]  # everything: the desktop client, the tests, the sanitizer and Windows
#                           # checks, the fuzz harnesses, the benchmarks and the Debian package
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
profile=${1:-all}
case $profile in
  demo | package | all) ;;
  *) echo "usage: scripts/setup.sh [demo|package|all]" >&2; exit 2 ;;
esac

# The node (qox-agent) and the simulators, and the demo's summary (python3).
packages=(
  build-essential cmake ninja-build ccache pkg-config python3
  libcurl4-openssl-dev libssl-dev ca-certificates
  nlohmann-json3-dev libexpat1-dev libicu-dev
  libpng-dev libjpeg62-turbo-dev libstb-dev
  libcli11-dev libspdlog-dev libfmt-dev libcpp-httplib-dev
)
# The desktop client's libraries and dpkg's tools, for the package and everything else.
if [[ $profile != demo ]]; then
  packages+=(libsecret-1-dev libwebkitgtk-6.0-dev dpkg-dev)
  # The page's fonts and its browser tests come from npm; Node.js from Debian unless one is there
  # (Debian 12's is the oldest every locked package must run on: package.json's engines).
  command -v npm >/dev/null || packages+=(nodejs npm)
fi
if [[ $profile == all ]]; then
  packages+=(
    git time procps openssl
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    python3-pil
    gnome-keyring dbus libsecret-tools xdg-utils libglib2.0-bin xdotool xclip
    clang libclang-rt-14-dev llvm g++-mingw-w64-x86-64-posix
    libx11-dev xvfb imagemagick fonts-noto-cjk chromium librsvg2-bin
    lintian desktop-file-utils
  )
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
[[ $profile != demo ]] || exit 0
# The page's npm packages (package-lock.json), without a browser download: the tests use chromium.
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ ! "$root/node_modules/.package-lock.json" -nt "$root/package-lock.json" ]]; then
  (cd "$root" && npm ci --no-audit --no-fund)
fi
