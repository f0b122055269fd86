#!/usr/bin/env bash
# Runs a Windows program under wine64 on the current display, with wine drawing the window
# frames itself: Xvfb has no window manager, and the pictures should show each caption.
# The prefix also gets its fonts settled (see below); nothing outside the prefix changes.
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
wine_reg() { "$here/scripts/wine-run.sh" reg add "$@" /f >/dev/null 2>&1; }
wine_reg 'HKCU\Software\Wine\X11 Driver' /v Managed /d N

# Without wine's own Tahoma, wine falls back to whichever installed family comes first, and
# that changes as soon as another font is installed; naming DejaVu Sans keeps the Latin
# languages on the face they use today. Wine ignores the entry where Tahoma itself exists.
wine_reg 'HKCU\Software\Wine\Fonts\Replacements' /v Tahoma /d 'DejaVu Sans'
# Characters the dialog face lacks (Japanese) come from the IPA gothic that scripts/setup.sh
# installs, through the face's link list: the face itself stays, for every language. The
# list's default entries name fonts this prefix does not have.
link='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink'
for face in 'Tahoma' 'Tahoma Bold' 'DejaVu Sans' 'DejaVu Sans Bold'; do
  wine_reg "$link" /v "$face" /t REG_MULTI_SZ /d 'ipagp.ttf,IPAPGothic'
done
exec "$here/scripts/wine-run.sh" "$@"
