#!/usr/bin/env bash
# Builds the Release preset and runs every benchmark; each prints its ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh
cmake --preset native-release >/dev/null
cmake --build --preset native-release -j "$(nproc)" >/dev/null
for bench in build/native-release/bench/*_bench; do
  echo "== $(basename "$bench")"
  "$bench"
done
