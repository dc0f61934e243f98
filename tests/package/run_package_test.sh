#!/usr/bin/env bash
# run_package_test.sh BUILD_DIR CONSUMER_DIR GENERATOR CXX_COMPILER [--config=CONFIG]
#                     [--cxx-flags=FLAGS] [--link-flags=FLAGS]
#
# Installs BUILD_DIR into a scratch prefix, then builds and runs CONSUMER_DIR against it with
# find_package(quillmarshal CONFIG), compiles the same program as C++20 through pkg-config
# (which must leave it C++20) and runs it, and checks that the installed tool starts. FLAGS
# are those the build compiled and linked with (a sanitizer's included); the consumer gets them
# on both paths.
set -euo pipefail
build=$1
consumer=$2
generator=$3
compiler=$4
shift 4
config=
cxx_flags=
link_flags=
for option in "$@"; do
  case $option in
    --config=*) config=${option#--config=} ;;
    --cxx-flags=*) cxx_flags=${option#--cxx-flags=} ;;
    --link-flags=*) link_flags=${option#--link-flags=} ;;
    *) echo "run_package_test.sh: unknown option $option" >&2; exit 2 ;;
  esac
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

install_args=(--prefix "$prefix")
[[ -n "$config" ]] && install_args+=(--config "$config")
cmake --install "$build" "${install_args[@]}" >"$scratch/install.log" ||
  { cat "$scratch/install.log" >&2; exit 1; }

for file in include/quillmarshal/quillmarshal.h include/quillmarshal/Version.h \
  include/quilltransport/Network.h \
  include/quillcore/WString.h bin/quillrpc; do
  [[ -e "$prefix/$file" ]] || { echo "not installed: $file" >&2; exit 1; }
done
pcfile=$(find "$prefix" -name quillmarshal.pc -print -quit)
[[ -n "$pcfile" ]] || { echo "not installed: quillmarshal.pc" >&2; exit 1; }
libdir=$(dirname "$(dirname "$pcfile")")
[[ -e "$libdir/cmake/quillmarshal/quillmarshalConfig.cmake" ]] ||
  { echo "not installed: quillmarshalConfig.cmake" >&2; exit 1; }
# No private header of the library may be installed.
if [[ -e "$prefix/include/quillmarshal/JSONReader.h" ]]; then
  echo "a private header was installed" >&2
  exit 1
fi

echo "== CMake package"
cmake -S "$consumer" -B "$scratch/consumer" -G "$generator" \
  -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$cxx_flags" -DCMAKE_EXE_LINKER_FLAGS="$link_flags"
cmake --build "$scratch/consumer"
"$scratch/consumer/consumer"

echo "== pkg-config, C++20"
export PKG_CONFIG_PATH=$libdir/pkgconfig
read -r -a package_flags <<<"$(pkg-config --cflags --libs quillmarshal)"
read -r -a compile_flags <<<"$cxx_flags"
read -r -a linker_flags <<<"$link_flags"
"$compiler" "${compile_flags[@]}" -std=c++20 -DQUILLMARSHAL_CONSUMER_CPLUSPLUS=202002L \
  "$consumer/Consumer.cpp" "${package_flags[@]}" "${linker_flags[@]}" -o "$scratch/consumer-pc"
LD_LIBRARY_PATH=$libdir "$scratch/consumer-pc"

echo "== installed tool"
"$prefix/bin/quillrpc" --help >/dev/null

echo "package test: ok"
