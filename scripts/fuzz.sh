#!/usr/bin/env bash
# Builds the SQL digest's libFuzzer target with clang (AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs it for the given number of seconds
# (default 300). The target traps when the scanner's write position passes
# its read position, so a finding is a crash with the input saved in
# build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
out=build-fuzz
mkdir -p "$out/corpus"
# The fuzz target and every non-test source of the digest library.
srcs=()
for f in core/digest/*.cc; do [[ $f == *_test.cc ]] || srcs+=("$f"); done
# shellcheck disable=SC2046
clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. \
  "${srcs[@]}" $(pkg-config --cflags --libs re2) -o "$out/digest_fuzz"
if (cd "$out" && ./digest_fuzz corpus -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 >fuzz.log 2>&1); then
  grep -E '^(Done|stat::)' "$out/fuzz.log"
else
  cat "$out/fuzz.log"
  exit 1
fi
