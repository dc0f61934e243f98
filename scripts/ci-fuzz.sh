#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer
# (preset fuzz, clang, in build/fuzz) and runs each for FUZZ_SECONDS (default 60) on top of a
# scratch copy of its seed corpus fuzz/corpus/<target>/, so that the tree stays as it is. Up to
# FUZZ_JOBS targets (default: the number of cores) run at once.
#
# A crash, a leak, a timeout (-timeout), running out of memory (-rss_limit_mb) or any
# sanitizer report fails the script. The offending input stays in the scratch directory named
# in the output; it joins fuzz/corpus/<target>/ together with the fix of the defect it shows.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
parallel=${FUZZ_JOBS:-$(nproc)}

targets=()
for source in fuzz/*Fuzzer.cpp; do targets+=("$(basename "$source" .cpp)"); done

cmake --preset fuzz
cmake --build --preset fuzz -j "$(nproc)" --target "${targets[@]}"
# The sanitizers' run-time options, as the build sets them for its tests.
# shellcheck source=/dev/null
source build/fuzz/sanitizer-options.sh

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillmarshal-fuzz.XXXXXX")
echo "== fuzzing ${#targets[@]} targets for ${seconds} s each in $scratch"

run_target() {
  local target=$1 dir=$scratch/$1
  mkdir -p "$dir/corpus" "$dir/artifacts"
  cp -R "fuzz/corpus/$target/." "$dir/corpus/"
  "build/fuzz/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "$dir/corpus" \
    > "$dir/log" 2>&1
}

running=0
for target in "${targets[@]}"; do
  if (( running >= parallel )); then
    wait -n || true
    running=$((running - 1))
  fi
  (
    set +e
    run_target "$target"
    echo $? > "$scratch/$target.rc"
  ) &
  running=$((running + 1))
done
wait

failed=0
printf '%-22s %12s %10s %12s  %s\n' target runs corpus "peak MB" result
for target in "${targets[@]}"; do
  log=$scratch/$target/log
  rc=$(cat "$scratch/$target.rc" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  peak=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
  corpus=$(find "$scratch/$target/corpus" -type f | wc -l)
  result=ok
  if [[ "$rc" != 0 ]]; then
    result="FAILED (exit $rc), log $log, inputs in $scratch/$target/artifacts"
    failed=1
  fi
  printf '%-22s %12s %10s %12s  %s\n' "$target" "${runs:-?}" "$corpus" "${peak:-?}" "$result"
done
if (( failed )); then
  for target in "${targets[@]}"; do
    if [[ "$(cat "$scratch/$target.rc" 2>/dev/null || echo 1)" != 0 ]]; then
      echo "== $target"
      grep -E -A40 'ERROR|fuzz check failed|Test unit written|SUMMARY' "$scratch/$target/log" | head -80
    fi
  done
  exit 1
fi
