#!/usr/bin/env bash
# Runs a Windows x86-64 program under wine64 in the build tree's own prefix.
# Used by CTest as the cross-compiling emulator of the mingw-x64 preset.
set -euo pipefail
wine=/usr/lib/wine/wine64
if [ ! -x "$wine" ]; then
  echo "wine-run: $wine not found; install Debian's wine64 package (scripts/setup.sh does)" >&2
  exit 127
fi
here="$(cd "$(dirname "$0")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$here/build/mingw-x64/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot -i >/dev/null 2>&1
fi
exec "$wine" "$@"
