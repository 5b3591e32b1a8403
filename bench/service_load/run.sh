#!/usr/bin/env bash
# The service under load in three situations, each build in the same run, each in a scratch home
# directory with the project's daemon:
#
#   run.sh http OLD_BIN NEW_BIN
#       "health" over 8 connections; then 100 busy connections beside 2,000 idle ones, with the
#       service's resident memory before, at its peak and after the clients are gone.
#   run.sh contention OLD_BIN NEW_BIN
#       "health" and a cached "search" (8 clients) on a namespace of 5,000 documents: on an idle
#       service, while two busy loops take both cores, and while another client adds documents to
#       another namespace as fast as it can in batches of 500.
#   run.sh bulk OLD_BIN NEW_BIN [SECONDS]
#       "index.add" of TriviaQA pairs in batches of 500 from one client for SECONDS (default 30),
#       old, new, old, new, with the service's CPU time per document (the daemon's answers are
#       parsed by the service, so that figure moves with the answer parser).
#   run.sh proc BIN
#       "health" and a cached "search" (8 clients) standalone, with a live process manager that
#       gets every operation-log entry, and with a manager that accepts connections and never
#       answers.
#   run.sh proc-rounds BIN [OTHER_BIN [ROUNDS]]
#       The same three services side by side, filled once, then ROUNDS (default 10) short rounds
#       that load each in turn (the order rotates every round), and the median of each mode's
#       rates and its ratio to standalone: many short alternating rounds keep the machine's drift
#       out of the comparison better than a few long ones. With OTHER_BIN (may be ""), two more
#       services of that build run beside them, one with a live and one with a hung manager.
#   run.sh call-floor [CALLS]
#       The least a process-manager call costs its caller: CALLS (default 50,000) "logs.insert"
#       calls on fresh connections with plain blocking system calls, against the fake manager.
#
# A BIN directory holds zorv_embedder_server and zorv_embedderd (`cmake --preset bench &&
# cmake --build --preset bench`, or a build of an older commit). The load driver is
# $RPC_LOAD (default build/bench/bin/rpc_load), and the process manager the fake_manager beside
# it; the documents come from $ZORV_TRIVIAQA_FILE
# (default ../shared/data/triviaqa/triviaqa.txt.gz).
set -euo pipefail
cd "$(dirname "$0")/../.."
here=bench/service_load

rpc_load="${RPC_LOAD:-build/bench/bin/rpc_load}"
fake_manager="$(dirname "$rpc_load")/fake_manager"
triviaqa="${ZORV_TRIVIAQA_FILE:-../shared/data/triviaqa/triviaqa.txt.gz}"
source bench/lib/scratch_service.sh
scratch_init warn

# start BIN NAME [VAR=VALUE...]: a daemon and a service in $scratch/NAME, the variables in the
# service's environment; sets $sock and $service_pid. Each has a daemon of its own, on a port of
# its own, since several run side by side.
start() {
  local bin="$1"
  scratch_use_home "$scratch/$2"
  shift 2
  # shellcheck disable=SC2119  # a new random port
  scratch_daemon_port
  scratch_start_daemon "$bin"
  scratch_start_service "$bin" "$@"
}
stop() {
  scratch_stop_service
  scratch_stop_daemon
}

load() { "$rpc_load" --socket "$sock" "$@"; }
# CPU time the service has used so far, in clock ticks (user + system).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$service_pid/stat"; }
# measured REQUESTS ARGS...: one load run, then the service's CPU time per call, which contention
# from other processes on the machine changes far less than it changes throughput.
measured() {
  local requests="$1" before out
  shift
  before=$(cpu_ticks)
  out=$(load --requests "$requests" "$@")
  echo "$out service_cpu_us_per_call=$(((($(cpu_ticks) - before) * 1000000 / $(getconf CLK_TCK)) / requests))"
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$service_pid/status"; }

# A namespace of 5,000 documents and 200 of its questions, asked once so that the cache has them.
fill_docs5k() {
  python3 bench/search_load/prepare.py --socket "$sock" --triviaqa "$triviaqa" \
    --namespace docs5k --docs 5000 --batch 500 --queries 200 --params-out "$scratch/cached.jsonl" \
    >/dev/null
}
health_and_search() {
  echo -n "  health:        "
  measured 100000 --connections 8 --method health
  echo -n "  cached search: "
  measured 20000 --connections 8 --warmup 400 --method search --params-file "$scratch/cached.jsonl"
}

http_run() {
  local label="$1" bin="$2"
  start "$bin" "$label"
  echo "$label: health, 8 connections"
  for _ in 1 2 3; do
    echo -n "  "
    load --connections 8 --requests 200000 --method health
  done
  local before peak=0 now
  before=$(rss_kb)
  echo "$label: 100 busy connections beside 2,000 idle ones"
  load --connections 100 --idle 2000 --requests 100000 --method health >"$scratch/idle.out" &
  local driver=$!
  while kill -0 "$driver" 2>/dev/null; do
    now=$(rss_kb)
    [ "$now" -gt "$peak" ] && peak=$now
    sleep 0.05
  done
  wait "$driver" || echo "  the load driver reports failures"
  echo -n "  "
  cat "$scratch/idle.out"
  sleep 1
  echo "  service RSS: before ${before} kB, peak ${peak} kB, 1 s after the clients left $(rss_kb) kB"
  stop
}

contention_run() {
  local label="$1" bin="$2"
  start "$bin" "$label"
  fill_docs5k
  echo "$label: idle service"
  health_and_search
  echo "$label: two busy loops"
  local loops=()
  for _ in 1 2; do
    sh -c 'while :; do :; done' &
    loops+=($!)
  done
  health_and_search
  kill "${loops[@]}"
  wait "${loops[@]}" 2>/dev/null || true
  echo "$label: bulk index.add (batches of 500) into another namespace"
  python3 "$here/bulk_add.py" --socket "$sock" --triviaqa "$triviaqa" --namespace bulk \
    --batch 500 >"$scratch/bulk.out" &
  local bulk=$!
  sleep 3
  health_and_search
  kill -TERM "$bulk"
  wait "$bulk" || true
  echo -n "  "
  cat "$scratch/bulk.out"
  stop
}

bulk_run() {
  local label="$1" bin="$2" seconds="$3" before
  start "$bin" "bulk-$label-$RANDOM"
  before=$(cpu_ticks)
  python3 "$here/bulk_add.py" --socket "$sock" --triviaqa "$triviaqa" --namespace bulk \
    --batch 500 >"$scratch/bulk.out" &
  local bulk=$!
  sleep "$seconds"
  kill -TERM "$bulk"
  wait "$bulk" || true
  local docs
  docs=$(awk '{print $3}' "$scratch/bulk.out")
  echo "$label: $(cat "$scratch/bulk.out"), service CPU $(((($(cpu_ticks) - before) * 1000000 / \
    $(getconf CLK_TCK)) / (docs > 0 ? docs : 1))) us/doc"
  stop
}

proc_run() {
  local bin="$1" mode="$2" round="$3"
  local manager_sock="$scratch/proc-$mode-$round.sock" manager=""
  if [ "$mode" = standalone ]; then
    start "$bin" "proc-$mode-$round"
  else
    "$fake_manager" "$manager_sock" "$mode" >"$scratch/manager.out" &
    manager=$!
    scratch_pids+=("$manager")
    for _ in $(seq 1 100); do [ -S "$manager_sock" ] && break; sleep 0.05; done
    start "$bin" "proc-$mode-$round" ZORV_PROC_SOCKET="$manager_sock"
  fi
  fill_docs5k
  echo "process manager: $mode"
  health_and_search
  stop
  if [ -n "$manager" ]; then
    scratch_stop "$manager"
    echo -n "  "
    cat "$scratch/manager.out"
  fi
}

# proc_rounds ROUNDS BIN [OTHER_BIN]: see the header.
proc_rounds() {
  local rounds="$1" bin="$2" other="${3:-}" mode manager_sock manager_mode
  local -A socks services
  local modes=(standalone healthy hang) managers=()
  [ -n "$other" ] && modes+=(healthy-other hang-other)
  for mode in "${modes[@]}"; do
    local mode_bin="$bin"
    [ "${mode%-other}" != "$mode" ] && mode_bin="$other"
    if [ "$mode" = standalone ]; then
      start "$mode_bin" "rounds-$mode"
    else
      manager_sock="$scratch/rounds-$mode.sock"
      manager_mode="${mode%-other}"
      "$fake_manager" "$manager_sock" "$manager_mode" >"$scratch/manager-$mode.out" &
      managers+=($!)
      scratch_pids+=($!)
      for _ in $(seq 1 100); do [ -S "$manager_sock" ] && break; sleep 0.05; done
      start "$mode_bin" "rounds-$mode" ZORV_PROC_SOCKET="$manager_sock"
    fi
    fill_docs5k
    cp "$scratch/cached.jsonl" "$scratch/cached-$mode.jsonl"
    socks[$mode]=$sock
    services[$mode]=$service_pid
  done
  local results="$scratch/rounds.txt" round i n=${#modes[@]}
  for round in $(seq 1 "$rounds"); do
    for i in $(seq 0 $((n - 1))); do
      mode=${modes[$(((round + i) % n))]}
      sock=${socks[$mode]}
      service_pid=${services[$mode]}
      echo "$round $mode health $(measured 40000 --connections 8 --method health)" >>"$results"
      echo "$round $mode search $(measured 8000 --connections 8 --warmup 200 --method search \
        --params-file "$scratch/cached-$mode.jsonl")" >>"$results"
    done
  done
  scratch_stop "${managers[@]}"
  cat "$scratch"/manager-*.out
  python3 - "$results" "${modes[@]}" <<'PY'
import re, statistics, sys
rates, cpu = {}, {}
for line in open(sys.argv[1]):
    _, mode, call = line.split()[:3]
    rates.setdefault((call, mode), []).append(float(re.search(r"rps=([0-9.]+)", line)[1]))
    cpu.setdefault((call, mode), []).append(float(re.search(r"per_call=([0-9.]+)", line)[1]))
for call in ("health", "search"):
    base = statistics.median(rates[(call, "standalone")])
    for mode in sys.argv[2:]:
        r = rates[(call, mode)]
        print(f"{call:7} {mode:13} median rps {statistics.median(r):8.0f} "
              f"(÷ standalone {statistics.median(r) / base:.3f}; rounds {min(r):.0f}..{max(r):.0f}), "
              f"median service CPU {statistics.median(cpu[(call, mode)]):.0f} us/call")
PY
}

case "${1:-}" in
  http)
    http_run old "$2"
    http_run new "$3"
    ;;
  contention)
    contention_run old "$2"
    contention_run new "$3"
    ;;
  bulk)
    for round in 1 2; do
      bulk_run old "$2" "${4:-30}"
      bulk_run new "$3" "${4:-30}"
    done
    ;;
  proc)
    for round in 1 2 3; do
      for mode in standalone healthy hang; do proc_run "$2" "$mode" "$round"; done
    done
    ;;
  proc-rounds)
    proc_rounds "${4:-10}" "$2" "${3:-}"
    ;;
  call-floor)
    "$fake_manager" "$scratch/floor.sock" healthy >"$scratch/manager.out" &
    scratch_pids+=("$!")
    for _ in $(seq 1 100); do [ -S "$scratch/floor.sock" ] && break; sleep 0.05; done
    "$(dirname "$rpc_load")/call_floor" "$scratch/floor.sock" "${2:-50000}"
    ;;
  *)
    echo "usage: run.sh http|contention|bulk OLD_BIN NEW_BIN | run.sh proc BIN | run.sh proc-rounds BIN [OTHER_BIN [ROUNDS]] | run.sh call-floor [CALLS]" >&2
    exit 2
    ;;
esac
