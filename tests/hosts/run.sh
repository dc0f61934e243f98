#!/usr/bin/env bash
# RPC between hosts: builds a small network of its own out of network namespaces and runs
# quillmarshal's RPC across it, checking that every call ends exactly once on a plain path,
# under delay and jitter, under packet loss, and across the partition of one client host and
# its reconnection.
#
#   tests/hosts/run.sh BUILD_DIR [--short] [--transport tcp|tls]
#
# Needs root (namespaces, veths, nftables, tap devices) and the packages of
# `scripts/install-deps.sh hosts`; exits 77 when it cannot build the network. The programs
# come from BUILD_DIR: tests/hosts/quill_hosts_peer (required), tools/quillrpc/quillrpc
# (serves when it can listen on a non-loopback address) and bench/rpc/bench_rpc_grpc_* (the
# gRPC rows of step 2, skipped when absent). Exits 0 when every check passed, 1 when one
# failed, 2 on bad usage. README.md describes the steps, the figures and the durations.
# shellcheck disable=SC2317  # the conditions that check and wait_for run look unreachable
set -euo pipefail

usage() {
  echo "usage: $0 BUILD_DIR [--short] [--transport tcp|tls]" >&2
  exit 2
}

[[ $# -ge 1 ]] || usage
build=$(cd "$1" && pwd) || usage
shift
short=0
# The one switch between plain TCP and TLS for the quillmarshal connections.
transport=${QUILL_HOSTS_TRANSPORT:-tcp}
while [[ $# -gt 0 ]]; do
  case "$1" in
    --short) short=1; shift ;;
    --transport) transport=$2; shift 2 ;;
    *) usage ;;
  esac
done
[[ $transport == tcp || $transport == tls ]] || usage

if [[ $short == 1 ]]; then
  exact_calls=20000      # steps 1 and 3
  delay_seconds=3        # each row of step 2
else
  exact_calls=100000
  delay_seconds=10
fi

peer="$build/tests/hosts/quill_hosts_peer"
quillrpc="$build/tools/quillrpc/quillrpc"
grpc_server="$build/bench/rpc/bench_rpc_grpc_server"
grpc_client="$build/bench/rpc/bench_rpc_grpc_client"
if [[ ! -x $peer ]]; then
  echo "run.sh: $peer is missing: build the target quill_hosts_peer" >&2
  exit 2
fi

skip() {
  echo "run.sh: skipped: $*" >&2
  exit 77
}
[[ $(id -u) -eq 0 ]] || skip "needs root to create network namespaces"
for tool in ip nft vde_switch wirefilter openssl; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/install-deps.sh hosts)"
done

# Names and addresses of this run only: the hosts live in namespaces named $prefix-*, on
# 10.213.0.0/24 (the bridge) and 10.213.1.0/24 (the wire through wirefilter). Nothing is
# added to the root namespace.
prefix="qmh$$"
server_ip=10.213.0.1
client_a_ip=10.213.0.2
client_b_ip=10.213.0.3
wire_server_ip=10.213.1.1
wire_client_ip=10.213.1.2

work=$(mktemp -d)
namespaces=()
pids=()
failed=0

cleanup() {
  local pid file
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for file in "$work"/*.pid; do
    [[ -f $file ]] || continue
    pid=$(cat "$file")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for file in "${namespaces[@]}"; do
    # Whatever still runs in this run's namespaces was started by it.
    for pid in $(ip netns pids "$file" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns delete "$file" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT
trap "exit 143" TERM

# on_host HOST COMMAND...: runs COMMAND on host srv, cla or clb. Background jobs call
# ip netns exec themselves: it execs COMMAND, so that $! is the command's own pid.
on_host() {
  local host=$1
  shift
  ip netns exec "$prefix-$host" "$@"
}

check() {  # check DESCRIPTION CONDITION...: prints ok or FAILED; a failure fails the run
  local what=$1
  shift
  if "$@"; then
    echo "    ok      $what"
  else
    echo "    FAILED  $what"
    failed=1
  fi
}

# field NAME FILE [SESSION]: the value of NAME=VALUE on the last "result" line of FILE (of
# that session's, for a reconnecting load).
field() {
  { grep "^result ${3:+session=$3 }" "$2" || true; } | tail -n 1 | tr ' ' '\n' |
    sed -n "s/^$1=//p"
}

now_ms() { date +%s%3N; }

step_started=
step() {  # step TITLE: ends the step before (printing its duration) and starts the next
  [[ -z $step_started ]] || echo "    ($(( ($(now_ms) - step_started) / 1000 )) s)"
  step_started=$(now_ms)
  [[ -z $1 ]] || echo "$1"
}

# wait_for SECONDS COMMAND...: true as soon as COMMAND succeeds, false after SECONDS.
wait_for() {
  local deadline=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [[ $(now_ms) -lt $deadline ]] || return 1
    sleep 0.1
  done
}

build_network() {
  local host
  for host in net srv cla clb; do
    ip netns add "$prefix-$host" || skip "cannot create network namespaces (ip netns add)"
    namespaces+=("$prefix-$host")
    ip -n "$prefix-$host" link set lo up
  done
  ip -n "$prefix-net" link add br0 type bridge
  ip -n "$prefix-net" link set br0 up
  for host in srv cla clb; do
    ip link add eth0 netns "$prefix-$host" type veth peer name "$host" netns "$prefix-net"
    ip -n "$prefix-net" link set "$host" master br0 up
    ip -n "$prefix-$host" link set eth0 up
  done
  ip -n "$prefix-srv" addr add "$server_ip/24" dev eth0
  ip -n "$prefix-cla" addr add "$client_a_ip/24" dev eth0
  ip -n "$prefix-clb" addr add "$client_b_ip/24" dev eth0
}

# The second path, from the server to client A: a vde_switch with a tap in each of the two
# namespaces, and wirefilter between the switches adding 5 ms +- 1 ms (uniform, in order)
# each way.
build_wire() {
  local host
  for host in srv cla; do
    on_host "$host" vde_switch --tap vde0 --sock "$work/switch-$host" --daemon \
      --pidfile "$work/switch-$host.pid"
  done
  wirefilter -v "$work/switch-srv:$work/switch-cla" -d 5+1U --daemon \
    --pidfile "$work/wirefilter.pid"
  ip -n "$prefix-srv" addr add "$wire_server_ip/24" dev vde0
  ip -n "$prefix-srv" link set vde0 up
  ip -n "$prefix-cla" addr add "$wire_client_ip/24" dev vde0
  ip -n "$prefix-cla" link set vde0 up
}

# Certificates of this run, made in the temporary directory: a CA, the server's (its two
# addresses as IP names) and one that both clients present, for mutual TLS.
make_certificates() {
  local name
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
    -subj /CN=quill-hosts-ca -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  printf 'subjectAltName=IP:%s,IP:%s\nextendedKeyUsage=serverAuth\n' "$server_ip" \
    "$wire_server_ip" >"$work/server.ext"
  printf 'extendedKeyUsage=clientAuth\n' >"$work/client.ext"
  for name in server client; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -subj "/CN=quill-hosts-$name" -keyout "$work/$name.key" -out "$work/$name.csr" 2>/dev/null
    openssl x509 -req -in "$work/$name.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
      -CAcreateserial -days 1 -extfile "$work/$name.ext" -out "$work/$name.pem" 2>/dev/null
  done
}

# The server: quillrpc serve when it can listen on these addresses with this transport
# (--insecure for plain TCP, --cert for TLS), else the peer's own echo server, which also
# takes shorter keepalive settings.
server_flags=()
client_flags=()
if [[ $transport == tls ]]; then
  make_certificates
  server_flags=(--cert "$work/server.pem" --key "$work/server.key" --ca "$work/ca.pem"
                --require-client-cert)
  client_flags=(--cert "$work/client.pem" --key "$work/client.key" --ca "$work/ca.pem")
fi
serve_help=
if [[ -x $quillrpc ]]; then serve_help=$("$quillrpc" serve --help 2>/dev/null || true); fi
if [[ $transport == tcp && $serve_help == *--insecure* ]] ||
   [[ $transport == tls && $serve_help == *--cert* ]]; then
  server_kind=quillrpc
else
  server_kind=peer
  wanted=$([[ $transport == tcp ]] && echo --insecure || echo --cert)
  echo "run.sh: note: quillrpc serve has no $wanted, so it cannot listen on" \
    "$transport:$server_ip; serving with quill_hosts_peer"
fi
[[ $transport == tcp ]] && server_flags=(--insecure)

# start_server NAME SPEC quill_hosts_peer|quillrpc [FLAGS...]: starts an echo server on the
# server host and waits until it listens; sets started_pid, started_out (its output, where
# its counters go) and started_spec (where it listens).
start_server() {
  local listen=$2 kind=$3 out="$work/$1.out" pid
  shift 3
  if [[ $kind == quillrpc ]]; then
    ip netns exec "$prefix-srv" "$quillrpc" serve --listen "$listen" --max-calls 0 "$@" \
      >"$out" 2>"$out.err" &
  else
    ip netns exec "$prefix-srv" "$peer" serve --listen "$listen" "$@" >"$out" 2>"$out.err" &
  fi
  pid=$!
  pids+=("$pid")
  if ! wait_for 10 grep -q 'listening' "$out"; then
    echo "run.sh: the server on $listen did not start: $(cat "$out.err")" >&2
    exit 1
  fi
  started_pid=$pid
  started_out=$out
  started_spec=$(sed -n 's/.*listening \(on \)\{0,1\}//p' "$out" | head -n 1)
}

# counter PID OUT NAME: asks the server for its counters (SIGUSR1) and prints NAME's value.
counter() {
  local pid=$1 out=$2 name=$3 reports
  reports=$(grep -c '^\(quillrpc serve: \)\{0,1\}counters' "$out" || true)
  kill -USR1 "$pid"
  wait_for 10 test "$(grep -c '^\(quillrpc serve: \)\{0,1\}counters' "$out")" -gt "$reports"
  wait_for 2 test "$(sed -n "s/^  $name //p" "$out" | wc -l)" -gt "$reports"
  sed -n "s/^  $name //p" "$out" | tail -n 1
}

# load HOST OUT SPEC FLAGS...: the counted echo load from HOST, in the foreground.
load() {
  local host=$1 out=$2 spec=$3
  shift 3
  on_host "$host" "$peer" load --connect "$spec" "${client_flags[@]}" "$@" >"$out" 2>"$out.err"
}

report() {  # report FILE: the figures of a result line
  printf '    %-9s answered %s of %s, errors %s (%s), %s calls/s, p50 %s us, p99 %s us\n' \
    "$2" "$(field answered "$1")" "$(field sent "$1")" "$(field errors "$1")" \
    "$(field error_codes "$1")" "$(field calls_per_s "$1")" "$(field p50_us "$1")" \
    "$(field p99_us "$1")"
}

# exactly_once FILE CALLS: every one of CALLS calls answered with its own echo, once.
exactly_once() {
  [[ $(field exactly_once "$1") == 1 && $(field errors "$1") == 0 &&
     $(field answered "$1") == "$2" && $(field sent "$1") == "$2" ]]
}

build_network
echo "run.sh: hosts $server_ip (server), $client_a_ip (client A), $client_b_ip (client B);" \
  "transport $transport, server $server_kind$([[ $short == 1 ]] && echo ', short form')"
server_program=$([[ $server_kind == quillrpc ]] && echo quillrpc || echo quill_hosts_peer)
start_server main "$transport:$server_ip:0" "$server_program" "${server_flags[@]}"
main_pid=$started_pid main_out=$started_out main_spec=$started_spec

step "step 1: plain path, $exact_calls calls, 16 in flight"
before=$(counter "$main_pid" "$main_out" server.requests)
status=0
load cla "$work/plain.out" "$main_spec" --calls "$exact_calls" --inflight 16 || status=$?
report "$work/plain.out" "client A"
after=$(counter "$main_pid" "$main_out" server.requests)
check "load ended cleanly (status $status)" test "$status" -eq 0
check "every call answered exactly once with its own echo" exactly_once "$work/plain.out" \
  "$exact_calls"
check "the server received each call once ($((after - before)) requests)" \
  test $((after - before)) -eq "$exact_calls"

step "step 2: delay and jitter, 5 ms +- 1 ms each way (vde_switch and wirefilter)"
build_wire
start_server wire "$transport:$wire_server_ip:0" "$server_program" "${server_flags[@]}"
wire_spec=$started_spec
printf '    %-22s %9s %10s %10s %10s\n' implementation "in flight" calls/s "p50 us" "p99 us"
for inflight in 1 16 64; do
  status=0
  load cla "$work/wire-$inflight.out" "$wire_spec" --calls 1000000 --inflight "$inflight" \
    --seconds "$delay_seconds" || status=$?
  printf '    %-22s %9s %10s %10s %10s\n' "quillmarshal ($transport)" "$inflight" \
    "$(field calls_per_s "$work/wire-$inflight.out")" \
    "$(field p50_us "$work/wire-$inflight.out")" "$(field p99_us "$work/wire-$inflight.out")"
  check "$inflight in flight: every call ended once, no error (status $status)" \
    test "$status" -eq 0
done
p50=$(field p50_us "$work/wire-1.out")
check "the wire adds its delay (p50 ${p50} us at 1 in flight, 8 to 13 ms expected)" \
  awk -v p="$p50" 'BEGIN { exit !(p >= 8000 && p <= 13000) }'
if [[ -x $grpc_server && -x $grpc_client ]]; then
  for api in sync callback; do
    ip netns exec "$prefix-srv" "$grpc_server" --listen "tcp:$wire_server_ip:0" --api "$api" \
      >"$work/grpc-$api.srv" 2>&1 &
    grpc_pid=$!
    pids+=("$grpc_pid")
    if ! wait_for 10 grep -q listening "$work/grpc-$api.srv"; then
      echo "run.sh: the gRPC server did not start: $(cat "$work/grpc-$api.srv")" >&2
      exit 1
    fi
    grpc_spec=$(sed -n 's/^listening //p' "$work/grpc-$api.srv")
    for inflight in 1 16 64; do
      out="$work/grpc-$api-$inflight.out"
      status=0
      on_host cla "$grpc_client" --connect "$grpc_spec" --api "$api" --inflight "$inflight" \
        --seconds "$delay_seconds" --warmup 0.5 --payload 100 >"$out" 2>"$out.err" || status=$?
      printf '    %-22s %9s %10s %10s %10s\n' "grpc-$api (tcp)" "$inflight" \
        "$(field calls_per_s "$out")" "$(field p50_us "$out")" "$(field p99_us "$out")"
      check "grpc-$api $inflight in flight ran without failure" test "$status" -eq 0
    done
    kill "$grpc_pid"
    wait "$grpc_pid" 2>/dev/null || true
  done
else
  echo "    gRPC rows skipped: $grpc_client is not built (configure with" \
    "-DQUILLMARSHAL_BENCH_GRPC=ON after installing Debian's gRPC dev packages)"
fi

step "step 3: 1 % packet loss each way at the server (nftables), $exact_calls calls, 64 in flight"
main_port=${main_spec##*:}
on_host srv nft -f - <<NFT
table inet quill_hosts_loss {
  chain input {
    type filter hook input priority 0; policy accept;
    tcp dport $main_port numgen random mod 100 < 1 counter drop
  }
  chain output {
    type filter hook output priority 0; policy accept;
    tcp sport $main_port numgen random mod 100 < 1 counter drop
  }
}
NFT
before=$(counter "$main_pid" "$main_out" server.requests)
status=0
load cla "$work/loss.out" "$main_spec" --calls "$exact_calls" --inflight 64 || status=$?
after=$(counter "$main_pid" "$main_out" server.requests)
dropped=$(on_host srv nft list table inet quill_hosts_loss |
  awk '{ for (i = 1; i < NF; ++i) if ($i == "packets") sum += $(i + 1) } END { print sum + 0 }')
on_host srv nft delete table inet quill_hosts_loss
report "$work/loss.out" "client A"
echo "    packets dropped: $dropped"
check "load ended cleanly (status $status)" test "$status" -eq 0
check "every call answered exactly once with its own echo" exactly_once "$work/loss.out" \
  "$exact_calls"
check "the server received each call once ($((after - before)) requests)" \
  test $((after - before)) -eq "$exact_calls"
check "packets were dropped" test "${dropped:-0}" -gt 0

# Step 4 takes the keepalive settings of the connections as they are by default (30 s idle,
# 3 probes 10 s apart, TCP_USER_TIMEOUT 60 s). The short form shortens them on both ends,
# which only quill_hosts_peer offers; it then serves with its own server.
if [[ $short == 1 ]]; then
  keepalive=(--keepalive-idle 2 --keepalive-interval 1 --keepalive-count 3 --user-timeout 4000)
  bound_seconds=5
  start_server partition "$transport:$server_ip:0" quill_hosts_peer "${server_flags[@]}" \
    "${keepalive[@]}"
  partition_pid=$started_pid partition_out=$started_out partition_spec=$started_spec
else
  keepalive=()
  bound_seconds=60
  partition_pid=$main_pid
  partition_out=$main_out
  partition_spec=$main_spec
fi
slack_seconds=10
inflight=8
step "step 4: partition of client B mid-stream; detection bound ${bound_seconds} s" \
  "(+ ${slack_seconds} s of slack)"
open_before=$(counter "$partition_pid" "$partition_out" network.sessions_open)
# Each load sends until told to stop; the call budget only sizes its accounts.
ip netns exec "$prefix-cla" "$peer" load --connect "$partition_spec" "${client_flags[@]}" \
  "${keepalive[@]}" \
  --calls 50000000 --inflight "$inflight" --drain 5 >"$work/part-a.out" 2>"$work/part-a.err" &
load_a=$!
pids+=("$load_a")
# Client B reconnects: its first session is the one the partition cuts.
ip netns exec "$prefix-clb" "$peer" load --connect "$partition_spec" "${client_flags[@]}" \
  "${keepalive[@]}" --reconnect --reconnect-max-delay 1000 \
  --calls 50000000 --inflight "$inflight" --drain $((bound_seconds + slack_seconds)) \
  >"$work/part-b.out" 2>"$work/part-b.err" &
load_b=$!
pids+=("$load_b")

answered() {  # answered FILE [SESSION]: the last progress figure (of that session)
  sed -n "s/^progress ${2:+session=$2 }.*answered=//p" "$1" | tail -n 1
}
streaming() {
  [[ $(answered "$work/part-a.out") -ge 1000 && $(answered "$work/part-b.out") -ge 1000 ]]
}
check "both clients stream" wait_for 20 streaming
check "the server holds both sessions" \
  test "$(counter "$partition_pid" "$partition_out" network.sessions_open)" -eq $((open_before + 2))

cut_at=$(now_ms)
on_host clb nft -f - <<NFT
table inet quill_hosts_partition {
  chain input { type filter hook input priority 0; policy accept; ip saddr $server_ip drop; }
  chain output { type filter hook output priority 0; policy accept; ip daddr $server_ip drop; }
}
NFT
a_at_cut=$(answered "$work/part-a.out")
client_b_ended() { grep -q '^result session=1 ' "$work/part-b.out"; }
# The server's kernel holds no connection with client B any more: the system gave it up
# (keepalive, user timeout) and the server closed it. Read with ss, so that the wait does not
# hang on a busy server's counter report; the counters confirm it below.
partition_port=${partition_spec##*:}
server_dropped_b() {
  [[ -z $(on_host srv ss -Htn state established \
          "( sport = :$partition_port and dst $client_b_ip )") ]]
}
limit=$((bound_seconds + slack_seconds))
server_seen=
client_seen=
deadline=$((cut_at + limit * 1000))
while [[ $(now_ms) -lt $deadline && ( -z $server_seen || -z $client_seen ) ]]; do
  [[ -z $server_seen ]] && server_dropped_b && server_seen=$(($(now_ms) - cut_at))
  [[ -z $client_seen ]] && client_b_ended && client_seen=$(($(now_ms) - cut_at))
  sleep 0.2
done
lost_at=$(field lost_at_ms "$work/part-b.out" 1)
last_answer=$(field last_answer_at_ms "$work/part-b.out" 1)
echo "    client B: $(field errors "$work/part-b.out" 1) pending calls ended" \
  "($(field error_codes "$work/part-b.out" 1)) $(( ${lost_at:-0} - cut_at )) ms after the cut" \
  "(last answer at $(( ${last_answer:-0} - cut_at )) ms); session summarised at" \
  "${client_seen:-?} ms"
echo "    server: dropped client B's session after ${server_seen:-?} ms" \
  "(keepalive failures $(counter "$partition_pid" "$partition_out" network.keepalive_failures))"
check "client B detected the partition within the bound" \
  test -n "$lost_at" -a "${lost_at:-0}" -gt 0 -a $(( ${lost_at:-0} - cut_at )) -le $((limit * 1000))
check "every pending call of client B ended once, with -10001" \
  test "$(field error_codes "$work/part-b.out" 1)" == "-10001x$inflight" -a \
  "$(field exactly_once "$work/part-b.out" 1)" == 1 -a "$(field drained "$work/part-b.out" 1)" == 1
check "the server detected the partition within the bound" test -n "$server_seen"
check "the server closed client B's session" \
  test "$(counter "$partition_pid" "$partition_out" network.sessions_open)" -eq $((open_before + 1))

on_host clb nft delete table inet quill_hosts_partition
healed_at=$(now_ms)
# After the partition heals, client B's ReconnectingClient opens a new session (it tries at
# most 1 s apart; an attempt during the partition waits out the connect timeout, 10 s) and
# its calls go on there.
resumed() { [[ $(answered "$work/part-b.out" 2) -ge 1000 ]]; }
check "client B reconnected and resumed its calls" wait_for 30 resumed
echo "    client B: answering on a new session $(( $(now_ms) - healed_at )) ms after the heal"
check "the server holds client B's new session" \
  test "$(counter "$partition_pid" "$partition_out" network.sessions_open)" -eq $((open_before + 2))
kill -TERM "$load_b"
status_b=0
wait "$load_b" || status_b=$?
report "$work/part-b.out" "client B"
check "client B: every call of its new session answered exactly once (status $status_b)" \
  test "$status_b" -eq 0 -a "$(field errors "$work/part-b.out" 2)" == 0 -a \
  "$(field exactly_once "$work/part-b.out" 2)" == 1

a_after=$(answered "$work/part-a.out")
kill -TERM "$load_a"
status_a=0
wait "$load_a" || status_a=$?
report "$work/part-a.out" "client A"
check "client A was unaffected: answered on throughout ($a_at_cut -> $a_after)" \
  test "${a_after:-0}" -gt "${a_at_cut:-0}"
check "client A: every call answered exactly once, no error (status $status_a)" \
  test "$status_a" -eq 0

step ""
if [[ $failed == 0 ]]; then
  echo "run.sh: all checks passed"
else
  echo "run.sh: some checks FAILED"
fi
exit $failed
