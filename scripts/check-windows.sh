#!/usr/bin/env bash
# Windows compile check: compiles every Windows branch (*_win.cpp, wherever it is) and every
# platform-neutral source of the node's libraries and command line with MinGW-w64, syntax only,
# warnings as errors; then refuses POSIX-only calls in those platform-neutral files (MinGW
# ships pthread.h, unistd.h and cxxabi.h, which a Microsoft toolchain does not).
# Usage: scripts/check-windows.sh [file.cpp...]   (no arguments: the whole repository)
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
if ! command -v "$cxx" >/dev/null; then
  echo "check-windows: $cxx not found; install Debian's g++-mingw-w64-x86-64-posix (scripts/setup.sh)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Third-party headers. The header-only and C libraries' own headers are portable, so the
# installed ones serve (one by one, never all of /usr/include, whose C library is glibc's).
# Stand-ins for a library that has no Windows build here go into tools/win_check/include.
third=$work/include
mkdir -p "$third/openssl"
for dir in nlohmann fmt spdlog CLI unicode; do ln -s "/usr/include/$dir" "$third/$dir"; done
# stb's headers are where its pkg-config file says, as the CMake build finds them.
if ! stb=$(pkg-config --variable=includedir stb 2>/dev/null) || [[ -z "$stb" ]]; then
  echo "check-windows: stb not found (no stb.pc); install Debian's libstb-dev (scripts/setup.sh)" >&2
  exit 1
fi
ln -s /usr/include/x86_64-linux-gnu/curl "$third/curl"
for file in expat.h expat_external.h jpeglib.h jmorecfg.h jerror.h png.h pngconf.h pnglibconf.h zlib.h zconf.h; do
  ln -s "/usr/include/$file" "$third/$file"
done
ln -s /usr/include/x86_64-linux-gnu/jconfig.h "$third/jconfig.h"
ln -s /usr/include/openssl/* /usr/include/x86_64-linux-gnu/openssl/* "$third/openssl/"
# The build settings header, as CMake writes it with the defaults of CMakeLists.txt.
mkdir -p "$work/generated/qox"
version=$(sed -nE 's/^project\(qox VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)
subst=(-e "s/@PROJECT_VERSION@/$version/")
for name in $(grep -oE '@[A-Z_]+@' agent/build_config.hpp.in | tr -d @ | sort -u); do
  value=$(sed -nE "s/^set\($name \"([^\"]*)\" CACHE.*/\1/p" CMakeLists.txt | head -n1)
  subst+=(-e "s|@$name@|${value:-windows-check}|")
done
sed "${subst[@]}" agent/build_config.hpp.in >"$work/generated/qox/build_config.hpp"

# Sources of the node's libraries (support, scraper, node core) and command line that every
# platform compiles.
neutral() {
  find agent/support agent/scraper agent -maxdepth 1 -name '*.cpp' ! -name '*_posix.cpp' ! -name '*_win.cpp'
  find agent/scraper -mindepth 2 -name '*.cpp' ! -name '*_posix.cpp' ! -name '*_win.cpp'
  echo apps/qox_agent.cpp
}
if (($#)); then
  files=("$@")
else
  mapfile -t files < <(
    find . \( -name 'build*' -o -name node_modules -o -name '.*' ! -name . \) -prune -o -name '*_win.cpp' -print |
      sed 's|^\./||'
    neutral
  )
fi

# Windows 10 and later; spdlog and fmt as compiled libraries, as the real build links them.
flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Werror -D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00
  -DSPDLOG_COMPILED_LIB -DSPDLOG_FMT_EXTERNAL -DSPDLOG_SHARED_LIB -DFMT_SHARED
  -I. -I"$work/generated" -isystem "$third" -isystem "$stb")
if [[ -d tools/win_check/include ]]; then flags+=(-isystem tools/win_check/include); fi
printf '%s\n' "${files[@]}" | sort -u >"$work/files"
echo "check-windows: compiling $(wc -l <"$work/files") files for Windows with $cxx"
failed=0
compile='file=$1; shift; "$@" "$file" 2>&1 || { echo "FAILED: $file"; exit 1; }'
if ! xargs -P "$(nproc)" -I{} sh -c "$compile" sh {} "$cxx" "${flags[@]}" <"$work/files"; then
  failed=1
fi

# POSIX-only calls in platform-neutral files; their portable forms are in agent/support
# (env.hpp, clock.hpp, thread_name.hpp, type_name.hpp, files.hpp, process.hpp). type_name.cpp is
# the one place that asks for cxxabi.h, only where the compiler has it.
posix='#include <(unistd|pthread|fcntl|cxxabi|dirent|poll|spawn|pwd|dlfcn|termios|syslog)\.h>|#include <sys/|\b(localtime_r|gmtime_r|setenv|unsetenv|pthread_[a-z_]+|__cxa_demangle|strerror_r)\s*\('
if (($# == 0)); then
  mapfile -t sources < <(
    neutral
    find agent/support agent/scraper agent -maxdepth 1 -name '*.hpp' ! -name '*_posix.hpp' ! -name '*_win.hpp'
    find agent/scraper -mindepth 2 -name '*.hpp'
  )
  if grep -nE "$posix" "${sources[@]}" | grep -v '^agent/support/type_name.cpp:'; then
    echo "FAILED: POSIX-only calls above in platform-neutral files; use the agent/support helpers" >&2
    failed=1
  fi
fi
if ((failed)); then
  echo "check-windows: FAILED" >&2
  exit 1
fi
echo "check-windows: all files compile for Windows"
