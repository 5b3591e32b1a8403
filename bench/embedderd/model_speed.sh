#!/usr/bin/env bash
# Speed of zorv_embedderd's models over HTTP, lexical against semantic in one run: start-up time
# until /health answers, texts per second in one large batch on one connection, and with 8
# clients sending batches of 1,000, for short texts (about 90 bytes). The machine may be shared,
# so each run also prints the daemon's CPU time per text (user + system, from /proc), which other
# load on the machine disturbs far less than the wall-clock rate. --rounds N alternates the two
# models N times.
#
# Usage: bench/embedderd/model_speed.sh <bench bin dir> <word vector file> [seconds] [port] [rounds]
set -euo pipefail
bin="$1"
model="$2"
seconds="${3:-5}"
port="${4:-18092}"
rounds="${5:-1}"
tick_us=$((1000000 / $(getconf CLK_TCK)))

# shellcheck source=bench/lib/scratch_service.sh
source "$(dirname "${BASH_SOURCE[0]}")/../lib/scratch_service.sh"
# The daemon's own default level: its "info" lines say which model runs.
scratch_init info
scratch_daemon_port "$port"
# Checked every 5 ms: the start-up time below is in milliseconds.
scratch_poll_seconds=0.005

cpu_ticks() { awk '{print $14 + $15}' "/proc/$daemon_pid/stat"; }

# Runs the load driver with the given arguments and adds the daemon's CPU time per text.
measure() {
  local before after out rate
  before=$(cpu_ticks)
  out=$("$bin/zorv_embedderd_load" --port "$daemon_port" --seconds "$seconds" "$@")
  after=$(cpu_ticks)
  echo "$out"
  rate=$(echo "$out" | sed -n 's/.*: \([0-9]*\) texts\/s.*/\1/p')
  awk -v r="$rate" -v s="$seconds" -v t=$((after - before)) -v us="$tick_us" \
    'BEGIN { printf "   daemon CPU: %.2f us per text (%.0f texts per CPU second)\n", t * us / (r * s), r * s / (t * us / 1e6) }'
}

for round in $(seq 1 "$rounds"); do
for label in lexical semantic; do
  file=""
  if [ "$label" = semantic ]; then file="$model"; fi
  # Each start in a home of its own, so that the lines below come from this start's log.
  scratch_use_home "$scratch/$label-$round"
  start=$(date +%s%N)
  scratch_start_daemon "$bin" ZORV_EMBEDDERD_MODEL="$file"
  ready=$(( ($(date +%s%N) - start) / 1000000 ))
  health=$(curl -fsS "$ZORV_EMBEDDERD_URL/health")
  echo "== round $round, $label: healthy after $ready ms: $health"
  grep -E "word vectors|lexical model" "$scratch_home/daemon.log" | sed 's/^/   /'
  echo "-- one batch of 20000 texts on 1 connection"
  measure --connections 1 --batch 20000 --latency-calls 0
  echo "-- batches of 1000 texts on 8 connections"
  measure --connections 8 --batch 1000 --latency-calls 0
  scratch_stop_daemon
done
done
