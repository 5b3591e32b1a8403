# shellcheck shell=bash
# Sourced by the benchmark scripts: the project's daemon and service in a scratch home directory,
# stopped and removed when the script exits.
#
#   source bench/lib/scratch_service.sh
#   scratch_init [LOG_LEVEL]      # scratch home, environment, exit trap; sets $scratch,
#                                 # $scratch_home, $sock, $daemon_port
#   scratch_start_daemon BIN_DIR [VAR=VALUE...]
#                                 # returns once the daemon answers /health; sets $daemon_pid
#   scratch_start_stub_daemon     # a stand-in for the daemon that answers every GET with "ok",
#                                 # for runs whose methods need no embeddings; sets $daemon_pid
#   scratch_start_service BIN_DIR [VAR=VALUE...]
#                                 # returns once "health" answers; sets $service_pid and
#                                 # $service_start_seconds (launch until the first answer)
#   scratch_stop_service          # SIGTERM, then waits for the service to exit
#   scratch_stop_daemon           # the same for the daemon
#   scratch_stop PID...           # the same for other processes listed in $scratch_pids
#
# For several services in one run, one after the other or side by side:
#
#   scratch_use_home DIR          # what starts from now on keeps its data and logs in DIR (made
#                                 # if missing); sets $HOME, $scratch_home and $sock
#   scratch_daemon_port [PORT]    # the daemon started from now on listens on PORT (default: a new
#                                 # random one); sets $daemon_port and the daemon's address variables
#
# LOG_LEVEL is ZORV_LOG (default warn). VAR=VALUE arguments go into the environment of that
# program alone. Logs go to daemon.log and service.log in $scratch_home, appended across restarts.
# A start waits $scratch_wait_seconds at most (default 60), checking every $scratch_poll_seconds
# (default 0.01); a script may set both after sourcing this file. Processes that a script starts
# itself and adds to $scratch_pids are stopped on exit too.

# shellcheck disable=SC2034  # the variables below are for the scripts that source this file
scratch_pids=()
daemon_pid=""
service_pid=""
service_start_seconds=""
scratch_wait_seconds=60
scratch_poll_seconds=0.01

scratch_cleanup() {
  local pid
  for pid in "${scratch_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}

scratch_init() {
  scratch="$(mktemp -d)"
  trap scratch_cleanup EXIT
  export NO_COLOR=1 ZORV_LOG="${1:-warn}"
  scratch_use_home "$scratch"
  # shellcheck disable=SC2119  # a new random port
  scratch_daemon_port
}

scratch_use_home() {
  scratch_home="$1"
  mkdir -p "$scratch_home"
  export HOME="$scratch_home"
  sock="$scratch_home/zorv/var/sockets/zorv_embedder/rpc.sock"
}

# shellcheck disable=SC2120  # scratch_init calls it without PORT; a script may pass one
scratch_daemon_port() {
  daemon_port="${1:-$((20000 + RANDOM % 20000))}"
  export ZORV_EMBEDDERD_LISTEN="127.0.0.1:$daemon_port" ZORV_EMBEDDERD_URL="http://127.0.0.1:$daemon_port"
}

# scratch_launch LOG [VAR=VALUE...] COMMAND [ARG...]: COMMAND in the background, the variables in
# its environment alone, its output appended to LOG; sets $scratch_launched to its pid. The
# subshell execs COMMAND, so that pid is COMMAND's own (its /proc figures are the program's).
scratch_launch() {
  local log="$1" vars=()
  shift
  while [ $# -gt 0 ] && [[ "$1" == *=* ]]; do
    vars+=("$1")
    shift
  done
  (
    if [ ${#vars[@]} -gt 0 ]; then export "${vars[@]}"; fi
    exec "$@"
  ) >>"$log" 2>&1 &
  scratch_launched=$!
  scratch_pids+=("$scratch_launched")
}

# scratch_await PID FAILURE LOG CHECK...: runs CHECK until it succeeds; when PID exits first or
# the wait runs out, prints FAILURE with the tail of LOG and returns 1.
scratch_await() {
  local pid="$1" failure="$2" log="$3" deadline=$((SECONDS + scratch_wait_seconds))
  shift 3
  while [ "$SECONDS" -le "$deadline" ]; do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep "$scratch_poll_seconds"
  done
  echo "$failure; its log:" >&2
  tail -20 "$log" >&2
  return 1
}

scratch_daemon_answers() { curl -fsS "$ZORV_EMBEDDERD_URL/health" >/dev/null 2>&1; }
scratch_service_answers() {
  [ -S "$sock" ] && curl -fsS --unix-socket "$sock" http://localhost/health >/dev/null 2>&1
}

scratch_start_daemon() {
  local bin="$1"
  shift
  scratch_launch "$scratch_home/daemon.log" "$@" "$bin/zorv_embedderd"
  daemon_pid=$scratch_launched
  scratch_await "$daemon_pid" "the daemon did not answer /health" "$scratch_home/daemon.log" \
    scratch_daemon_answers
}

scratch_start_stub_daemon() {
  scratch_launch "$scratch_home/daemon.log" python3 -c '
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.send_header("Content-Length", "2"); self.end_headers()
        self.wfile.write(b"ok")
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
' "$daemon_port"
  daemon_pid=$scratch_launched
  scratch_await "$daemon_pid" "the daemon's stand-in did not answer /health" \
    "$scratch_home/daemon.log" scratch_daemon_answers
}

scratch_start_service() {
  local bin="$1" t0 t1
  shift
  t0=$(date +%s.%N)
  scratch_launch "$scratch_home/service.log" "$@" "$bin/zorv_embedder_server"
  service_pid=$scratch_launched
  scratch_await "$service_pid" "the service did not answer \"health\"" \
    "$scratch_home/service.log" scratch_service_answers || return 1
  t1=$(date +%s.%N)
  service_start_seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
}

scratch_stop() {
  local pid kept=()
  kill -TERM "$@" 2>/dev/null || true
  wait "$@" 2>/dev/null || true
  # Forgotten once stopped, so that the exit trap never signals a pid the system has reused.
  for pid in "${scratch_pids[@]}"; do
    [[ " $* " == *" $pid "* ]] || kept+=("$pid")
  done
  scratch_pids=("${kept[@]}")
}

scratch_stop_service() { scratch_stop "$service_pid"; }
scratch_stop_daemon() { scratch_stop "$daemon_pid"; }
