#!/usr/bin/env bash
# Builds the release configuration and runs the demonstration of the library.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build build/release
./build/release/tools/quillrpc/quillrpc demo "$@"
