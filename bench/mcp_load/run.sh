#!/usr/bin/env bash
# What the MCP endpoint adds: "health" and a cached "search" called as tools through "/mcp",
# next to the same methods through "/rpc", in one run against one service (scratch home, the
# project's daemon). Each pair runs three times in alternating order, since the machine may be shared.
#
#   bench/mcp_load/run.sh [BIN_DIR] [TRIVIAQA_FILE] [DOCS]
#
# BIN_DIR holds zorv_embedder_server, zorv_embedderd and rpc_load (default build/bench/bin, from
# `cmake --preset bench && cmake --build --preset bench`).
set -euo pipefail
cd "$(dirname "$0")/../.."

bin="${1:-build/bench/bin}"
triviaqa="${2:-${ZORV_TRIVIAQA_FILE:-../shared/data/triviaqa/triviaqa.txt.gz}}"
docs="${3:-10000}"
scratch="$(mktemp -d)"
port=$((20000 + RANDOM % 20000))
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

export HOME="$scratch" NO_COLOR=1 ZORV_LOG=warn
export ZORV_EMBEDDERD_LISTEN="127.0.0.1:$port" ZORV_EMBEDDERD_URL="http://127.0.0.1:$port"
"$bin/zorv_embedderd" >"$scratch/daemon.log" 2>&1 &
pids+=($!)
"$bin/zorv_embedder_server" >"$scratch/service.log" 2>&1 &
pids+=($!)
sock="$scratch/zorv/var/sockets/zorv_embedder/rpc.sock"
for _ in $(seq 1 300); do
  [ -S "$sock" ] && curl -fsS --unix-socket "$sock" http://localhost/health >/dev/null 2>&1 && break
  sleep 0.1
done

python3 bench/search_load/prepare.py --socket "$sock" --triviaqa "$triviaqa" --namespace tqa \
  --docs "$docs" --queries 0 --params-out /dev/null

load() { "$bin/rpc_load" --socket "$sock" "$@"; }
# The same question every time: its embedding comes from the cache, so the figures are the
# service's own work (scan, texts, envelope), without reranking.
search='{"query":"Which city is the capital of France?","namespace":"tqa","top_k":10,"use_reranker":false,"rerank":false}'
for round in 1 2 3; do
  for via in rpc mcp; do
    load --via "$via" --connections 1 --requests 20000 --warmup 500 --method health
  done
  for via in mcp rpc; do
    load --via "$via" --connections 1 --requests 2000 --warmup 100 --method search --params "$search"
  done
done
