#!/usr/bin/env bash
# The source checks of the test command: formatting, the include layers, and clang-tidy over
# the product code. Needs a configured linux-release build (its compile_commands.json).
# Prints one line per check and exits non-zero when any of them fails.
set -uo pipefail
cd "$(dirname "$0")/.."

status=0
sources() { git ls-files -- "$@" | grep -E '\.(cpp|h)$'; }

if sources . | xargs clang-format --dry-run --Werror >build/checks-format.log 2>&1; then
  echo "format: clean"
else
  head -20 build/checks-format.log
  echo "format: files differ from .clang-format (clang-format -i them)"
  status=1
fi

if python3 scripts/check_layers.py >build/checks-layers.log 2>&1; then
  tail -1 build/checks-layers.log
else
  cat build/checks-layers.log
  status=1
fi

# Product code only, as the POSIX build compiles it: tests may do what product code may not
# (the test framework's macros trip several checks).
mapfile -t product < <(python3 -c '
import json, os, sys
root = os.getcwd()
for entry in json.load(open("build/linux-release/compile_commands.json")):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if path.split("/")[0] in ("driver", "panel", "platform", "protocol", "sim", "tools"):
        print(os.path.join(root, path))' | sort -u)
if run-clang-tidy -quiet -p build/linux-release -j "$(nproc)" "${product[@]}" \
    >build/checks-tidy.log 2>&1; then
  echo "tidy: clean over ${#product[@]} files"
else
  grep -E 'warning:|error:' build/checks-tidy.log | sed 's/\x1b\[[0-9;]*m//g' | sort -u | head -40
  echo "tidy: findings (build/checks-tidy.log)"
  status=1
fi
exit $status
