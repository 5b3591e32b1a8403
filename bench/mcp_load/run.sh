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
source bench/lib/scratch_service.sh
scratch_init
scratch_start_daemon "$bin"
scratch_start_service "$bin"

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
