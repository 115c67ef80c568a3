#!/usr/bin/env bash
# Runs every test: unit tests, the unit tests again under AddressSanitizer +
# UndefinedBehaviorSanitizer, the concurrency tests under ThreadSanitizer, the
# integration tests (a throwaway MariaDB server, the fake API, child
# processes of our own), and short runs of the fuzz targets (SQL digest,
# record-stream reader, InnoDB status parsers, slow-log parser).
# Expects scripts/setup.sh to have run once.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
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
echo "== unit tests"
(cd build && ctest -L unit --no-tests=error "${ctest_args[@]}")

echo "== unit tests under AddressSanitizer + UndefinedBehaviorSanitizer"
configure build-asan "${san_flags[@]}" -DBW_SANITIZE=address,undefined -DBW_ONLY_LABEL=unit -DBW_BUILD_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -L unit --no-tests=error "${ctest_args[@]}")

echo "== concurrency tests under ThreadSanitizer"
configure build-tsan "${san_flags[@]}" -DBW_SANITIZE=thread -DBW_ONLY_LABEL=tsan -DBW_BUILD_BENCH=OFF
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest -L tsan --no-tests=error "${ctest_args[@]}")

echo "== integration tests"
(cd build && ctest -L integration --no-tests=error "${ctest_args[@]}")

echo "== SQL digest fuzz target, 30 s"
scripts/fuzz.sh 30

echo "== record-stream reader fuzz target, 20 s"
scripts/fuzz.sh recordstream 20

echo "== InnoDB status parsers fuzz target, 20 s"
scripts/fuzz.sh innodb 20

echo "== slow-log parser fuzz target, 20 s"
scripts/fuzz.sh slowlog 20
