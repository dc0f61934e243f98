#!/usr/bin/env bash
# Builds the quillrpc tool (preset demo, Release, in build/demo) and runs the demonstration of
# the library; the arguments go to `quillrpc demo`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
cmake --preset demo
cmake --build --preset demo
./build/demo/tools/quillrpc/quillrpc demo "$@"
