#pragma once
// What the benchmarks that compare a reader with the raw client library
// share: the calling thread's CPU time, and the floor of one statement (run,
// store, fetch every row, nothing else). Benchmarks only.

#include <benchmark/benchmark.h>
#include <mysql.h>
#include <time.h>

#include <cstdlib>
#include <string_view>

namespace bw::bench {

// CPU seconds of the calling thread.
inline double ThreadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs sql on m and fetches every row; the number of rows. Aborts on an
// error (a benchmark has no use for a failed read).
inline size_t ReadRaw(MYSQL* m, std::string_view sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) std::abort();
  MYSQL_RES* res = mysql_store_result(m);
  if (res == nullptr) std::abort();
  size_t n = 0;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    benchmark::DoNotOptimize(row);
    benchmark::DoNotOptimize(mysql_fetch_lengths(res));
    ++n;
  }
  mysql_free_result(res);
  return n;
}

}  // namespace bw::bench
