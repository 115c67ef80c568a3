#!/usr/bin/env bash
# Runs the agent on this machine against local stand-ins: a throwaway MariaDB
# with some activity, a fake API that writes every request it receives to a
# file, and a UDP listener that keeps every metric it receives and prints one
# readable line per second. Ctrl-C, or SIGINT or SIGTERM sent to this
# script, runs the agent's orderly shutdown and then stops everything this
# script started; a second one kills the agent.
#
#   scripts/run-local.sh            (after scripts/setup.sh)
#
# Environment: BUILD (build directory, default build), JOBS (build jobs, 3),
# LOCAL_API_PORT, LOCAL_UDP_PORT, LOCAL_DB_PORT (the fake API's, the UDP
# listener's and MariaDB's ports on 127.0.0.1; free ones when unset).
set -euo pipefail

# A shell started in the background by a non-interactive one (`run-local.sh &`
# from a script, CI) inherits SIGINT ignored, and bash cannot trap a signal
# that was ignored when it started: SIGINT to this pid would do nothing. Start
# again, under the same pid, with its default restored so the trap below works.
if [ -z "${BW_RUN_LOCAL_SIGNALS_RESET:-}" ]; then
  BW_RUN_LOCAL_SIGNALS_RESET=1 exec env --default-signal=INT "$0" "$@"
fi
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j"${JOBS:-3}" --target bw-mysql-metrics bw-local-standins >/dev/null

agent_bin=$BUILD/bw-mysql-metrics/bw-mysql-metrics
standins_bin=$BUILD/testing/localrun/bw-local-standins
run_dir=$(mktemp -d /tmp/bw-local-run.XXXXXX)

port_args=()
if [ -n "${LOCAL_API_PORT:-}" ]; then port_args+=(--api-port "$LOCAL_API_PORT"); fi
if [ -n "${LOCAL_UDP_PORT:-}" ]; then port_args+=(--udp-port "$LOCAL_UDP_PORT"); fi
if [ -n "${LOCAL_DB_PORT:-}" ]; then port_args+=(--db-port "$LOCAL_DB_PORT"); fi

agent_pid=
stopping=
tail_pid=
standins=

# The agent and the stand-ins get sessions of their own, so an interrupt at
# the terminal reaches only this script: it stops the agent once, in order,
# and the stand-ins must outlive the agent's shutdown, which still talks to
# the API.
stop_agent() {
  if [ -z "$agent_pid" ]; then
    exit 130  # nothing runs yet but the stand-ins, which cleanup stops
  fi
  if [ -z "$stopping" ]; then
    stopping=1
    echo "run-local: stopping the agent (its orderly shutdown takes at most 5.5 s)..." >&2
    kill -INT "$agent_pid" 2>/dev/null || true
  else
    echo "run-local: killing the agent" >&2
    kill -KILL "$agent_pid" 2>/dev/null || true
  fi
}
cleanup() {
  if [ -n "$agent_pid" ]; then kill -KILL "$agent_pid" 2>/dev/null || true; fi
  if [ -n "$tail_pid" ]; then kill "$tail_pid" 2>/dev/null || true; fi
  if [ -n "$standins" ]; then
    kill -TERM "$standins" 2>/dev/null || true
    wait "$standins" 2>/dev/null || true
  fi
  echo "run-local: stand-ins stopped; files kept in $run_dir" >&2
}
trap stop_agent INT TERM HUP
trap cleanup EXIT

setsid "$standins_bin" "${port_args[@]}" --stream "$run_dir/metrics.log" "$run_dir" \
  >"$run_dir/summary.log" 2>"$run_dir/standins.log" &
standins=$!

echo "run-local: starting MariaDB, the fake API and the UDP listener..." >&2
for _ in $(seq 1 600); do
  if head -n 1 "$run_dir/summary.log" 2>/dev/null | grep -q '^ready '; then break; fi
  if ! kill -0 "$standins" 2>/dev/null; then
    cat "$run_dir/standins.log" >&2
    exit 1
  fi
  sleep 0.1
done
read -r _ api_url udp_addr _ < <(head -n 1 "$run_dir/summary.log")
if [ -z "${udp_addr:-}" ]; then
  echo "run-local: the stand-ins did not come up; see $run_dir/standins.log" >&2
  exit 1
fi

cat >&2 <<INFO
run-local: the agent runs until Ctrl-C (or SIGINT/SIGTERM to pid $$).
  API stand-in              : $api_url
  UDP listener (aggregator) : $udp_addr
  one line per second       : printed below, also in $run_dir/summary.log
  every metric received     : $run_dir/metrics.log
  requests the API received : $run_dir/api-requests.log
  the agent's log           : $run_dir/bw-mysql-metrics_1.log
  MariaDB and the stand-ins : $run_dir/standins.log
INFO

tail -n +2 -f "$run_dir/summary.log" &
tail_pid=$!

setsid "$agent_bin" -host-id 1 -api-token local-run-token -api-uri "$api_url" \
  -aggr-uri "$udp_addr" -aggr-bin-proto=false \
  -credentials-file "$run_dir/credentials.json" \
  -log-type file -log-dir "$run_dir" -lock-dir "$run_dir/lock" &
agent_pid=$!

# wait returns early for every signal the trap handles; the agent's own end
# is the one after which it no longer exists.
status=0
while :; do
  set +e
  wait "$agent_pid"
  status=$?
  set -e
  if ! kill -0 "$agent_pid" 2>/dev/null; then break; fi
done
agent_pid=
sleep 1  # the last per-second line
echo "run-local: the agent exited with status $status; its exit line:" >&2
tail -n 1 "$run_dir/bw-mysql-metrics_1.log" >&2 || true
exit "$status"
