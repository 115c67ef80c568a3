// The pool's hold on connections, over the scripted server: which calls keep
// a connection after they return.
#include <future>

#include <gtest/gtest.h>

#include "sqldb/db.h"
#include "testing/sqlfake/sqlfake.h"

namespace bw::sqldb {
namespace {

namespace sqlfake = ::bw::testing::sqlfake;
using namespace std::chrono_literals;

// Rows kept from each kind of call, on a pool of one connection: the next
// statement gets that connection at once, while the rows are still being
// read; only a Tx keeps it between calls.
TEST(PoolTest, KeptRowsLeaveTheOnlyConnectionFree) {
  chan::Signal never;
  sqlfake::Script sql(sqlfake::Script::Order::kAnyOrder);
  sql.Expect("SELECT a FROM t").Always().Returns({"a"}, {{"1"}, {"2"}});
  sql.Expect("SELECT b FROM u").Always().Returns({"b"}, {{"x"}});
  sql.Expect("START TRANSACTION");
  sql.Expect("ROLLBACK");
  auto db = sql.DB();
  db->SetMaxOpenConns(1);
  db->SetMaxIdleConns(1);

  struct kind {
    const char* name;
    std::function<Result<Rows>()> run;
  };
  Stmt stmt = *db->Prepare(never, "SELECT a FROM t");
  const kind kinds[] = {
      {"query", [&] { return db->Query(never, "SELECT a FROM t"); }},
      {"prepared", [&] { return stmt.Query(never); }},
  };
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.name);
    auto rows = k.run();
    ASSERT_TRUE(rows) << rows.error().Text();
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(db->Stats().idle, 1) << "the connection went back with the rows in memory";
    // Bounded: were the rows holding the connection, this would wait for
    // ever.
    chan::Signal giveUp;
    auto other = std::async(std::launch::async, [&] { return db->Query(giveUp, "SELECT b FROM u"); });
    if (other.wait_for(30s) != std::future_status::ready) giveUp.Fire();
    auto got = other.get();
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->Cell(0), "2");
    EXPECT_FALSE(rows->Next());
  }

  auto tx = db->Begin(never);
  ASSERT_TRUE(tx);
  EXPECT_EQ(db->Stats().idle, 0) << "a transaction keeps its connection";
  ASSERT_TRUE(tx->Rollback(never));
  EXPECT_EQ(db->Stats().idle, 1);
}

}  // namespace
}  // namespace bw::sqldb
