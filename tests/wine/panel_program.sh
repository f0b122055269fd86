#!/usr/bin/env bash
# The panel program under wine64, where no kernel driver exists: it shows the no-device
# dialog, a second start hands over to the first and ends at once without a window of its
# own, and OK ends the program with exit code 0.
set -uo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
panel=$1
window=$2
export WINEPREFIX=$3
title="KAVELO-6 Driver Settings"
run() { "$here/scripts/wine-run.sh" "$@"; }
first=
fail() {
  echo "FAIL: $*"
  [ -n "$first" ] && kill "$first" 2>/dev/null
  exit 1
}

run wineboot -i >/dev/null 2>&1 || true

# The driver's command line; the panel reads no argument.
run "$panel" DrvConfig 0 &
first=$!
run "$window" wait "$title" 60 || fail "no window titled \"$title\""

dump=$(run "$window" dump "$title" --lines | tr -d '\r')
echo "$dump"
field() { awk -F'\t' -v id="$1" -v col="$2" '$1 == id { print $col }' <<<"$dump"; }
[ "$(field 1041 6)" = 'The device is not connected.\nPlease connect the device before you execute.' ] ||
  fail "no-device text: $(field 1041 6)"
[ "$(field 1035 6)" = 'Show "README"' ] || fail "README button text: $(field 1035 6)"
[ "$(field 1035 3)" = 0 ] || fail "README button enabled without a registered README"
[ "$(field 1 6)" = OK ] || fail "OK button text: $(field 1 6)"
[ "$(field 1 3)" = 1 ] || fail "OK button disabled"

# A second start finds the first by its title, brings it forward and ends.
started=$(date +%s)
timeout 30 "$here/scripts/wine-run.sh" "$panel"
second=$?
[ "$second" = 0 ] || fail "second start ended with $second"
[ $(($(date +%s) - started)) -le 15 ] || fail "second start took $(($(date +%s) - started)) s"
count=$(run "$window" count "$title" | tr -d '\r')
[ "$count" = 1 ] || fail "$count windows titled \"$title\""
kill -0 "$first" 2>/dev/null || fail "the first panel ended with the second"

run "$window" click "$title" 1 || fail "could not press OK"
for _ in $(seq 1 100); do
  kill -0 "$first" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$first" 2>/dev/null && fail "the panel still runs 10 s after OK"
wait "$first"
code=$?
[ "$code" = 0 ] || fail "the panel ended with $code"
run "$window" gone "$title" 5 || fail "the dialog is still shown"
echo "1 passed, 0 failed"
