#!/bin/sh
# Runs every attack of bench_attack against a quillrpc and prints the markdown table.
# Builds nothing: build the benchmarks first (-DQUILLMARSHAL_BUILD_BENCHMARKS=ON).
#
#   bench/attack/run.sh BUILD_DIR QUILLRPC [bench_attack options...]
#
# e.g. bench/attack/run.sh build/release build/release/tools/quillrpc/quillrpc --seconds 20
set -eu
if [ $# -lt 2 ]; then
  echo "usage: $0 BUILD_DIR QUILLRPC [bench_attack options...]" >&2
  exit 2
fi
build=$1
quillrpc=$2
shift 2
program=$build/bench/attack/bench_attack
if [ ! -x "$program" ]; then
  echo "$0: no $program; build the target bench_attack first" >&2
  exit 2
fi
exec "$program" --quillrpc "$quillrpc" "$@"
