// Name folding, the sums per folded name, and the row gate's three choices.

#include "bw-mysql-metrics/collectors/row_metrics.h"

#include <gtest/gtest.h>

#include "bw-mysql-metrics/collectors/test_rig.h"
#include "log/logtest/logtest.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

using testkit::Rig;

// "Tbl-Ab12": '-' becomes '?', then "Ab12" is all hex and vanishes into that '?'; in "_12x" the
// digits are not folded as hex because x ends the run, so they add nothing after '_'; "t_abcg"
// stays whole because g follows the hex run; the two bytes of é fold into one '?'.
TEST(ScrubObjectName, Examples) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"log_2017_01", "log_?_?"}, {"Tbl-Ab12", "tbl?"},       {"abc12", "abc?"},     {"_12x", "_x"},
      {"user_deadbeef", "user_?"}, {"user_data", "user_data"}, {"123", "?"},          {"", ""},
      {"orders_2019", "orders_?"}, {"a--b", "a?"},             {"a__x", "a_x"},       {"x_1_", "x_?_"},
      {"caf\xc3\xa9", "caf?"},     {"t_abc", "t_?"},           {"t_abcg", "t_abcg"},  {"t9z", "t?z"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrubObjectName(c.in), c.out) << c.in;
}

// "12x" and "_a" both give 0, the first because a letter ends the digits, the second because no
// hex byte starts it; "ab.c" stops at the dot.
TEST(SkipHex, Runs) {
  EXPECT_EQ(skipHex(""), 0u);
  EXPECT_EQ(skipHex("2017_01"), 4u);
  EXPECT_EQ(skipHex("deadBEEF"), 8u);
  EXPECT_EQ(skipHex("12x"), 0u);
  EXPECT_EQ(skipHex("_a"), 0u);
  EXPECT_EQ(skipHex("ab.c"), 2u);
}

// Both orders tables fold to orders_?, so two names give six points and the sums add: 10+5, 2+1,
// 4+3.
TEST(RowPoints, FoldedNamesShareTheirSums) {
  RowsByName byName;
  AddTableRows(byName, "orders_2019", {10, 2, 4});
  AddTableRows(byName, "orders_2020", {5, 1, 3});
  AddTableRows(byName, "users", {7, 0, 0});
  core::telemetry::Sample s;
  RowPointNames names;
  AddRowPoints(s, byName, names);
  EXPECT_EQ(s.GetNumMetrics(), 6u);
  EXPECT_EQ(s.Get("host.tables.orders_?.rows_read").Value, 15);
  EXPECT_EQ(s.Get("host.tables.orders_?.rows_changed").Value, 3);
  EXPECT_EQ(s.Get("host.tables.orders_?.rows_changed_x_idx").Value, 7);
  EXPECT_EQ(s.Get("host.tables.users.rows_read").Type, 'g');
}

// Empty: the error and the next read 300 ticks on; 3333 names are sent,
// 3334 (10002 points) end the collector with nothing sent.
TEST(FinishRowRead, EmptyReadAndThePointCap) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs(sink, log::LogLevel::kInfo);
  struct Case {
    size_t names;
    const char* health;
    bool ends;
    uint32_t skip;
    size_t points;
    std::vector<std::string> lines;
  } cases[] = {
      {0, "Error", false, 299, 0, {}},
      {3333, "OK", false, 59, 9999, {}},
      {3334, "OK", true, 7, 0, {"Disabling row metrics, 10002 > 10000 objects"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    RowsByName byName;
    // Each name is t and i/26+1 copies of one letter, all letters, so none fold together and each
    // case gets exactly c.names keys.
    for (size_t i = 0; i < c.names; ++i) AddTableRows(byName, "t" + std::string(i / 26 + 1, 'a' + i % 26), {1, 2, 3});
    ASSERT_EQ(byName.size(), c.names);
    core::telemetry::Sample s;
    // Starting at 7 shows that the cap case leaves skip as it was.
    uint32_t skip = 7;
    RowPointNames names;
    Next next = FinishRowRead(byName, s, skip, names);
    EXPECT_EQ(next.Health(), c.health);
    EXPECT_EQ(next.Ends(), c.ends);
    EXPECT_EQ(skip, c.skip);
    EXPECT_EQ(s.GetNumMetrics(), c.points);
    EXPECT_EQ(sink->Take(), c.lines);
    // Only the empty read carries an error and drops its sample.
    if (c.names == 0) {
      ASSERT_TRUE(next.Err());
      EXPECT_EQ(next.Err()->Text(), kNoRowStats);
      EXPECT_TRUE(next.Dropped());
    }
  }
}

// "false" runs no probe; a failing probe is silent with "auto" and told
// with "true".
TEST(RowMetricsGate, Choices) {
  for (const char* choice : {"false", "auto", "true"}) {
    SCOPED_TRACE(choice);
    auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
    // Capturing down to debug makes the empty sink for "auto" mean no line at any level.
    log::logtest::SinkScope logs(sink, log::LogLevel::kDebug);
    Rig rig;
    ASSERT_TRUE(rig.opts.rowMetrics.Set(choice));
    if (std::string(choice) != "false") rig.UnreachableDB();  // a probe with no pool would crash
    chan::Signal stop;
    Context ctx(rig.env, kRowMetricsTask, clock::Real(), stop);
    // Every choice is refused: "false" before the probe, the others because the unreachable server
    // fails it.
    EXPECT_FALSE(rowMetricsGate(ctx));
    auto ev = rig.env.eventQueue.TryReceive();
    if (std::string(choice) == "true") {
      EXPECT_EQ(sink->Take(), std::vector<std::string>{kRowMetricsUnavailable});
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->Type, "Row Metrics Unavailable");
      EXPECT_EQ(ev->Level, "info");
      EXPECT_EQ(ev->Message, kRowMetricsUnavailable);
    } else {
      EXPECT_TRUE(sink->Take().empty());
      EXPECT_FALSE(ev);
    }
  }
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
