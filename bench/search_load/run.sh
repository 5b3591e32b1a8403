#!/usr/bin/env bash
# End-to-end speed of the service with the project's daemon, in a scratch home directory:
#   - "health" requests per second (4 keep-alive connections);
#   - "index.add" documents per second with batches of 100;
#   - "search" latency at 10,000 and 100,000 documents of quality 1, with and without reranking,
#     one client and then 4 at once; every request has its own question, so none is a cache hit;
#   - "vectors.search" latency at 100,000 vectors of 384 dimensions.
#
#   bench/search_load/run.sh [BIN_DIR] [TRIVIAQA_FILE]
#
# BIN_DIR holds zorv_embedder_server, zorv_embedderd and rpc_load (default build/bench/bin, from
# `cmake --preset bench && cmake --build --preset bench`).
set -euo pipefail
cd "$(dirname "$0")/../.."

bin="${1:-build/bench/bin}"
triviaqa="${2:-${ZORV_TRIVIAQA_FILE:-../shared/data/triviaqa/triviaqa.txt.gz}}"
source bench/lib/scratch_service.sh
scratch_init
scratch_start_daemon "$bin"
scratch_start_service "$bin"

load() { "$bin/rpc_load" --socket "$sock" "$@"; }
prepare() { python3 bench/search_load/prepare.py --socket "$sock" --triviaqa "$triviaqa" "$@"; }

load --connections 4 --requests 100000 --method health

# Each run asks questions no earlier run asked, so every query is embedded; the last run repeats
# questions already asked, which the embedding cache answers: that is the service's own share.
offset=0
for docs in 10000 100000; do
  prepare --namespace "tqa$docs" --docs "$docs" --queries 0 --params-out /dev/null
  for rerank in "" --rerank; do
    for clients in 1 4; do
      prepare --namespace "tqa$docs" --docs 0 $rerank --query-offset "$offset" \
        --params-out "$scratch/queries$rerank$clients.jsonl"
      offset=$((offset + 2000))
      echo -n "search docs=$docs rerank=${rerank:-no} clients=$clients: "
      load --connections "$clients" --requests 1950 --warmup 50 --method search \
        --params-file "$scratch/queries$rerank$clients.jsonl"
    done
  done
  for clients in 1 4; do
    echo -n "search docs=$docs rerank=no cached queries clients=$clients: "
    load --connections "$clients" --requests 1950 --warmup 50 --method search \
      --params-file "$scratch/queries1.jsonl"
  done
done

prepare --namespace vec --docs 100000 --vectors 384 --queries 3000 --params-out "$scratch/vec.jsonl"
for clients in 1 4; do
  echo -n "vectors.search n=100000 d=384: "
  load --connections "$clients" --requests 2000 --warmup 100 --method vectors.search \
    --params-file "$scratch/vec.jsonl"
done
