/*
 * Tests for statement-history sampling: the rendered history and text statements, the cursor
 * comparison, and what HistorySamples::Poll does with rows. Rig wires one HistorySamples to a fake
 * ID provider, a verb map, a filter chain, a map of statement texts and a vector that collects
 * offered samples. Each poll hands in rows of nine text cells and reads the outcome's gauges, the
 * collected samples, the cursor and the captured log. Most tests start with a positioning poll
 * (the first after a start time), then poll the rows they check.
 */
#include "bw-mysql-metrics/perfschema/history_samples.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dbagent/sample_stats.h"
#include "log/logtest/logtest.h"
#include "queryagent/filter/pattern.h"
#include "queryagent/filter/probability.h"

namespace bw::bw_mysql_metrics::perfschema {
namespace {

using Cells = std::vector<std::optional<std::string>>;
namespace filter = queryagent::filter;
namespace probability = queryagent::filter::probability;

// The agent's comment tag; a statement text starting with it is dropped by AgentQueryFilter and
// counted as dropped.
constexpr char kTag[] = "/*bwopts=sampleexplain*/ ";
// Digests are 32 characters; kNew is known to the provider but not to the verb map, so its row
// counts as untracked.
const std::string kA(32, 'a');
const std::string kB(32, 'b');
const std::string kNew(32, 'n');
// The tick in Unix seconds; it is both the poll time and the server's "now" given to SetStartTime.
constexpr uint32_t kTick = 1700000000;

// Digests missing from ids resolve to id 0, which the poll counts as samples_failedid; the stop
// signal is ignored.
class fakeProvider final : public QueryIDProvider {
 public:
  std::map<std::string, std::pair<uint64_t, std::string>> ids;
  void Close() override {}
  std::pair<uint64_t, std::string> ID(const std::string& digest, const chan::Signal*) override {
    auto it = ids.find(digest);
    return it == ids.end() ? std::make_pair(uint64_t{0}, std::string()) : it->second;
  }
};

// Samples everything; long statements are important.
class sampleAll final : public filter::Filter {
 public:
  // Marks every event for sampling and those over one second as important, so texts can be tested
  // against both length limits.
  filter::Result Check(filter::TimePoint, const filter::Event& e, filter::Result r) override {
    r = r.With(filter::Result::kSample);
    if (e.Duration() > std::chrono::seconds(1)) r = r.With(filter::Result::kImportant);
    return r;
  }
};

// A history row: thread, event, digest, schema, start, duration (ns),
// TIMER_END, error number, warnings.
Cells row(uint64_t event, std::string digest, uint64_t timerEnd, std::string schema = "shop",
          double start = kTick - 10.5, int64_t durationNs = 1000000, std::string err = "0", uint32_t warnings = 0) {
  // The start cell is written with six decimals, as the server's seconds column would arrive; the
  // thread cell is always "7".
  char ts[64];
  std::snprintf(ts, sizeof ts, "%.6f", start);
  return {"7", std::to_string(event), std::move(digest), std::move(schema), std::string(ts),
          std::to_string(durationNs), std::to_string(timerEnd), std::move(err), std::to_string(warnings)};
}

// Built fresh in each test; env keeps a pointer to chain, so assigning r.chain before polling
// changes the chain the poll uses.
struct Rig {
  std::shared_ptr<log::logtest::CaptureSink> sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope scope{sink, log::LogLevel::kDebug};
  fakeProvider provider;
  bwIdToVerbType verbs;
  filter::FilterChain chain =
      filter::NewFilterChain({std::make_shared<sampleAll>(), std::make_shared<AgentQueryFilter>()});
  // An event with no entry gets a "no rows" error, which isNoRows recognizes, so it counts as
  // failedtext without logging kTextFailed.
  std::map<uint64_t, Result<statementText>> texts;  // by event id
  std::vector<std::shared_ptr<api_client::QuerySample>> offered;
  // When set, offer returns false and the sample is counted in samples_failedsend.
  bool queueFull = false;
  // Counts text lookups; a positioning poll and rows the chain does not choose fetch nothing.
  int fetches = 0;
  std::unique_ptr<HistorySamples> h;

  Rig() {
    provider.ids[kA] = {0xa, "select"};
    provider.ids[kB] = {0xb, "select"};
    provider.ids[kNew] = {0xc, "select"};
    verbs.set(0xa, "select");
    verbs.set(0xb, "select");
    HistoryEnv env;
    env.table = kHistoryLong;
    env.provider = &provider;
    env.verbs = &verbs;
    env.chain = &chain;
    env.offer = [this](std::shared_ptr<api_client::QuerySample> s) {
      if (queueFull) return false;
      offered.push_back(std::move(s));
      return true;
    };
    env.fetchText = [this](uint64_t, uint64_t event) -> Result<statementText> {
      ++fetches;
      auto it = texts.find(event);
      if (it == texts.end()) return Fail("sql: no rows in result set");
      return it->second;
    };
    env.isNoRows = [](const Error& e) { return e.Text() == "sql: no rows in result set"; };
    env.hostID = 9;
    h = std::make_unique<HistorySamples>(env);
    // Start one hour before the tick with the server's now equal to the tick, so no skew
    // correction applies; NeedStart stays true until the first poll positions the cursor.
    h->SetStartTime(kTick - 3600, kTick, core::ts::Ts(kTick));
  }

  HistorySamples::Outcome poll(std::vector<Cells> rows) {
    sqldb::ResultTable t;
    // Nine columns, matching the history statement's select list.
    t.columns.assign(9, "c");
    t.rows = std::move(rows);
    sqldb::Rows r = sqldb::RowsOf(std::move(t));
    // All rows of one poll share this time point, so they all fall in the same second of the
    // sample budget.
    return h->Poll(r, core::ts::Ts(kTick), filter::TimePoint(std::chrono::seconds(kTick)));
  }
  void text(uint64_t event, std::string s) { texts.emplace(event, statementText{std::move(s), "app", "10.0.0.5"}); }
};

// Gauge names carry the agent prefix; a missing gauge fails the expectation as well as returning a
// value.
double gauge(const HistorySamples::Outcome& o, const std::string& name) {
  EXPECT_TRUE(o.gauges.Has("agents.bw_mysql_metrics." + name)) << name;
  return o.gauges.Get("agents.bw_mysql_metrics." + name).Value;
}

TEST(HistoryStatement, NumbersAreRenderedByTheAgent) {
  EXPECT_EQ(historyStatement(kTag, 1699990000, kHistoryLong, 0),
            std::string(kTag) +
                "select thread_id, event_id, digest, IFNULL(current_schema,''), 1699990000 + timer_start / "
                "1000000000000, floor((timer_end - timer_start) / 1000), timer_end, mysql_errno, warnings from "
                "performance_schema.events_statements_history_long where digest is not null and end_event_id is not "
                "null and timer_end > 0");
  // 18446744073709551000 plus the 60 s window (6e13 ps) would overflow 64 bits, so the upper bound
  // is held at the timer's maximum.
  EXPECT_TRUE(historyStatement(kTag, 1, kHistory, 18446744073709551000ULL)
                  .ends_with("timer_end > 18446744073709551000 and timer_end < 18446744073709551615"))
      << "the window stops at the top of the timer";
  // Cursor 5 gives the window 5 < timer_end < 5 + 60000000000000.
  EXPECT_TRUE(historyStatement(kTag, 1, kHistory, 5).ends_with("timer_end > 5 and timer_end < 60000000000005"));
  EXPECT_EQ(textStatement(kHistory),
            "SELECT IFNULL(s.SQL_TEXT,''), IFNULL(t.PROCESSLIST_USER,''), IFNULL(t.PROCESSLIST_HOST,'') FROM "
            "performance_schema.events_statements_history s LEFT JOIN performance_schema.threads t "
            "USING(THREAD_ID) WHERE s.THREAD_ID=? AND s.EVENT_ID=?");
}

// 100 against 99 advances because the number is longer; 99 against 100 is shorter and unexpected;
// equal lengths compare by value, and equal values keep the cursor.
TEST(HistoryCursor, ComparesAsNumbersByLengthFirst) {
  EXPECT_EQ(compareTimerEnd(100, 99), CursorMove::kAdvance);
  EXPECT_EQ(compareTimerEnd(150, 120), CursorMove::kAdvance);
  EXPECT_EQ(compareTimerEnd(120, 150), CursorMove::kKeep);
  EXPECT_EQ(compareTimerEnd(150, 150), CursorMove::kKeep);
  EXPECT_EQ(compareTimerEnd(99, 100), CursorMove::kUnexpected);
  EXPECT_EQ(compareTimerEnd(7, 0), CursorMove::kAdvance);
}

// The first poll only moves the cursor to the largest TIMER_END (1500). In the second, row 4's
// 1800 is below 2000 but is still sampled; row 3's empty schema becomes "null_database", its start
// kTick-10.5 becomes Ts kTick-11, and 2500000 ns becomes 0.0025 s; row 5 is untracked and row 6
// (digest unknown to the provider) fails its ID.
TEST(HistorySamples, PositionsFirstThenSamplesWhatFollows) {
  Rig r;
  ASSERT_TRUE(r.h->NeedStart());
  auto first = r.poll({row(1, kA, 1000), row(2, kA, 1500)});
  EXPECT_TRUE(first.complete);
  EXPECT_FALSE(r.h->NeedStart());
  EXPECT_EQ(r.h->Cursor(), 1500u);
  EXPECT_TRUE(r.offered.empty()) << "a positioning poll samples nothing";
  EXPECT_EQ(gauge(first, "samples.row_count"), 2);
  EXPECT_EQ(r.fetches, 0);

  r.text(3, "SELECT * FROM orders WHERE id = 1");
  r.text(4, "SELECT 1");
  auto o = r.poll({row(3, kA, 2000, "", kTick - 10.5, 2500000, "1146", 2), row(4, kB, 1800),
                   row(5, kNew, 2100), row(6, std::string(32, 'z'), 2200)});
  EXPECT_EQ(r.h->Cursor(), 2200u);
  ASSERT_EQ(r.offered.size(), 2u);
  const auto& s = *r.offered[0];
  EXPECT_EQ(s.Query, 0xau);
  EXPECT_EQ(s.Database, "null_database");
  EXPECT_EQ(s.User, "app");
  EXPECT_EQ(s.Origin, "10.0.0.5");
  EXPECT_EQ(s.Host, 9u);
  EXPECT_EQ(s.Ts, kTick - 11);
  EXPECT_DOUBLE_EQ(s.Latency, 0.0025);
  EXPECT_EQ(s.Text, "SELECT * FROM orders WHERE id = 1");
  EXPECT_FALSE(s.Truncated);
  EXPECT_EQ(s.SampleError, "1146");
  EXPECT_EQ(s.SampleWarnings, 2u);
  EXPECT_EQ(r.offered[1]->SampleError, "") << "error number 0 is no error";
  EXPECT_EQ(r.offered[1]->Database, "shop");
  EXPECT_EQ(gauge(o, "samples_sent.tput"), 2);
  EXPECT_EQ(gauge(o, "samples_untracked.tput"), 1) << "not yet seen by the digest metrics";
  EXPECT_EQ(gauge(o, "samples_failedid.tput"), 1);
}

// Row 2 lasts 2 s, so it is important and cut at 16384 bytes; row 3 is cut at 4096; row 4 is
// exactly the server's 1024 bytes, and row 5 ends in "...", so both are marked truncated; row 6 is
// the agent's own and row 7 has no text.
TEST(HistorySamples, TextsAreCutAndMarked) {
  Rig r;
  r.poll({row(1, kA, 100)});
  r.text(2, std::string(20000, 'x'));  // important (2 s)
  r.text(3, std::string(5000, 'y'));
  r.text(4, std::string(1024, 'w'));
  r.text(5, "SELECT a FROM t WHERE b IN (1, 2, ...");
  r.text(6, "/*bwopts=sampleexplain*/ SELECT COUNT(*) FROM t");
  auto o = r.poll({row(2, kA, 200, "shop", kTick - 1, 2000000000), row(3, kA, 300), row(4, kA, 400),
                   row(5, kA, 500), row(6, kA, 600), row(7, kA, 700)});
  ASSERT_EQ(r.offered.size(), 4u);
  EXPECT_EQ(r.offered[0]->Text->size(), 16384u);
  EXPECT_TRUE(r.offered[0]->Truncated);
  EXPECT_EQ(r.offered[1]->Text->size(), 4096u);
  EXPECT_TRUE(r.offered[1]->Truncated);
  EXPECT_EQ(r.offered[2]->Text->size(), 1024u);
  EXPECT_TRUE(r.offered[2]->Truncated) << "exactly the server's cut";
  EXPECT_TRUE(r.offered[3]->Truncated);
  EXPECT_EQ(gauge(o, "samples_important.tput"), 1);
  EXPECT_EQ(gauge(o, "samples_dropped.tput"), 1) << "the agent's own statement";
  EXPECT_EQ(gauge(o, "samples_failedtext.tput"), 1) << "event 7: the history no longer holds its text";
  EXPECT_FALSE(r.sink->Contains(kTextFailed)) << "no row is not a failure";
}

// The server keeps the bytes its setting says: a text of that length, or
// ending in "...", was cut there, and its end never seen may hold the word
// that makes it a secret's: its literals go. A text of the default length
// under a longer setting came whole and keeps them.
TEST(HistorySamples, ATextTheServerCutLosesItsLiterals) {
  // With a 2048-byte setting, a 2048-byte text and a text ending in "..." lose every literal, the
  // number 12 and the unclosed quote included; a 1024-byte text is under the setting and stays
  // whole.
  Rig r;
  r.h->SetTextLength(2048);
  r.poll({row(1, kA, 100)});
  std::string cut = "SELECT 'cut-a' AS a, 12 AS n, '";
  cut.append(2048 - cut.size(), 'b');
  std::string whole = "SELECT 'whole-c' AS a, '";
  whole.append(1024 - whole.size() - 1, 'd');
  whole += "'";
  r.text(2, cut);
  r.text(3, whole);
  r.text(4, "SELECT 'dots-e' AS a, 'fff...");
  r.poll({row(2, kA, 200), row(3, kA, 300), row(4, kA, 400)});
  ASSERT_EQ(r.offered.size(), 3u);
  EXPECT_EQ(r.offered[0]->Text, "SELECT '<secret>' AS a, '<secret>' AS n, '<secret>'");
  EXPECT_TRUE(r.offered[0]->Truncated);
  EXPECT_EQ(r.offered[1]->Text, whole);
  EXPECT_FALSE(r.offered[1]->Truncated);
  EXPECT_EQ(r.offered[2]->Text, "SELECT '<secret>' AS a, '<secret>'");
  EXPECT_TRUE(r.offered[2]->Truncated);
}

// The wrapped start lies one timer span back; the positioning poll already fixes the rollover
// count at 1, and row 2 corrected once gives Ts kTick-10. Row 3 starts 1000 s ahead and the NaN
// row has no time, so both count as failedts and leave the cursor at 200. Row 4 needs no
// correction, which differs from 1, so the poll pauses 300 ticks, asks for a new start and resets
// the cursor to 0.
TEST(HistorySamples, TimestampsOutsideTheWindowAndRollovers) {
  Rig r;
  // Statements that started before the server's timer wrapped once: one
  // correction brings each into the window.
  const double wrapped = kTick - 10 - kTimerSpanSeconds;
  r.poll({row(1, kA, 100, "shop", wrapped)});
  EXPECT_TRUE(r.sink->Contains("GetSamples currentRollover is 1"));
  r.text(2, "SELECT 2");
  auto o = r.poll({row(2, kA, 200, "shop", wrapped), row(3, kA, 300, "shop", kTick + 1000)});
  EXPECT_EQ(gauge(o, "samples_failedts.tput"), 1) << "in the future even after five corrections";
  auto notANumber = row(9, kA, 900);
  notANumber[4] = "nan";
  EXPECT_EQ(gauge(r.poll({notANumber}), "samples_failedts.tput"), 1);
  EXPECT_EQ(r.h->Cursor(), 200u) << "a row outside the window does not move the cursor";
  ASSERT_EQ(r.offered.size(), 1u);
  EXPECT_EQ(r.offered[0]->Ts, kTick - 10);

  // A row needing another number of corrections pauses sampling.
  auto paused = r.poll({row(4, kA, 400, "shop", kTick - 5)});
  EXPECT_EQ(paused.pause, kRolloverPauseTicks);
  EXPECT_FALSE(paused.complete);
  EXPECT_TRUE(r.h->NeedStart());
  EXPECT_EQ(r.h->Cursor(), 0u);
}

// 999 is shorter than the cursor 1000, so the poll ends incomplete and logs, but no new start is
// needed; a negative TIMER_END fails to parse and ends the poll too; an empty poll then asks for a
// new start.
TEST(HistorySamples, EndsEarlyOnUnexpectedRowsAndNeedsAStartAfterAnEmptyPoll) {
  Rig r;
  r.poll({row(1, kA, 1000)});
  auto o = r.poll({row(2, kA, 999)});
  EXPECT_FALSE(o.complete);
  EXPECT_TRUE(r.sink->Contains("Unexpected timer_end:999 original_latest_timer_end:1000 latest_timer_end:1000"));
  EXPECT_FALSE(r.h->NeedStart());

  auto bad = row(3, kA, 1100);
  bad[6] = "-5";
  EXPECT_FALSE(r.poll({bad}).complete);
  EXPECT_TRUE(r.sink->Contains(kSamplesScanFailed));

  r.poll({});
  EXPECT_TRUE(r.h->NeedStart());
}

TEST(HistorySamples, AFullQueueLosesTheSampleWithoutWaiting) {
  Rig r;
  r.poll({row(1, kA, 100)});
  r.text(2, "SELECT 2");
  r.queueFull = true;
  auto o = r.poll({row(2, kA, 200)});
  EXPECT_EQ(gauge(o, "samples_failedsend.tput"), 1);
  EXPECT_EQ(gauge(o, "samples_sent.tput"), 0);
}

// The chain the task runs, from the default sampling options: five samples
// a second. Statements the last filters drop give their unit back.
TEST(HistorySamples, DroppedOwnAndBlacklistedStatementsLeaveTheSecondsSamplesToOthers) {
  constexpr char kOwn[] = "/*bwopts=sampleexplain*/ EXPLAIN format=json SELECT a FROM t";
  constexpr char kBlacklisted[] = "SELECT * FROM secret_table";
  const struct {
    const char* name;
    std::vector<const char*> before;  // texts of five statements of other families
  } cases[] = {
      {"the agent's own", {kOwn, kOwn, kOwn, kOwn, kOwn}},
      {"blacklisted", {kBlacklisted, kBlacklisted, kBlacklisted, kBlacklisted, kBlacklisted}},
      {"both", {kOwn, kBlacklisted, kOwn, kBlacklisted, kOwn}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto base = dbagent::NewSampleChain(dbagent::SampleSettings{});
    ASSERT_TRUE(base);
    // This pattern filter drops the secret_table texts, as the "blacklisted" case shows.
    auto blacklist = filter::pattern::New("", "secret_table");
    ASSERT_TRUE(blacklist);
    r.chain = NewHistoryChain(*base, *blacklist);
    r.poll({row(1, kA, 100)});

    // Five dropped statements of five families, then seven of the
    // application's in the same second.
    std::vector<Cells> rows;
    uint64_t event = 10, end = 1000;
    for (const char* t : c.before) {
      const std::string digest(32, static_cast<char>('c' + event - 10));
      r.provider.ids[digest] = {event, "select"};
      r.verbs.set(event, "select");
      r.text(event, t);
      rows.push_back(row(event++, digest, end++));
    }
    // One of the dropped families again: considered once a second, so
    // passed over without its text.
    rows.push_back(row(event++, std::string(32, 'c'), end++));
    const uint64_t firstApp = event;
    for (int i = 0; i < 7; ++i) {
      const std::string digest(32, static_cast<char>('m' + i));
      r.provider.ids[digest] = {event, "select"};
      r.verbs.set(event, "select");
      r.text(event, "SELECT v FROM app" + std::to_string(i) + " WHERE id = 1");
      rows.push_back(row(event++, digest, end++));
    }
    r.fetches = 0;
    auto o = r.poll(rows);
    ASSERT_EQ(r.offered.size(), probability::kPerSecond) << "the application's first five are sampled";
    for (size_t i = 0; i < r.offered.size(); ++i) EXPECT_EQ(r.offered[i]->Query, firstApp + i);
    EXPECT_EQ(gauge(o, "samples_dropped.tput"), 5 + 1 + 2) << "five dropped, one passed over, two beyond the five";
    EXPECT_EQ(r.fetches, 5 + 5) << "texts only of statements the probability filter chose within the budget";
  }
}

// A server clock 120 s ahead is beyond the 60 s allowance, so the start is moved back to
// kTick-3600; 30 s behind is within it and kTick-3630 is kept. The start then moves by more than 2
// s, which logs a restart.
TEST(HistorySamples, ServerClockSkewMovesTheStart) {
  Rig r;
  r.h->SetStartTime(kTick - 3600 + 120, kTick + 120, core::ts::Ts(kTick));  // 120 s ahead
  EXPECT_NE(r.h->Statement(kTag).find(" " + std::to_string(kTick - 3600) + " + timer_start"), std::string::npos);
  r.h->SetStartTime(kTick - 3600 - 30, kTick - 30, core::ts::Ts(kTick));  // within a minute: kept
  EXPECT_NE(r.h->Statement(kTag).find(" " + std::to_string(kTick - 3630) + " + timer_start"), std::string::npos);
  EXPECT_TRUE(r.sink->Contains(kRestartStart));
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::perfschema
