#!/usr/bin/env bash
# Scale figures of one namespace of random 384-dimension vectors, for one or two builds in the
# same run (so that their ratios are comparable on a shared machine), each in a scratch home:
#   - "vectors.add" throughput with bodies of about 2 MB, sent by vectors_add_load over
#     $SCALE_CONNECTIONS keep-alive connections (default 1), with the service's CPU per vector;
#   - the service's resident memory after adding;
#   - "vectors.search" p50 over the socket (rpc_load, one client);
#   - after a restart on the same data: the time until "health" answers and the service's
#     processor time until then (namespaces are loaded before the socket opens; taken over three
#     restarts), resident memory and "vectors.search" p50 again; the service's log lines from
#     "starting" to "Loaded" time the loading itself;
#   - the shared scan alone (quantized_index_bench) at the same size, when BIN_DIR has it.
#
#   bench/scale/run.sh DOCS QUALITY BIN_DIR [BIN_DIR...]
#
# With SCALE_KEEP_HOME=DIR, the last build's home (its data) is kept in DIR. With
# SCALE_FROM_HOME=DIR, each build starts on a copy of DIR's data instead of adding (the
# "vectors.add" and "after adding" figures are skipped), e.g. where adding a million vectors
# would take too long on a busy machine:
#   SCALE_KEEP_HOME=/tmp/h1 bench/scale/run.sh 100000 1 build/bench/bin
#   bench/scale/grow.py /tmp/h1/zorv/var/embedder/data/scale/q1/rag.tstore 1000000
#   SCALE_FROM_HOME=/tmp/h1 bench/scale/run.sh 1000000 1 OLD_BIN_DIR NEW_BIN_DIR
#
# Each BIN_DIR holds zorv_embedder_server, e.g. build/bench/bin from `cmake --preset bench &&
# cmake --build --preset bench --target zorv_embedder_server rpc_load vectors_add_load
# quantized_index_bench`. The load drivers rpc_load and vectors_add_load come from $SCALE_TOOLS
# (default build/bench/bin), so that an older build is driven by the same clients. Run it under
# `nice -n 10` on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/../.."

docs="${1:?DOCS}"
quality="${2:?QUALITY}"
shift 2
[ $# -ge 1 ] || { echo "usage: run.sh DOCS QUALITY BIN_DIR [BIN_DIR...]" >&2; exit 2; }

source bench/lib/scratch_service.sh
scratch_init info
# Loading a namespace of a million vectors at start-up takes a while on a busy machine.
scratch_wait_seconds=300
# The vectors methods need no embeddings, but the service wants a daemon answering "/health" at
# start-up: a stand-in serves that.
scratch_start_stub_daemon

start_service() {  # BIN: starts it; the seconds until "health" answers go to $started_in
  scratch_start_service "$1"
  # The service's own processor time until then (user + system), which a busy machine does not
  # stretch as it stretches the wall-clock time.
  started_in="$service_start_seconds s (processor $(awk -v hz="$(getconf CLK_TCK)" \
    '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$service_pid/stat") s)"
}

dims=384
tools="${SCALE_TOOLS:-build/bench/bin}"
for bin in "$@"; do
  home="$scratch/home-$(echo "$bin" | tr / _)"
  scratch_use_home "$home"
  echo "== $bin: $docs vectors, quality $quality"
  drive() { python3 bench/scale/drive.py --socket "$sock" --pid "$service_pid" "$@"; }
  search() {
    echo -n "vectors.search ($1): "
    "$tools/rpc_load" --socket "$sock" --connections 1 --requests 500 --warmup 50 \
      --method vectors.search --params-file "$scratch/queries.jsonl" | tr '\n' ' '
    echo
  }
  if [ -n "${SCALE_FROM_HOME:-}" ]; then
    cp -a "$SCALE_FROM_HOME/zorv" "$home/"
    rm -f "$sock"
    python3 bench/scale/drive.py --socket /dev/null --pid 0 queries --namespace scale \
      --dims "$dims" --out "$scratch/queries.jsonl"
  else
    start_service "$bin"
    "$tools/vectors_add_load" --socket "$sock" --pid "$service_pid" --namespace scale \
      --docs "$docs" --quality "$quality" --connections "${SCALE_CONNECTIONS:-1}"
    echo "resident memory after adding: $(drive rss) MB"
    drive queries --namespace scale --dims "$dims" --out "$scratch/queries.jsonl"
    search "after adding"
    scratch_stop_service
  fi
  start_service "$bin"
  echo "start-up with the namespace: $started_in"
  echo "resident memory after the restart: $(drive rss) MB"
  search "after the restart"
  scratch_stop_service
  # Two more restarts: start-up times on a shared machine vary from one to the next.
  for _ in 1 2; do
    start_service "$bin"
    echo "start-up with the namespace, again: $started_in"
    scratch_stop_service
  done
  grep -E "Server starting|Loaded [0-9]+ namespaces|embedderd=" "$home/service.log" | tail -3 | cut -c1-120
  if [ -n "${SCALE_KEEP_HOME:-}" ]; then rm -rf "$SCALE_KEEP_HOME" && mv "$home" "$SCALE_KEEP_HOME"; fi
  rm -rf "$home"
done

bench_bin="$1/quantized_index_bench"
if [ -x "$bench_bin" ]; then
  precision=$([ "$quality" = 2 ] || [ "$quality" = 4 ] && echo 1 || echo 0)
  echo "== shared scan alone ($bench_bin)"
  "$bench_bin" --benchmark_filter="BM_Search/$precision/$docs/$dims/[0-9]+/1\$" \
    --benchmark_counters_tabular=true 2>&1 | grep -E "BM_Search|Benchmark"
fi
