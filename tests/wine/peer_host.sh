#!/usr/bin/env bash
# The virtual KAVELO-6 under wine64 with our own peer host (peer_host.cpp), registered as users
# install it. Mode `unload`: COUNT processes that each stream once and exit right after
# releasing the driver and unloading the module; every one must end with 0. Mode `check`: one
# process that opens the driver COUNT times across the rates and checks every sample. Mode
# `script`: one session while the device plays a fault script (COUNT is not used).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
mode=$1
module=$2
host=$3
count=$4
export WINEPREFIX=$5
run() { "$here/scripts/wine-run.sh" "$@"; }
fail() { echo "FAIL: $*"; exit 1; }

run wineboot -i >/dev/null 2>&1 || true
cp "$module" "$WINEPREFIX/drive_c/windows/system32/Mervavdev.dll"
cp "$host" "$WINEPREFIX/drive_c/peer-host.exe"
run regsvr32 /s 'C:\windows\system32\Mervavdev.dll'

start=$(date +%s)
case "$mode" in
  unload)
    passed=0
    # Output through a file: a debugger the system might start on a fault must not keep a
    # pipe of ours open.
    out=$(mktemp)
    trap 'rm -f "$out"' EXIT
    for i in $(seq 1 "$count"); do
      rc=0
      run 'C:\peer-host.exe' unload 'KAVELO-6 Virtual' >"$out" 2>&1 </dev/null || rc=$?
      if [ "$rc" -eq 0 ] && grep -q '^ok:' "$out"; then
        passed=$((passed + 1))
      else
        echo "run $i ended with $rc:"
        tr -d '\r' <"$out"
      fi
    done
    echo "unload: $passed of $count processes exited cleanly in $(( $(date +%s) - start )) s"
    [ "$passed" -eq "$count" ] || fail "$((count - passed)) processes did not exit cleanly"
    ;;
  check)
    run 'C:\peer-host.exe' check 'KAVELO-6 Virtual' "$count" | tr -d '\r' \
      || fail "the peer host found faults"
    echo "check: $(( $(date +%s) - start )) s"
    ;;
  script)
    # Times from the first stream start; peer_host.cpp ("A scripted session") checks what a
    # host sees of each entry.
    cat >"$WINEPREFIX/drive_c/peer-script.json" <<'JSON'
{ "script": [
    { "at": 1.0, "command": "unplug 1" }, { "at": 1.5, "command": "plug 1" },
    { "at": 2.0, "command": "stall 1 on" }, { "at": 2.3, "command": "stall 1 off" },
    { "at": 4.0, "command": "set 1 rate 96000" } ] }
JSON
    MERVA_SIM_CONFIG='C:\peer-script.json' run 'C:\peer-host.exe' script 'KAVELO-6 Virtual' \
      </dev/null | tr -d '\r' || fail "the peer host found faults in the scripted session"
    echo "script: $(( $(date +%s) - start )) s"
    ;;
  *) fail "unknown mode $mode" ;;
esac
echo "1 passed, 0 failed"
