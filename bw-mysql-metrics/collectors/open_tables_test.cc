// The open-tables task's cap, its gauges per table, and its ends before
// any statement: off by option, an Open_tables that is not a number.

#include "bw-mysql-metrics/collectors/open_tables.h"

#include <gtest/gtest.h>

#include "bw-mysql-metrics/collectors/test_rig.h"
#include "checkin/checkin_internal.h"
#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

using testkit::Rig;
using Change = OpenTablesCap::Change;

TEST(OpenTablesCap, PausesAboveTheCapAndResumesBelowTheLeeway) {
  OpenTablesCap cap(1000, 10);
  struct Step {
    int64_t n;
    bool allowed;
    Change change;
  } steps[] = {
      {1000, true, Change::kNone},     // at the cap: runs
      {1001, false, Change::kStopped}, {1002, false, Change::kNone}, {1000, false, Change::kNone},
      {991, false, Change::kNone},     {990, true, Change::kStarted},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.n);
    Change c;
    EXPECT_EQ(cap.Allow(s.n, c), s.allowed);
    EXPECT_EQ(c, s.change);
    if (s.allowed) cap.Clear();
  }
}

TEST(OpenTablesPoints, RowsOfOneTableAddUp) {
  std::map<std::string, OpenTableCounts> byKey;
  AddOpenTable(byKey, "shop", "Orders", 1, 0);
  AddOpenTable(byKey, "shop", "Orders", 2, 1);
  AddOpenTable(byKey, "shop", "log_2019", 0, 0);
  core::telemetry::Sample s;
  AddOpenTablesPoints(s, byKey);
  EXPECT_EQ(s.GetNumMetrics(), 6u);
  EXPECT_EQ(s.Get("mysql.tables.shop_orders.open.count").Value, 2);
  EXPECT_EQ(s.Get("mysql.tables.shop_orders.open.used").Value, 3);
  EXPECT_EQ(s.Get("mysql.tables.shop_orders.open.locked").Value, 1);
  EXPECT_EQ(s.Get("mysql.tables.shop_orders.open.count").Type, 'g');
  EXPECT_EQ(s.Get("mysql.tables.shop_log_?.open.count").Value, 1);
}

// Open_tables as the status checker gives it: the next value of a list on
// each lookup (the last one repeated).
class OpenTablesSequence : public testkit::ScriptedChecker {
 public:
  explicit OpenTablesSequence(std::vector<std::string> values) : values_(std::move(values)) {}
  std::pair<std::string, bool> GetVariable(std::string_view name) override {
    if (name != "Open_tables") return {"", false};
    std::string v = values_[std::min(next_, values_.size() - 1)];
    ++next_;
    return {v, true};
  }

 private:
  std::vector<std::string> values_;
  size_t next_ = 0;
};

class OpenTablesTest : public ::testing::Test {
 protected:
  void SetUp() override { checkin::internal::ResetForTesting(); }
  std::shared_ptr<log::logtest::CaptureSink> sink =
      std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs{sink, log::LogLevel::kInfo};
  Rig rig;
};

TEST_F(OpenTablesTest, PeriodZeroIsOff) {
  rig.opts.showOpenTables = 0;
  rig.Run<OpenTables>([](Rig::Ticking& t) { t.task.Join(); }, kOpenTablesTask);
  EXPECT_EQ(sink->Take(), std::vector<std::string>{kOpenTablesDisabled});
}

TEST_F(OpenTablesTest, OpenTablesNotANumberEndsTheTask) {
  rig.opts.showOpenTables = 1;  // due on every tick
  rig.status->vars = {{"Open_tables", "abc"}};
  rig.Run<OpenTables>(
      [](Rig::Ticking& t) {
        t.Tick(100);
        t.task.Join();
      },
      kOpenTablesTask);
  EXPECT_EQ(sink->Take(), std::vector<std::string>{
                              "SHOW STATUS's Open_tables value 'abc' is non-parsable. disabling SHOW OPEN TABLES"});
  EXPECT_EQ(checkin::internal::Table()[kOpenTablesTask].Status, "Error");
}

// Above the cap: one "Stopped" event (not with the default period), no
// statement; below the leeway: "Started" and the statement in the same
// tick (here it fails: the health stays OK and the task goes on).
TEST_F(OpenTablesTest, CapEventsUnlessThePeriodIsTheDefault) {
  rig.UnreachableDB();
  for (int period : {1, 300}) {
    SCOPED_TRACE(period);
    rig.opts.showOpenTables = period;
    rig.env.faultHighAlert->Set(period == 300);  // due on every tick
    rig.env.checkers->mysqlStatus = std::make_unique<OpenTablesSequence>(std::vector<std::string>{"1001", "1000", "990"});
    rig.Run<OpenTables>(
        [&](Rig::Ticking& t) {
          for (uint32_t second : {100, 101, 102}) t.Tick(second);
        },
        kOpenTablesTask);
    std::vector<std::string> types;
    while (auto e = rig.env.eventQueue.TryReceive()) {
      types.push_back(e->Type);
      EXPECT_EQ(e->Level, "info");
      EXPECT_EQ(e->Start, e->Type == kOpenTablesStoppedType ? 100u : 102u);
    }
    if (period == 300) {
      EXPECT_TRUE(types.empty());
    } else {
      EXPECT_EQ(types, (std::vector<std::string>{kOpenTablesStoppedType, kOpenTablesStartedType}));
    }
    EXPECT_FALSE(rig.env.metricData.TryReceive());
    auto lines = sink->Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("getOpenTables: ", 0), 0u) << lines[0];
    EXPECT_EQ(checkin::internal::Table()[kOpenTablesTask].Status, "OK");
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
