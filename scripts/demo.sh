#!/usr/bin/env bash
# The demo: build, register the driver in the user's registry store, and stream through the
# simulated KAVELO-6 with the host probe.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release >/dev/null
bin=build/linux-release
echo "== registering $bin/driver/Mervadrv.so"
"$bin/tools/merva-regsvr" "$bin/driver/Mervadrv.so"
echo "== installed ASIO drivers"
"$bin/tools/asio-probe" list
echo "== the driver"
"$bin/tools/asio-probe" info KAVELO-6
echo "== three seconds of streaming through the simulated device (loopback)"
"$bin/tools/asio-probe" stream KAVELO-6 --seconds 3
