#!/usr/bin/env bash
# Runs a Windows program under wine64 on the current display, with wine drawing the window
# frames itself: Xvfb has no window manager, and the pictures should show each caption.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
"$here/scripts/wine-run.sh" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f \
  >/dev/null 2>&1
exec "$here/scripts/wine-run.sh" "$@"
