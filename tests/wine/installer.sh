#!/usr/bin/env bash
# The driver package under wine64, in a fresh prefix: silent installs (default folder, then a
# folder of the user's choice, then one too long for the panel), the registry in both views,
# the probe and the panel finding what was installed, and silent uninstalls that leave nothing
# of ours and keep what is not ours. Needs a display for the panel (run under xvfb-run).
#
#   installer.sh SETUP DRIVER_DLL PANEL_X86 VERSION PROBE PANEL_X64 PANEL_WINDOW PREFIX
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*"; exit 1; }
[ $# -eq 8 ] || fail "usage: installer.sh SETUP DRIVER_DLL PANEL_X86 VERSION PROBE PANEL_X64 PANEL_WINDOW PREFIX"
setup=$1 driver=$2 panel32=$3 version=$4 probe=$5 panel64=$6 window_tool=$7
export WINEPREFIX=$8

[ -f "$setup" ] || fail "no driver package at $setup: build the target 'installer' of the mingw-x64 build; it needs the i686 panel, so build the mingw-x86 preset first"
[ -f "$panel32" ] || fail "the i686 panel $panel32 that the package ships is missing: build the mingw-x86 preset"
[ -n "$panel64" ] && [ -f "$panel64" ] || fail "the x86-64 panel Mervapnl.exe is missing from this build (target Mervapnl)"
[ -n "$window_tool" ] && [ -f "$window_tool" ] || fail "panel-window.exe is missing from this build (target panel-window)"

# wine would otherwise mirror the start-menu entry into the real user's desktop menus.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
# The panel picks its README by the user-interface language; C gives English.
export LC_ALL=C.UTF-8
run() { "$here/scripts/wine-run.sh" "$@"; }
wineserver=/usr/lib/wine/wineserver
# Waits for every process of the prefix; the server writes the registry files as it exits.
settle() { "$wineserver" -w; }

rm -rf "$WINEPREFIX"
run wineboot -i >/dev/null 2>&1 || true
drive_c="$WINEPREFIX/drive_c"
cp "$setup" "$drive_c/setup.exe"
mkdir -p "$drive_c/tools"
cp "$probe" "$drive_c/tools/asio-probe.exe"
cp "$panel64" "$drive_c/tools/Mervapnl.exe"
cp "$window_tool" "$drive_c/tools/panel-window.exe"

driver_clsid='{9E60DD2F-D010-45e4-8BA5-7A5EB7A82CA4}'
panel_key='HKCR\CLSID\{1C8A6AA7-9A48-4c8c-A990-EEA1B42D1D93}\MERVAKEY'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KAVELO-6'
start_menu="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/KAVELO-6"
languages="EN DE ES FR IT NL PT JP"

# value KEY NAME VIEW: the data of a string value ("" for the default value), empty if absent.
value() {
  local opt=(/v "$2")
  [ -n "$2" ] || opt=(/ve)
  run reg query "$1" "${opt[@]}" "/reg:$3" 2>/dev/null | tr -d '\r' |
    sed -nE 's/^    .*    REG_(SZ|DWORD)    (.*)$/\2/p' | head -1 || true
}
has_key() { run reg query "$1" "/reg:$2" >/dev/null 2>&1; }
# Installs with a raw command line: the installer takes /D= unquoted and last.
install() { run cmd /c "C:\\setup.exe /S$1"; }
unix_path() { run winepath -u "$1" 2>/dev/null | tr -d '\r'; }

# The x86-64 panel (no kernel driver here, so its no-device dialog) and the state of its README
# button 1035 (1 enabled, 0 disabled) in readme_state; OK closes it again.
title='KAVELO-6 Driver Settings'
panel_pid=
trap '[ -z "$panel_pid" ] || kill "$panel_pid" 2>/dev/null' EXIT
readme_state=
check_readme_button() {
  run 'C:\tools\Mervapnl.exe' >/dev/null 2>&1 &
  panel_pid=$!
  run 'C:\tools\panel-window.exe' wait "$title" 60 >/dev/null || fail "the panel's window did not appear"
  readme_state=$(run 'C:\tools\panel-window.exe' dump "$title" --lines | tr -d '\r' |
    awk -F'\t' '$1 == 1035 {print $3}')
  run 'C:\tools\panel-window.exe' click "$title" 1 >/dev/null || fail "cannot press the panel's OK"
  run 'C:\tools\panel-window.exe' gone "$title" 20 >/dev/null || fail "the panel did not close"
  wait "$panel_pid" || true
  panel_pid=
  [ -n "$readme_state" ] || fail "the panel shows no README button"
}

# No package yet: the panel has no install folder to take its README from.
check_readme_button
[ "$readme_state" = 0 ] || fail "README button enabled before anything was installed"

# 1. Default folder.
install "" || fail "silent install into the default folder failed"
default_dir=$(value "$uninstall_key" InstallLocation 64)
[ -n "$default_dir" ] || fail "no InstallLocation in the uninstall entry"
[ -f "$(unix_path "$default_dir")/Mervapnl.exe" ] || fail "no panel in the default folder $default_dir"

# 2. The user's folder, with a space: the earlier folder must not survive the move.
dir='C:\Audio Drivers\KAVELO-6'
install " /D=$dir" || fail "silent install into $dir failed"
[ ! -e "$(unix_path "$default_dir")" ] || fail "the earlier install folder $default_dir is still there"
inst="$drive_c/Audio Drivers/KAVELO-6"

# 3. A folder the panel could not read back (179 characters) is refused and changes nothing.
long='C:\'$(printf 'x%.0s' $(seq 1 176))
[ ${#long} -eq 179 ] || fail "test setup: long folder has ${#long} characters"
if install " /D=$long"; then fail "an install folder of 179 characters was accepted"; fi
[ ! -e "$drive_c/$(printf 'x%.0s' $(seq 1 176))" ] || fail "the refused folder was created"
[ "$(value "$panel_key" '' 64)" = "$dir" ] || fail "a refused install changed the install folder value"

# Files: the driver in the 64-bit system folder, the 32-bit panel and the README documents
# in the chosen folder, the uninstaller, the start-menu entry.
cmp -s "$driver" "$drive_c/windows/system32/Mervadrv.dll" || fail "system32\\Mervadrv.dll differs from the build"
cmp -s "$panel32" "$inst/Mervapnl.exe" || fail "the installed panel is not the i686 build"
for lang in $languages; do
  cmp -s "$here/installer/Readme/Readme_$lang.htm" "$inst/Readme/Readme_$lang.htm" ||
    fail "Readme_$lang.htm missing or different"
done
[ -f "$inst/Uninstall.exe" ] || fail "no uninstaller"
[ -f "$start_menu/KAVELO-6 Driver Settings.lnk" ] || fail "no start-menu entry"

# The driver's registration: what DllRegisterServer writes, in the 64-bit view only.
[ "$(value 'HKLM\SOFTWARE\ASIO\KAVELO-6' CLSID 64)" = "$driver_clsid" ] || fail "ASIO CLSID value"
[ "$(value 'HKLM\SOFTWARE\ASIO\KAVELO-6' Description 64)" = KAVELO-6 ] || fail "ASIO Description value"
[ "$(value "HKCR\\CLSID\\$driver_clsid" '' 64)" = KAVELO-6 ] || fail "class name"
[ "$(value "HKCR\\CLSID\\$driver_clsid\\InprocServer32" '' 64)" = 'C:\windows\system32\Mervadrv.dll' ] ||
  fail "InprocServer32 path"
[ "$(value "HKCR\\CLSID\\$driver_clsid\\InprocServer32" ThreadingModel 64)" = Apartment ] ||
  fail "ThreadingModel value"
! has_key "HKCR\\CLSID\\$driver_clsid" 32 || fail "the 64-bit driver is registered for 32-bit hosts"

# The panel's key, in the view the shipped 32-bit panel reads and in the 64-bit one.
for view in 32 64; do
  [ "$(value "$panel_key" '' $view)" = "$dir" ] || fail "install folder value, view $view"
  [ "$(value "$panel_key" version $view)" = "$version" ] || fail "version value, view $view"
  [ -n "$(value "$panel_key" copyright $view)" ] || fail "copyright value, view $view"
done
[ "$(value "$uninstall_key" QuietUninstallString 64)" = "\"$dir\\Uninstall.exe\" /S" ] ||
  fail "uninstall entry"

list=$(run 'C:\tools\asio-probe.exe' --json list | tr -d '\r')
grep -q '"name": "KAVELO-6"' <<<"$list" || fail "probe list: $list"
check_readme_button
[ "$readme_state" = 1 ] || fail "README button disabled after the install"

# 4. Silent uninstall. The uninstaller runs from a copy in the temporary folder that Windows
# deletes at the next start; wineboot -r is that start.
run "$dir\\Uninstall.exe" /S || fail "silent uninstall failed"
settle
run wineboot -r >/dev/null 2>&1 || true
settle
[ ! -e "$inst" ] || fail "install folder left: $(ls -R "$inst")"
[ ! -e "$start_menu" ] || fail "start-menu folder left"
[ ! -e "$drive_c/windows/system32/Mervadrv.dll" ] || fail "driver module left"
left=$(find "$drive_c" \( -iname '*kavelo*' -o -iname 'merva*' -o -iname 'readme_*' \) \
  -not -path "$drive_c/tools/*" -print)
[ -z "$left" ] || fail "files left: $left"
# wine empties the uninstaller's temporary folder at the start but keeps the folder itself.
left=$(find "$drive_c/users" -path '*/Temp/~nsu*' -type f -print)
[ -z "$left" ] || fail "the uninstaller's temporary copy is still there: $left"
for view in 32 64; do
  for key in "$panel_key" 'HKCR\CLSID\{1C8A6AA7-9A48-4c8c-A990-EEA1B42D1D93}' \
      "HKCR\\CLSID\\$driver_clsid" 'HKLM\SOFTWARE\ASIO' "$uninstall_key"; do
    ! has_key "$key" $view || fail "key left in view $view: $key"
  done
done
traces=$(grep -i -n -E 'kavelo|merva|1C8A6AA7|9E60DD2F|\\\\ASIO' "$WINEPREFIX"/*.reg || true)
[ -z "$traces" ] || fail "registry traces left: $traces"

# 5. Nothing else: another driver's ASIO entry and a file of the user's in the chosen folder
# stay through an install and an uninstall.
run reg add 'HKLM\SOFTWARE\ASIO\Other Driver' /v CLSID /d '{00000000-0000-0000-0000-000000000001}' \
  /f /reg:64 >/dev/null
mkdir -p "$inst"
echo "my notes" >"$inst/notes.txt"
install " /D=$dir" || fail "silent install over a user's folder failed"
run "$dir\\Uninstall.exe" /S || fail "second silent uninstall failed"
settle
[ "$(value 'HKLM\SOFTWARE\ASIO\Other Driver' CLSID 64)" = '{00000000-0000-0000-0000-000000000001}' ] ||
  fail "the uninstall removed another driver's ASIO entry"
! has_key 'HKLM\SOFTWARE\ASIO\KAVELO-6' 64 || fail "ASIO entry left after the second uninstall"
[ "$(cat "$inst/notes.txt" 2>/dev/null)" = "my notes" ] || fail "the uninstall removed the user's file"
[ "$(ls -A "$inst")" = notes.txt ] || fail "package files left beside the user's file: $(ls -A "$inst")"

echo "1 passed, 0 failed"
