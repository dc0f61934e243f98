#!/usr/bin/env bash
# Round trips of quillmarshal against gRPC and against a raw ping-pong floor, and the memory
# that open sessions and pending requests hold; prints one markdown table.
#
#   bench/rpc/compare.sh [--seconds S] [--repeat R] [--build-dir DIR] [--sockets "unix tcp"]
#                        [--no-grpc]
#
# Builds the programs of bench/rpc (Release, in DIR, default build/benchrpc) where needed,
# then runs each client against its own server, as two processes, one pair at a time, over
# each socket kind: S measured seconds (default 2) after half a second of warm-up, calls of
# 100 bytes of payload each way, K calls kept in flight on one session (one socket, one gRPC
# channel). The whole series runs R times (default 3), so that a busy spell of the machine
# does not fall on one implementation only; each row is the run with the median calls/s.
# Implementations:
#   raw            bench_rpc_raw_*: length-prefixed frames echoed on a blocking socket
#   quillmarshal   bench_rpc_quill_*: RPCClient and RPCServer on the transport's Network
#                  with its default options; quillmarshal-io1 with one I/O thread per end
#   grpc-sync      gRPC's synchronous API: K client threads, the synchronous service
#   grpc-callback  gRPC's callback API on both ends
#
# The gRPC peer needs Debian's gRPC and protobuf development packages. They are a benchmark
# peer only, so scripts/install-deps.sh leaves them out; install them by hand:
#   apt-get install libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
# Without them (or with --no-grpc) the gRPC rows and the targets measured against them are
# left out.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build="$root/build/benchrpc"
seconds=2
repeat=3
sockets="unix tcp"
grpc=auto
command_line="bench/rpc/compare.sh${*:+ $*}"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --sockets) sockets=$2; shift 2 ;;
    --no-grpc) grpc=off; shift ;;
    *) echo "usage: $0 [--seconds S] [--repeat R] [--build-dir DIR] [--sockets \"unix tcp\"]" \
            "[--no-grpc]" >&2
       exit 2 ;;
  esac
done
if [[ $grpc == auto ]]; then
  if command -v grpc_cpp_plugin >/dev/null && [[ -d /usr/include/grpcpp ]]; then
    grpc=on
  else
    echo "compare.sh: gRPC not installed; its rows are left out (see the header of $0)" >&2
    grpc=off
  fi
fi

targets=(bench_rpc_raw_server bench_rpc_raw_client bench_rpc_quill_server
         bench_rpc_quill_client bench_rpc_memory)
[[ $grpc == on ]] && targets+=(bench_rpc_grpc_server bench_rpc_grpc_client)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DQUILLMARSHAL_BUILD_BENCHMARKS=ON "-DQUILLMARSHAL_BENCH_GRPC=${grpc^^}" >/dev/null
cmake --build "$build" --target "${targets[@]}" >/dev/null
bin="$build/bench/rpc"

work=$(mktemp -d)
server_pid=
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
results="$work/results"
: >"$results"
failed=0

# start_server PROGRAM SPEC ARGS...: starts it and sets $spec to where it listens.
start_server() {
  local program=$1 listen=$2
  shift 2
  "$bin/$program" --listen "$listen" "$@" >"$work/server.out" 2>"$work/server.err" &
  server_pid=$!
  for _ in $(seq 100); do
    spec=$(sed -n 's/^listening //p' "$work/server.out")
    [[ -n $spec ]] && return 0
    sleep 0.1
  done
  echo "compare.sh: $program did not start: $(cat "$work/server.err")" >&2
  exit 1
}

stop_server() {
  kill "$server_pid"
  wait "$server_pid" || true
  server_pid=
}

# run_clients PROGRAM "K..." ARGS...: one run per K against the server at $spec.
run_clients() {
  local program=$1 inflights=$2
  shift 2
  for k in $inflights; do
    if ! "$bin/$program" --connect "$spec" --inflight "$k" --seconds "$seconds" "$@" \
        >>"$results"; then
      echo "compare.sh: $program --inflight $k failed" >&2
      failed=1
    fi
  done
}

for round in $(seq "$repeat"); do
  for socket in $sockets; do
    case $socket in
      unix) listen() { echo "unix:$work/$1.sock"; } ;;
      tcp) listen() { echo "tcp:127.0.0.1:0"; } ;;
      *) echo "compare.sh: unknown socket kind $socket" >&2; exit 2 ;;
    esac
    echo "compare.sh: round $round of $repeat, $socket" >&2
    start_server bench_rpc_raw_server "$(listen raw)"
    run_clients bench_rpc_raw_client "1 16"
    stop_server
    start_server bench_rpc_quill_server "$(listen quill)"
    run_clients bench_rpc_quill_client "1 16"
    stop_server
    start_server bench_rpc_quill_server "$(listen quill)" --threads 1
    run_clients bench_rpc_quill_client "1 16" --threads 1
    stop_server
    if [[ $grpc == on ]]; then
      for api in sync callback; do
        start_server bench_rpc_grpc_server "$(listen grpc)" --api "$api"
        run_clients bench_rpc_grpc_client "1 16 64" --api "$api"
        stop_server
      done
    fi
  done
done
for measure in "--sessions 1000" "--pending 100000"; do
  # shellcheck disable=SC2086  # two words on purpose
  "$bin/bench_rpc_memory" $measure >>"$results" || failed=1
done

echo "Command: \`$command_line\` ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores," \
  "load average $(cut -d' ' -f1-3 /proc/loadavg), payload 100 bytes, median of $repeat runs" \
  "of ${seconds} s per row)"
echo
awk '
  function field(line, name,   f, i, kv) {
    split(line, f, " ")
    for (i = 2; i in f; ++i) { split(f[i], kv, "="); if (kv[1] == name) return kv[2] }
    return ""
  }
  function ratio(a, b) { return b > 0 ? sprintf("%.2fx", a / b) : "n/a" }
  function verdict(ok) { return ok ? "met" : "**missed**" }
  $1 == "result" {
    key = field($0, "socket") SUBSEP field($0, "impl") SUBSEP field($0, "inflight")
    if (!(key in runs)) { order[++keys] = key; runs[key] = 0 }
    line[key, ++runs[key]] = $0
  }
  $1 == "memory" { memory[++m] = $0 }
  END {
    # Each configuration is represented by its run with the median calls/s.
    for (o = 1; o <= keys; ++o) {
      key = order[o]; count = runs[key]
      for (a = 1; a <= count; ++a) for (b = a + 1; b <= count; ++b)
        if (field(line[key, b], "calls_per_s") + 0 < field(line[key, a], "calls_per_s") + 0) {
          t = line[key, a]; line[key, a] = line[key, b]; line[key, b] = t
        }
      chosen = line[key, int((count + 1) / 2)]
      split(key, part, SUBSEP); s = part[1]; i = part[2]; k = part[3]
      rate[key] = field(chosen, "calls_per_s") + 0; p50[key] = field(chosen, "p50_us") + 0
      rows[o] = sprintf("| %s | %s | %s | %d | %.1f | %.1f | %.1f |", s, i, k, rate[key],
                        p50[key], field(chosen, "p99_us"), field(chosen, "p999_us"))
      if (!(s in seen)) { seen[s] = 1; socket[++sockets] = s }
      if (i ~ /^grpc/) {
        if (!(s in bestRate) || rate[key] > bestRate[s]) {
          bestRate[s] = rate[key]; bestRateName[s] = i " x" k
        }
        if (k == 1 && (!(s in bestP50) || p50[key] < bestP50[s])) {
          bestP50[s] = p50[key]; bestP50Name[s] = i
        }
      }
    }
    print "| socket | implementation | in flight | calls/s | p50 µs | p99 µs | p99.9 µs |"
    print "|---|---|---:|---:|---:|---:|---:|"
    for (o = 1; o <= keys; ++o) print rows[o]
    print ""
    print "| socket | implementation | target | measured | reference | ratio | needed | |"
    print "|---|---|---|---:|---:|---:|---:|---|"
    for (o = 1; o <= sockets; ++o) {
      s = socket[o]
      for (v = 1; v <= 2; ++v) {
        q = v == 1 ? "quillmarshal" : "quillmarshal-io1"
        if (!((s SUBSEP q SUBSEP 1) in p50)) continue
        q1 = p50[s, q, 1]; q16 = rate[s, q, 16]; r1 = p50[s, "raw", 1]; r16 = rate[s, "raw", 16]
        if (s in bestP50)
          printf "| %s | %s | p50, 1 in flight, vs %s | %.1f µs | %.1f µs | %s | <= 0.40x | %s |\n",
                 s, q, bestP50Name[s], q1, bestP50[s], ratio(q1, bestP50[s]),
                 verdict(q1 <= 0.4 * bestP50[s])
        printf "| %s | %s | p50, 1 in flight, vs raw | %.1f µs | %.1f µs | %s | <= 2.50x | %s |\n",
               s, q, q1, r1, ratio(q1, r1), verdict(q1 <= 2.5 * r1)
        if (s in bestRate)
          printf "| %s | %s | calls/s, 16 in flight, vs gRPC best (%s) | %d | %d | %s | >= 5.00x | %s |\n",
                 s, q, bestRateName[s], q16, bestRate[s], ratio(q16, bestRate[s]),
                 verdict(q16 >= 5 * bestRate[s])
        printf "| %s | %s | calls/s, 16 in flight, vs raw | %d | %d | %s | >= 0.30x | %s |\n",
               s, q, q16, r16, ratio(q16, r16), verdict(q16 >= 0.3 * r16)
      }
    }
    print ""
    print "| memory (unix socket) | count | RSS before KiB | RSS after KiB | RSS per item" \
          " | heap in use per item |"
    print "|---|---:|---:|---:|---:|---:|"
    for (r = 1; r <= m; ++r) {
      server = field(memory[r], "end") == "server"
      each = server ? "session" : "request"
      printf "| %s | %d | %d | %d | %d bytes | %d bytes |\n",
             server ? "RPCServer, open sessions (one call made on each)" : \
                      "RPCClient, pending requests",
             field(memory[r], server ? "sessions" : "pending"), field(memory[r], "rss_before_kib"),
             field(memory[r], "rss_after_kib"), field(memory[r], "bytes_per_" each),
             field(memory[r], "heap_per_" each)
    }
  }
' "$results"
exit $failed
