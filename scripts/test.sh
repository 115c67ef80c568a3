#!/usr/bin/env bash
# Runs every test: unit tests, the unit tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, the
# integration tests (a throwaway MariaDB server, the fake API, child
# processes of our own), and short runs of the fuzz targets (SQL digest,
# record-stream reader, InnoDB status parsers, slow-log parser). Work that
# mostly waits runs beside work that only computes, the latter at the lowest
# priority: the integration tests beside the AddressSanitizer build, the fuzz
# targets beside the ThreadSanitizer stage.
# Expects scripts/setup.sh to have run once.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# Each stage's time, so a slow CI run shows where it went.
stage_start=$SECONDS
stage_done() {
  echo "-- stage took $((SECONDS - stage_start)) s (total $SECONDS s)"
  stage_start=$SECONDS
}
ctest_args=(--output-on-failure -j "$jobs")

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  "${build_prefix[@]}" cmake --build "$dir"
}
build_prefix=()

# Sanitizer builds at -O1 with line tables only: the usual setting for them,
# and it roughly halves their compile time against -O2 -g.
san_flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1")

echo "== build"
configure build
stage_done

echo "== unit tests"
(cd build && ctest -L unit --no-tests=error "${ctest_args[@]}")
stage_done

# The integration tests mostly wait (on servers, agents, the network) while
# a sanitizer build only computes: the tests run while the AddressSanitizer
# tree builds at the lowest priority, so the compilers take only the cores
# the tests leave idle. Their output comes once both have ended.
echo "== integration tests, while the AddressSanitizer tree builds at low priority"
integration_log=$(mktemp)
(cd build && ctest -L integration --no-tests=error "${ctest_args[@]}") >"$integration_log" 2>&1 &
integration_pid=$!
asan_build=0
build_prefix=(nice -n 19)
configure build-asan "${san_flags[@]}" -DBW_SANITIZE=address,undefined -DBW_ONLY_LABEL=unit -DBW_BUILD_BENCH=OFF ||
  asan_build=$?
build_prefix=()
integration=0
wait "$integration_pid" || integration=$?
cat "$integration_log"
rm -f "$integration_log"
echo "-- integration tests: exit $integration; AddressSanitizer build: exit $asan_build"
((integration == 0 && asan_build == 0))
stage_done

echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -L unit --no-tests=error "${ctest_args[@]}")
stage_done

# The four crash searches are single processes that run for a set time:
# they build and run side by side at the lowest priority while the
# ThreadSanitizer stage runs, each into its own log, printed in order at the
# end.
fuzz_logs=$(mktemp -d)
fuzz_runs=("digest 30" "recordstream 20" "innodb 20" "slowlog 20")
fuzz_pids=()
# Each search leads a process group of its own, so a failed stage before the
# end can stop it with the builds and the fuzzer it started.
stop_fuzzers() { for pid in "${fuzz_pids[@]}"; do kill -- "-$pid" 2>/dev/null || true; done; }
trap stop_fuzzers EXIT
for run in "${fuzz_runs[@]}"; do
  read -r name seconds <<<"$run"
  if [[ $name == digest ]]; then args=("$seconds"); else args=("$name" "$seconds"); fi
  setsid nice -n 19 scripts/fuzz.sh "${args[@]}" >"$fuzz_logs/$name.log" 2>&1 &
  fuzz_pids+=($!)
done

echo "== concurrency tests under ThreadSanitizer (the fuzz targets run meanwhile)"
configure build-tsan "${san_flags[@]}" -DBW_SANITIZE=thread -DBW_ONLY_LABEL=tsan -DBW_BUILD_BENCH=OFF
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -L tsan --no-tests=error "${ctest_args[@]}")
stage_done

echo "== fuzz targets: SQL digest 30 s, record-stream reader, InnoDB status parsers, slow-log parser 20 s each"
fuzz_failed=0
for i in "${!fuzz_runs[@]}"; do
  read -r name _ <<<"${fuzz_runs[$i]}"
  status=0
  wait "${fuzz_pids[$i]}" || status=$?
  echo "-- $name fuzz target (exit $status)"
  cat "$fuzz_logs/$name.log"
  ((status == 0)) || fuzz_failed=1
done
rm -rf "$fuzz_logs"
stage_done
((fuzz_failed == 0))
