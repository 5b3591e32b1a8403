#!/usr/bin/env bash
# Compaction after a large delete, a backup beside a writer, and the embedding cache with and
# without a size limit, against the project's daemon and service in a scratch home directory.
#
#   bench/lifecycle/run.sh [BIN_DIR] [DOCS] [PARTS]
#
# BIN_DIR holds zorv_embedder_server and zorv_embedderd (default build/bench/bin); DOCS defaults to
# 100,000; PARTS (default compaction,backup,reembed,cache) picks what runs.
set -euo pipefail
cd "$(dirname "$0")/../.."

bin="${1:-build/bench/bin}"
docs="${2:-100000}"
parts="${3:-compaction,backup,reembed,cache}"
source bench/lib/scratch_service.sh
scratch_init
scratch_start_daemon "$bin"
scratch_start_service "$bin"
python3 bench/lifecycle/lifecycle.py --socket "$sock" --docs "$docs" --parts "$parts"
[[ ",$parts," == *,cache,* ]] || exit 0

# The embedding cache with and without a limit (8 MiB: about 5,000 vectors of 384 dimensions),
# each on a fresh home, 100,000 new texts each.
for limit in 0 8 0 8; do
  scratch_stop_service
  scratch_use_home "$scratch/cache_limit_$limit.$RANDOM"
  scratch_start_service "$bin" EMBEDDER_CACHE_MAX_MB="$limit"
  echo -n "cache limit ${limit} MiB: "
  python3 bench/lifecycle/cache_stream.py --socket "$sock" --pid "$service_pid"
done
