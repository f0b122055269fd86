#!/usr/bin/env bash
# The stream report as a browser shows it: asio-probe streams on the simulated device's stepped
# clock with a fault script and a host stall, writes its report page, and headless Chromium
# renders it; check_report.py then compares the rendered page with the run's own figures and
# looks at the screenshot. The screenshot stays in SHOT_DIR as report.png.
#   report_chromium.sh ASIO_PROBE MERVA_REGSVR MODULE SHOT_DIR [readme]
# With `readme`: the README's picture instead, made and checked the same way from the run it
# describes (four seconds on the real clock), as SHOT_DIR/probe-report.png:
#   bash tests/tools/report_chromium.sh build/linux-release/tools/asio-probe \
#     build/linux-release/tools/merva-regsvr build/linux-release/driver/Mervadrv.so docs readme
set -euo pipefail
probe=$1
regsvr=$2
module=$3
shots=$4
picture=${5:-test}
here=$(cd "$(dirname "$0")" && pwd)
chromium=$(command -v chromium || true)
[ -n "$chromium" ] || { echo "FAIL: chromium not found; scripts/setup.sh installs it"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MERVA_REGISTRY="$work/registry.sqlite"
"$regsvr" /s "$module"
if [ "$picture" = readme ]; then
  cat >"$work/device.json" <<'JSON'
{ "script": [ { "at": 1.0, "command": "stall 1 on" }, { "at": 1.3, "command": "stall 1 off" },
              { "at": 2.0, "command": "message 1 1" } ] }
JSON
  run=(--seconds 4 --stall 500 --stall-at 2.6)
  shot=probe-report.png
  size=960,1000
else
  cat >"$work/device.json" <<'JSON'
{ "clock": "manual",
  "script": [ { "at": 0.5, "command": "stall 1 on" }, { "at": 0.6, "command": "stall 1 off" },
              { "at": 1.0, "command": "message 1 1" } ] }
JSON
  run=(--seconds 2 --step --stall 500 --stall-at 1.3)
  shot=report.png
  size=960,1500
fi
MERVA_SIM_CONFIG="$work/device.json" "$probe" --json stream KAVELO-6 "${run[@]}" \
  --report "$work/report.html" >"$work/run.json"

mkdir -p "$shots"
browse() {
  "$chromium" --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
    --user-data-dir="$work/profile" --window-size="$size" "$@" "file://$work/report.html" \
    2>"$work/chromium.log"
}
browse --dump-dom >"$work/dom.html" || { cat "$work/chromium.log"; exit 1; }
rm -f "$shots/$shot"
browse --screenshot="$shots/$shot" >/dev/null || { cat "$work/chromium.log"; exit 1; }
python3 "$here/check_report.py" "$work/run.json" "$work/dom.html" "$shots/$shot"
