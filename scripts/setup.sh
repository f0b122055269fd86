#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quick when all are present.
# fonts-ipafont-gothic (3.5 MB): the Japanese texts in the wine prefix of the on-screen tests.
set -euo pipefail

packages=(
  cmake ninja-build g++ ccache pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libsqlite3-dev nlohmann-json3-dev wine64 xvfb nsis clang
  clang-format clang-tidy python3
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix
  fonts-ipafont-gothic
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
