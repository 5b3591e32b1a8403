#!/usr/bin/env bash
# Builds the release programs into build/bin, starts the embedding daemon, waits until it is
# healthy, then runs the service in the foreground. Ctrl+C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/setup.sh
source scripts/compiler_cache.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "${ZORV_BUILD_JOBS:-2}"

bin="$PWD/build/bin"

daemon_pid=""
cleanup() {
  if [ -n "$daemon_pid" ]; then kill "$daemon_pid" 2>/dev/null || true; wait "$daemon_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -z "${ZORV_EMBEDDERD_URL:-}" ]; then
  if [ ! -x "$bin/zorv_embedderd" ]; then
    echo "run: zorv_embedderd is not built yet; set ZORV_EMBEDDERD_URL to a running daemon" >&2
    exit 1
  fi
  # The daemon names the URL its listen address (ZORV_EMBEDDERD_LISTEN) is reached at.
  ZORV_EMBEDDERD_URL="$("$bin/zorv_embedderd" --print-url)"
  export ZORV_EMBEDDERD_URL
  "$bin/zorv_embedderd" &
  daemon_pid=$!
  for _ in $(seq 1 100); do
    if curl -fsS "$ZORV_EMBEDDERD_URL/health" >/dev/null 2>&1; then break; fi
    if ! kill -0 "$daemon_pid" 2>/dev/null; then echo "run: zorv_embedderd exited" >&2; exit 1; fi
    sleep 0.1
  done
fi

"$bin/zorv_embedder_server" &
server_pid=$!
# Forward Ctrl+C / SIGTERM to the service and wait for it to finish its clean-up.
trap 'kill -TERM "$server_pid" 2>/dev/null || true' INT TERM
status=0
wait "$server_pid" || status=$?
# A second wait covers the case where the first was interrupted by the trap.
wait "$server_pid" 2>/dev/null || true
exit "$status"
