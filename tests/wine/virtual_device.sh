#!/usr/bin/env bash
# The virtual KAVELO-6 under wine64: registered beside the real driver under its own name,
# loaded by the probe from the registry, and streamed through: the probe's impulse must come back
# through the device's loopback. Late periods depend on how busy the machine is, so they are
# printed here and measured by the benchmarks, not asserted.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
module=$1
probe=$2
export WINEPREFIX=$3
run() { "$here/scripts/wine-run.sh" "$@"; }
fail() { echo "FAIL: $*"; exit 1; }

run wineboot -i >/dev/null 2>&1 || true
cp "$module" "$WINEPREFIX/drive_c/windows/system32/Mervavdev.dll"
cp "$probe" "$WINEPREFIX/drive_c/asio-probe.exe"
run regsvr32 /s 'C:\windows\system32\Mervavdev.dll'

list=$(run 'C:\asio-probe.exe' --json list | tr -d '\r')
grep -q '"name": "KAVELO-6 Virtual"' <<<"$list" || fail "probe list: $list"
grep -q '{4F01A33F-8117-4BEE-8A90-A965A4DB3F32}' <<<"$list" || fail "class of the virtual device"

info=$(run 'C:\asio-probe.exe' --json info 'KAVELO-6 Virtual' | tr -d '\r')
grep -q '"init": true' <<<"$info" || fail "the virtual device must be present: $info"
grep -q '"inputs": 2' <<<"$info" || fail "inputs: $info"

stream=$(run 'C:\asio-probe.exe' --json stream 'KAVELO-6 Virtual' --seconds 2 | tr -d '\r')
grep -qE '"roundTripSamples": [1-9][0-9]*' <<<"$stream" || fail "no impulse came back: $stream"
grep -E '"latePeriods"' <<<"$stream" || true
grep -qE '"callbacks": [1-9][0-9]+' <<<"$stream" || fail "callbacks: $stream"

# The report page written by the Windows build, at a path of the host's.
rm -f "$WINEPREFIX/drive_c/report.html"
run 'C:\asio-probe.exe' stream 'KAVELO-6 Virtual' --seconds 1 --report 'C:\report.html' \
  >/dev/null 2>&1 || fail "stream with --report"
grep -q '<path class="series" data-points="[1-9]' "$WINEPREFIX/drive_c/report.html" ||
  fail "the report has no callback-period plot"

# Standard error is a pipe here: one progress line at the end, none redrawn while streaming.
piped=$(run 'C:\asio-probe.exe' stream 'KAVELO-6 Virtual' --seconds 1 2>&1 >/dev/null)
grep -q 'streaming ' <<<"$piped" && fail "progress redrawn in a pipe: $piped"
grep -qE '^streamed [0-9.]+ s   callbacks [1-9][0-9]*' <<<"$(tr -d '\r' <<<"$piped")" ||
  fail "no final progress line: $piped"

# A configuration the device refuses: no device, and the reason reaches the debugger output
# (wine prints that on its debugstr channel), for hosts that show no standard error.
printf '{"clock":"sometimes"}' >"$WINEPREFIX/drive_c/refused-config.json"
refused=$(MERVA_SIM_CONFIG='C:\refused-config.json' WINEDEBUG=warn+debugstr \
  run 'C:\asio-probe.exe' --json info 'KAVELO-6 Virtual' 2>&1 | tr -d '\r')
grep -q '"init": false' <<<"$refused" || fail "a refused configuration leaves no device: $refused"
grep -E 'debugstr.*clock: must be \\"realtime\\" or \\"manual\\"' <<<"$refused" ||
  fail "the reason is not in the debugger output: $refused"

run regsvr32 /u /s 'C:\windows\system32\Mervavdev.dll'
echo "1 passed, 0 failed"
