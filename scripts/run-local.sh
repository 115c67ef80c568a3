#!/usr/bin/env bash
# Runs the agent on this machine, in the foreground, against local stand-ins:
# a throwaway MariaDB with some activity, a fake API that writes every request
# it receives to a file, and a UDP listener that prints the metrics it
# receives. Ctrl-C stops the agent (in its orderly shutdown), then everything
# this script started.
#
#   scripts/run-local.sh            (after scripts/setup.sh)
#
# Environment: BUILD (build directory, default build), JOBS (build jobs, 3).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j"${JOBS:-3}" --target bw-mysql-metrics bw-local-standins >/dev/null

agent_bin=$BUILD/bw-mysql-metrics/bw-mysql-metrics
standins_bin=$BUILD/testing/localrun/bw-local-standins
run_dir=$(mktemp -d /tmp/bw-local-run.XXXXXX)

# The stand-ins get a session of their own, so Ctrl-C reaches only the agent:
# they must outlive its shutdown, which still talks to the API.
setsid "$standins_bin" "$run_dir" >"$run_dir/metrics.log" 2>"$run_dir/standins.log" &
standins=$!
tail_pid=
cleanup() {
  [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null || true
  kill -TERM "$standins" 2>/dev/null || true
  wait "$standins" 2>/dev/null || true
  echo "run-local: stand-ins stopped; files kept in $run_dir" >&2
}
trap cleanup EXIT

echo "run-local: starting MariaDB, the fake API and the UDP listener..." >&2
for _ in $(seq 1 600); do
  if head -n 1 "$run_dir/metrics.log" 2>/dev/null | grep -q '^ready '; then break; fi
  if ! kill -0 "$standins" 2>/dev/null; then
    cat "$run_dir/standins.log" >&2
    exit 1
  fi
  sleep 0.1
done
read -r _ api_url udp_addr _ < <(head -n 1 "$run_dir/metrics.log")
if [ -z "${udp_addr:-}" ]; then
  echo "run-local: the stand-ins did not come up; see $run_dir/standins.log" >&2
  exit 1
fi

cat >&2 <<INFO
run-local: the agent runs in the foreground; Ctrl-C stops it.
  metrics received over UDP : printed below, also in $run_dir/metrics.log
  requests the API received : $run_dir/api-requests.log
  the agent's log           : $run_dir/bw-mysql-metrics_1.log
  MariaDB and the stand-ins : $run_dir/standins.log
INFO

tail -n +2 -f "$run_dir/metrics.log" &
tail_pid=$!

status=0
"$agent_bin" -host-id 1 -api-token local-run-token -api-uri "$api_url" \
  -aggr-uri "$udp_addr" -aggr-bin-proto=false \
  -credentials-file "$run_dir/credentials.json" \
  -log-type file -log-dir "$run_dir" -lock-dir "$run_dir/lock" || status=$?
echo "run-local: the agent exited with status $status" >&2
exit "$status"
