#!/usr/bin/env bash
# Round trips of quillmarshal against gRPC and against a raw ping-pong floor, and the memory
# that open sessions and pending requests hold; prints markdown tables.
#
#   bench/rpc/compare.sh [--seconds S] [--repeat R] [--build-dir DIR] [--sockets "unix tcp"]
#                        [--groups "base large sessions pipeline"] [--no-grpc]
#
# Builds the programs of bench/rpc (Release, in DIR, default build/benchrpc; a DIR configured
# already is only built, as it is configured) where needed, then runs each client against its
# own server, as two processes, one pair at a time, over each socket kind: S measured seconds
# (default 2) after half a second of warm-up. The whole series runs R times (default 3), so
# that a busy spell of the machine does not fall on one implementation only; each row is the
# run with the median calls/s. The groups (default all of them):
#   base       calls of 100 bytes each way, K in flight on one session (one socket, one gRPC
#              channel), and the memory probes
#   large      payloads of 10 KB, 100 KB and 1 MB, 1 in flight on one session
#   sessions   100 and 1000 sessions, 1 call in flight on each, 100 bytes (raw with its epoll
#              server, quillmarshal, gRPC's callback API)
#   pipeline   8 calls in flight on one session, 100 bytes (16 too when base does not run)
# Implementations:
#   raw            bench_rpc_raw_*: length-prefixed frames echoed on plain sockets
#   quillmarshal   bench_rpc_quill_*: RPCClient and RPCServer on the transport's Network
#                  with its default options; quillmarshal-io1 with one I/O thread per end
#   grpc-sync      gRPC's synchronous API: K client threads per channel, the synchronous service
#   grpc-callback  gRPC's callback API on both ends
# After the table of every run come the targets of the base group against gRPC and raw, and
# "Targets", the ratios of the large, sessions and pipeline groups with what each must reach.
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
groups="base large sessions pipeline"
grpc=auto
command_line="bench/rpc/compare.sh${*:+ $*}"
usage() {
  echo "usage: $0 [--seconds S] [--repeat R] [--build-dir DIR] [--sockets \"unix tcp\"]" \
       "[--groups \"base large sessions pipeline\"] [--no-grpc]" >&2
  exit 2
}
while [[ $# -gt 0 ]]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --sockets) sockets=$2; shift 2 ;;
    --groups) groups=$2; shift 2 ;;
    --no-grpc) grpc=off; shift ;;
    *) usage ;;
  esac
done
for group in $groups; do
  case $group in
    base | large | sessions | pipeline) ;;
    *) echo "compare.sh: unknown group $group" >&2; usage ;;
  esac
done
runs() { [[ " $groups " == *" $1 "* ]]; }
if [[ $grpc == auto ]]; then
  if command -v grpc_cpp_plugin >/dev/null && [[ -d /usr/include/grpcpp ]]; then
    grpc=on
  else
    echo "compare.sh: gRPC not installed; its rows are left out (see the header of $0)" >&2
    grpc=off
  fi
fi

if [[ ! -f $build/CMakeCache.txt ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DQUILLMARSHAL_BUILD_BENCHMARKS=ON "-DQUILLMARSHAL_BENCH_GRPC=${grpc^^}" >/dev/null
elif [[ $grpc == on ]] && ! grep -q '^QUILLMARSHAL_BENCH_GRPC:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "compare.sh: $build is configured without QUILLMARSHAL_BENCH_GRPC; no gRPC rows" >&2
  grpc=off
fi
targets=(bench_rpc_raw_server bench_rpc_raw_client bench_rpc_quill_server
         bench_rpc_quill_client bench_rpc_memory)
[[ $grpc == on ]] && targets+=(bench_rpc_grpc_server bench_rpc_grpc_client)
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
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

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
      echo "compare.sh: $program --inflight $k $* failed" >&2
      failed=1
    fi
  done
}

# run_shapes SERVER-ARGS -- CLIENT-ARGS: each shape of the chosen groups but base, against
# a server started with SERVER-ARGS; CLIENT-ARGS name the client and its fixed arguments.
# The raw floor's sessions shape runs against its epoll server, which start_shapes gives
# separately.
run_shapes() {
  local program=$1
  shift
  if runs large; then
    for payload in 10000 100000 1000000; do
      run_clients "$program" 1 --payload "$payload" "$@"
    done
  fi
  if runs pipeline; then
    if runs base; then
      run_clients "$program" 8 "$@"
    else
      run_clients "$program" "8 16" "$@"
    fi
  fi
}

cores=$(getconf _NPROCESSORS_ONLN)
for round in $(seq "$repeat"); do
  for socket in $sockets; do
    case $socket in
      unix) listen() { echo "unix:$work/$1.sock"; } ;;
      tcp) listen() { echo "tcp:127.0.0.1:0"; } ;;
      *) echo "compare.sh: unknown socket kind $socket" >&2; exit 2 ;;
    esac
    echo "compare.sh: round $round of $repeat, $socket" >&2
    start_server bench_rpc_raw_server "$(listen raw)"
    runs base && run_clients bench_rpc_raw_client "1 16"
    run_shapes bench_rpc_raw_client
    stop_server
    if runs sessions; then
      start_server bench_rpc_raw_server "$(listen raw)" --threads "$cores"
      for sessions in 100 1000; do run_clients bench_rpc_raw_client 1 --sessions "$sessions"; done
      stop_server
    fi
    start_server bench_rpc_quill_server "$(listen quill)"
    runs base && run_clients bench_rpc_quill_client "1 16"
    run_shapes bench_rpc_quill_client
    if runs sessions; then
      for sessions in 100 1000; do run_clients bench_rpc_quill_client 1 --sessions "$sessions"; done
    fi
    stop_server
    if runs base; then
      start_server bench_rpc_quill_server "$(listen quill)" --threads 1
      run_clients bench_rpc_quill_client "1 16" --threads 1
      stop_server
    fi
    if [[ $grpc == on ]]; then
      for api in sync callback; do
        start_server bench_rpc_grpc_server "$(listen grpc)" --api "$api"
        runs base && run_clients bench_rpc_grpc_client "1 16 64" --api "$api"
        run_shapes bench_rpc_grpc_client --api "$api"
        if runs sessions && [[ $api == callback ]]; then
          for sessions in 100 1000; do
            run_clients bench_rpc_grpc_client 1 --api "$api" --sessions "$sessions"
          done
        fi
        stop_server
      done
    fi
  done
done
if runs base; then
  for measure in "--sessions 1000" "--pending 100000"; do
    # shellcheck disable=SC2086  # two words on purpose
    "$bin/bench_rpc_memory" $measure >>"$results" || failed=1
  done
fi

echo "Command: \`$command_line\` ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores," \
  "load average $load_before before and $(cut -d' ' -f1-3 /proc/loadavg) after," \
  "median of $repeat runs of ${seconds} s per row)"
echo
awk '
  function field(line, name,   f, i, kv) {
    split(line, f, " ")
    for (i = 2; i in f; ++i) { split(f[i], kv, "="); if (kv[1] == name) return kv[2] }
    return ""
  }
  function ratio(a, b) { return b > 0 ? sprintf("%.2fx", a / b) : "n/a" }
  function verdict(ok) { return ok ? "met" : "**missed**" }
  # The key of a shape: socket, implementation, in flight per session, sessions, payload.
  function shape(s, i, k, n, p) { return s SUBSEP i SUBSEP k SUBSEP n SUBSEP p }
  function measured(key) { return key in rate }
  function rateOf(key) { return key in rate ? rate[key] : 0 }
  function p50Of(key) { return key in p50 ? p50[key] : 0 }
  # Nanoseconds a call takes per byte of its payload, at 1 in flight.
  function perByte(key, payload) { return rate[key] > 0 ? 1e9 / rate[key] / payload : 0 }
  $1 == "result" {
    n = field($0, "sessions"); p = field($0, "payload")
    key = shape(field($0, "socket"), field($0, "impl"), field($0, "inflight"),
                n == "" ? 1 : n, p == "" ? 100 : p)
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
      split(key, part, SUBSEP); s = part[1]; i = part[2]; k = part[3]; n = part[4]; p = part[5]
      rate[key] = field(chosen, "calls_per_s") + 0; p50[key] = field(chosen, "p50_us") + 0
      cells = sprintf("%d | %.1f | %.1f | %.1f |", rate[key], p50[key], field(chosen, "p99_us"),
                      field(chosen, "p999_us"))
      if (n == 1 && p == 100) {
        rows[++baseRows] = sprintf("| %s | %s | %s | %s", s, i, k, cells)
      } else {
        shapes[++shapeRows] = sprintf("| %s | %s | %d | %s | %d | %s", s, i, n, k, p, cells)
      }
      if (!(s in seen)) { seen[s] = 1; socket[++sockets] = s }
      if (i ~ /^grpc/ && n == 1 && p == 100) {
        if (!(s in bestRate) || rate[key] > bestRate[s]) {
          bestRate[s] = rate[key]; bestRateName[s] = i " x" k
        }
        if (k == 1 && (!(s in bestP50) || p50[key] < bestP50[s])) {
          bestP50[s] = p50[key]; bestP50Name[s] = i
        }
      }
      # The peer of the large messages: the gRPC API that is fastest at that payload.
      if (i ~ /^grpc/ && n == 1 && k == 1 && p != 100) {
        if (!((s, p) in bestLarge) || rate[key] > rate[bestLarge[s, p]]) bestLarge[s, p] = key
      }
    }
    if (baseRows > 0) {
      print "| socket | implementation | in flight | calls/s | p50 µs | p99 µs | p99.9 µs |"
      print "|---|---|---:|---:|---:|---:|---:|"
      for (o = 1; o <= baseRows; ++o) print rows[o]
      print ""
    }
    if (shapeRows > 0) {
      print "| socket | implementation | sessions | in flight each | payload bytes | calls/s" \
            " | p50 µs | p99 µs | p99.9 µs |"
      print "|---|---|---:|---:|---:|---:|---:|---:|---:|"
      for (o = 1; o <= shapeRows; ++o) print shapes[o]
      print ""
    }
    targets = 0
    for (o = 1; o <= sockets; ++o) {
      s = socket[o]
      for (v = 1; v <= 2; ++v) {
        q = v == 1 ? "quillmarshal" : "quillmarshal-io1"
        q1key = shape(s, q, 1, 1, 100)
        if (!measured(q1key)) continue
        if (targets++ == 0) {
          print "| socket | implementation | target | measured | reference | ratio | needed | |"
          print "|---|---|---|---:|---:|---:|---:|---|"
        }
        q1 = p50Of(q1key); q16 = rateOf(shape(s, q, 16, 1, 100))
        r1 = p50Of(shape(s, "raw", 1, 1, 100)); r16 = rateOf(shape(s, "raw", 16, 1, 100))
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
    if (targets > 0) print ""
    print "Targets"
    print ""
    print "| socket | target | measured | reference | ratio | needed | |"
    print "|---|---|---:|---:|---:|---:|---|"
    for (o = 1; o <= sockets; ++o) {
      s = socket[o]; q = "quillmarshal"
      for (p = 10000; p <= 1000000; p *= 10) {
        ours = shape(s, q, 1, 1, p)
        if (!measured(ours) || !((s, p) in bestLarge)) continue
        peer = bestLarge[s, p]; split(peer, part, SUBSEP)
        a = perByte(ours, p); b = perByte(peer, p)
        size = p >= 1000000 ? p / 1000000 " MB" : p / 1000 " KB"
        printf "| %s | %s echo, 1 in flight: ns per byte vs %s | %.2f | %.2f | %s | <= 1.00x | %s |\n",
               s, size, part[2], a, b, ratio(a, b), verdict(b > 0 && a <= b)
      }
      for (n = 100; n <= 1000; n *= 10) {
        ours = shape(s, q, 1, n, 100); raw = shape(s, "raw", 1, n, 100)
        if (!measured(ours) || !measured(raw)) continue
        printf "| %s | %d sessions, 1 in flight each: calls/s vs raw | %d | %d | %s | >= 0.80x | %s |\n",
               s, n, rate[ours], rate[raw], ratio(rate[ours], rate[raw]),
               verdict(rate[ours] >= 0.8 * rate[raw])
      }
      q8 = shape(s, q, 8, 1, 100); q16 = shape(s, q, 16, 1, 100); r16 = shape(s, "raw", 16, 1, 100)
      if (measured(q8) && measured(q16)) {
        best = rate[q8] > rate[q16] ? rate[q8] : rate[q16]
        printf "| %s | 8 in flight: calls/s vs the best of 8 and 16 | %d | %d | %s | >= 0.95x | %s |\n",
               s, rate[q8], best, ratio(rate[q8], best), verdict(rate[q8] >= 0.95 * best)
      }
      if (measured(q16) && measured(r16))
        printf "| %s | 16 in flight: calls/s vs raw | %d | %d | %s | >= 0.50x | %s |\n",
               s, rate[q16], rate[r16], ratio(rate[q16], rate[r16]),
               verdict(rate[q16] >= 0.5 * rate[r16])
      q1 = shape(s, q, 1, 1, 100); r1 = shape(s, "raw", 1, 1, 100)
      if (measured(q1) && measured(r1))
        printf "| %s | p50, 1 in flight, vs raw | %.1f µs | %.1f µs | %s | report (was 1.0-1.5x) | |\n",
               s, p50[q1], p50[r1], ratio(p50[q1], p50[r1])
    }
    if (m > 0) {
      print ""
      print "| memory (unix socket) | count | RSS before KiB | RSS after KiB | RSS per item" \
            " | heap in use per item |"
      print "|---|---:|---:|---:|---:|---:|"
    }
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
