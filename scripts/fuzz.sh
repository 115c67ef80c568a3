#!/usr/bin/env bash
# Fuzzes the SQL digest with libFuzzer (clang).
#
#   scripts/fuzz.sh [seconds]              crash search (default 300 s)
#   scripts/fuzz.sh slow [seconds] [ms]    slow-input search (default 600 s, 100 ms)
#   scripts/fuzz.sh recordstream [seconds] crash search in the record-stream reader (default 300 s)
#   scripts/fuzz.sh innodb [seconds]       crash search in the InnoDB status parsers (default 300 s)
#   scripts/fuzz.sh slowlog [seconds]      crash search in the slow-log parser (default 300 s)
#
# Crash search: AddressSanitizer + UndefinedBehaviorSanitizer, texts up to
# 4 KB. The target traps when the scanner's write position passes its read
# position, so a finding is a crash with the input saved in build-fuzz/.
#
# Slow-input search: an optimised build without sanitizers, texts up to
# 64 KB (the longest sample text, digested without a length limit when the
# flags say so). The target times every digest and steers the search towards
# inputs that cost more time per byte; one that takes longer than the given
# milliseconds (on the best of three tries) is a finding, saved as
# build-fuzz/slow-*; each new slowest input is logged and kept as
# build-fuzz/slowest-<pid>. libFuzzer's own per-input time-out (1 s) catches
# the rest. FUZZ_JOBS=n runs n searches side by side (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=crash
if [[ ${1:-} == slow ]]; then
  mode=slow
  shift
fi
out=build-fuzz
mkdir -p "$out/corpus"

# Builds a crash-search target ($1) from sources: one object per source, four
# at a time, through ccache when there is one (a second run compiles
# nothing), linked with RE2 and libcrypto.
build_crash_target() {
  local name=$1
  shift
  local flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I.)
  local cc=(clang++)
  command -v ccache >/dev/null && cc=(ccache clang++)
  mkdir -p "$out/$name-obj"
  local objs=() failed=0 f o
  for f in "$@"; do
    o="$out/$name-obj/${f//\//_}.o"
    objs+=("$o")
    while (($(jobs -rp | wc -l) >= 4)); do wait -n || failed=1; done
    # shellcheck disable=SC2046
    "${cc[@]}" "${flags[@]}" $(pkg-config --cflags re2) -c "$f" -o "$o" &
  done
  while (($(jobs -rp | wc -l) > 0)); do wait -n || failed=1; done
  ((failed == 0))
  # shellcheck disable=SC2046
  clang++ "${flags[@]}" "${objs[@]}" $(pkg-config --libs re2) -lcrypto -o "$out/$name"
}

# Runs the crash search of target ($1, built in $out) on its corpus folder
# ($2) for $3 seconds with inputs up to $4 bytes, any further libFuzzer
# arguments after them: prints libFuzzer's closing lines, or its whole log
# and fails.
run_crash_search() {
  local target=$1 corpus=$2 seconds=$3 max_len=$4
  shift 4
  local log="fuzz-$target.log"
  if (cd "$out" && "./$target" "$corpus" "$@" -max_total_time="$seconds" -max_len="$max_len" -print_final_stats=1 \
      >"$log" 2>&1); then
    grep -E '^(Done|stat::)' "$out/$log"
  else
    cat "$out/$log"
    exit 1
  fi
}

# The record-stream reader: what the sibling agent's socket delivers, with
# the query-sample binding on top. Every input must end in a value or an
# error within the reader's limits.
if [[ ${1:-} == recordstream ]]; then
  seconds=${2:-300}
  mkdir -p "$out/rs-corpus"
  rs=(api-client/records_stream.cc)
  for f in recordstream/*.cc; do [[ $f == *_test.cc ]] || rs+=("$f"); done
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. \
    "${rs[@]}" -o "$out/recordstream_fuzz"
  run_crash_search recordstream_fuzz rs-corpus "$seconds" 65536
  exit 0
fi
# The InnoDB status parsers: any text the server could return, and any lines
# a section could hold. The captured and written status texts seed the
# corpus (as whole-text parses).
if [[ ${1:-} == innodb ]]; then
  seconds=${2:-300}
  mkdir -p "$out/innodb-corpus"
  for f in bw-mysql-metrics/innodbstatus/testdata/*.txt; do
    { printf '\0'; cat "$f"; } >"$out/innodb-corpus/seed-$(basename "$f" .txt)"
  done
  src=(bw-mysql-metrics/innodbstatus/fuzz_parse.cc core/digest/mysql/mysql.cc core/ident/ident.cc log/format.cc
       api-client/event.cc core/uuid/uuid.cc)
  for f in bw-mysql-metrics/innodbstatus/*.cc core/digest/*.cc core/sqltext/*.cc text/*.cc; do
    [[ $f == *_test.cc || $f == *fuzz*.cc ]] || src+=("$f")
  done
  build_crash_target innodb_fuzz "${src[@]}"
  run_crash_search innodb_fuzz innodb-corpus "$seconds" 16384
  exit 0
fi
# The slow-log parser: any bytes as a slow log, with the digest of every
# statement it finds. Every input must parse without a crash, and every event
# must keep the parser's promises (the target aborts otherwise). The seeds are
# the MySQL and MariaDB texts of the parser's tests.
if [[ ${1:-} == slowlog ]]; then
  seconds=${2:-300}
  mkdir -p "$out/slowlog-corpus"
  cp bw-mysql-metrics/slowlog/parser/testdata/*.log "$out/slowlog-corpus/"
  src=(bw-mysql-metrics/slowlog/parser/parser_fuzz.cc bw-mysql-metrics/slowlog/parser/parser.cc
       bw-mysql-metrics/slowlog/parser/open_token.cc
       bw-mysql-metrics/slowlog/parser/values.cc core/digest/mysql/mysql.cc core/ident/ident.cc log/format.cc)
  for f in core/digest/*.cc core/sqltext/*.cc text/*.cc proto/utils/*.cc; do
    [[ $f == *_test.cc || $f == *fuzz*.cc ]] || src+=("$f")
  done
  words=("# Time: " "# User@Host: " "# Query_time: " "Lock_time: " "Rows_sent: " "Rows_examined: "
         "SET timestamp=" "SET insert_id=" "use " "# administrator command: " "Quit" "Prepare" "Ping" "Schema: "
         "Thread_id: " "  Id: " " @ " "[" "]" ", Version: " " started with:" "2023-11-15T10:23:45.123456Z"
         "231115 10:23:45" "18446744073709.551615" "select " "/* a=b */" "QC_hit: No" "# Warnings" "# explain: "
         "Tcp port: " "Id Command" "'" "\`" ";" "\\\\'" "CREATE PROCEDURE p() BEGIN " "END;" "IF 1 THEN " "END IF;"
         "  Killed: 0")
  for w in "${words[@]}"; do printf '"%s"\n' "$w"; done >"$out/slowlog.dict"
  build_crash_target slowlog_fuzz "${src[@]}"
  run_crash_search slowlog_fuzz slowlog-corpus "$seconds" 16384 -dict=slowlog.dict
  exit 0
fi
# The fuzz target and every non-test source of the digest library, its
# MySQL front end and the SQL text readers they build on.
srcs=(core/digest/mysql/mysql.cc)
for f in core/digest/*.cc core/sqltext/*.cc; do [[ $f == *_test.cc ]] || srcs+=("$f"); done

if [[ $mode == crash ]]; then
  seconds=${1:-300}
  # shellcheck disable=SC2046
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I. \
    "${srcs[@]}" $(pkg-config --cflags --libs re2) -o "$out/digest_fuzz"
  run_crash_search digest_fuzz corpus "$seconds" 4096
  exit 0
fi

seconds=${1:-600}
ms=${2:-100}
jobs=${FUZZ_JOBS:-1}
mkdir -p "$out/slow-corpus"
# Without comparison tracing, which would multiply the times it measures;
# a dictionary of the words the scanner reacts to stands in for it.
# shellcheck disable=SC2046
clang++ -std=c++20 -g -O2 -fsanitize=fuzzer -fno-sanitize-coverage=trace-cmp -I. "${srcs[@]}" \
  $(pkg-config --cflags --libs re2) -o "$out/digest_fuzz_slow"
words=(select SELECT from where in values value field insert update set replace explain join order limit
       null true false array start_replication slot _utf8 "(select" "( select" "in (" "values (" "field("
       "/*" "*/" "/*!40001 " "-- " "#" "//" "'" '\"' "\`" "$" '$t$' "0x1F" "1.5e3" "(" ")" "," ";" "." "?"
       "=" "!=" "<=" ":=" "(1),(2)" "(?)" "a = 1 and b = 2")
for w in "${words[@]}"; do printf '"%s"\n' "$w"; done >"$out/digest.dict"
# Long texts sooner than libFuzzer's default length ramp would try them.
args=(slow-corpus corpus -dict=digest.dict -max_total_time="$seconds" -max_len=65536 -len_control=10 -timeout=1
      -artifact_prefix=slow- -print_final_stats=1)
if [[ $jobs -gt 1 ]]; then
  args+=(-jobs="$jobs" -workers="$jobs")
fi
if (cd "$out" && BW_FUZZ_SLOW_MS=$ms ./digest_fuzz_slow "${args[@]}" >fuzz-slow.log 2>&1); then
  if [[ $jobs -gt 1 ]]; then
    grep -ahE '^(Done|stat::)|slowest' "$out"/fuzz-[0-9]*.log || true
  else
    grep -aE '^(Done|stat::)|slowest' "$out/fuzz-slow.log"
  fi
else
  cat "$out/fuzz-slow.log"
  [[ $jobs -gt 1 ]] && cat "$out"/fuzz-[0-9]*.log
  exit 1
fi
