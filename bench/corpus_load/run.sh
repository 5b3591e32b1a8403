#!/usr/bin/env bash
# Corpus figures with the project's daemon, in a scratch home directory:
#   - "corpus.download" of the corpus built into the program, until its job completes;
#   - "corpus.load" of the whole corpus into a quality-1 and a quality-3 namespace, end to end
#     (call until the job is done), with the service's peak resident memory;
#   - "corpus.benchmark" on both namespaces;
#   - the time until a restarted service answers "health" with both namespaces loaded.
#
#   bench/corpus_load/run.sh [BIN_DIR]
#
# BIN_DIR holds zorv_embedder_server and zorv_embedderd (default build/bin, from
# `cmake --preset release && cmake --build --preset release`).
set -euo pipefail
cd "$(dirname "$0")/../.."

bin="${1:-build/bin}"
source bench/lib/scratch_service.sh
scratch_init info
scratch_start_daemon "$bin"

start_service() {
  scratch_start_service "$bin"
  echo "service answering after $service_start_seconds s"
}

drive() { python3 bench/corpus_load/drive.py --socket "$sock" --pid "$service_pid" "$@"; }

start_service
drive --phase download
drive --phase load --namespace default
drive --phase load --namespace deep --quality 3
drive --phase benchmark --namespace default
drive --phase benchmark --namespace deep

scratch_stop_service
echo "restart with both namespaces on disk:"
start_service
grep -E "Loaded [0-9]+ namespaces|Opened corpus" "$scratch/service.log" | tail -2
