#!/usr/bin/env bash
# Installs the Debian packages that building quillmarshal needs and that this machine lacks.
# As root it uses apt-get; otherwise it names the missing packages and fails.
#
#   scripts/install-deps.sh [GROUP...]     default: every group but lint and docs
#     build       compiler, CMake, Ninja, Boost, OpenSSL, CLI11 and RapidJSON: the libraries and
#                 the tool (RapidJSON checks its PARAMS)
#     test        GoogleTest, pkg-config for the package test, RapidJSON for the JSON fuzz target,
#                 curl for the tool's HTTP metrics, python3 for the Python client's tests
#     bench       Google Benchmark and the JSON libraries that bench/ compares against
#     sanitizers  clang with its sanitizer and libFuzzer runtimes
#     hosts       iproute2, nftables, vde2 and openssl, for the test between hosts (tests/hosts)
#     lint        clang-format 19 and clang-tidy 14, for scripts/lint.sh
#     docs        Doxygen, for the API reference (the CMake target docs)
set -euo pipefail

declare -A groups=(
  [build]="g++ cmake ninja-build libboost-dev libboost-thread-dev libssl-dev libcli11-dev rapidjson-dev"
  [test]="libgtest-dev libgmock-dev pkg-config rapidjson-dev curl python3"
  [bench]="libbenchmark-dev rapidjson-dev nlohmann-json3-dev"
  [sanitizers]="clang libclang-rt-14-dev llvm"
  [hosts]="iproute2 nftables vde2 openssl"
  [lint]="clang-format-19 clang-tidy-14"
  [docs]="doxygen"
)

wanted=("$@")
[[ ${#wanted[@]} -gt 0 ]] || wanted=(build test bench sanitizers hosts)
packages=()
for group in "${wanted[@]}"; do
  if [[ -z "${groups[$group]+set}" ]]; then
    echo "install-deps: unknown group '$group' (build, test, bench, sanitizers, hosts, lint or docs)" >&2
    exit 2
  fi
  read -r -a members <<<"${groups[$group]}"
  packages+=("${members[@]}")
done

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "install-deps: missing Debian packages: ${missing[*]}" >&2
  echo "install-deps: run as root, or: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
if ! apt-get install -y --no-install-recommends "${missing[@]}"; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
