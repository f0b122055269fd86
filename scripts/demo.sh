#!/usr/bin/env bash
# The demo: install what it needs, build the driver module and the tools, register the driver
# in the user's registry store, and stream through the simulated KAVELO-6 with the host probe.
# The build shows its own progress: one line redrawn in place on a terminal, one line per step
# otherwise. The test command (scripts/test.sh) installs and builds everything else.
set -euo pipefail
cd "$(dirname "$0")/.."
begin=$(date +%s)
step() { echo "== $* ($(( $(date +%s) - begin )) s)"; }

step "packages the demo needs"
./scripts/setup.sh --demo
step "configuring the release build of the driver and the tools (build/demo)"
mkdir -p build
cmake --preset demo >build/demo-configure.log 2>&1 || { cat build/demo-configure.log; exit 1; }
step "building Mervadrv.so, asio-probe and merva-regsvr"
cmake --build --preset demo
bin=build/demo
step "registering $bin/driver/Mervadrv.so"
"$bin/tools/merva-regsvr" "$bin/driver/Mervadrv.so"
step "installed ASIO drivers"
"$bin/tools/asio-probe" list
step "the driver"
"$bin/tools/asio-probe" info KAVELO-6
step "three seconds of streaming through the simulated device (loopback)"
"$bin/tools/asio-probe" stream KAVELO-6 --seconds 3
step "done"
