// The SQL access layer against raw Connector/C: SHOW GLOBAL STATUS read into
// rows (name and value copied out of every row) on the throwaway MariaDB
// server over loopback TCP.
//
// Target: the access layer costs at most 1.1x the client CPU of the raw
// calls (mysql_real_query + mysql_store_result + mysql_fetch_row for every
// row). The server runs in another process, so the process CPU time the
// benchmarks report is the client's. BM_SideBySide alternates both paths in
// one run and reports their CPU per statement (raw_cpu_us, sqldb_cpu_us)
// and the ratio.

#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstring>
#include <string>

#include "bench/client.h"
#include "chan/signal.h"
#include "sqldb/db.h"
#include "testing/mariadb/server.h"

namespace {

namespace mdb = bw::testing::mariadb;

mdb::Server* server() { return bw::bench::SharedServer("PROCESS ON *.*"); }



std::unique_ptr<bw::sqldb::DB> openPool() {
  return bw::bench::OpenPool(*server(), bw::bench::kUser, bw::bench::kPassword, 10,
                             {{"sql_notes", "0"}, {"autocommit", "1"}, {"wait_timeout", "300"}});
}

const char* kSQL = "SHOW GLOBAL STATUS";

size_t readSQLDB(bw::sqldb::DB& db, const bw::chan::Signal& stop) {
  auto rows = db.Query(stop, kSQL);
  if (!rows) std::abort();
  std::string name, value;
  size_t n = 0;
  while (rows->Next()) {
    if (!rows->Scan(name, value)) std::abort();
    ++n;
  }
  return n;
}

size_t readRaw(MYSQL* m) {
  if (mysql_real_query(m, kSQL, strlen(kSQL)) != 0) std::abort();
  MYSQL_RES* res = mysql_store_result(m);
  if (res == nullptr) std::abort();
  std::string name, value;
  size_t n = 0;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* len = mysql_fetch_lengths(res);
    name.assign(row[0], len[0]);
    value.assign(row[1], len[1]);
    ++n;
  }
  mysql_free_result(res);
  return n;
}


void BM_ShowGlobalStatusSQLDB(benchmark::State& state) {
  auto db = openPool();
  bw::chan::Signal never;
  size_t rows = 0;
  for (auto _ : state) rows = readSQLDB(*db, never);
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ShowGlobalStatusSQLDB)->MeasureProcessCPUTime()->UseRealTime();

void BM_ShowGlobalStatusRaw(benchmark::State& state) {
  MYSQL* m = bw::bench::ConnectRaw(*server(), bw::bench::kUser, bw::bench::kPassword);
  size_t rows = 0;
  for (auto _ : state) rows = readRaw(m);
  state.counters["rows"] = static_cast<double>(rows);
  mysql_close(m);
}
BENCHMARK(BM_ShowGlobalStatusRaw)->MeasureProcessCPUTime()->UseRealTime();

void BM_SideBySide(benchmark::State& state) {
  auto db = openPool();
  MYSQL* m = bw::bench::ConnectRaw(*server(), bw::bench::kUser, bw::bench::kPassword);
  bw::chan::Signal never;
  bw::bench::SideBySide cpu;
  for (auto _ : state) cpu.Iteration([&] { readRaw(m); }, [&] { readSQLDB(*db, never); });
  cpu.Report(state, "raw_cpu_us", "sqldb_cpu_us");
  mysql_close(m);
}
BENCHMARK(BM_SideBySide)->MeasureProcessCPUTime()->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
