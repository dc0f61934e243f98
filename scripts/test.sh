#!/usr/bin/env bash
# Builds everything (benchmarks included, with warnings as errors) and runs every test,
# the 30-second soak (label soak) included; then runs the tests again under the sanitizers
# (scripts/ci-sanitizers.sh) and every fuzz target for a minute on its corpus
# (scripts/ci-fuzz.sh). Any failure, sanitizer report or fuzzer finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLMARSHAL_WERROR=ON -DQUILLMARSHAL_BUILD_BENCHMARKS=ON
cmake --build build/ci -j "$jobs"
ctest --test-dir build/ci --output-on-failure -j "$jobs"

bash scripts/ci-sanitizers.sh
bash scripts/ci-fuzz.sh
