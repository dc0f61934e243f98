#!/usr/bin/env bash
# Builds everything (preset release: benchmarks included, warnings as errors, in build/release)
# and runs every test, the 30-second soak (label soak) included, and the short test between
# hosts (tests/hosts/run.sh --short, over tls:); then runs the tests again
# under the sanitizers (scripts/ci-sanitizers.sh) and every fuzz target for a minute on its
# corpus (scripts/ci-fuzz.sh). Any failure, sanitizer report or fuzzer finding fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake --preset release
cmake --build --preset release -j "$jobs"
ctest --preset release -j "$jobs"

# RPC between hosts, over tls:, in network namespaces of the run's own (needs root; 77 means
# it could not build the network here and skipped).
hosts=0
bash tests/hosts/run.sh build/release --short --transport tls || hosts=$?
if [[ $hosts -ne 0 && $hosts -ne 77 ]]; then
  echo "test: tests/hosts/run.sh failed ($hosts)" >&2
  exit "$hosts"
fi

bash scripts/ci-sanitizers.sh
bash scripts/ci-fuzz.sh
