#!/usr/bin/env bash
# Style and static checks, as CI runs them before the tests:
#  - the public headers' comments are in the /// form Doxygen reads (scripts/doc-comments.py);
#  - clang-format 19 with .clang-format on every tracked C++ file under include, src,
#    platform, tests, tools, bench, fuzz and examples: any file it would change fails;
#  - clang-tidy 14 with .clang-tidy on the .cpp files of src/ and platform/, in parallel,
#    with a compilation database that this script configures in build/lint (LINT_BUILD_DIR
#    overrides): any finding fails.
# `scripts/lint.sh --format` rewrites those files in place with the same clang-format instead,
# and runs nothing else.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=check
case "${1:-}" in
  "") ;;
  --format) mode=format ;;
  *)
    echo "usage: scripts/lint.sh [--format]" >&2
    exit 2
    ;;
esac

# The linters come from Debian through install-deps.sh; the check also configures a build of
# the libraries and the tool, so it needs the build group as well.
if [[ "$mode" == check ]]; then
  bash scripts/install-deps.sh build lint
else
  bash scripts/install-deps.sh lint
fi

jobs=$(nproc)
mapfile -t sources < <(git ls-files -- \
  'include/*.h' 'include/*.cpp' 'src/*.h' 'src/*.cpp' 'platform/*.h' 'platform/*.cpp' \
  'tests/*.h' 'tests/*.cpp' 'tools/*.h' 'tools/*.cpp' 'bench/*.h' 'bench/*.cpp' \
  'fuzz/*.h' 'fuzz/*.cpp' 'examples/*.h' 'examples/*.cpp')
present=()
for file in "${sources[@]}"; do
  [[ -f "$file" ]] && present+=("$file")  # a tracked file deleted in the work tree is skipped
done

if [[ "$mode" == format ]]; then
  printf '%s\0' "${present[@]}" | xargs -0 -n 16 -P "$jobs" clang-format-19 -i
  exit 0
fi

failed=0

echo "lint: public headers document in /// comments"
if ! python3 scripts/doc-comments.py --check; then
  echo "lint: a public header has // comments that Doxygen would miss: python3 scripts/doc-comments.py" >&2
  failed=1
fi

echo "lint: clang-format on ${#present[@]} files"
if ! printf '%s\0' "${present[@]}" |
  xargs -0 -n 16 -P "$jobs" clang-format-19 --dry-run -Werror --ferror-limit=3; then
  echo "lint: clang-format: the files above are not formatted; scripts/lint.sh --format" >&2
  failed=1
fi

build=${LINT_BUILD_DIR:-build/lint}
mkdir -p "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DBUILD_TESTING=OFF > "$build/configure.log" 2>&1 || {
  cat "$build/configure.log" >&2
  exit 1
}

runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy)
tidy=$(command -v clang-tidy-14)
echo "lint: clang-tidy on src/ and platform/ with $jobs jobs"
log=$(mktemp)
findings=$(mktemp)
trap 'rm -f "$log" "$findings"' EXIT
# run-clang-tidy fails when clang-tidy does (.clang-tidy makes every warning an error); the
# scan of its output catches a finding even if that setting is ever lost.
root_pattern=$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')
tidy_status=0
"$runner" -clang-tidy-binary "$tidy" -p "$build" -j "$jobs" -quiet \
  "^$root_pattern/(src|platform)/.*\\.cpp\$" 2>&1 | sed -E 's/\x1b\[[0-9;]*m//g' > "$log" ||
  tidy_status=$?
grep -E '(warning|error):' "$log" | sort -u > "$findings" || true
if [[ $tidy_status -ne 0 || -s "$findings" ]]; then
  grep -vE "^$tidy |^[0-9]+ (warning|error)s? .*generated\.\$" "$log" >&2 || true
  echo "lint: clang-tidy: $(wc -l < "$findings") distinct findings" >&2
  failed=1
fi

if [[ $failed -ne 0 ]]; then
  echo "lint: FAILED" >&2
  exit 1
fi
echo "lint: clean"
