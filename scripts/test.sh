#!/usr/bin/env bash
# Builds everything (preset release: benchmarks included, warnings as errors, in build/release)
# and runs every test, the 30-second soak (label soak) included; then runs the tests again
# under the sanitizers (scripts/ci-sanitizers.sh) and every fuzz target for a minute on its
# corpus (scripts/ci-fuzz.sh). Any failure, sanitizer report or fuzzer finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake --preset release
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

bash scripts/ci-sanitizers.sh
bash scripts/ci-fuzz.sh
