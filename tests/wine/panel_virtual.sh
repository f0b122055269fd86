#!/usr/bin/env bash
# The virtual panel under wine64 with a configuration that the simulated device refuses: one
# message box that gives the reason, then the no-device dialog, and nothing more.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
panel=$1
window=$2
export WINEPREFIX=$3
title="KAVELO-6 Driver Settings"
reason='instances\[0\]\.inputs: must be an integer from 0 to 64'
run() { "$here/scripts/wine-run.sh" "$@"; }
started=
fail() {
  echo "FAIL: $*"
  [ -n "$started" ] && kill "$started" 2>/dev/null
  exit 1
}

run wineboot -i >/dev/null 2>&1 || true
printf '{"instances":[{"inputs":65}]}' >"$WINEPREFIX/drive_c/refused-config.json"

MERVA_SIM_CONFIG='C:\refused-config.json' run "$panel" &
started=$!
run "$window" wait "$title" 60 || fail "no window titled \"$title\""
box=$(run "$window" dump "$title" --lines | tr -d '\r')
echo "$box"
grep -q "$reason" <<<"$box" || fail "the first window does not give the reason"
grep -q 'C:\\\\refused-config.json' <<<"$box" || fail "the first window does not name the file"
[ "$(run "$window" count "$title" | tr -d '\r')" = 1 ] || fail "more than one window at start"

run "$window" click "$title" 1 || fail "could not press OK in the message box"
# The no-device dialog follows, alone: the box is not shown again.
for _ in $(seq 1 100); do
  dump=$(run "$window" dump "$title" --lines 2>/dev/null | tr -d '\r')
  awk -F'\t' '$1 == 1041' <<<"$dump" | grep -q . && break
  sleep 0.1
done
echo "$dump"
awk -F'\t' '$1 == 1041 { print $6 }' <<<"$dump" | grep -q 'not connected' ||
  fail "no no-device dialog after the box"
grep -q "$reason" <<<"$dump" && fail "the reason is shown again"
[ "$(run "$window" count "$title" | tr -d '\r')" = 1 ] || fail "more than one window"

run "$window" click "$title" 1 || fail "could not press OK in the no-device dialog"
for _ in $(seq 1 100); do
  kill -0 "$started" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$started" 2>/dev/null && fail "the panel still runs 10 s after OK"
wait "$started"
code=$?
[ "$code" = 0 ] || fail "the panel ended with $code"
echo "1 passed, 0 failed"
