#!/usr/bin/env bash
# Builds every preset and runs every test. The last line is the summary "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh || { echo "0 passed, 1 failed"; exit 1; }

passed=0
failed=0
note_failure() { echo "test.sh: $1"; failed=$((failed + 1)); }

build() {
  local preset=$1
  if ! { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset"; } \
      >"build/$preset.log" 2>&1; then
    tail -40 "build/$preset.log"
    note_failure "build of $preset failed"
    return 1
  fi
  echo "built $preset"
}

run_ctest() {
  local preset=$1 log="build/$preset-ctest.log"
  ctest --preset "$preset" --timeout 300 >"$log" 2>&1
  # The tests that did not pass (names may contain "Failed"; the markers do not).
  grep -E '\*\*\*|\((Failed|Timeout|Not Run)\)' "$log" || true
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then
    tail -20 "$log"
    note_failure "ctest for $preset gave no summary"
    return
  fi
  echo "$preset: $line"
  bad=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

# A bounded sequence-fuzzing campaign of the host interface; it counts as one test. The seed
# is fixed so that a run can be repeated; a finding prints the seed of its sequence.
seqfuzz_campaign() {
  local preset=$1 seed=$2 log="build/$1-seqfuzz.log"
  if build/"$preset"/tests/reliability/seqfuzz --seconds "${MERVA_SEQFUZZ_SECONDS:-60}" \
      --seed "$seed" --threads 2 >"$log" 2>&1; then
    echo "$preset seqfuzz: $(grep -E '^(sequences|findings):' "$log" | tr '\n' ' ')"
    passed=$((passed + 1))
  else
    tail -30 "$log"
    note_failure "sequence fuzzing under $preset found something ($log)"
  fi
}

mkdir -p build
for preset in linux linux-tsan linux-release; do
  build "$preset" && run_ctest "$preset"
done
# Formatting, the include layers and clang-tidy; together they count as one test.
if ./scripts/checks.sh; then
  passed=$((passed + 1))
else
  note_failure "the source checks failed (scripts/checks.sh)"
fi
seqfuzz_campaign linux 0x5EED0001
seqfuzz_campaign linux-tsan 0x5EED0002
# The i686 build is compiled and linked only (32-bit programs cannot run on these machines);
# it comes first because the driver package of the x86-64 build ships its 32-bit panel.
build mingw-x86
# The x86-64 Windows build runs its tests under wine64.
if build mingw-x64; then
  # One prefix and one wineserver for the whole run.
  WINEPREFIX="$PWD/build/mingw-x64/wineprefix" ./scripts/wine-run.sh wineboot -i >/dev/null 2>&1 ||
    note_failure "wine64 cannot start: install Debian's wine64 package"
  run_ctest mingw-x64
fi

# A bounded fuzzing run of the inputs that come from outside (clang, address and
# undefined-behaviour sanitizers); it counts as one test.
if ./scripts/fuzz.sh "${MERVA_FUZZ_SECONDS:-15}"; then
  passed=$((passed + 1))
else
  note_failure "fuzzing found something (build/fuzz/findings)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
