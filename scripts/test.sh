#!/usr/bin/env bash
# Builds everything (benchmarks included, with warnings as errors) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMARSHAL_WERROR=ON -DQUILLMARSHAL_BUILD_BENCHMARKS=ON
cmake --build build/ci -j "$jobs"
ctest --test-dir build/ci --output-on-failure -j "$jobs"
