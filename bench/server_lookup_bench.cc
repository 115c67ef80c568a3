// What the check of views and stored functions adds to each EXPLAIN, on
// the throwaway MariaDB server filled like a large site: 50 schemas of 100
// tables and 20 views each (and a few views of views).
//
// Target: the check of a statement that names no view costs one statement
// of well under a millisecond, independent of the number of schemas and
// tables; each level of views found adds one more. BM_Explain is the whole
// EXPLAIN (transaction, USE, check, EXPLAIN, the check again, SHOW
// WARNINGS, release, rollback) for comparison.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/client.h"
#include "bw-mysql-metrics/explain/explainer.h"
#include "bw-mysql-metrics/explain/guard/server_lookup.h"
#include "chan/signal.h"
#include "clock/clock.h"
#include "sqldb/db.h"
#include "testing/mariadb/server.h"

namespace {

namespace mdb = bw::testing::mariadb;
using bw::bw_mysql_metrics::connector::ServerKind;
using bw::bw_mysql_metrics::connector::ServerRelease;
using bw::bw_mysql_metrics::connector::VersionNumber;
using bw::bw_mysql_metrics::explain::ExplainServer;

constexpr ServerRelease kMariaDB{ServerKind::kMariaDB, VersionNumber(10, 11, 0)};

constexpr int kSchemas = 50;
constexpr int kTables = 100;
constexpr int kViews = 20;

mdb::Server* server() {
  static mdb::Server* s = [] {
    mdb::Server* srv = bw::bench::SharedServer("SELECT, SHOW VIEW, PROCESS ON *.*");
    auto admin = srv->ConnectAdmin();
    if (!admin) std::abort();
    auto exec = [&](const std::string& sql) {
      if (!mdb::Exec(admin->get(), sql)) {
        fprintf(stderr, "setup: %s\n", sql.c_str());
        std::abort();
      }
    };
    for (int s = 0; s < kSchemas; s++) {
      const std::string db = "app" + std::to_string(s);
      exec("CREATE DATABASE IF NOT EXISTS " + db);
      for (int t = 0; t < kTables; t++) {
        exec("CREATE TABLE IF NOT EXISTS " + db + ".t" + std::to_string(t) +
             " (id INT PRIMARY KEY, v INT, w VARCHAR(20)) ENGINE=MyISAM");
      }
      for (int v = 0; v < kViews; v++) {
        exec("CREATE OR REPLACE VIEW " + db + ".v" + std::to_string(v) + " AS SELECT id, ABS(v) AS v FROM " + db +
             ".t" + std::to_string(v));
      }
      exec("CREATE OR REPLACE VIEW " + db + ".vv AS SELECT id, v FROM " + db + ".v1");
      exec("CREATE OR REPLACE VIEW " + db + ".vvv AS SELECT id, v FROM " + db + ".vv");
    }
    return srv;
  }();
  return s;
}

const char* text(int which) {
  switch (which) {
    case 0:
      return "SELECT id, v, w FROM t5 WHERE id = 3 AND v > 2 ORDER BY w LIMIT 10";
    case 1:
      return "SELECT t.id, t.v, COUNT(*), MAX(u.w), CONCAT(t.w, u.w) FROM t5 t JOIN t6 u ON u.id = t.id "
             "JOIN app4.t7 x ON x.id = u.v WHERE t.v IN (SELECT v FROM t8 WHERE w LIKE 'a%') "
             "AND UPPER(u.w) <> LOWER(x.w) GROUP BY t.id, t.v ORDER BY 3 DESC LIMIT 20";
    case 2:
      return "SELECT id, v FROM vvv WHERE id = 3";  // three levels of views
  }
  return "";
}

void BM_ServerLookup(benchmark::State& state) {
  auto db = bw::bench::OpenPool(*server(), bw::bench::kUser, bw::bench::kPassword, 1);
  bw::chan::Signal never;
  auto tx = db->Begin(never, "", bw::sqldb::TxAccess::kReadOnly);
  if (!tx || !tx->Exec(never, "USE app3")) std::abort();
  bw::bw_mysql_metrics::explain::guard::ServerLookup check("/*bench*/ ");
  const char* t = text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!check.Check(*tx, never, t, "app3", kMariaDB)) std::abort();
  }
  (void)tx->Rollback(never);
}
BENCHMARK(BM_ServerLookup)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Explain(benchmark::State& state) {
  std::shared_ptr<bw::sqldb::DB> db =
      bw::bench::OpenPool(*server(), bw::bench::kUser, bw::bench::kPassword, 1);
  bw::chan::Signal never;
  bw::bw_mysql_metrics::explain::Explainer e(bw::clock::Real(), "/*bench*/ ");
  const char* t = text(static_cast<int>(state.range(0)));
  uint64_t id = 1;
  for (auto _ : state) {
    auto o = e.explainQuery(*db, never, id++, t, "app3", false, ExplainServer{kMariaDB, true});
    if (o.err) {
      fprintf(stderr, "explain: %s\n", o.err->Text().c_str());
      std::abort();
    }
  }
}
BENCHMARK(BM_Explain)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
