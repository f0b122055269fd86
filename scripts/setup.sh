#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quick when all are present.
#   setup.sh          everything the test command needs
#   setup.sh --demo   only what the demo builds and runs with (compiler, CMake, Ninja, SQLite,
#                     nlohmann-json), with apt's own progress lines
# fonts-ipafont-gothic (3.5 MB): the Japanese texts in the wine prefix of the on-screen tests.
# chromium: renders the probe's report page in the test command (headless, with a screenshot).
set -euo pipefail

demo_packages=(cmake ninja-build g++ libsqlite3-dev nlohmann-json3-dev)
packages=(
  "${demo_packages[@]}" ccache pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  wine64 xvfb nsis clang
  clang-format clang-tidy python3
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
  fonts-ipafont-gothic chromium
)
quiet=-qq
if [ "${1:-}" = "--demo" ]; then
  packages=("${demo_packages[@]}")
  quiet=-q
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update "$quiet"
  if [ "$quiet" = -qq ]; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq \
      --no-install-recommends "${missing[@]}" >/dev/null
  else
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q \
      --no-install-recommends "${missing[@]}"
  fi
fi
