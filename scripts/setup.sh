#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and the demo need.
# Runs as root on a fresh Debian 12 machine; safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake ninja-build ccache pkg-config git time procps
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  nlohmann-json3-dev libexpat1-dev libicu-dev
  libpng-dev libjpeg62-turbo-dev libstb-dev
  libcli11-dev libspdlog-dev libfmt-dev libcpp-httplib-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pil
  libsecret-1-dev gnome-keyring dbus libsecret-tools xdg-utils
  clang libclang-rt-14-dev llvm g++-mingw-w64-x86-64-posix
  libwebkitgtk-6.0-dev libx11-dev xvfb imagemagick fonts-noto-cjk chromium librsvg2-bin
)
# The page's fonts and its browser tests come from npm; Node.js from Debian unless one is there
# (Debian 12's is the oldest every locked package must run on: package.json's engines).
command -v npm >/dev/null || packages+=(nodejs npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
# The page's npm packages (package-lock.json), without a browser download: the tests use chromium.
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ ! "$root/node_modules/.package-lock.json" -nt "$root/package-lock.json" ]]; then
  (cd "$root" && npm ci --no-audit --no-fund)
fi
