#!/usr/bin/env bash
# The real driver under wine64, in a prefix of its own: the system's regsvr32 registers and
# unregisters it, and the probe loads it from the registry the way hosts do. There is no
# kernel driver under wine, so the driver must report the no-device state honestly.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
module=$1
probe=$2
export WINEPREFIX=$3
run() { "$here/scripts/wine-run.sh" "$@"; }
fail() { echo "FAIL: $*"; exit 1; }

run wineboot -i >/dev/null 2>&1 || true
system32="$WINEPREFIX/drive_c/windows/system32"
cp "$module" "$system32/Mervadrv.dll"
cp "$probe" "$WINEPREFIX/drive_c/asio-probe.exe"

query() { run reg query "$1" /v "$2" /reg:64 2>/dev/null | tr -d '\r' | awk -v v="$2" '$1 == v && $2 == "REG_SZ" {print $3}'; }
clsid='{9E60DD2F-D010-45e4-8BA5-7A5EB7A82CA4}'

run regsvr32 /s 'C:\windows\system32\Mervadrv.dll'
[ "$(query 'HKLM\SOFTWARE\ASIO\KAVELO-6' CLSID)" = "$clsid" ] || fail "ASIO CLSID value"
[ "$(query 'HKLM\SOFTWARE\ASIO\KAVELO-6' Description)" = "KAVELO-6" ] || fail "Description value"
[ "$(query "HKCR\\CLSID\\$clsid\\InprocServer32" ThreadingModel)" = "Apartment" ] ||
  fail "ThreadingModel value"
path=$(run reg query "HKCR\\CLSID\\$clsid\\InprocServer32" /ve /reg:64 | tr -d '\r' | grep REG_SZ)
grep -qi 'system32\\Mervadrv.dll' <<<"$path" || fail "InprocServer32 is '$path'"

list=$(run 'C:\asio-probe.exe' --json list | tr -d '\r')
grep -q '"name": "KAVELO-6"' <<<"$list" || fail "probe list: $list"
info=$(run 'C:\asio-probe.exe' --json info KAVELO-6 | tr -d '\r')
grep -q '"init": false' <<<"$info" || fail "init should be ASIOFalse: $info"
grep -q '"errorMessage": "Can not found a device. Please connect the device."' <<<"$info" ||
  fail "no-device message: $info"
grep -q '"channelsResult": "ASE_NotPresent"' <<<"$info" || fail "getChannels: $info"
grep -q '"version": 1' <<<"$info" || fail "version: $info"

run regsvr32 /u /s 'C:\windows\system32\Mervadrv.dll'
if run reg query 'HKLM\SOFTWARE\ASIO\KAVELO-6' /reg:64 >/dev/null 2>&1; then
  fail "ASIO key still there after unregistering"
fi
if run reg query "HKCR\\CLSID\\$clsid" /reg:64 >/dev/null 2>&1; then
  fail "class key still there after unregistering"
fi
echo "1 passed, 0 failed"
