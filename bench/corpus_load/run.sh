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
scratch="$(mktemp -d)"
port=$((20000 + RANDOM % 20000))
daemon_pid=""
server_pid=""
cleanup() {
  for pid in $server_pid $daemon_pid; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

export HOME="$scratch" NO_COLOR=1 ZORV_LOG=info
export ZORV_EMBEDDERD_LISTEN="127.0.0.1:$port" ZORV_EMBEDDERD_URL="http://127.0.0.1:$port"
sock="$scratch/zorv/var/sockets/zorv_embedder/rpc.sock"
"$bin/zorv_embedderd" >"$scratch/daemon.log" 2>&1 &
daemon_pid=$!

start_service() {
  local t0 t1
  t0=$(date +%s.%N)
  "$bin/zorv_embedder_server" >>"$scratch/service.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 600); do
    [ -S "$sock" ] && curl -fsS --unix-socket "$sock" http://localhost/health >/dev/null 2>&1 && break
    sleep 0.01
  done
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "service answering after %.3f s\n", b - a }'
}

drive() { python3 bench/corpus_load/drive.py --socket "$sock" --pid "$server_pid" "$@"; }

start_service
drive --phase download
drive --phase load --namespace default
drive --phase load --namespace deep --quality 3
drive --phase benchmark --namespace default
drive --phase benchmark --namespace deep

kill -TERM "$server_pid"; wait "$server_pid" || true
echo "restart with both namespaces on disk:"
start_service
grep -E "Loaded [0-9]+ namespaces|Opened corpus" "$scratch/service.log" | tail -2
