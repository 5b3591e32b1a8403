#!/usr/bin/env bash
# Compaction after a large delete and a backup beside a writer, against the project's daemon and
# service in a scratch home directory.
#
#   bench/lifecycle/run.sh [BIN_DIR] [DOCS]
#
# BIN_DIR holds zorv_embedder_server and zorv_embedderd (default build/bench/bin); DOCS defaults to
# 100,000.
set -euo pipefail
cd "$(dirname "$0")/../.."

bin="${1:-build/bench/bin}"
docs="${2:-100000}"
source bench/lib/scratch_service.sh
scratch_init
scratch_start_daemon "$bin"
scratch_start_service "$bin"
python3 bench/lifecycle/lifecycle.py --socket "$sock" --docs "$docs"
