// The query-family task's state: which families an execution feeds, what a
// flush writes, what a minute tick forgets, and the tag-rate protection.

#include "dbagent/sample_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "chan/task.h"
#include "testing/fakeservices/fakeservices.h"
#include "testing/queryevent/mem_event.h"

namespace bw::dbagent {
namespace {

using namespace std::chrono_literals;
using testing::queryevent::MemEvent;

// Every hex digit differs, so kQ checks that the flushed name spells the identifier most
// significant digit first, with none lost or repeated.
constexpr uint64_t kID = 0x0123456789abcdefull;
const std::string kQ = "host.queries.q.0123456789abcdef";

// Each field feeds one dimension: the padded database is trimmed, scrubbed and, with digestMetrics
// on by default, has its number digested to "sales_?"; the origin is cut at its first ':' and
// scrubs to "10_0_0_5".
MemEvent salesEvent() {
  MemEvent e;
  e.action = "query";
  e.queryID = kID;
  e.duration = 2ms;
  e.database = " Sales_2017 ";
  e.user = "app";
  e.origin = "10.0.0.5:51234";
  e.verb = "select";
  return e;
}

using FakeAPI = ::bw::testing::FakeServices;

class QueryFamiliesTest : public ::testing::Test {
 protected:
  // Each call replaces fam_ with a fresh object on the shared fake clock; the null tagBlock makes
  // the constructor install its default, which switches tag metrics off, and the fake events
  // service receives any tag-rate event.
  QueryFamilies& make(MetricsSettings s = {}) {
    s.hostID = 77;
    fam_ = std::make_unique<QueryFamilies>(std::move(s), clk_, nullptr, &api_.Events);
    return *fam_;
  }
  // The clock moves a second before every flush so each sample gets a new timestamp; a missing
  // sample (no per-query family outside dry run) fails the test and yields an empty one.
  core::telemetry::Sample flush() {
    clk_.Advance(1s);
    auto s = fam_->Flush(clk_.Now());
    EXPECT_TRUE(s);
    return s ? *s : core::telemetry::Sample{};
  }
  bool hasPrefix(const core::telemetry::Sample& s, std::string_view p) {
    for (const auto& pt : s.Points())
      if (pt.Name.View().starts_with(p)) return true;
    return false;
  }
  clock::FakeClock clk_;
  FakeAPI api_;
  std::unique_ptr<QueryFamilies> fam_;
};

TEST_F(QueryFamiliesTest, OneExecutionFeedsEveryFamily) {
  auto& f = make();
  f.Add(salesEvent());
  auto s = flush();
  EXPECT_EQ(s.Host, 77u);
  for (const std::string& p : {kQ, std::string("host.dbs.sales_?"), std::string("host.users.app"),
                               std::string("host.callers.10_0_0_5"), std::string("host.verbs.select"),
                               std::string("host.totals.queries")}) {
    EXPECT_EQ(s.Get(p + ".tput").Value, 1) << p;
    // The 2 ms duration reads 2000 in every family's time_us point.
    EXPECT_EQ(s.Get(p + ".time_us").Value, 2000) << p;
  }
  // The same 2 ms falls in the histogram band from 1000 to 5000 us.
  EXPECT_EQ(s.Get("host.totals.queries.latency.band_0001000us_0005000us.count").Value, 1);
  EXPECT_EQ(s.Get("agents.bw_mysql_metrics.queries.tput").Value, 1);
  // The two running totals are added with kTypeDerive, read here as 'd'; they appear because the
  // sample already holds points.
  EXPECT_EQ(s.Get("agents.bw_mysql_metrics.queries.tput").Type, 'd');
  EXPECT_EQ(s.Get("host.totals.queries.digest_truncated.tput").Type, 'd');
}

// The synthetic event of the aggregator check: "select 1", 171 us,
// root@localhost, no database.
TEST_F(QueryFamiliesTest, SyntheticSelectOne) {
  auto& f = make();
  MemEvent e;
  e.queryID = 0x1b2c3d4e5f607182ull;
  e.text = "select 1";
  e.verb = "select";
  e.duration = 171us;
  e.user = "root";
  // An origin without ':' keeps its whole text as the caller key.
  e.origin = "localhost";
  f.Add(e);
  auto s = flush();
  const std::string q = "host.queries.q.1b2c3d4e5f607182";
  EXPECT_EQ(s.Get(q + ".tput").Value, 1);
  EXPECT_EQ(s.Get(q + ".time_us").Value, 171);
  EXPECT_EQ(s.Get(q + ".p99_latency_us").Value, 171);
  EXPECT_TRUE(s.Has("host.users.root.tput"));
  EXPECT_TRUE(s.Has("host.callers.localhost.tput"));
  EXPECT_TRUE(s.Has("host.verbs.select.tput"));
  EXPECT_TRUE(s.Has("host.totals.queries.tput"));
  // With no database the db dimension is skipped, so no host.dbs. family exists.
  EXPECT_FALSE(hasPrefix(s, "host.dbs."));
  // 171 us falls in the band from 100 to 500 us.
  EXPECT_EQ(s.Get("host.totals.queries.latency.band_0000100us_0000500us.count").Value, 1);
  EXPECT_EQ(s.Get("host.totals.queries.digest_truncated.tput").Value, 0);
}

TEST_F(QueryFamiliesTest, CallerKeys) {
  // A bracketed origin keeps what lies inside the brackets, so "[::1]:3306" scrubs to "1"; without
  // a closing ']' the whole origin is kept and scrubs to "fe80_1"; a name without ':' is kept
  // whole.
  struct {
    const char* origin;
    const char* family;
  } cases[] = {
      {"[::1]:3306", "host.callers.1"},
      {"[fe80::1", "host.callers.fe80_1"},
      {"db-host", "host.callers.db_host"},
  };
  for (const auto& c : cases) {
    // A fresh object per case keeps each caller family alone in its sample.
    auto& f = make();
    MemEvent e = salesEvent();
    e.origin = c.origin;
    f.Add(e);
    auto s = flush();
    EXPECT_TRUE(s.Has(std::string(c.family) + ".tput")) << c.origin;
  }
}

TEST_F(QueryFamiliesTest, ZeroDurationAndCursorOpsAreNotCounted) {
  auto& f = make();
  // A zero duration leaves the execution uncounted: no Count, Duration or histogram entry, yet its
  // rows and warnings are still added.
  MemEvent zero = salesEvent();
  zero.duration = 0ns;
  zero.examinedRows = 5;
  zero.warnings = 2;
  f.Add(zero);
  // A cursor operation is uncounted even with its 2 ms duration.
  MemEvent cursor = salesEvent();
  cursor.cursorOp = true;
  cursor.examinedRows = 1;
  f.Add(cursor);
  auto s = flush();
  EXPECT_FALSE(s.Has(kQ + ".tput"));
  // Rows examined add up across both uncounted executions: 5 + 1 = 6.
  EXPECT_EQ(s.Get(kQ + ".rows_examined.tput").Value, 6);
  EXPECT_EQ(s.Get(kQ + ".warnings.tput").Value, 2);
  EXPECT_EQ(s.Get("host.totals.queries.latency.band_0001000us_0005000us.count").Value, 0);
  // Both executions reach the end of Add, so Processed, written as the agent's tput, is 2.
  EXPECT_EQ(s.Get("agents.bw_mysql_metrics.queries.tput").Value, 2);
}

TEST_F(QueryFamiliesTest, AgentStatementAddsNoTagsWarningsOrErrors) {
  auto& f = make();
  MemEvent e = salesEvent();
  // The first tag pair makes this an agent statement, so warnings, the slow flag, the error and
  // the tag families are zeroed or skipped, while the count and affected rows still go in.
  e.tags = {{"bwopts", "sampleexplain"}, {"app", "x"}};
  e.warnings = 3;
  e.error = "oops";
  e.slow = true;
  e.affectedRows = 4;
  f.Add(e);
  auto s = flush();
  EXPECT_EQ(s.Get(kQ + ".tput").Value, 1);
  EXPECT_EQ(s.Get(kQ + ".affected_rows.tput").Value, 4);
  EXPECT_FALSE(s.Has(kQ + ".warnings.tput"));
  EXPECT_FALSE(s.Has(kQ + ".slow.tput"));
  EXPECT_FALSE(s.Has(kQ + ".errors.tput"));
  EXPECT_FALSE(hasPrefix(s, "host.queries.tagged."));
}

// Actions are chosen by first letter: "fetch" maps to f, "rollback" starts with a letter outside
// q, e, f, p and c, and an empty action has none, so both are dropped before anything is added.
TEST_F(QueryFamiliesTest, ActionsSelectMapsOrAreIgnored) {
  auto& f = make();
  MemEvent fetch = salesEvent();
  fetch.action = "fetch";
  f.Add(fetch);
  MemEvent rollback = salesEvent();
  rollback.action = "rollback";
  f.Add(rollback);
  MemEvent empty = salesEvent();
  empty.action = "";
  f.Add(empty);
  // Only the fetch reached the end of Add.
  EXPECT_EQ(f.Processed(), 1u);
  auto s = flush();
  EXPECT_TRUE(s.Has("host.queries.f.0123456789abcdef.tput"));
  EXPECT_FALSE(s.Has(kQ + ".tput"));
}

TEST_F(QueryFamiliesTest, SameErrorTwice) {
  auto& f = make();
  for (int i = 0; i < 2; ++i) {
    MemEvent e = salesEvent();
    e.error = "Deadlock found";
    f.Add(e);
  }
  auto s = flush();
  // The error text scrubs to "deadlock_found" and is added to every family the execution fed.
  for (const std::string& p : {kQ, std::string("host.dbs.sales_?"), std::string("host.users.app"),
                               std::string("host.verbs.select"), std::string("host.totals.queries")}) {
    EXPECT_EQ(s.Get(p + ".errors.deadlock_found.tput").Value, 2) << p;
  }
  // Only the totals family also writes per-host-type error points, under the dbType "mysql"; the
  // per-query family has none.
  EXPECT_EQ(s.Get("host.totals.queries.errors.mysql.deadlock_found.tput").Value, 2);
  EXPECT_EQ(s.Get("host.totals.queries.errors.mysql.tput").Value, 2);
  EXPECT_FALSE(s.Has(kQ + ".errors.mysql.tput"));
}

// An error text that scrubs to the host type gives the totals family its
// per-code point under the name of its per-host-type total: the code's
// count, written later, stays.
TEST_F(QueryFamiliesTest, ErrorCodeNamedAfterTheHostType) {
  auto& f = make();
  // Three errors make the host-type total 3, but "MySQL" scrubs to the code "mysql", whose count
  // of 2 takes the same point name and is what the sample reads.
  for (const char* err : {"MySQL", "MySQL", "other"}) {
    MemEvent e = salesEvent();
    e.error = err;
    f.Add(e);
  }
  auto s = flush();
  EXPECT_EQ(s.Get("host.totals.queries.errors.tput").Value, 3);
  EXPECT_EQ(s.Get("host.totals.queries.errors.mysql.tput").Value, 2);
  EXPECT_EQ(s.Get("host.totals.queries.errors.mysql.mysql.tput").Value, 2);
  EXPECT_EQ(s.Get("host.totals.queries.errors.mysql.other.tput").Value, 1);
}

// Families of every kind, with keys that are prefixes of one another and
// identifiers in every action: each family's points are all there.
TEST_F(QueryFamiliesTest, FlushOfManyFamilies) {
  auto& f = make();
  // Database "a" is used twice, "a9" digests to "a?", and the identifiers include 0 and all ones,
  // which the 16-digit names print with leading zeros.
  const struct {
    const char* action;
    uint64_t id;
    const char* db;
  } runs[] = {{"query", 2, "a"}, {"query", 0xffffffffffffffffull, "a_b"}, {"execute", 1, "a9"},
              {"fetch", 0x10, "ab"},  {"prepare", 0, "a"},                  {"close", 7, "b"}};
  for (const auto& r : runs) {
    MemEvent e = salesEvent();
    e.action = r.action;
    e.queryID = r.id;
    e.database = r.db;
    // Two values of one tag give two tag families per execution, but the tagged totals are fed
    // once per execution.
    e.tags = {{"app", "web"}, {"app", "web_2"}};
    f.Add(e);
  }
  auto s = flush();
  for (const char* p : {"host.queries.q.0000000000000002", "host.queries.q.ffffffffffffffff",
                        "host.queries.e.0000000000000001", "host.queries.f.0000000000000010",
                        "host.queries.p.0000000000000000", "host.queries.c.0000000000000007"}) {
    EXPECT_EQ(s.Get(std::string(p) + ".tput").Value, 1) << p;
  }
  for (const char* db : {"a", "a_b", "a?", "ab", "b"}) {
    EXPECT_TRUE(s.Has(std::string("host.dbs.") + db + ".tput")) << db;
  }
  EXPECT_EQ(s.Get("host.dbs.a.tput").Value, 2);
  // Six tagged executions stay below the default limit of 10 that decides while the detector is
  // not primed, so the tag families are written.
  EXPECT_EQ(s.Get("host.queries.tagged.app.web.tput").Value, 6);
  EXPECT_EQ(s.Get("host.queries.tagged.app.web_2.tput").Value, 6);
  EXPECT_EQ(s.Get("host.totals.queries.tagged.tput").Value, 6);
  EXPECT_EQ(s.Get("host.totals.queries.tput").Value, 6);
  EXPECT_EQ(s.Get("host.totals.queries.latency.band_0001000us_0005000us.count").Value, 6);
}

TEST_F(QueryFamiliesTest, IdleMinuteSendsNothing) {
  auto& f = make();
  f.Add(salesEvent());
  auto busy = flush();
  EXPECT_GT(busy.GetNumMetrics(), 15u);
  // The flush started the counts afresh, so the tick finds every family at Count 0 and removes
  // them all.
  f.MinuteTick(clk_.Now());
  EXPECT_EQ(f.Families(), 0u);
  clk_.Advance(1s);
  // With every per-query map empty and no dry run, Flush returns nothing.
  EXPECT_FALSE(f.Flush(clk_.Now()));
  // The families survive a minute tick while they have counted executions.
  f.Add(salesEvent());
  f.MinuteTick(clk_.Now());
  // Five families survive: query, database, user, caller and verb; the two fixed totals are not
  // counted.
  EXPECT_EQ(f.Families(), 5u);
}

TEST_F(QueryFamiliesTest, DryRunFlushSendsTotalsEvenWhenIdle) {
  MetricsSettings s;
  s.dryRun = true;
  auto& f = make(s);
  clk_.Advance(1s);
  // Dry run returns a sample with no per-query family, and the running totals are added because
  // dryRun is set.
  auto sample = f.Flush(clk_.Now());
  ASSERT_TRUE(sample);
  EXPECT_TRUE(sample->Has("agents.bw_mysql_metrics.queries.tput"));
}

TEST_F(QueryFamiliesTest, DisabledDimensions) {
  MetricsSettings s;
  // Verbs have no switch of their own, so only host.verbs. remains.
  s.disableDBMetrics = s.disableUserMetrics = s.disableCallerMetrics = true;
  s.digestMetrics = false;
  auto& f = make(s);
  f.Add(salesEvent());
  auto out = flush();
  EXPECT_FALSE(hasPrefix(out, "host.dbs."));
  EXPECT_FALSE(hasPrefix(out, "host.users."));
  EXPECT_FALSE(hasPrefix(out, "host.callers."));
  EXPECT_TRUE(out.Has("host.verbs.select.tput"));
}

TEST_F(QueryFamiliesTest, TagFamiliesBeforeThePrimedDetector) {
  // Not primed, no high rate: written only when the tagged count is below
  // max-avg-digest-rate (10); otherwise the tag map is dropped.
  auto& f = make();
  auto feed = [&](int n) {
    for (int i = 0; i < n; ++i) {
      MemEvent e = salesEvent();
      e.tags = {{"App", "Web-1"}};
      f.Add(e);
    }
  };
  // Nine tagged executions, under the limit of 10: the tag family and the tagged totals are
  // written, with name and value scrubbed to "app.web_1".
  feed(9);
  auto s = flush();
  EXPECT_EQ(s.Get("host.queries.tagged.app.web_1.tput").Value, 9);
  EXPECT_EQ(s.Get("host.totals.queries.tagged.tput").Value, 9);
  // avg_tput is written as a gauge whenever the interval saw tagged executions and tagging is on.
  EXPECT_EQ(s.Get("agents.bw_mysql_metrics.tags.avg_tput").Type, 'g');
  // Twelve is not below 10, so the tag map is emptied and the tagged totals reset instead of
  // written.
  feed(12);
  s = flush();
  EXPECT_FALSE(hasPrefix(s, "host.queries.tagged."));
  EXPECT_FALSE(hasPrefix(s, "host.totals.queries.tagged"));
  EXPECT_EQ(f.Families(), 5u);  // the tag map was dropped
}

// At least 120 new values of one tag every second for 10 minutes: one
// "High Distinct Tag Rate" event, then no tag metrics.
TEST_F(QueryFamiliesTest, HighDistinctTagRateBlocksOnceAndForAll) {
  MetricsSettings settings;
  auto disabled = settings.disableTagging;
  auto& f = make(settings);
  int next = 0;
  int taggedAfter = 0;
  for (int second = 0; second < 600; ++second) {
    for (int i = 0; i < 120; ++i) {
      MemEvent e = salesEvent();
      // Each execution brings a value never seen before for the one tag name "request": 120 a
      // second, 72000 in all.
      e.tags = {{"request", "r" + std::to_string(next++)}};
      f.Add(e);
    }
    auto s = flush();
    if (disabled->load() && (hasPrefix(s, "host.queries.tagged.") || hasPrefix(s, "host.totals.queries.tagged"))) {
      ++taggedAfter;
    }
  }
  const std::vector<api_client::Event> sent = api_.SentEvents();
  // With one name holding all n families, its count n is at least sqrt(n) and n reaches the
  // misfire limit of 100, so the name is blocked; the default tagBlock then switches tagging off,
  // making the event a warning, and with the detector dropped and tags no longer added no second
  // event follows.
  ASSERT_EQ(sent.size(), 1u);
  const auto& ev = sent[0];
  EXPECT_EQ(ev.Type, "High Distinct Tag Rate");
  EXPECT_EQ(ev.Level, "warn");
  EXPECT_EQ(ev.Metric, "agents.bw_mysql_metrics.tags.avg_tput");
  EXPECT_EQ(ev.Message,
            "High distinct tag rate detected. Tag metrics disabled. Please contact Brindlewick for support.");
  EXPECT_EQ(ev.Host, 77u);
  EXPECT_EQ(ev.UUID.size(), 32u);
  EXPECT_TRUE(disabled->load());
  EXPECT_EQ(taggedAfter, 0);
}

TEST(HandleHighTagRate, BlockMisfireOrSwitchOff) {
  clock::FakeClock clk;
  struct Case {
    const char* name;
    std::vector<std::string> families;
    std::string blocked;
    bool disabled;
    size_t events;
  };
  std::vector<std::string> oneNameStandsOut, manyNames, few;
  // 400 families, 30 of them on "request": 30 is at least sqrt(400) = 20, so that name is blocked.
  for (int i = 0; i < 370; ++i) oneNameStandsOut.push_back("n" + std::to_string(i));
  for (int i = 0; i < 30; ++i) oneNameStandsOut.push_back("request");
  // Fifty names of 8 families each: the mode has 8, below 20, so tagging is switched off instead.
  for (int i = 0; i < 400; ++i) manyNames.push_back("name" + std::to_string(i % 50));
  // 99 families are under the misfire limit of 10 × maxAvgDigestRate = 100, so only a log line is
  // written and no event is sent.
  for (int i = 0; i < 99; ++i) few.push_back("x");
  Case cases[] = {
      {"30 of 400 on one name", oneNameStandsOut, "request", false, 1},
      {"50 names, 8 each", manyNames, "", true, 1},
      {"99 families: misfire", few, "", false, 0},
  };
  for (auto& c : cases) {
    // Fresh settings per case give each its own disableTagging switch.
    MetricsSettings s;
    FakeAPI api;
    std::string blocked;
    std::vector<std::string_view> names(c.families.begin(), c.families.end());
    // This tagBlock only records the name, so blocking leaves tagging on and the event is at info
    // level.
    handleHighTagRate(names, [&](const std::string& n) { blocked = n; }, s, clk, &api.Events);
    EXPECT_EQ(blocked, c.blocked) << c.name;
    EXPECT_EQ(s.disableTagging->load(), c.disabled) << c.name;
    ASSERT_EQ(api.SentEvents().size(), c.events) << c.name;
    if (!api.SentEvents().empty() && !c.blocked.empty()) {
      EXPECT_EQ(api.SentEvents()[0].Level, "info");
      EXPECT_EQ(api.SentEvents()[0].Message,
                "High distinct tag rate detected for \"request\". Tag metrics disabled for that particular tag.");
    }
  }
}

TEST(SampleMetricsTask, FlushesAndEnds) {
  clock::FakeClock clk;
  EventBatchQueue events(10);
  MetricQueue metrics(10);
  TimeQueue flush(1), minutes(1);
  chan::Task t = chan::Go("SampleMetrics", [&](const chan::Signal& stop) {
    SampleMetrics(events, metrics, flush, minutes, nullptr, nullptr, MetricsSettings{}, clk, stop);
  });
  auto e = std::make_shared<MemEvent>(salesEvent());
  events.Send({e});
  // Events are taken before the flush only if they arrived first: wait
  // until the task has drained the queue.
  while (events.Size() > 0) std::this_thread::yield();
  flush.Send(clk.Now() + 1s);
  auto s = metrics.ReceiveFor(10s);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s.value->Has(kQ + ".tput"));
  // Closing the event queue ends the task outside dry run, so Join returns.
  events.Close();
  t.Join();
}

TEST(SampleMetricsTask, StopEndsAnIdleTask) {
  clock::FakeClock clk;
  EventBatchQueue events(1);
  MetricQueue metrics(1);
  TimeQueue flush(1), minutes(1);
  chan::Task t = chan::Go("SampleMetrics", [&](const chan::Signal& stop) {
    SampleMetrics(events, metrics, flush, minutes, nullptr, nullptr, MetricsSettings{}, clk, stop);
  });
  // The stop signal is the first case of the select, so the idle task returns without flushing.
  t.RequestStop();
  t.Join();
  EXPECT_EQ(metrics.Size(), 0u);
}

TEST(SampleMetricsTask, DryRunEndsAtTheZeroFlushNotAtTheEndOfEvents) {
  clock::FakeClock clk;
  EventBatchQueue events(1);
  MetricQueue metrics(4);
  TimeQueue flush(0), minutes(1);
  MetricsSettings s;
  s.dryRun = true;
  chan::Task t = chan::Go("SampleMetrics", [&](const chan::Signal& stop) {
    SampleMetrics(events, metrics, flush, minutes, nullptr, nullptr, s, clk, stop);
  });
  // In dry run a closed event queue only stops the reading of events and a closed minute queue
  // only stops the ticks; neither ends the task.
  events.Close();
  minutes.Close();
  ASSERT_TRUE(flush.Send(clk.Now()));  // taken: the task is still running
  // The zero time point is flushed like any other and then ends the task.
  ASSERT_TRUE(flush.Send(clock::TimePoint{}));
  t.Join();
  EXPECT_EQ(metrics.Size(), 2u);  // dry run sends its totals even when idle
}

}  // namespace
}  // namespace bw::dbagent
