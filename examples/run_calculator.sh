#!/usr/bin/env bash
# Starts the calculator server on a socket in a fresh directory, runs the client against it,
# checks what the client prints and stops the server with SIGTERM.
#   run_calculator.sh SERVER CLIENT
set -euo pipefail
server=$1
client=$2

dir=$(mktemp -d)
server_pid=
cleanup() {
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

spec="unix:$dir/calculator.sock"
"$server" "$spec" >"$dir/server.out" 2>&1 &
server_pid=$!

# The server prints its first line once it listens.
for _ in $(seq 100); do
  grep -q "^calculator listening on $spec\$" "$dir/server.out" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$dir/server.out"; echo "server died" >&2; exit 1; }
  sleep 0.1
done
grep -q "^calculator listening" "$dir/server.out" || { echo "server did not start" >&2; exit 1; }

timeout 20 "$client" "$spec" >"$dir/client.out"
expected='2 + 3 -> 5.0
7 - 10 -> -3.0
6 * 7 -> 42.0
1 / 4 -> 0.25
1 / 0 -> error 1: division by zero'
if [[ "$(cat "$dir/client.out")" != "$expected" ]]; then
  echo "unexpected client output:" >&2
  cat "$dir/client.out" >&2
  exit 1
fi

kill -TERM "$server_pid"
status=0
timeout 10 tail --pid="$server_pid" -f /dev/null || { echo "server did not stop" >&2; exit 1; }
wait "$server_pid" || status=$?
server_pid=
[[ $status -eq 0 ]] || { echo "server exited with $status" >&2; cat "$dir/server.out" >&2; exit 1; }
[[ ! -e "$dir/calculator.sock" ]] || { echo "server left its socket behind" >&2; exit 1; }
echo "calculator example: ok"
