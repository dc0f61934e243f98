#!/usr/bin/env bash
# End-to-end cases of the quillrpc tool, one per CTest test:
#   EndToEndTest.sh QUILLRPC CASE
# Each case that needs a server starts `quillrpc serve` on a socket in a fresh directory and
# stops it (by its pid) when the case ends. Every command is bounded in time; a --timeout of an
# hour shows that a command ends by itself, not by waiting out its --timeout.
set -euo pipefail
quillrpc=$1
case_name=$2

dir=$(mktemp -d)
server_pid=
client_pid=
cleanup() {
  for pid in "$server_pid" "$client_pid"; do
    if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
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

# start_server [SERVE_OPTIONS...]
start_server() {
  "$quillrpc" serve --listen "$spec" "$@" >"$dir/serve.out" 2>"$dir/serve.err" &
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

# wait_for COUNT FILE PATTERN: waits until FILE has COUNT lines that match PATTERN.
wait_for() {
  for _ in $(seq 300); do
    [[ $(grep -Ec -- "$3" "$2" 2>/dev/null) -ge $1 ]] && return 0
    sleep 0.1
  done
  fail "$2 never had $1 lines matching '$3'"
}

# cancelled_in_log LOG METHOD: the last request for METHOD in the server's RPC log has an
# rpc.cancel naming its id on its own session (ids count per session).
cancelled_in_log() {
  awk -v method="\"method\":\"$2\"" '
    /^\[/ { session = $0; sub(/.* sessid=/, "", session); sub(/ .*/, "", session); next }
    index($0, method) && match($0, /^\{"id":[0-9]+/) {
      request = session " " substr($0, 7, RLENGTH - 6)
    }
    match($0, /"method":"rpc\.cancel","params":\[\{"id":[0-9]+/) {
      text = substr($0, RSTART, RLENGTH); sub(/.*:/, "", text); cancel[session " " text] = 1
    }
    END { exit (request != "" && (request in cancel)) ? 0 : 1 }
  ' "$1"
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
    # Without --count, the server's end of the exchange is the normal end.
    run 0 exchange --connect "$spec" count '[2]' --timeout 3600000
    expect_out $'1\n2'
    run 0 exchange --connect "$spec" ticker '[2]' --push tick:1 --timeout 3600000
    expect_out $'push tick [1]\npush tick [2]\n2'
    run 2 exchange --connect "$spec" count '[2]' --count 3 --timeout 3600000
    expect_out $'1\n2'
    expect_err_match '^quillrpc: 2 of 3 answers to count, then the server ended the exchange$'
    # An exchange that fails is answered with its error and ended.
    while IFS='|' read -r method params error; do
      run 1 exchange --connect "$spec" "$method" "$params" --timeout 3600000
      expect_err_match "$error"
      [[ ! -s "$dir/out" ]] || fail "$method $params printed '$(cat "$dir/out")'"
    done <<'EOF'
nosuch|[1]|^error -10002: Unknown request
count|[1, 2]|^error -10003: Expected 1 parameters, got 2
count|["x"]|^error 1: count takes a number from 0 to 100000$
ticker|[-1]|^error 1: ticker takes a number from 0 to 100000$
sleep|[1]|^error 2: sleep answers requests only
EOF
    stop_server INT
    ;;
  notify)
    start_server
    run 0 notify --connect "$spec" note '["hello"]'
    # notify returns once the server has taken the notification.
    grep -qx 'note \["hello"\]' "$dir/serve.out" || fail "the server did not print the note"
    stop_server TERM
    ;;
  deadline)
    export TMPDIR=$dir
    start_server --log
    log=$(sed -n 's/^quillrpc serve: RPC log in //p' "$dir/serve.out")
    run 1 call --connect "$spec" --deadline 200 --timeout 3600000 sleep '[3600000]'
    expect_err_match '^error -10005: RPC deadline exceeded$'
    [[ ! -s "$dir/out" ]] || fail "the expired call printed '$(cat "$dir/out")'"
    grep -Eq '^\{"id":[0-9]+,"method":"sleep","params":\[3600000\],"rpc\.timeout":[0-9]+\}$' \
      "$log" || fail "the server's RPC log shows no sleep request with rpc.timeout"
    # Calls that end before their deadlines are not touched by them.
    run 0 call --connect "$spec" --deadline 3600000 sleep '[10]'
    expect_out 10
    run 0 exchange --connect "$spec" --deadline 3600000 count '[2]'
    expect_out $'1\n2'
    run 2 call --connect "$spec" --deadline -1 echo '[1]'
    expect_err_match 'deadline'
    stop_server TERM
    ;;
  interrupt)
    # SIGINT or SIGTERM while call waits: the tool cancels the request on the server and makes
    # sure the server has read rpc.cancel before it exits with 128 + the signal's number.
    export TMPDIR=$dir
    start_server --log
    log=$(sed -n 's/^quillrpc serve: RPC log in //p' "$dir/serve.out")
    round=0
    for signal in INT:130 TERM:143; do
      round=$((round + 1))
      "$quillrpc" call --connect "$spec" --timeout 3600000 sleep '[3600000]' \
        >"$dir/out" 2>"$dir/err" &
      client_pid=$!
      # The tool watches the signals from before it sends the request.
      wait_for "$round" "$log" '"method":"sleep"'
      kill "-${signal%:*}" "$client_pid"
      timeout 30 tail --pid="$client_pid" -f /dev/null || fail "call did not stop on ${signal%:*}"
      status=0
      wait "$client_pid" || status=$?
      client_pid=
      [[ $status -eq ${signal#*:} ]] || fail "call exited with $status on ${signal%:*}"
      expect_err_match "^quillrpc: cancelled sleep on SIG${signal%:*}\$"
      [[ ! -s "$dir/out" ]] || fail "the cancelled call printed '$(cat "$dir/out")'"
      cancelled_in_log "$log" sleep || fail "the server's RPC log shows no rpc.cancel for sleep"
    done
    stop_server TERM
    ;;
  counters)
    # serve's counters on SIGUSR1 and as it stops; a client that goes takes its call along.
    export TMPDIR=$dir
    start_server --log --max-calls 1
    log=$(sed -n 's/^quillrpc serve: RPC log in //p' "$dir/serve.out")
    "$quillrpc" call --connect "$spec" --timeout 3600000 sleep '[3600000]' \
      >"$dir/sleep.out" 2>"$dir/sleep.err" &
    client_pid=$!
    wait_for 1 "$log" '"method":"sleep"'
    run 0 call --connect "$spec" add '[2, 3]'  # another session: its own limit
    expect_out 5
    kill -USR1 "$server_pid"
    wait_for 1 "$dir/serve.out" '^  server\.calls_in_progress 1$'
    grep -q '^  server\.requests 2$' "$dir/serve.out" || fail "no count of 2 requests"
    grep -q '^  network\.sessions_started 2$' "$dir/serve.out" || fail "no count of 2 sessions"
    # The client goes: its sleep is cancelled and stops waiting.
    kill -KILL "$client_pid"
    wait "$client_pid" 2>/dev/null || true
    client_pid=
    for _ in $(seq 100); do
      kill -USR1 "$server_pid"
      grep -q '^  server\.sessions_open 0$' "$dir/serve.out" && break
      sleep 0.1
    done
    stop_server TERM
    tail -n 21 "$dir/serve.out" | grep -q '^  server\.calls_in_progress 0$' ||
      fail "the exit counters still show a call in progress"
    tail -n 21 "$dir/serve.out" | grep -q '^  server\.sessions_started 2$' ||
      fail "the exit counters show no 2 sessions started"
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
    run 2 exchange --connect "$spec" count '[1]' --count -1
    expect_err_match '^--count: Value -1 is negative'
    run 2 serve --listen "$spec" --max-calls -1
    expect_err_match '^--max-calls: Value -1 is negative'
    run 2 nosuchcommand
    expect_err_match "^quillrpc: unknown subcommand 'nosuchcommand'; the subcommands are: parse, demo, serve, call, exchange, notify, list, ping, stats, bench, help$"
    run 0 --version
    expect_out "quillrpc 0.2.0"
    for command in demo serve call exchange notify list ping stats bench help; do
      run 0 "$command" --help
      grep -q "Exit status" "$dir/out" || fail "$command --help names no exit status"
      cp "$dir/out" "$dir/help.out"
      # help COMMAND prints what COMMAND --help prints.
      run 0 help "$command"
      cmp -s "$dir/out" "$dir/help.out" || fail "help $command differs from $command --help"
    done
    run 0 help
    grep -q '^  list ' "$dir/out" || fail "help lists no list subcommand"
    run 2 help nosuchcommand
    expect_err_match "^quillrpc: unknown subcommand 'nosuchcommand'; the subcommands are: parse, "
    ;;
  params-input)
    # PARAMS from the command line, standard input ("-") or a file ("@FILE"), with the place
    # and reason of a text that is no JSON array, and a short excerpt of it only.
    start_server
    printf '[{"from":\n "stdin"}]' | timeout 30 "$quillrpc" call --connect "$spec" echo - \
      >"$dir/out" 2>"$dir/err" || fail "call with PARAMS from standard input failed"
    expect_out '{"from":"stdin"}'
    printf '[2, 40]\n' >"$dir/params.json"
    run 0 call --connect "$spec" add "@$dir/params.json"
    expect_out 42
    printf '[2]' >"$dir/count.json"
    run 0 exchange --connect "$spec" count "@$dir/count.json"
    expect_out $'1\n2'
    run 2 call --connect "$spec" add "@$dir/missing.json"
    expect_err_match "^quillrpc: PARAMS: cannot read $dir/missing.json: No such file or directory$"
    { printf '[1,\n'; head -c 100000 /dev/zero | tr '\0' ' '; printf 'x]'; } >"$dir/long.json"
    run 2 call --connect "$spec" echo "@$dir/long.json"
    expect_err_match "^quillrpc: PARAMS from $dir/long.json is not one JSON array: at line 2, column 100001 \(near '\.\.\. +x]'\): Invalid value\.$"
    [[ $(wc -c <"$dir/err") -lt 300 ]] || fail "the message echoes more than an excerpt"
    while IFS='|' read -r params error; do
      run 2 call --connect "$spec" echo "$params"
      expect_err_match "$error"
    done <<'EOF'
[18446744073709551616]|column 2 .*: The number 18446744073709551616 does not fit in 64 bits\.$
[1, 1e400]|column 5 .*: Number too big to be stored in double\.$
[1, tru]|column 8 .*: Invalid value\.$
EOF
    stop_server TERM
    ;;
  json-errors)
    # --json reports a failure as one JSON object on stdout; the exit statuses stay.
    start_server
    run 1 call --json --connect "$spec" add '["two", 3]'
    expect_out '{"error":{"code":1,"message":"add takes two numbers"}}'
    [[ ! -s "$dir/err" ]] || fail "call --json wrote '$(cat "$dir/err")' on stderr"
    run 1 call --json --connect "$spec" --deadline 100 --timeout 3600000 sleep '[3600000]'
    expect_out '{"error":{"code":-10005,"message":"RPC deadline exceeded"}}'
    run 2 call --json --connect "$spec" --timeout 200 sleep '[3000]'
    grep -Eq '^\{"error":\{"code":2,"message":"no answer to sleep from .* within 200 ms"\}\}$' \
      "$dir/out" || fail "call --json printed '$(cat "$dir/out")' for a timeout"
    run 2 call --json --connect "$spec" echo '[1'
    grep -Eq '^\{"error":\{"code":2,"message":"PARAMS is not one JSON array: .*"\}\}$' \
      "$dir/out" || fail "call --json printed '$(cat "$dir/out")' for bad PARAMS"
    run 2 stats --json --connect "$spec" --timeout 0
    grep -Eq '^\{"error":\{"code":2,"message":"--timeout: .*"\}\}$' "$dir/out" ||
      fail "stats --json printed '$(cat "$dir/out")' for bad usage"
    stop_server TERM
    run 2 ping --json "$spec"
    grep -Eq '^\{"error":\{"code":2,"message":"cannot connect to .*"\}\}$' "$dir/out" ||
      fail "ping --json printed '$(cat "$dir/out")' without a server"
    run 2 bench --json --connect "$spec" --seconds 0.1
    grep -Eq '^\{"error":\{"code":2,"message":".*"\}\}$' "$dir/out" ||
      fail "bench --json printed '$(cat "$dir/out")' without a server"
    ;;
  introspection)
    # list, ping and stats ask serve's built-in methods; SPEC may stand in for --connect.
    start_server
    run 0 list "$spec"
    grep -qx 'add request 2 (any, any) -> any' "$dir/out" || fail "list printed '$(cat "$dir/out")'"
    grep -qx 'count exchange 1 (any) -> number' "$dir/out" || fail "list shows no exchange count"
    grep -qx 'ticker exchange 1' "$dir/out" || fail "list shows no exchange ticker"
    grep -qx 'note notification 1 (any) -> null' "$dir/out" || fail "list shows no notification"
    ! grep -q '^rpc\.' "$dir/out" || fail "list shows the built-in methods"
    run 0 list --json --connect "$spec"
    grep -q '^\[.*{"kind":"request","name":"add","paramTypes":\["any","any"\],"params":2,"resultType":"any"}' \
      "$dir/out" || fail "list --json printed '$(cat "$dir/out")'"
    run 0 ping "$spec"
    expect_out "serve 0.2.0 serving"
    run 0 ping --json "$spec"
    expect_out '{"health":"serving","name":"serve","version":"0.2.0"}'
    run 0 call --connect "$spec" add '[2, 3]'
    run 1 call --connect "$spec" add '["two", 3]'
    run 0 stats "$spec"
    grep -Eq '^method +calls +errors +in flight +p50 ms +p99 ms$' "$dir/out" ||
      fail "stats printed no header: '$(cat "$dir/out")'"
    grep -Eq '^add +2 +1 +0 +[0-9]+\.[0-9]{3} +[0-9]+\.[0-9]{3}$' "$dir/out" ||
      fail "stats printed '$(cat "$dir/out")'"
    run 0 stats --json "$spec"
    grep -Eq '"calls":2,"errors":\{"1":1\},"inFlight":0,"kind":"request","latency":\{' \
      "$dir/out" || fail "stats --json printed '$(cat "$dir/out")'"
    stop_server TERM
    ;;
  frame-limit)
    # An answer over the server's frame limit is answered -10009 instead, on a session that
    # stays open; one over the tool's own limit closes the connection, and the tool says so.
    start_server --max-message-bytes 65536
    run 0 call --connect "$spec" repeat '["x", 30000]'
    run 1 call --connect "$spec" --timeout 3600000 repeat '["x", 40000]'
    expect_err_match "^error -10009: Answer too large: 80042 bytes, over the limit of 65536$"
    run 2 call --connect "$spec" --max-message-bytes 4096 --timeout 3600000 repeat '["x", 3000]'
    expect_err_match "^quillrpc: the connection to $spec ended before repeat was answered: the answer was over this tool's frame limit of 4096 bytes$"
    stop_server TERM
    ;;
  metrics)
    # serve --metrics answers GET /metrics in the Prometheus text format over HTTP/1.1, on a
    # unix: socket or on loopback TCP (port 0: a free one, which serve names).
    command -v curl >/dev/null || fail "curl is missing (scripts/install-deps.sh test)"
    for metrics in "unix:$dir/metrics.sock" tcp:0; do
      start_server --metrics "$metrics"
      url=$(sed -n 's|^quillrpc serve: metrics on tcp:\(.*\)$|http://\1/metrics|p' "$dir/serve.out")
      how=(--unix-socket "$dir/metrics.sock")
      [[ -z "$url" ]] || how=()
      url=${url:-http://localhost/metrics}
      run 0 call --connect "$spec" add '[2, 3]'
      timeout 30 curl -sS -i "${how[@]}" "$url" >"$dir/out" || fail "GET $url failed"
      tr -d '\r' <"$dir/out" >"$dir/http"
      head -n 1 "$dir/http" | grep -qx 'HTTP/1.1 200 OK' || fail "GET /metrics: '$(head -n 1 "$dir/http")'"
      grep -qix 'content-type: text/plain; version=0.0.4' "$dir/http" ||
        fail "GET /metrics has no Prometheus content type"
      grep -qx 'quillmarshal_server_calls_total{method="add",kind="request"} 1' "$dir/http" ||
        fail "GET /metrics shows no call of add: '$(cat "$dir/http")'"
      for request in "GET ${url%/metrics}/other 404" "POST $url 405" "GET $url?x=1 200"; do
        read -r method target status <<<"$request"
        code=$(timeout 30 curl -sS -o /dev/null -w '%{http_code}' -X "$method" "${how[@]}" "$target")
        [[ $code == "$status" ]] || fail "$method $target answered $code, expected $status"
      done
      stop_server TERM
      [[ ! -e "$dir/metrics.sock" ]] || fail "serve left the metrics socket behind"
    done
    run 2 serve --listen "$spec" --metrics tcp:192.0.2.1:9100
    expect_err_match 'needs --insecure'
    ;;
  demo)
    run 0 demo
    grep -q '^   client -> server  {"id":[0-9]*,"method":"add","params":\[2,3\]}$' "$dir/out" ||
      fail "the demo did not show the request"
    grep -q '^   server -> client  {"method":"tick","params":\[1\],"push":true}$' "$dir/out" ||
      fail "the demo did not show the push"
    grep -q '^   end callback: exchange [0-9]* ended$' "$dir/out" ||
      fail "the demo did not show the end of the exchange"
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
