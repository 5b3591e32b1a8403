#!/usr/bin/env bash
# The service's HTTP path, two builds side by side: "health" against the trivial responder
# (bench/http_ceiling) with 1 and 8 clients; "vectors.add" with bodies of about 2 MB sent back to
# back by one client; and a cached "search" (rerank off, one client) over 2,000, 20,000 and
# 100,000 TriviaQA documents (ZORV_SEARCH_SIZES="2000 20000" for fewer, "" for none), with 500
# questions asked once beforehand so that every measured query's vector is in the cache. Rounds
# alternate the builds' order; every figure of a round is measured minutes apart at most, so
# ratios within a round hold on a shared machine.
#
#   bench/rpc_load/http_path.sh OLD_BIN_DIR NEW_BIN_DIR [ROUNDS] [HEALTH_REQUESTS] [BODIES]
#                               [SEARCHES]
#
# Each BIN_DIR holds zorv_embedder_server; the daemon, rpc_load and http_ceiling come from
# NEW_BIN_DIR. Prints one line per measurement: rpc_load's figures plus the service's CPU time
# (user + system, from /proc) per request, and per MB of body for "vectors.add".
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
old="$1"
new="$2"
rounds="${3:-3}"
health_requests="${4:-100000}"
bodies="${5:-200}"
searches="${6:-20000}"
search_sizes="${ZORV_SEARCH_SIZES-2000 20000 100000}"
triviaqa="${ZORV_TRIVIAQA_FILE:-$here/../../../shared/data/triviaqa/triviaqa.txt.gz}"
# shellcheck source=bench/lib/scratch_service.sh
source "$here/../lib/scratch_service.sh"
scratch_init warn
scratch_start_daemon "$new"

ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# One params line of about 2 MB: 500 entries of 384 random numbers each, the same ids every
# time (later bodies replace the vectors of the first).
params="$scratch/vectors.params"
python3 - "$params" <<'PY'
import random, sys
rng = random.Random(7)
entries = []
for i in range(500):
    v = [rng.uniform(-1, 1) for _ in range(384)]
    entries.append('{"id":"v-%05d","vector":[%s]}' % (i, ",".join("%.7f" % x for x in v)))
with open(sys.argv[1], "w") as f:
    f.write('{"namespace":"bulk","entries":[' + ",".join(entries) + "]}\n")
PY
body_bytes=$(($(wc -c <"$params") + 60))

measure() {  # LABEL PID rpc_load-args... ; prints rpc_load's line and CPU per request
  local label=$1 pid=$2
  shift 2
  local before after line requests
  before=$(cpu_ticks "$pid")
  line=$("$new/rpc_load" --socket "$target_sock" "$@")
  after=$(cpu_ticks "$pid")
  requests=$(sed -n 's/.* requests=\([0-9]*\).*/\1/p' <<<"$line")
  awk -v l="$label" -v a="$before" -v b="$after" -v r="$requests" -v hz="$ticks_per_second" \
    -v bytes="$body_bytes" -v line="$line" -v big="${big:-0}" 'BEGIN {
      cpu = (b - a) / hz
      extra = big ? sprintf(" cpu_ms_per_mb=%.2f", cpu * 1e3 / (r * bytes / 1e6)) : ""
      printf "%-14s %s cpu_us_per_req=%.1f%s\n", l, line, cpu * 1e6 / r, extra }'
}

run_ceiling() {
  local csock="$scratch/ceiling.sock" pid
  "$new/http_ceiling" "$csock" &
  pid=$!
  scratch_pids+=("$pid")
  for _ in $(seq 1 500); do [ -S "$csock" ] && break; sleep 0.01; done
  target_sock="$csock"
  for c in 1 8; do
    measure "ceiling" "$pid" --connections "$c" --requests "$health_requests" --warmup 5000
  done
  scratch_stop "$pid"
}

run_service() {  # LABEL BIN_DIR
  rm -rf "$scratch/zorv"
  scratch_start_service "$2"
  target_sock="$sock"
  for c in 1 8; do
    measure "$1 health" "$service_pid" --connections "$c" --requests "$health_requests" \
      --warmup 5000
  done
  curl -fsS --unix-socket "$sock" http://localhost/rpc -H 'Content-Type: application/json' \
    -d '{"jsonrpc":"2.0","id":1,"method":"namespace.create","params":{"name":"bulk","quality":1}}' \
    >/dev/null
  big=1 measure "$1 2MB add" "$service_pid" --connections 1 --requests "$bodies" --warmup 5 \
    --method vectors.add --params-file "$params"
  for docs in $search_sizes; do
    python3 "$here/../search_load/prepare.py" --socket "$sock" --triviaqa "$triviaqa" \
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

echo "body of vectors.add: $body_bytes bytes, 500 vectors"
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
