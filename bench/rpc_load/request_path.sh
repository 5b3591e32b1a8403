#!/usr/bin/env bash
# The request path of two builds side by side, each against the trivial responder
# (bench/http_ceiling) of the same round:
#   - "health" with 1 and 8 clients;
#   - a cached "search" (rerank off, one client) over 2,000, 20,000 and 100,000 TriviaQA documents
#     (ZORV_SEARCH_SIZES="2000 20000" for fewer): 500 questions asked once beforehand, so that
#     every measured query's vector is in the cache.
# Every line carries rpc_load's figures and the service's CPU time (user + system, from /proc) per
# call. Rounds alternate the builds' order, so ratios within a round hold on a shared machine.
#
#   bench/rpc_load/request_path.sh OLD_BIN_DIR NEW_BIN_DIR [ROUNDS] [HEALTH_REQUESTS] [SEARCHES]
#
# Each BIN_DIR holds zorv_embedder_server; the daemon, rpc_load and http_ceiling come from
# NEW_BIN_DIR.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$here/../.."
old="$1"
new="$2"
rounds="${3:-3}"
health_requests="${4:-100000}"
searches="${5:-20000}"
search_sizes="${ZORV_SEARCH_SIZES:-2000 20000 100000}"
triviaqa="${ZORV_TRIVIAQA_FILE:-$root/../shared/data/triviaqa/triviaqa.txt.gz}"
# shellcheck source=bench/lib/scratch_service.sh
source "$here/../lib/scratch_service.sh"
scratch_init warn
scratch_start_daemon "$new"

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

measure() {  # LABEL PID rpc_load-args...: rpc_load's line and the CPU time per call
  local label=$1 pid=$2
  shift 2
  local before after line requests
  before=$(cpu_ticks "$pid")
  line=$("$new/rpc_load" --socket "$target_sock" "$@")
  after=$(cpu_ticks "$pid")
  requests=$(sed -n 's/.* requests=\([0-9]*\).*/\1/p' <<<"$line")
  awk -v l="$label" -v a="$before" -v b="$after" -v r="$requests" -v hz="$ticks_per_second" \
    -v line="$line" 'BEGIN { printf "%-22s %s cpu_us_per_call=%.1f\n", l, line, (b - a) / hz * 1e6 / r }'
}

run_ceiling() {
  local csock="$scratch/ceiling.sock" pid
  "$new/http_ceiling" "$csock" &
  pid=$!
  scratch_pids+=("$pid")
  for _ in $(seq 1 500); do [ -S "$csock" ] && break; sleep 0.01; done
  target_sock="$csock"
  for c in 1 8; do
    measure "ceiling c=$c" "$pid" --connections "$c" --requests "$health_requests" --warmup 5000
  done
  scratch_stop "$pid"
}

run_service() {  # LABEL BIN_DIR
  rm -rf "$scratch/zorv"
  scratch_start_service "$2"
  target_sock="$sock"
  for c in 1 8; do
    measure "$1 health c=$c" "$service_pid" --connections "$c" --requests "$health_requests" \
      --warmup 5000
  done
  for docs in $search_sizes; do
    python3 "$root/bench/search_load/prepare.py" --socket "$sock" --triviaqa "$triviaqa" \
      --namespace "tqa$docs" --docs "$docs" --batch 500 --queries 500 \
      --params-out "$scratch/cached$docs.jsonl" >/dev/null
    # Every question once, so that the measured run finds each query's vector in the cache.
    "$new/rpc_load" --socket "$sock" --connections 1 --requests 500 --warmup 0 --method search \
      --params-file "$scratch/cached$docs.jsonl" >/dev/null
    measure "$1 search $docs" "$service_pid" --connections 1 --requests "$searches" \
      --warmup 500 --method search --params-file "$scratch/cached$docs.jsonl"
  done
  scratch_stop_service
}

for round in $(seq 1 "$rounds"); do
  echo "# round $round"
  if ((round % 2)); then
    run_ceiling
    run_service old "$old"
    run_service new "$new"
  else
    run_service new "$new"
    run_service old "$old"
    run_ceiling
  fi
done
