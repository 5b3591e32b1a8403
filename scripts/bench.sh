#!/usr/bin/env bash
# The performance report: builds the bench preset, runs every benchmark of the project in one go,
# writes docs/performance.md and its chart docs/performance.png, and prints the tables.
#
#   scripts/bench.sh [--quick]
#
# --quick runs smaller sizes and shorter runs (under 3 minutes); the full run takes under 20. The
# raw figures stay in build/bench/report/. Every comparison in the report is a ratio of figures
# measured in this run, since absolute times drift on a shared machine. Run it on an otherwise
# quiet machine; `nice -n 10 scripts/bench.sh` keeps it out of the way of other work.
#
# Needs FAISS and gnuplot (scripts/setup.sh --bench); without FAISS the report has no FAISS
# columns, without gnuplot no chart. ZORV_TRIVIAQA_FILE overrides the TriviaQA pairs file.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
case "${1:-}" in
  "") ;;
  --quick) quick=1 ;;
  *) echo "usage: scripts/bench.sh [--quick]" >&2; exit 2 ;;
esac

command_line="scripts/bench.sh${1:+ $1}"
home="$HOME"
triviaqa="${ZORV_TRIVIAQA_FILE:-../shared/data/triviaqa/triviaqa.txt.gz}"
bin=build/bench/bin
out=build/bench/report

./scripts/setup.sh --bench
source scripts/compiler_cache.sh
echo "== build (bench preset)"
build_started=$(date +%s)
cmake --preset bench >/dev/null
if ! cmake --build --preset bench -j "${ZORV_BUILD_JOBS:-2}" >build/bench/build.log 2>&1; then
  tail -30 build/bench/build.log >&2
  exit 1
fi
build_seconds=$(($(date +%s) - build_started))
# The benchmarks' own time, without the set-up and the build (which a warm build tree skips).
started=$(date +%s)
# section NAME: starts a part of the run, saying how long the run has taken so far.
section() { echo "== $1 (at $(($(date +%s) - started)) s)"; }
rm -rf "$out"
mkdir -p "$out"
results="$out/results.tsv"
: >"$results"

# record KEY LINE: one figure line for the report, also shown on the terminal.
record() {
  printf '%s\t%s\n' "$1" "$2" >>"$results"
  printf '  %-40s %s\n' "$1" "$2"
}

if [ "$quick" -eq 1 ]; then
  rounds=1 light_requests=5000 search_queries=200 add_lines=20 vec_docs=20000
  big_docs=0 embed_seconds=3 scan_args=(--quick) open_filter='OpenNamespace/100000/1/'
  keyword_sizes=20000,100000 keyword_big_docs=0
else
  rounds=3 light_requests=20000 search_queries=1000 add_lines=60 vec_docs=100000
  big_docs=100000 embed_seconds=8 scan_args=() open_filter=OpenNamespace
  keyword_sizes=100000,1000000 keyword_big_docs=1000000
fi

section "index scan"
record "faiss.package" "version=$(dpkg-query -W -f='${Version}' libfaiss-dev 2>/dev/null || echo none)"
"$bin/index_scan" "${scan_args[@]}" --csv "$out/index_scan.csv"

# The scans that a cached search of the request-path figures below runs, on their own.
"$bin/index_scan" --no-faiss --sizes 2000x384,20000x384 --csv "$out/index_scan_small.csv"

section "keyword index"
"$bin/keyword_search" --sizes "$keyword_sizes" | while read -r key figures; do
  record "$key" "$figures"
done

section "scans with a where expression"
"$bin/quantized_index_bench" --benchmark_filter=BM_SearchWhere --benchmark_min_time=0.2 \
  --benchmark_out="$out/search_where.json" --benchmark_out_format=json >/dev/null 2>&1

section "logger"
"$bin/logger_bench" --benchmark_min_time=0.5 --benchmark_out="$out/logger.json" \
  --benchmark_out_format=json >/dev/null 2>&1
section "opening a namespace"
"$bin/storage_bench" --benchmark_filter="$open_filter" --benchmark_out="$out/open_namespace.json" \
  --benchmark_out_format=json >/dev/null 2>&1

section "the service end to end"
source bench/lib/scratch_service.sh
scratch_init
scratch_start_daemon "$bin"
scratch_start_service "$bin"
record "service.start.empty" "seconds=$service_start_seconds"

ceiling_sock="$scratch/ceiling.sock"
"$bin/http_ceiling" "$ceiling_sock" >"$scratch/ceiling.log" 2>&1 &
scratch_pids+=($!)
for _ in $(seq 1 500); do [ -S "$ceiling_sock" ] && break; sleep 0.01; done

load() {
  local key=$1 socket=$2
  shift 2
  record "$key" "$("$bin/rpc_load" --socket "$socket" "$@")"
}
prepare() { python3 bench/search_load/prepare.py --socket "$sock" --triviaqa "$triviaqa" "$@"; }

# The ceiling and the service alternate, so that a slower moment of the machine hits both.
for round in $(seq 1 "$rounds"); do
  for clients in 1 8; do
    n=$((light_requests * (clients == 1 ? 1 : 2)))
    load "ceiling.health.c$clients.r$round" "$ceiling_sock" --connections "$clients" \
      --requests "$n" --warmup 500 --method health
    load "health.c$clients.r$round" "$sock" --connections "$clients" --requests "$n" \
      --warmup 500 --method health
    load "index.count.c$clients.r$round" "$sock" --connections "$clients" --requests "$n" \
      --warmup 500 --method index.count
  done
done

# A cached "search" over 2,000 documents, where the scan takes a few microseconds: the rest of
# the request path, with the service's CPU time per call (user + system, from /proc).
record "index.fill.2000" "$(prepare --namespace tqa2000 --docs 2000 --queries $((search_queries + 50)) \
  --params-out "$scratch/q.2000.jsonl")"
"$bin/rpc_load" --socket "$sock" --connections 1 --requests $((search_queries + 50)) --warmup 0 \
  --method search --params-file "$scratch/q.2000.jsonl" >/dev/null
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$service_pid/stat"; }
for round in $(seq 1 "$rounds"); do
  ticks=$(cpu_ticks)
  load "search.d2000.rerank_no.cached.c1.r$round" "$sock" --connections 1 \
    --requests $((search_queries * 10)) --warmup 200 --method search --params-file "$scratch/q.2000.jsonl"
  record "search.d2000.cpu.r$round" "us_per_call=$(awk -v a="$ticks" -v b="$(cpu_ticks)" \
    -v hz="$(getconf CLK_TCK)" -v n=$((search_queries * 10)) 'BEGIN { printf "%.1f", (b - a) / hz * 1e6 / n }')"
done

# "search" at the corpus size and at 100,000 documents. Each uncached run asks questions no earlier
# run asked, so every query is embedded; the cached runs repeat the questions of the first one.
offset=0
sizes=(20000)
[ "$big_docs" -gt 0 ] && sizes+=("$big_docs")
for docs in "${sizes[@]}"; do
  record "index.fill.$docs" "$(prepare --namespace "tqa$docs" --docs "$docs" --queries 0 \
    --params-out /dev/null)"
  for rerank in no yes; do
    flag=()
    [ "$rerank" = yes ] && flag=(--rerank)
    for clients in 1 8; do
      params="$scratch/q.$docs.$rerank.$clients.jsonl"
      prepare --namespace "tqa$docs" --docs 0 "${flag[@]}" --query-offset "$offset" \
        --queries $((search_queries + 50)) --params-out "$params"
      offset=$((offset + search_queries + 50))
      load "search.d$docs.rerank_$rerank.uncached.c$clients" "$sock" --connections "$clients" \
        --requests "$search_queries" --warmup 50 --method search --params-file "$params"
    done
    for clients in 1 8; do
      load "search.d$docs.rerank_$rerank.cached.c$clients" "$sock" --connections "$clients" \
        --requests "$search_queries" --warmup 50 --method search \
        --params-file "$scratch/q.$docs.$rerank.1.jsonl"
    done
  done
  # The same cached questions in keyword and hybrid mode, beside the dense runs above.
  for mode in keyword hybrid; do
    params="$scratch/q.$docs.$mode.jsonl"
    python3 bench/search_load/set_param.py mode "\"$mode\"" <"$scratch/q.$docs.no.1.jsonl" >"$params"
    for clients in 1 8; do
      load "search.d$docs.mode_$mode.cached.c$clients" "$sock" --connections "$clients" \
        --requests "$search_queries" --warmup 50 --method search --params-file "$params"
    done
  done
done

echo "  (filling $vec_docs vectors)"
record "vectors.fill.$vec_docs" "$(prepare --namespace vec --docs "$vec_docs" --vectors 384 \
  --queries 2000 --params-out "$scratch/vec.jsonl")"
for clients in 1 8; do
  load "vectors.search.d$vec_docs.c$clients" "$sock" --connections "$clients" --requests 2000 \
    --warmup 100 --method vectors.search --params-file "$scratch/vec.jsonl"
done

for batch in 100 500; do
  for clients in 1 8; do
    ns="add$batch$clients"
    prepare --namespace "$ns" --docs 0 --queries 0 --params-out /dev/null
    lines=$((add_lines * 100 / batch))
    python3 bench/search_load/add_params.py --triviaqa "$triviaqa" --namespace "$ns" \
      --batch "$batch" --lines $((lines + 2)) --tag "$ns" --out "$scratch/$ns.jsonl"
    load "index.add.b$batch.c$clients" "$sock" --connections "$clients" --requests "$lines" \
      --warmup 2 --method index.add --params-file "$scratch/$ns.jsonl"
  done
done

# A restart with every namespace above on disk, until "health" answers.
scratch_stop_service
scratch_start_service "$bin"
record "service.start.loaded" "seconds=$service_start_seconds"

if [ "$keyword_big_docs" -gt 0 ]; then
  # One namespace of a million documents: a restart until "health" answers, then until its
  # keyword index (built after start-up) answers.
  section "a million documents"
  record "index.fill.$keyword_big_docs" "$(prepare --namespace "tqa$keyword_big_docs" \
    --docs "$keyword_big_docs" --queries 0 --params-out /dev/null)"
  scratch_stop_service
  scratch_start_service "$bin"
  record "service.start.d$keyword_big_docs" "seconds=$service_start_seconds"
  record "keyword.ready.d$keyword_big_docs" "$(python3 bench/keyword_search/wait_ready.py \
    --socket "$sock" --namespace "tqa$keyword_big_docs")"
fi

section "the daemon's embedding throughput"
embed() {
  record "$1" "$("$bin/zorv_embedderd_load" --port "$daemon_port" --seconds "$embed_seconds" \
    --latency-calls 0 "${@:2}")"
}
embed "embed.one_client.batch5000" --connections 1 --batch 5000
embed "embed.c8.batch100" --connections 8 --batch 100
scratch_cleanup
trap - EXIT
export HOME="$home"

section "corpus load"
bench/corpus_load/run.sh "$bin" | tee "$out/corpus.txt"

if [ "$quick" -eq 0 ]; then
  section "MCP next to JSON-RPC"
  bench/mcp_load/run.sh "$bin" "$triviaqa" 10000 | tee "$out/mcp.txt"
fi

elapsed=$(($(date +%s) - started))
echo "== report (benchmarks took ${elapsed} s after a build of ${build_seconds} s)"
python3 bench/report/make_report.py --results "$out" --command "$command_line" \
  --seconds "$elapsed" --build-seconds "$build_seconds" --markdown docs/performance.md \
  --chart docs/performance.png
cat docs/performance.md
