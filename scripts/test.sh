#!/usr/bin/env bash
# Runs every test: unit tests, the unit tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, the
# integration tests (a throwaway MariaDB server, the fake API, child
# processes of our own), and short runs of the fuzz targets (SQL digest,
# record-stream reader, InnoDB status parsers, slow-log parser), side by side.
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
  cmake --build "$dir"
}

# Sanitizer builds at -O1 with line tables only: the usual setting for them,
# and it roughly halves their compile time against -O2 -g.
san_flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1")

echo "== build"
configure build
stage_done

echo "== unit tests"
(cd build && ctest -L unit --no-tests=error "${ctest_args[@]}")
stage_done

echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
configure build-asan "${san_flags[@]}" -DBW_SANITIZE=address,undefined -DBW_ONLY_LABEL=unit -DBW_BUILD_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -L unit --no-tests=error "${ctest_args[@]}")
stage_done

echo "== concurrency tests under ThreadSanitizer"
configure build-tsan "${san_flags[@]}" -DBW_SANITIZE=thread -DBW_ONLY_LABEL=tsan -DBW_BUILD_BENCH=OFF
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -L tsan --no-tests=error "${ctest_args[@]}")
stage_done

echo "== integration tests"
(cd build && ctest -L integration --no-tests=error "${ctest_args[@]}")
stage_done

# The four crash searches are single processes: they run side by side, each
# into its own log, printed in order once all have ended.
echo "== fuzz targets side by side: SQL digest 30 s, record-stream reader, InnoDB status parsers, slow-log parser 20 s each"
fuzz_logs=$(mktemp -d)
fuzz_runs=("digest 30" "recordstream 20" "innodb 20" "slowlog 20")
pids=()
for run in "${fuzz_runs[@]}"; do
  read -r name seconds <<<"$run"
  if [[ $name == digest ]]; then args=("$seconds"); else args=("$name" "$seconds"); fi
  scripts/fuzz.sh "${args[@]}" >"$fuzz_logs/$name.log" 2>&1 &
  pids+=($!)
done
fuzz_failed=0
for i in "${!fuzz_runs[@]}"; do
  read -r name _ <<<"${fuzz_runs[$i]}"
  status=0
  wait "${pids[$i]}" || status=$?
  echo "-- $name fuzz target (exit $status)"
  cat "$fuzz_logs/$name.log"
  ((status == 0)) || fuzz_failed=1
done
rm -rf "$fuzz_logs"
stage_done
((fuzz_failed == 0))
