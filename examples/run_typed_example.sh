#!/usr/bin/env bash
# Runs the typed example on a socket in a fresh directory and checks what it prints.
#   run_typed_example.sh PROGRAM
set -euo pipefail
program=$1

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

timeout 20 "$program" "unix:$dir/typed.sock" >"$dir/out"
expected='add 2 3 -> 5
count 3 -> 1
count 3 -> 2
count 3 -> 3'
if [[ "$(cat "$dir/out")" != "$expected" ]]; then
  echo "unexpected output:" >&2
  cat "$dir/out" >&2
  exit 1
fi
[[ ! -e "$dir/typed.sock" ]] || { echo "the example left its socket behind" >&2; exit 1; }
echo "typed example: ok"
