#!/usr/bin/env bash
# quillrpc parse: what it prints, its messages and exit statuses, for files, standard input,
# UTF-8 and UTF-16LE text. Usage: ParseCommandTest.sh QUILLRPC WORK_DIRECTORY
set -uo pipefail

quillrpc=$1
work=$2
rm -rf "$work" && mkdir -p "$work" && cd "$work" || exit 2

failures=0

# expect NAME STATUS STDOUT STDERR_PART -- ARGUMENTS...: runs quillrpc with ARGUMENTS (and
# standard input from $input when set) and checks the exit status, the whole standard output
# and that standard error contains STDERR_PART (empty: standard error must be empty).
expect() {
  local name=$1 status=$2 out=$3 err=$4
  shift 5
  local actual_out actual_err actual_status
  actual_out=$("$quillrpc" "$@" < "${input:-/dev/null}" 2> stderr.txt)
  actual_status=$?
  actual_err=$(cat stderr.txt)
  local ok=1
  [[ $actual_status == "$status" ]] || ok=0
  [[ $actual_out == "$out" ]] || ok=0
  if [[ -z $err ]]; then
    [[ -z $actual_err ]] || ok=0
  else
    [[ $actual_err == *"$err"* ]] || ok=0
  fi
  if [[ $ok == 1 ]]; then
    echo "ok   $name"
  else
    echo "FAIL $name: status $actual_status (want $status)"
    echo "     stdout: $actual_out"
    echo "     want:   $out"
    echo "     stderr: $actual_err"
    echo "     want:   ${err:-(nothing)}"
    failures=$((failures + 1))
  fi
}

# The tree as the library writes it: members in key order, compact, UTF-8.
printf ' {\n  "b" : [1, -2, 2.5, "\xc3\xa9\\u0041\\n", {"k": [true, false, null]}],\n  "a" : 1\n}\n' \
  > message.json
written='{"a":1,"b":[1,-2,2.5,"éA\n",{"k":[true,false,null]}]}'
expect "PrintsTheTreeOfAFile" 0 "$written" "" -- parse message.json
input=message.json expect "ReadsStandardInputForDash" 0 "$written" "" -- parse -

# Characters beyond the BMP survive the way through UTF-16 and back.
printf '{"s":"\xf0\x9f\x98\x80"}' > emoji.json
expect "KeepsCharactersBeyondTheBMP" 0 '{"s":"😀"}' "" -- parse emoji.json

# The text ends at its first zero unit, whatever follows.
printf '{"a":1}\x00{"b":' > cut.json
expect "CutsUTF8TextAtZeroUnit" 0 '{"a":1}' "" -- parse cut.json

# --utf16: the bytes of the wire, UTF-16LE units up to the first zero unit.
printf '{\x00"\x00a\x00"\x00:\x00"\x00\xe9\x00"\x00}\x00\x00\x00x\x00' > wire.bin
expect "ReadsUTF16LEWithUTF16" 0 '{"a":"é"}' "" -- parse --utf16 wire.bin
input=wire.bin expect "ReadsUTF16LEFromStandardInput" 0 '{"a":"é"}' "" -- parse --utf16 -
expect "UTF16BytesAreNoUTF8" 2 "" "wire.bin: not valid UTF-8" -- parse wire.bin

# Texts the reader refuses.
printf '[1,2]' > array.json
expect "RefusesTopLevelArray" 1 "" "array.json: not a JSON object message" -- parse array.json
printf '{"a":1} x' > trailing.json
expect "RefusesTextAfterObject" 1 "" "trailing.json: not a JSON object message" \
  -- parse trailing.json
printf '{"a":' > truncated.json
input=truncated.json expect "RefusesTruncatedStandardInput" 1 "" \
  "standard input: not a JSON object message" -- parse -
printf '\x00{"a":1}' > leadingzero.json
expect "RefusesTextCutToNothing" 1 "" "leadingzero.json: not a JSON object message" \
  -- parse leadingzero.json
: > empty.json
expect "RefusesEmptyFile" 1 "" "empty.json: not a JSON object message" -- parse empty.json

# Input that cannot be read as text at all.
printf '{"a":"\xff"}' > invalid.json
expect "RejectsInvalidUTF8" 2 "" "invalid.json: not valid UTF-8" -- parse invalid.json
printf '{"a":"\xed\xa0\x80"}' > surrogate.json
expect "RejectsEncodedSurrogate" 2 "" "surrogate.json: not valid UTF-8" -- parse surrogate.json
expect "NamesMissingFileAndReason" 2 "" "cannot read missing.json: No such file or directory" \
  -- parse missing.json
mkdir -p directory
expect "NamesDirectoryAndReason" 2 "" "cannot read directory: Is a directory" -- parse directory

# The command line.
help=$("$quillrpc" --help 2>&1)
if [[ $? == 0 && $help == *parse* ]]; then echo "ok   HelpListsParse"; else
  echo "FAIL HelpListsParse: $help"; failures=$((failures + 1)); fi
help=$("$quillrpc" parse --help 2>&1)
if [[ $? == 0 && $help == *--utf16* && $help == *FILE* ]]; then echo "ok   ParseHelpExplainsOptions"
else echo "FAIL ParseHelpExplainsOptions: $help"; failures=$((failures + 1)); fi
expect "SubcommandIsRequired" 2 "" "subcommand is required" --
expect "FileIsRequired" 2 "" "FILE is required" -- parse
expect "UnknownOptionIsBadUsage" 2 "" "--strict" -- parse --strict message.json

if [[ $failures != 0 ]]; then
  echo "$failures case(s) failed"
  exit 1
fi
