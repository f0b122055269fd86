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
# A process that crashes gets wine's debugger, which on a display (the tests' Xvfb) opens a
# dialog and waits for a click that never comes: the test then hangs until its time-out and
# says nothing. Without the dialog the debugger writes its report and the process ends, and
# the test fails, or goes on, on what it checks.
if ! grep -qs '"ShowCrashDialog"=dword:00000000' "$WINEPREFIX/user.reg"; then
  "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
    >/dev/null 2>&1 || true
fi
exec "$wine" "$@"
