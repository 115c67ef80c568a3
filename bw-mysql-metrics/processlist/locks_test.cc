/*
 * Tests LockDetector against a scripted SQL fake. Each test answers or refuses statements by a
 * substring of their text and runs a pass through run. It then compares the gauges added to the
 * sample by name, or inspects the statements sent and the captured log. SetUp enables the detector
 * with kPrefix, so every statement should start with that tag. The tests cover blocking chains and
 * unreadable rows in a table of cases, the transaction cache, the connection cap, failures, the
 * start-up trial, the table bound and AppendIDList on its own.
 */
#include "bw-mysql-metrics/processlist/locks.h"

#include <gtest/gtest.h>

#include <map>
#include <ranges>
#include <set>
#include <span>

#include "bw-mysql-metrics/processlist/id_list.h"
#include "bw-mysql-metrics/processlist/names.h"
#include "bw-mysql-metrics/processlist/test_rows.h"
#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics::processlist {
namespace {

using testing::Answer;
using testing::Refuse;
using Points = std::map<std::string, double>;

// Every statement the detector sends must begin with this tag.
constexpr char kPrefix[] = "/*bwopts=sampleexplain*/ ";
// The fake's rows are tab-separated text after a header naming the columns; this header lists the
// lock statement's three columns in order.
constexpr char kLockHeader[] = "blocking_trx_id\ttrx_id\ttrx_mysql_thread_id\n";
constexpr char kTrxHeader[] = "trx_id\ttrx_mysql_thread_id\n";
// Arbitrary distinct query ids; name() turns them into the expected gauge names.
constexpr uint64_t kQ = 0x1111, kR = 0x2222, kS = 0x3333;

class LockDetectorTest : public ::testing::Test {
 protected:
  // Also called by hand for each table case, so every case gets a fresh detector with an empty
  // transaction table.
  void SetUp() override {
    auto d = LockDetector::New();
    ASSERT_TRUE(d);
    det_ = std::move(*d);
    det_->Enable(kPrefix);
  }

  // Points are keyed by name, so a repeated name would keep only its last value; each point must
  // be a gauge.
  Points run(const std::vector<uint64_t>& running, const ConnToQuery& conns) {
    core::telemetry::Sample s;
    det_->AddProcesslistLocks(running, conns, *sql_->DB(), stop_, s);
    Points out;
    for (const auto& p : s.Points()) {
      EXPECT_EQ(p.Type, core::telemetry::kTypeGauge);
      out[p.Name.String()] = p.Value;
    }
    return out;
  }

  static std::string name(uint64_t q, const char* kind) { return PointName(kQueryKind, HexID(q), kind); }

  std::shared_ptr<log::logtest::CaptureSink> logs_ = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  // Captures from debug level up, so Check's debug line and the warnings are all visible to the
  // tests.
  log::logtest::SinkScope scope_{logs_, log::LogLevel::kDebug};
  // The statements sent so far.
  std::vector<std::string> sent() const { return sql_->Sent(); }

  std::unique_ptr<LockDetector> det_;
  // Each script records what was sent to it; replacing sql_ resets both the answers and the sent
  // list.
  std::unique_ptr<testing::sqlfake::Script> sql_ = testing::NewScript();
  chan::Signal stop_;
};

TEST_F(LockDetectorTest, TheStatementCarriesTheTagAndTheConnections) {
  EXPECT_EQ(det_->LocksQuery("7,9"),
            "/*bwopts=sampleexplain*/ SELECT w.blocking_trx_id, t.trx_id, t.trx_mysql_thread_id FROM "
            "information_schema.innodb_trx t JOIN information_schema.innodb_lock_waits w ON "
            "w.requesting_trx_id=t.trx_id AND w.requested_lock_id=t.trx_requested_lock_id WHERE "
            "t.trx_state='LOCK WAIT' AND t.trx_wait_started<=NOW()-INTERVAL 1 SECOND AND t.trx_mysql_thread_id "
            "IN(7,9)");
  // A comment tag holding the placeholder itself is left alone.
  det_->Enable("/*bwopts%ssampleexplain*/ ");
  // The list lands at the end of the statement, not in the tag.
  EXPECT_TRUE(det_->LocksQuery("1").starts_with("/*bwopts%ssampleexplain*/ SELECT"));
  EXPECT_TRUE(det_->LocksQuery("1").ends_with("IN(1)"));
}

TEST_F(LockDetectorTest, NoRunningConnectionsNoStatement) {
  EXPECT_TRUE(run({}, {}).empty());
  // An empty running list returns before any statement is built.
  EXPECT_TRUE(sent().empty());
}

// The cases of one pass: who blocks whom, and which gauges follow.
TEST_F(LockDetectorTest, WaitsBecomeGaugesOfTheQueriesInvolved) {
  // waits and trx are row text appended to their headers; conns gives each connection its query
  // and also becomes the running list.
  struct Case {
    const char* name;
    std::string waits;         // lock statement rows
    std::string trx;           // transaction statement rows
    ConnToQuery conns;
    Points want;
  };
  // Chain case traced: trx 100 blocks connection 2 (trx 200), and trx 200 blocks connection 3.
  // 200→2 comes from the first row, and 100→1 from the transaction statement. Connection 2 both
  // waits and blocks, so only 1 (R, lock) and 3 (Q, locked) count.
  const std::vector<Case> cases = {
      {"7 running Q waits on a transaction of 9 running R",
       "900\t700\t7\n",
       "900\t9\n",
       {{7, kQ}, {9, kR}},
       {{name(kR, "lock"), 1}, {name(kQ, "locked"), 1}, {"mysql.totals.processlist.query.lock", 1},
        {"mysql.totals.processlist.query.locked", 1}}},
      {"two connections running one query each block two waits",
       "100\t301\t31\n100\t302\t32\n200\t303\t33\n200\t304\t34\n",
       "100\t1\n200\t2\n",
       {{1, kR}, {2, kR}, {31, kQ}, {32, kQ}, {33, kS}, {34, kS}},
       {{name(kR, "lock"), 4}, {name(kQ, "locked"), 2}, {name(kS, "locked"), 2},
        {"mysql.totals.processlist.query.lock", 4}, {"mysql.totals.processlist.query.locked", 4}}},
      {"a connection in a chain counts in neither",
       "100\t200\t2\n200\t300\t3\n",
       "100\t1\n",
       {{1, kR}, {2, kS}, {3, kQ}},
       {{name(kR, "lock"), 1}, {name(kQ, "locked"), 1}, {"mysql.totals.processlist.query.lock", 1},
        {"mysql.totals.processlist.query.locked", 1}}},
      {"a blocking transaction of no known connection counts nothing",
       "555\t700\t7\n",
       "",
       {{7, kQ}},
       {{name(kQ, "locked"), 1}, {"mysql.totals.processlist.query.locked", 1}}},
      {"a connection without a query is skipped",
       "900\t700\t7\n",
       "900\t9\n",
       {{7, kQ}},
       {{name(kQ, "locked"), 1}, {"mysql.totals.processlist.query.locked", 1}}},
      {"NULL, zero and unreadable values are ignored",
       "NULL\t700\t7\n0\t0\t0\nx\t1\t2\n-5\t-6\t-7\n",
       "",
       {{7, kQ}},
       {{name(kQ, "locked"), 1}, {"mysql.totals.processlist.query.locked", 1}}},
      {"no waits, no points", "", "", {{7, kQ}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp again gives a fresh detector; the new script keeps answers and sent statements from
    // leaking between cases.
    SetUp();
    sql_ = testing::NewScript();
    Answer(*sql_, "innodb_lock_waits", kLockHeader + c.waits);
    // Answered in every case but only sent when a blocking transaction is still unresolved.
    Answer(*sql_, "WHERE trx_id IN", kTrxHeader + c.trx);
    std::vector<uint64_t> running;
    // Every connection of the case counts as running, so each is in the IN list.
    for (const auto& [conn, q] : c.conns) running.push_back(conn);
    EXPECT_EQ(run(running, c.conns), c.want);
  }
}

// A blocking transaction already known from an earlier pass (as a waiter)
// needs no transaction statement.
TEST_F(LockDetectorTest, KnownTransactionsAreNotAskedForAgain) {
  // Pass 1: trx 800 of connection 8 waits on 900, so 800→8 is remembered, while 900 must be asked
  // about and is not found.
  Answer(*sql_, "innodb_lock_waits", std::string(kLockHeader) + "900\t800\t8\n");
  Answer(*sql_, "WHERE trx_id IN", kTrxHeader);
  run({8}, {{8, kQ}});
  ASSERT_EQ(sent().size(), 2u);
  // Only the unknown blocker is listed, with the tag in front and the bracket closed.
  EXPECT_EQ(sent()[1], std::string(kPrefix) + kTrxStatement + "900)");
  EXPECT_EQ(det_->ConnOfTrx(800), 8u);

  sql_ = testing::NewScript();
  // Pass 2: 800 now blocks connection 7 and resolves from the table to 8, so no transaction
  // statement follows.
  Answer(*sql_, "innodb_lock_waits", std::string(kLockHeader) + "800\t700\t7\n");
  EXPECT_EQ(run({7, 8}, {{7, kQ}, {8, kR}}),
            (Points{{name(kR, "lock"), 1}, {name(kQ, "locked"), 1}, {"mysql.totals.processlist.query.lock", 1},
                    {"mysql.totals.processlist.query.locked", 1}}));
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(LockDetectorTest, AtMostAHundredConnectionsAreAsked) {
  std::vector<uint64_t> running;
  // 150 running connections, of which only 1 to 100 may appear in the list.
  for (uint64_t i = 1; i <= 150; ++i) running.push_back(i);
  Answer(*sql_, "innodb_lock_waits", kLockHeader);
  run(running, {});
  ASSERT_EQ(sent().size(), 1u);
  // Builds the expected "1,2,...,100".
  EXPECT_TRUE(sent()[0].ends_with("IN(" + [] {
    std::string l;
    for (int i = 1; i <= 100; ++i) l += (i > 1 ? "," : "") + std::to_string(i);
    return l;
  }() + ")"));
  // The log line joins the message, the kept count, "instead of" and the full count.
  EXPECT_TRUE(logs_->Contains("too many long-running queries, using LD for 100 instead of 150"));
}

TEST_F(LockDetectorTest, FailuresLeaveThePointsOut) {
  // A lock wait timeout is not a bad connection, so the detector must stay on.
  Refuse(*sql_, "innodb_lock_waits", Error("Error 1205 (HY000): Lock wait timeout exceeded", 1205));
  EXPECT_TRUE(run({7}, {{7, kQ}}).empty());
  EXPECT_TRUE(det_->On());
  EXPECT_TRUE(logs_->Contains("I_S locks query failed: Error 1205 (HY000): Lock wait timeout exceeded"));

  sql_ = testing::NewScript();
  Answer(*sql_, "innodb_lock_waits", std::string(kLockHeader) + "900\t700\t7\n");
  // The lock statement succeeds but the transaction statement fails: the waiting count is dropped
  // as well, so no points at all.
  Refuse(*sql_, "WHERE trx_id IN", Error("Error 1146 (42S02): no such table", 1146));
  EXPECT_TRUE(run({7}, {{7, kQ}}).empty());
  EXPECT_TRUE(logs_->Contains("I_S trxID->connID query failed: Error 1146 (42S02): no such table"));
  EXPECT_TRUE(det_->On());
}

// A broken connection turns the detector off until it is enabled again.
TEST_F(LockDetectorTest, ABrokenConnectionSwitchesTheDetectorOff) {
  // The test relies on Classify treating this lost-connection error as a bad connection.
  Refuse(*sql_, "innodb_lock_waits", Error("Error 2013 (HY000): Lost connection to server during query", 2013));
  run({7}, {{7, kQ}});
  EXPECT_FALSE(det_->On());
  EXPECT_EQ(logs_->LinesWith("I_S locks query failed with ErrBadConn, disabling Lock Detector:").size(), 1u);
  // Once disabled, a second pass sends nothing, so the sent count stays at one.
  run({7}, {{7, kQ}});
  EXPECT_EQ(sent().size(), 1u);
}

// MySQL 8.0 has no information_schema.innodb_lock_waits: the trial at
// start-up fails and the detector stays off.
TEST_F(LockDetectorTest, TheTrialSwitchesTheDetectorOffWhenRefused) {
  // An accepted trial keeps the detector on and asks only about connection 0.
  Answer(*sql_, "innodb_lock_waits", kLockHeader);
  det_->Check(*sql_->DB(), stop_);
  EXPECT_TRUE(det_->On());
  ASSERT_EQ(sent().size(), 1u);
  EXPECT_TRUE(sent()[0].ends_with("IN(0)"));

  sql_ = testing::NewScript();
  Refuse(*sql_, "innodb_lock_waits",
             Error("Error 1109 (42S02): Unknown table 'INNODB_LOCK_WAITS' in information_schema", 1109));
  det_->Check(*sql_->DB(), stop_);
  EXPECT_FALSE(det_->On());
  EXPECT_TRUE(logs_->Contains("disabling processlist lock detector due to query error: Error 1109 (42S02): Unknown "
                              "table 'INNODB_LOCK_WAITS' in information_schema"));
}

// The transaction table keeps the newest 5000 transactions.
TEST_F(LockDetectorTest, TheTransactionTableIsBounded) {
  std::string waits = kLockHeader;
  // 5001 waiting rows, each with a zero blocker and its own transaction mapped to that transaction
  // plus 100000; only the waiting side is recorded, and the fake ignores the IN list.
  for (uint64_t trx = 1; trx <= 5001; ++trx) waits += "0\t" + std::to_string(trx) + "\t" + std::to_string(trx + 100000) + "\n";
  Answer(*sql_, "innodb_lock_waits", waits);
  run({1}, {});
  // The first transaction was evicted by the 5001st push; the second and the last remain.
  EXPECT_EQ(det_->ConnOfTrx(1), 0u);
  EXPECT_EQ(det_->ConnOfTrx(2), 100002u);
  EXPECT_EQ(det_->ConnOfTrx(5001), 105001u);
}

TEST(AppendIDList, WritesTheIDsCommaSeparatedAfterWhatIsThere) {
  // The largest uint64_t checks that the full width is written.
  const std::vector<uint64_t> ids = {7, 9, 18446744073709551615u};
  const std::map<uint64_t, uint64_t> byTrx = {{3, 1}, {1, 5}};
  std::string out = "IN(";
  // What out already holds is kept, and no closing bracket is added.
  AppendIDList(out, std::span(ids).first(2));
  EXPECT_EQ(out, "IN(7,9");
  out.clear();
  AppendIDList(out, ids);
  EXPECT_EQ(out, "7,9,18446744073709551615");
  out.clear();
  // Map keys come in ascending order, so {3,1} gives "1,3".
  AppendIDList(out, std::views::keys(byTrx));
  EXPECT_EQ(out, "1,3");
  out.clear();
  // An empty range appends nothing.
  AppendIDList(out, std::set<uint64_t>{});
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::processlist
