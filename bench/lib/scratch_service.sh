# shellcheck shell=bash
# Sourced by the benchmark scripts: the project's daemon and service in a scratch home directory,
# stopped and removed when the script exits.
#
#   source bench/lib/scratch_service.sh
#   scratch_init [LOG_LEVEL]      # scratch home, environment, exit trap; sets $sock, $daemon_port
#   scratch_start_daemon BIN_DIR  # returns once the daemon answers /health
#   scratch_start_service BIN_DIR # returns once "health" answers; sets $service_pid and
#                                 # $service_start_seconds (launch until the first answer)
#   scratch_stop_service          # SIGTERM, then waits for the service to exit
#
# LOG_LEVEL is the service's ZORV_LOG (default warn). Logs go to $scratch/daemon.log and
# $scratch/service.log.

# shellcheck disable=SC2034  # the variables below are for the scripts that source this file
scratch_pids=()
service_pid=""
service_start_seconds=""

scratch_cleanup() {
  local pid
  for pid in "${scratch_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}

scratch_init() {
  scratch="$(mktemp -d)"
  trap scratch_cleanup EXIT
  daemon_port=$((20000 + RANDOM % 20000))
  export HOME="$scratch" NO_COLOR=1 ZORV_LOG="${1:-warn}"
  export ZORV_EMBEDDERD_LISTEN="127.0.0.1:$daemon_port" ZORV_EMBEDDERD_URL="http://127.0.0.1:$daemon_port"
  sock="$scratch/zorv/var/sockets/zorv_embedder/rpc.sock"
}

scratch_start_daemon() {
  "$1/zorv_embedderd" >>"$scratch/daemon.log" 2>&1 &
  local pid=$!
  scratch_pids+=("$pid")
  for _ in $(seq 1 3000); do
    curl -fsS "$ZORV_EMBEDDERD_URL/health" >/dev/null 2>&1 && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  echo "the daemon did not answer /health; its log:" >&2
  tail -20 "$scratch/daemon.log" >&2
  return 1
}

scratch_start_service() {
  local t0 t1
  t0=$(date +%s.%N)
  "$1/zorv_embedder_server" >>"$scratch/service.log" 2>&1 &
  service_pid=$!
  scratch_pids+=("$service_pid")
  for _ in $(seq 1 3000); do
    if [ -S "$sock" ] && curl -fsS --unix-socket "$sock" http://localhost/health >/dev/null 2>&1; then
      t1=$(date +%s.%N)
      service_start_seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
      return 0
    fi
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.01
  done
  echo "the service did not answer \"health\"; its log:" >&2
  tail -20 "$scratch/service.log" >&2
  return 1
}

scratch_stop_service() {
  kill -TERM "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
}
