#!/usr/bin/env bash
# Builds the release preset and shows what was built.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release >/dev/null
echo "Built in build/linux-release:"
find build/linux-release -maxdepth 3 -type f \( -perm -u+x -o -name '*.so' -o -name '*.a' \) \
  ! -path '*/CMakeFiles/*' | sort
