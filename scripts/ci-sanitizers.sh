#!/usr/bin/env bash
# Builds with clang under AddressSanitizer and UndefinedBehaviorSanitizer (preset asan, in
# build/asan) and under ThreadSanitizer (preset tsan, in build/tsan), then runs every test
# under the first and the tests labelled concurrency or transport under the second. The first
# report of any sanitizer ends its test program with a failure, and so fails this script (the
# build sets the sanitizers' run-time options for CTest: cmake/QuillSanitizers.cmake). The soak
# (label soak) is left to the release build. Benchmarks are not built here.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: every test"
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

echo "== ThreadSanitizer: the tests labelled concurrency or transport"
cmake --preset tsan
# Only the programs of those tests are built.
mapfile -t tsan_targets < <(ctest --test-dir build/tsan -N -L 'concurrency|transport' -LE soak |
  sed -n 's/^ *Test *#[0-9]*: *\([A-Za-z0-9_]*\)$/\1/p')
if [[ ${#tsan_targets[@]} -eq 0 ]]; then
  echo "ci-sanitizers: no tests labelled concurrency or transport" >&2
  exit 1
fi
cmake --build --preset tsan -j "$jobs" --target "${tsan_targets[@]}"
# ThreadSanitizer's shadow memory needs a fixed address layout, which some kernels' address
# randomisation breaks; the tests run without it where setarch can turn it off.
no_aslr=()
if setarch "$(uname -m)" -R true 2>/dev/null; then no_aslr=(setarch "$(uname -m)" -R); fi
"${no_aslr[@]}" ctest --preset tsan -j "$jobs"
