#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset) and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds-per-target]   (default 20)
# New inputs go to build/fuzz/corpus/<target>/ (the committed seeds in fuzz/corpus/<target>/
# are read, never written); inputs that break something go to build/fuzz/findings/<target>/.
# Exit status: 0 when no target found anything.
set -euo pipefail

cd "$(dirname "$0")/.."
seconds="${1:-20}"
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2
  exit 2
fi

build=build/fuzz
cmake --preset fuzz >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; exit 1; }
cmake --build --preset fuzz -j 2 >"$build.build.log" 2>&1 || { tail -50 "$build.build.log" >&2; exit 1; }

targets=(sim_config sim_commands registry_store)
total_execs=0
total_findings=0
failed_targets=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  findings="$build/findings/$target"
  log="$build/$target.log"
  mkdir -p "$corpus" "$findings"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096
    -print_final_stats=1 -artifact_prefix="$findings/")
  if [ -f "fuzz/dict/$target.dict" ]; then
    options+=(-dict="fuzz/dict/$target.dict")
  fi
  status=0
  "$build/fuzz/fuzz_$target" "${options[@]}" "$corpus" "fuzz/corpus/$target" >"$log" 2>&1 ||
    status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  execs=${execs:-0}
  found=$(find "$findings" -type f | wc -l)
  inputs=$(find "$corpus" -type f | wc -l)
  total_execs=$((total_execs + execs))
  total_findings=$((total_findings + found))
  printf '%-16s %8s s  %10d execs  %5d corpus inputs  %3d findings  (exit %d, log %s)\n' \
    "$target" "$seconds" "$execs" "$inputs" "$found" "$status" "$log"
  if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
    failed_targets+=("$target")
  fi
done

echo "fuzz: ${#targets[@]} targets, ${seconds} s each, ${total_execs} execs, ${total_findings} findings${failed_targets[*]:+ (in: ${failed_targets[*]})}"
[ "${#failed_targets[@]}" -eq 0 ]
