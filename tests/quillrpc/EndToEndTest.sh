#!/usr/bin/env bash
# End-to-end cases of the quillrpc tool, one per CTest test:
#   EndToEndTest.sh QUILLRPC CASE
# Each case that needs a server starts `quillrpc serve` on a socket in a fresh directory and
# stops it (by its pid) when the case ends. Every command is bounded in time.
set -euo pipefail
quillrpc=$1
case_name=$2

dir=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
spec="unix:$dir/quillrpc.sock"

fail() {
  echo "FAIL ($case_name): $*" >&2
  exit 1
}

# run EXPECTED_STATUS ARGS...: runs the tool with a time bound; its stdout and stderr are in
# $dir/out and $dir/err.
run() {
  local expected=$1
  shift
  local status=0
  timeout 30 "$quillrpc" "$@" >"$dir/out" 2>"$dir/err" || status=$?
  if [[ $status -ne $expected ]]; then
    echo "--- stdout"; cat "$dir/out"; echo "--- stderr"; cat "$dir/err"
    fail "quillrpc $* exited with $status, expected $expected"
  fi
}

expect_out() {
  [[ "$(cat "$dir/out")" == "$1" ]] || fail "stdout was '$(cat "$dir/out")', expected '$1'"
}

expect_err_match() {
  grep -Eq -- "$1" "$dir/err" || fail "stderr '$(cat "$dir/err")' does not match '$1'"
}

start_server() {
  "$quillrpc" serve --listen "$spec" >"$dir/serve.out" 2>"$dir/serve.err" &
  server_pid=$!
  for _ in $(seq 100); do
    grep -q "^quillrpc serve: listening on $spec\$" "$dir/serve.out" && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$dir/serve.out" "$dir/serve.err" >&2
  fail "the server did not start"
}

# stop_server SIGNAL: the server must end with status 0 and remove its socket.
stop_server() {
  kill "-$1" "$server_pid"
  timeout 10 tail --pid="$server_pid" -f /dev/null || fail "the server did not stop on $1"
  local status=0
  wait "$server_pid" || status=$?
  server_pid=
  [[ $status -eq 0 ]] || fail "the server exited with $status on $1"
  [[ ! -e "$dir/quillrpc.sock" ]] || fail "the server left its socket behind"
  grep -q "^quillrpc serve: stopping on SIG$1\$" "$dir/serve.out" || fail "no stop message"
}

case "$case_name" in
  call)
    start_server
    run 0 call --connect "$spec" echo '[{"a":[1,-2,2.5,"x\"y",null,true]}]'
    expect_out '{"a":[1,-2,2.5,"x\"y",null,true]}'
    run 0 call --connect "$spec" add '[2, 3]'
    expect_out 5
    run 1 call --connect "$spec" fail '["disk full"]'
    expect_err_match "^error -10000: Got std::exception 'disk full'"
    run 1 call --connect "$spec" nosuch
    expect_err_match '^error -10002: Unknown request'
    run 1 call --connect "$spec" add '["two", 3]'
    expect_err_match '^error 1: add takes two numbers$'
    stop_server TERM
    ;;
  exchange)
    start_server
    run 0 exchange --connect "$spec" count '[3]' --count 3
    expect_out $'1\n2\n3'
    run 0 exchange --connect "$spec" ticker '[2]' --push tick:1 --count 1
    expect_out $'push tick [1]\npush tick [2]\n2'
    # Without --count, a quiet spell of --timeout ends the exchange normally.
    run 0 exchange --connect "$spec" count '[2]' --timeout 1000
    expect_out $'1\n2'
    run 2 exchange --connect "$spec" count '[2]' --count 3 --timeout 1000
    expect_err_match '2 of 3 answers'
    stop_server INT
    ;;
  notify)
    start_server
    run 0 notify --connect "$spec" note '["hello"]'
    # notify returns once the server has taken the notification.
    grep -qx 'note \["hello"\]' "$dir/serve.out" || fail "the server did not print the note"
    stop_server TERM
    ;;
  connection-failure)
    run 2 call --connect "unix:$dir/nobody.sock" echo '[1]'
    expect_err_match "^quillrpc: cannot connect to unix:$dir/nobody.sock: "
    ;;
  timeout)
    start_server
    run 2 call --connect "$spec" --timeout 200 sleep '[3000]'
    expect_err_match '^quillrpc: no answer to sleep from .* within 200 ms$'
    # The server answers later from its timer; another client is served meanwhile.
    run 0 call --connect "$spec" sleep '[50]'
    expect_out 50
    stop_server TERM
    ;;
  usage)
    run 2 call --connect "$spec" echo '[1], "p": [2]'
    expect_err_match 'is not one JSON array'
    run 2 call --connect "$spec" echo '{"a":1}'
    run 2 call --connect "$spec" echo '[1]' --push tick
    expect_err_match 'is not NAME:N'
    run 2 call
    run 2 nosuchcommand
    for command in demo serve call exchange notify bench; do
      run 0 "$command" --help
      grep -q "Exit status" "$dir/out" || fail "$command --help names no exit status"
    done
    ;;
  demo)
    run 0 demo
    grep -q '^   client -> server  {"id":[0-9]*,"method":"add","params":\[2,3\]}$' "$dir/out" ||
      fail "the demo did not show the request"
    grep -q '^   server -> client  {"method":"tick","params":\[1\],"push":true}$' "$dir/out" ||
      fail "the demo did not show the push"
    grep -q '^   error callback: -10003 ' "$dir/out" || fail "the demo did not show -10003"
    grep -q '^Done' "$dir/out" || fail "the demo did not finish"
    ;;
  demo-unix-log)
    export TMPDIR=$dir
    run 0 demo --listen "$spec" --log
    log=$(sed -n 's/^RPC log of the server: //p' "$dir/out")
    [[ -n "$log" && -s "$log" ]] || fail "no RPC log of the server at '$log'"
    grep -q '"method":"count"' "$log" || fail "the RPC log lacks the exchange"
    ;;
  bench)
    run 0 bench --seconds 1 --concurrency 4 --json
    [[ $(wc -l <"$dir/out") -eq 1 ]] || fail "bench --json printed more than one line"
    grep -Eq '^\{.*"calls":[1-9][0-9]*,.*"latency_us":\{"p50":[0-9.e+-]+,"p99":[0-9.e+-]+,"p99_9":[0-9.e+-]+\}.*\}$' \
      "$dir/out" || fail "bench --json printed '$(cat "$dir/out")'"
    start_server
    run 0 bench --connect "$spec" --seconds 0.5
    grep -q 'calls/s' "$dir/out" || fail "bench printed no rate"
    stop_server TERM
    ;;
  *)
    fail "unknown case"
    ;;
esac
echo "quillrpc $case_name: ok"
