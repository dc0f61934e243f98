#!/usr/bin/env bash
# Builds with clang under AddressSanitizer and UndefinedBehaviorSanitizer (preset asan, in
# build/asan) and under ThreadSanitizer (preset tsan, in build/tsan), then runs every test
# under the first and the tests labelled concurrency or transport under the second. The first
# report of any sanitizer ends its test program with a failure, and so fails this script. The
# soak (label soak) and the install check (label package, which builds an uninstrumented
# program against the installed libraries) are left to the release build. Benchmarks are not
# built here.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:abort_on_error=1:second_deadlock_stack=1"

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
