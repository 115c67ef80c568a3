#include "bw-mysql-metrics/collectors/slowlog_feed.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "bw-mysql-metrics/collectors/slowlog_file.h"
#include "bw-mysql-metrics/collectors/test_rig.h"
#include "bw-mysql-metrics/slowlog/parser/parser.h"
#include "core/digest/mysql/mysql.h"
#include "core/ident/ident.h"
#include "log/logtest/logtest.h"
#include "queries/digest_queue.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
namespace parser = slowlog::parser;
namespace logtest = ::bw::log::logtest;

std::shared_ptr<parser::QueryEvent> eventAt(clock::TimePoint completed) {
  auto e = std::make_shared<parser::QueryEvent>();
  e->completionTs = completed;
  e->text = "select 1";
  return e;
}

class SlowLogFeedTest : public ::testing::Test {
 protected:
  std::vector<clock::TimePoint> flushes() {
    std::vector<clock::TimePoint> out;
    while (auto t = flush_.TryReceive()) out.push_back(*t);
    return out;
  }
  // The completion times of the events handed to the families, a batch at
  // a time.
  std::vector<std::vector<clock::TimePoint>> batches() {
    std::vector<std::vector<clock::TimePoint>> out;
    while (auto b = metrics_.TryReceive()) {
      out.emplace_back();
      for (const auto& e : *b) {
        out.back().push_back(static_cast<const parser::QueryEvent&>(*e).CompletionTimestamp());
      }
    }
    return out;
  }

  std::shared_ptr<logtest::CaptureSink> sink_ = std::make_shared<logtest::CaptureSink>(logtest::TextOnly);
  logtest::SinkScope logs_{sink_, log::LogLevel::kInfo};
  clock::FakeClock clock_;
  dbagent::TimeQueue flush_{100};
  dbagent::EventBatchQueue metrics_{100};
  dbagent::EventQueue stats_{2 * kSlowLogFamilyBatch};  // roomy: see SamplingTaskBehind for a full one
  chan::Signal stop_;
  std::shared_ptr<checkin::State> checkin_ = checkin::Start("slowLogFeedTest");
  const clock::TimePoint t0_ = clock::FakeClock::kDefaultStart;
};

// The log's own clock: a flush only when an entry's second is later than
// the last one, stamped with the second it closes; an entry of an earlier
// second is counted all the same. Metrics see every event, in batches that
// never cross a flush; the sampling queue only what fits.
TEST_F(SlowLogFeedTest, FlushesFollowTheLogsSeconds) {
  SlowLogFeed feed(flush_, metrics_, stats_, nullptr, *checkin_, clock_, stop_);
  feed.Handle(eventAt(t0_ + milliseconds(100)));
  feed.Handle(eventAt(t0_ + milliseconds(900)));
  EXPECT_THAT(flushes(), ::testing::IsEmpty());
  EXPECT_THAT(batches(), ::testing::IsEmpty());  // held until the second ends
  feed.Handle(eventAt(t0_ + milliseconds(1200)));
  EXPECT_THAT(batches(), ElementsAre(ElementsAre(t0_ + milliseconds(100), t0_ + milliseconds(900))));
  EXPECT_THAT(flushes(), ElementsAre(t0_));
  EXPECT_EQ(checkin_->Get(), "OK");
  feed.Handle(eventAt(t0_ + milliseconds(500)));
  EXPECT_THAT(flushes(), ::testing::IsEmpty());
  EXPECT_EQ(checkin_->Get(), "Error");
  EXPECT_TRUE(sink_->Contains("sampleMetricsSL: ts decreased from 1609459201 to 1609459200"));
  feed.End();
  EXPECT_THAT(flushes(), ElementsAre(t0_ + seconds(1)));
  EXPECT_THAT(batches(), ElementsAre(ElementsAre(t0_ + milliseconds(1200), t0_ + milliseconds(500))));
  EXPECT_EQ(stats_.Size(), 4u);  // every event sampled too
}

// A second's flush as the families get it: the second it is stamped with
// and the completion times of the events handed over before it.
struct Closed {
  clock::TimePoint flush;
  std::vector<clock::TimePoint> events;
  bool operator==(const Closed&) const = default;
};

void PrintTo(const Closed& c, std::ostream* os) {
  auto ms = [](clock::TimePoint t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); };
  *os << "flush at " << ms(c.flush) << " ms closing events at";
  for (const auto& t : c.events) *os << " " << ms(t);
  *os << " ms";
}

// The flushes a table wants: each second after t0 with the entries (after
// t0) it closes.
std::vector<Closed> closedAt(clock::TimePoint t0,
                             const std::vector<std::pair<milliseconds, std::vector<milliseconds>>>& closed) {
  std::vector<Closed> want;
  for (const auto& [second, events] : closed) {
    want.push_back({t0 + second, {}});
    for (const milliseconds e : events) want.back().events.push_back(t0 + e);
  }
  return want;
}

// Each second of the log is flushed as itself, however far off the entry
// that ends it: the next second, an hour or a day later, or the end of the
// log. An entry of an earlier second goes with the second it came in.
TEST_F(SlowLogFeedTest, EachSecondIsFlushedAsItself) {
  using ms = milliseconds;
  struct Case {
    const char* name;
    std::vector<ms> entries;  // after t0_, a midnight
    std::vector<std::pair<ms, std::vector<ms>>> closed;
  };
  const std::vector<Case> cases = {
      {"next seconds",
       {ms(100), ms(900), ms(1200), ms(2500)},
       {{ms(0), {ms(100), ms(900)}}, {seconds(1), {ms(1200)}}, {seconds(2), {ms(2500)}}}},
      {"an hour, then a day later",
       {hours(8), hours(9), hours(33)},
       {{hours(8), {hours(8)}}, {hours(9), {hours(9)}}, {hours(33), {hours(33)}}}},
      {"fractions of seconds a day apart",
       {hours(9) + ms(999), hours(33) + ms(1)},
       {{hours(9), {hours(9) + ms(999)}}, {hours(33), {hours(33) + ms(1)}}}},
      {"an earlier entry between",
       {hours(8), hours(9) + ms(500), hours(7), hours(33)},
       {{hours(8), {hours(8)}}, {hours(9), {hours(9) + ms(500), hours(7)}}, {hours(33), {hours(33)}}}},
      {"one entry", {hours(8) + ms(500)}, {{hours(8), {hours(8) + ms(500)}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlowLogFeed feed(flush_, metrics_, stats_, nullptr, *checkin_, clock_, stop_);
    std::vector<Closed> got;
    std::vector<clock::TimePoint> handed;
    // A step hands its events over before it flushes.
    auto collect = [&] {
      for (const auto& b : batches()) handed.insert(handed.end(), b.begin(), b.end());
      for (const auto& t : flushes()) got.push_back({t, std::exchange(handed, {})});
    };
    for (const ms e : c.entries) {
      feed.Handle(eventAt(t0_ + e));
      collect();
    }
    feed.End();
    collect();
    EXPECT_EQ(got, closedAt(t0_, c.closed));
    EXPECT_THAT(handed, ::testing::IsEmpty());
  }
}

// A download that finds no more lines (the RDS source, every few seconds
// while the log is quiet) flushes the last second at once, not when the
// next entry comes, and only once however often it says so; the seconds
// after it flush as before. An entry of a second already flushed goes
// with the next flush, stamped with that second again. Without such a
// signal (the local file) nothing changes.
TEST_F(SlowLogFeedTest, AQuietLogsLastSecondIsFlushedOnceWhenTheDownloadFindsNoMore) {
  using ms = milliseconds;
  const std::optional<ms> kIdle;
  struct Case {
    const char* name;
    std::vector<std::optional<ms>> steps;  // entries after t0_, and kIdle; then the end
    std::vector<std::pair<ms, std::vector<ms>>> closed;
    bool local = false;  // no download to reset
  };
  const std::vector<Case> cases = {
      {"idle flushes the held second once, the end adds nothing",
       {ms(100), ms(900), kIdle, kIdle, kIdle},
       {{ms(0), {ms(100), ms(900)}}}},
      {"a later second flushes as before",
       {ms(100), kIdle, ms(1200), ms(2500), kIdle, kIdle, ms(3100)},
       {{ms(0), {ms(100)}}, {seconds(1), {ms(1200)}}, {seconds(2), {ms(2500)}}, {seconds(3), {ms(3100)}}}},
      {"an entry of the flushed second goes with the next flush",
       {ms(100), kIdle, ms(500), kIdle, kIdle, ms(1200)},
       {{ms(0), {ms(100)}}, {ms(0), {ms(500)}}, {seconds(1), {ms(1200)}}}},
      {"an earlier second's entry after an idle flush goes with the next one",
       {hours(9), kIdle, hours(8), ms(hours(9) + ms(1500))},
       {{hours(9), {hours(9)}}, {hours(9), {hours(8)}}, {hours(9) + seconds(1), {hours(9) + ms(1500)}}}},
      {"idle before any entry flushes nothing", {kIdle, kIdle, ms(100)}, {{ms(0), {ms(100)}}}},
      {"no idle (the local file): as before",
       {ms(100), ms(900), ms(1200), hours(9)},
       {{ms(0), {ms(100), ms(900)}}, {seconds(1), {ms(1200)}}, {hours(9), {hours(9)}}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlowLogResetQueue reset(1);
    SlowLogFeed feed(flush_, metrics_, stats_, c.local ? nullptr : &reset, *checkin_, clock_, stop_);
    std::vector<Closed> got;
    std::vector<clock::TimePoint> handed;
    auto collect = [&] {
      for (const auto& b : batches()) handed.insert(handed.end(), b.begin(), b.end());
      for (const auto& t : flushes()) got.push_back({t, std::exchange(handed, {})});
    };
    for (const std::optional<ms>& step : c.steps) {
      if (step) {
        feed.Handle(eventAt(t0_ + *step));
      } else {
        feed.Idle();
      }
      collect();
    }
    feed.End();
    collect();
    EXPECT_EQ(got, closedAt(t0_, c.closed));
    EXPECT_THAT(handed, ::testing::IsEmpty());
  }
}

// The sampling queue is full because its task is behind (the log comes
// faster than real time): the feed waits until the task has taken half of
// the queue, so nothing is dropped. A task that takes nothing for
// kSlowLogStatsWait costs that wait once: the feed then drops for sampling
// only, without waiting, until an offer succeeds again; after the stop it
// never waits.
TEST_F(SlowLogFeedTest, SamplingTaskBehind) {
  dbagent::EventQueue stats(2);
  SlowLogFeed feed(flush_, metrics_, stats, nullptr, *checkin_, clock_, stop_);
  constexpr int kEvents = 60;  // at most one batch each for the families: metrics_ holds them
  {
    // Slow: a pause after each event it takes.
    int sampled = 0;
    std::thread sampling([&] {
      while (stats.Receive()) {
        ++sampled;
        std::this_thread::sleep_for(microseconds(200));
      }
    });
    for (int i = 0; i < kEvents; ++i) feed.Handle(eventAt(t0_));
    stats.Close();
    sampling.join();
    EXPECT_EQ(sampled, kEvents);
    feed.HandOver();
    size_t counted = 0;
    for (const auto& b : batches()) counted += b.size();
    EXPECT_EQ(counted, size_t{kEvents});
  }

  dbagent::EventQueue stalled(2);
  SlowLogFeed stalledFeed(flush_, metrics_, stalled, nullptr, *checkin_, clock_, stop_);
  std::thread feeding([&] {
    for (int i = 0; i < 5; ++i) stalledFeed.Handle(eventAt(t0_ + seconds(1)));
  });
  clock_.WaitForSleepers(1);  // the third event waits
  EXPECT_EQ(batches().size(), 1u) << "the held events go to the families before the wait";
  clock_.Advance(kSlowLogStatsWait);
  feeding.join();  // the fourth and fifth dropped without a wait
  EXPECT_EQ(stalled.Size(), 2u);
  EXPECT_EQ(clock_.Sleepers(), 0u);

  ASSERT_TRUE(stalled.TryReceive());  // taking again: the next full queue is waited for
  feeding = std::thread([&] {
    for (int i = 0; i < 2; ++i) stalledFeed.Handle(eventAt(t0_ + seconds(1)));
  });
  clock_.WaitForSleepers(1);
  stop_.Fire();
  feeding.join();
  EXPECT_EQ(stalled.Size(), 2u);
  stalledFeed.Handle(eventAt(t0_ + seconds(1)));  // stopped: dropped at once
  EXPECT_EQ(stalled.Size(), 2u);
  EXPECT_EQ(clock_.Sleepers(), 0u);
}

// A batch is handed over when asked (the feed is about to wait) and when
// it is full, never split across a second's flush.
TEST_F(SlowLogFeedTest, HeldEventsAreHandedOverWhenFullOrAsked) {
  SlowLogFeed feed(flush_, metrics_, stats_, nullptr, *checkin_, clock_, stop_);
  for (size_t i = 0; i < kSlowLogFamilyBatch + 1; ++i) feed.Handle(eventAt(t0_));
  auto got = batches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), kSlowLogFamilyBatch);
  feed.HandOver();
  EXPECT_THAT(batches(), ElementsAre(ElementsAre(t0_)));
  feed.HandOver();  // nothing held: nothing sent
  EXPECT_THAT(batches(), ::testing::IsEmpty());
  EXPECT_THAT(flushes(), ::testing::IsEmpty());
}

// A log more than a minute behind asks the download to jump to its end on
// every tenth distinct wall-clock second of lag.
TEST_F(SlowLogFeedTest, ALaggingLogAsksForAResetEveryTenthSecond) {
  SlowLogResetQueue reset(1);
  SlowLogFeed feed(flush_, metrics_, stats_, &reset, *checkin_, clock_, stop_);
  clock_.Advance(minutes(5));
  feed.Handle(eventAt(t0_));
  for (int i = 1; i <= 9; ++i) {
    clock_.Advance(seconds(1));
    feed.Handle(eventAt(t0_ + seconds(i)));
    feed.Handle(eventAt(t0_ + seconds(i)));  // the same wall second: not counted again
  }
  EXPECT_FALSE(reset.TryReceive().has_value());
  EXPECT_EQ(checkin_->Get(), "Error");
  feed.Idle();  // read to its end, but what it read lagged
  EXPECT_EQ(checkin_->Get(), "Error");
  clock_.Advance(seconds(1));
  feed.Handle(eventAt(t0_ + seconds(10)));
  EXPECT_EQ(reset.TryReceive(), std::optional<bool>(true));
  EXPECT_THAT(sink_->LinesWith("slowlog delayed"), ElementsAre("slowlog delayed 5m0s; resetting read pointer"));
  // Caught up: the count starts again.
  feed.Handle(eventAt(clock_.Now() - seconds(30)));
  EXPECT_EQ(checkin_->Get(), "OK");
}

std::string readTestdata(const std::string& name) {
  std::ifstream in(std::string(BW_SLOWLOG_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes every batch of digests.
struct RecordingQueries final : api_client::QueriesService {
  Result<api_client::ApiResponse> BulkCreate(const std::vector<api_client::Query>& q) override {
    std::lock_guard lock(mu);
    for (const auto& x : q) {
      ids.insert(x.Id);
      digests.push_back(x.Digest);
    }
    return api_client::ApiResponse{200, "200 OK", {}};
  }
  Result<api_client::ApiResponse> AddSamples(const std::vector<api_client::QuerySample>&) override {
    return api_client::ApiResponse{200, "200 OK", {}};
  }
  std::mutex mu;
  std::set<uint64_t> ids;            // guarded by mu
  std::vector<std::string> digests;  // guarded by mu
};

uint64_t idOf(std::string text) {
  return core::ident::IDFromBytes(core::digest::mysql::Digest(std::move(text)).Digest);
}

// The feed with its analysis tasks, the digest queue (sending to a
// recording API when closed) and the agent's queues, on a fake clock.
class SlowLogPathTest : public ::testing::Test {
 protected:
  SlowLogPathTest() {
    env.clock = &clk;
    env.tasks = &tasks;
    env.fw = &framework.fw;
    env.hostID = 7;
    env.digestQueue = digests.get();
  }
  // The per-second tput of every query family, summed, and the seconds
  // the metric samples are stamped with.
  std::map<std::string, double> familyCounts(std::vector<int64_t>& stamps) {
    std::map<std::string, double> tput;
    while (auto s = env.metricData.TryReceive()) {
      stamps.push_back(s->Timestamp.Seconds());
      for (const auto& sp : s->Points()) {
        const std::string name = sp.Name.String();
        // host.queries.q.<16 hex digits>.tput
        if (name.starts_with("host.queries.q.") && name.size() == 36 && name.ends_with(".tput")) {
          tput[name] += sp.Value;
        }
      }
    }
    return tput;
  }
  // Runs the whole path over a log's text to its end, a block per line:
  // the most hand-overs the path can get.
  void runLog(const std::string& log) {
    auto lines = std::make_shared<parser::LineQueue>(kSlowLogLineCapacity);
    auto done = startMonitoringSlowLog(env, lines, nullptr);
    std::istringstream in(log);
    for (std::string l; std::getline(in, l);) {
      text::LineBlock b;
      b.Add(l);
      lines->Send(std::move(b));
    }
    lines->Close();
    // The end waits until the digest queue has sent the log's new digests:
    // its sender needs ticks.
    std::thread ticking([&] {
      while (!done->Fired()) digestTicks.Send(clk.Now());
    });
    done->Wait();
    ticking.join();
  }
  // Runs the whole path over a log file read as the local reader reads it
  // (a line over the bound cut there).
  void runFile(const std::string& log) {
    // Named by the process: the same test may run in another build tree at once.
    const std::string path = ::testing::TempDir() + "/slowlog_path_test." + std::to_string(::getpid()) + ".log";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << log;
    auto file = SlowLogFile::Open(path);
    ASSERT_TRUE(file) << file.error().Text();
    auto lines = std::make_shared<parser::LineQueue>(kSlowLogLineCapacity);
    auto done = startMonitoringSlowLog(env, lines, nullptr);
    chan::Signal stop;
    ASSERT_TRUE(file->ReadLines(*lines, stop));
    std::remove(path.c_str());
    lines->Close();
    std::thread ticking([&] {
      while (!done->Fired()) digestTicks.Send(clk.Now());
    });
    done->Wait();
    ticking.join();
  }
  // The names of every metric point sent.
  std::set<std::string> metricNames() {
    std::set<std::string> names;
    while (auto s = env.metricData.TryReceive()) {
      for (const auto& sp : s->Points()) names.insert(sp.Name.String());
    }
    return names;
  }
  // The samples queued for the sender.
  std::vector<api_client::QuerySample> samples() {
    std::vector<api_client::QuerySample> out;
    while (auto s = env.querySamples.TryReceive()) out.push_back(**s);
    return out;
  }
  // The identifiers the API received once the digest queue closed.
  std::set<uint64_t> digestsSent() {
    digests->Close();
    digestTicks.Close();
    sent.Wait();
    std::lock_guard lock(api.mu);
    return api.ids;
  }

  clock::FakeClock clk{clock::TimePoint(seconds(1700043900))};
  testkit::DefaultFramework framework;
  AgentEnv env;
  RecordingQueries api;
  core::polytick::TickQueue digestTicks{1};
  chan::Signal sent;
  std::unique_ptr<queries::DigestQueue> digests =
      std::move(*queries::NewDigestQueue(2000, 100, 0, api, digestTicks, [this] { sent.Fire(); }));
  // Joined first, before what its tasks use.
  metricagent::Tasks tasks{clk};
};

std::string familyOf(const std::string& text) {
  char name[64];
  std::snprintf(name, sizeof name, "host.queries.q.%016llx.tput", static_cast<unsigned long long>(idOf(text)));
  return name;
}

// The whole feed over a MySQL 5.7 log: every statement counted in its
// query family (the last second flushed at the end), sampled once, its
// digest queued; then the feed says it is done.
TEST_F(SlowLogPathTest, ALogBecomesFamiliesSamplesAndDigests) {
  runLog(readTestdata("mysql57.log"));

  std::vector<int64_t> stamps;
  auto tput = familyCounts(stamps);
  EXPECT_EQ(tput[familyOf("select 1")], 1);
  EXPECT_EQ(tput[familyOf("SELECT id, total\nFROM orders\nWHERE customer_id = 42")], 1);
  EXPECT_EQ(tput[familyOf("select * from carts")], 1);
  double total = 0;
  for (const auto& [n, v] : tput) total += v;
  EXPECT_EQ(total, 5);
  // Stamped with the log's seconds that have entries: 10:23:45, 46, 47 and
  // 49 (flushed at the end).
  EXPECT_THAT(stamps, ElementsAre(1700043825, 1700043826, 1700043827, 1700043829));

  std::set<uint64_t> sampled;
  while (auto s = env.querySamples.TryReceive()) sampled.insert((*s)->Query);
  EXPECT_EQ(sampled.size(), 5u);
  EXPECT_EQ(digestsSent(), sampled);
}

// Two entries of the RDS log, a second apart.
text::LineBlock twoSeconds() {
  text::LineBlock b;
  for (const char* l : {"# Time: 2023-11-15T10:23:45.000000Z", "# User@Host: app[app] @  [10.0.0.5]  Id: 12",
                        "# Query_time: 0.000300  Lock_time: 0 Rows_sent: 1  Rows_examined: 1", "select 1;",
                        "# Time: 2023-11-15T10:23:46.000000Z", "# User@Host: app[app] @  [10.0.0.5]  Id: 12",
                        "# Query_time: 0.000300  Lock_time: 0 Rows_sent: 1  Rows_examined: 1",
                        "select id from orders where id = 5;"}) {
    b.Add(l);
  }
  return b;
}

// The RDS source at shutdown: the collectors' stop ends the reader, which
// closes its line queue; the statement the parser holds and the last
// second's flush still reach the metric queue, and the last digest the
// digest queue, before the feed says it is done.
TEST_F(SlowLogPathTest, AtShutdownTheLastStatementAndSecondAreStillCounted) {
  auto lines = std::make_shared<parser::LineQueue>(kSlowLogLineCapacity);
  auto reset = std::make_shared<SlowLogResetQueue>(1);
  auto done = startMonitoringSlowLog(env, lines, reset);
  text::LineBlock b = twoSeconds();
  ASSERT_TRUE(lines->Send(std::move(b)));
  tasks.RequestStopAll();
  lines->Close();  // what the reader does when stopped
  ASSERT_TRUE(done->WaitFor(seconds(30)));

  std::vector<int64_t> stamps;
  auto tput = familyCounts(stamps);
  EXPECT_THAT(stamps, ElementsAre(1700043825, 1700043826));
  EXPECT_EQ(tput[familyOf("select id from orders where id = 5")], 1);
  EXPECT_EQ(digestsSent().count(idOf("select id from orders where id = 5")), 1u);
}

// The RDS source when the download finds no more lines: the parser says so
// with an empty batch after the block's events, and the last second they
// reach is flushed then, while the log stays open, not when a later entry
// or the shutdown comes.
TEST_F(SlowLogPathTest, AnIdleDownloadFlushesTheLastSecondItReached) {
  auto lines = std::make_shared<parser::LineQueue>(kSlowLogLineCapacity);
  auto reset = std::make_shared<SlowLogResetQueue>(1);
  auto done = startMonitoringSlowLog(env, lines, reset);
  text::LineBlock b = twoSeconds();
  b.MarkIdle();
  ASSERT_TRUE(lines->Send(std::move(b)));
  // Bounded, so a feed that still waits fails the test instead of hanging it.
  auto first = env.metricData.ReceiveFor(seconds(30)).value;
  tasks.RequestStopAll();
  lines->Close();
  ASSERT_TRUE(done->WaitFor(seconds(30)));
  ASSERT_TRUE(first.has_value()) << "no flush while the log stayed open";
  EXPECT_EQ(first->Timestamp.Seconds(), 1700043825);
  double tput = 0;
  for (const auto& sp : first->Points()) {
    if (sp.Name.String() == familyOf("select 1")) tput += sp.Value;
  }
  EXPECT_EQ(tput, 1);
}

// Entries an hour and a day apart reach the metric queue as samples of
// their own seconds: the totals' time of each entry is stamped with that
// entry's second, the last one's too.
TEST_F(SlowLogPathTest, EachSecondsMetricsCarryThatSecond) {
  std::string log;
  for (const auto& [time, queryTime] : {std::pair{"2023-11-15T08:00:00.250000Z", "0.000100"},
                                        {"2023-11-15T09:00:00.000000Z", "0.000200"},
                                        {"2023-11-16T09:00:00.999000Z", "0.000300"}}) {
    log += std::string("# Time: ") + time + "\n# User@Host: app[app] @  [10.0.0.5]  Id: 12\n# Query_time: " +
           queryTime + "  Lock_time: 0 Rows_sent: 1  Rows_examined: 1\nselect 1;\n";
  }
  runLog(log);
  std::map<int64_t, double> timeUs;
  while (auto s = env.metricData.TryReceive()) {
    for (const auto& sp : s->Points()) {
      if (sp.Name.String() == "host.totals.queries.time_us") timeUs[s->Timestamp.Seconds()] += sp.Value;
    }
  }
  // 2023-11-15 08:00:00, 09:00:00 and 2023-11-16 09:00:00 UTC.
  EXPECT_EQ(timeUs, (std::map<int64_t, double>{{1700035200, 100}, {1700038800, 200}, {1700125200, 300}}));
}

// One slow-log entry a second, from 10:23:45 on.
std::string entries(const std::vector<std::string>& statements) {
  std::string log;
  int second = 45;
  for (const std::string& st : statements) {
    log += "# Time: 2023-11-15T10:23:" + std::to_string(second++) + ".000000Z\n";
    log += "# User@Host: app[app] @  [10.0.0.5]  Id: 12\n";
    log += "# Query_time: 0.000300  Lock_time: 0 Rows_sent: 1  Rows_examined: 1\n";
    log += st + ";\n";
  }
  return log;
}

// Comment tags become metric names: a tag that may carry a secret as
// written, and any tag of a statement whose text may carry one (whose
// sample loses its comments' contents), never does; the agent's own mark
// still tells its statements apart, and other tags still count.
TEST_F(SlowLogPathTest, NoSecretOfACommentTagBecomesAMetricName) {
  runLog(entries({
      "/* password=canary-a */ SELECT a FROM ta",
      "/* dsn=mysql://u:canary-b@db1 */ SELECT b FROM tb",
      "/* app='canary-c' */ SELECT password_hash FROM users",
      "/* app=canary-d */ SELECT secret FROM vault",
      "/*bwopts=sampleexplain*/ EXPLAIN format=json SELECT password FROM users",
      "/* app=web */ SELECT c FROM tc",
  }));
  const std::set<std::string> names = metricNames();
  EXPECT_TRUE(names.contains("host.queries.tagged.app.web.tput"));
  EXPECT_TRUE(names.contains("host.totals.queries.tagged.tput"));
  for (const std::string& n : names) {
    EXPECT_THAT(n, Not(HasSubstr("canary"))) << n;
    if (n.starts_with("host.queries.tagged.")) {
      EXPECT_TRUE(n.starts_with("host.queries.tagged.app.web.")) << n;
    }
  }
  // The agent's statement is still its own: never sampled.
  const auto sent = samples();
  EXPECT_EQ(sent.size(), 5u);
  for (const auto& smp : sent) EXPECT_THAT(*smp.Text, Not(HasSubstr("bwopts"))) << *smp.Text;
}

// A log of a UTF-8 client as MariaDB writes it, with names whose last
// character stands right before the closing backquote and a '?' before
// one: no character set the server reads reads such a byte with the
// backquote as one character, so each statement ends where its ';' line
// does, and keeps its literals, comment tags and sample whole.
TEST_F(SlowLogPathTest, UTF8NamesBeforeABackquoteEndTheirStatements) {
  const std::vector<std::string> statements = {
      "SELECT 1 AS `caf\xc3\xa9`, 'keep1' /* app=web */",
      "SELECT 'keep2' AS `na\xc3\xafve`, `\xe4\xb8\x80`, `\xf0\x9f\x98\x80` /* app=web */ FROM t",
      "SELECT 2 AS `what?`, 'keep3' /* app=web */",
      "SELECT 'keep4' AS d /* app=web */",
  };
  std::string log = "# Time: 231115 10:23:45\n";
  int64_t second = 1700043825;
  for (const std::string& st : statements) {
    log += "# User@Host: app[app] @  [10.0.0.5]\n# Thread_id: 6  Schema: shop  QC_hit: No\n"
           "# Query_time: 0.000029  Lock_time: 0.000000  Rows_sent: 1  Rows_examined: 0\n"
           "# Rows_affected: 0  Bytes_sent: 65\nSET timestamp=" + std::to_string(second) + ";\n" + st + ";\n";
  }
  runLog(log);
  std::set<std::string> kept;
  for (const auto& smp : samples()) {
    EXPECT_FALSE(smp.Truncated) << *smp.Text;
    kept.insert(*smp.Text);
  }
  EXPECT_EQ(kept, std::set<std::string>(statements.begin(), statements.end()));
  // Every statement counts under its tag.
  double tagged = 0;
  while (auto s = env.metricData.TryReceive()) {
    for (const auto& sp : s->Points()) {
      if (sp.Name.String() == "host.queries.tagged.app.web.tput") tagged += sp.Value;
    }
  }
  EXPECT_EQ(tagged, 4);
}

// A text longer than the sample limit is judged whole before it is cut: a
// secret word past the cut still costs the kept part its literals (the
// sender sees only that part), a literal the cut splits is hidden whole,
// its placeholder left out where it would run past the limit, and the
// sample is marked truncated. A text that fits goes as captured
// (the sender hides it after EXPLAIN).
TEST_F(SlowLogPathTest, ALongTextIsJudgedWholeBeforeItIsCut) {
  const size_t limit = static_cast<size_t>(framework.qa.maxSampleLength);
  std::string head = "UPDATE accounts SET note = 'canary-e'";
  while (head.size() < limit - 32) head += ", c = c";
  head.append(limit - 3 - 6 - head.size(), ' ');
  head += ", n = ";  // the literal after it starts 3 bytes before the cut
  // The placeholders are as long as these literals: the cut stays in place.
  const std::string later = head + "'canary-f', c = c WHERE user_pwd = 'canary-g'";
  const std::string fits = "UPDATE accounts SET note = 'kept-h' WHERE user_pwd = 'kept-i'";
  runLog(entries({later, fits}));
  const auto sent = samples();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& smp : sent) {
    ASSERT_TRUE(smp.Text);
    if (smp.Text->starts_with("UPDATE accounts SET note = 'kept-h'")) {
      EXPECT_EQ(*smp.Text, fits);
      EXPECT_FALSE(smp.Truncated);
      continue;
    }
    EXPECT_TRUE(smp.Truncated);
    EXPECT_EQ(smp.Text->find("canary"), std::string::npos);
    EXPECT_TRUE(smp.Text->starts_with("UPDATE accounts SET note = '<secret>', c = c")) << smp.Text->substr(0, 64);
    EXPECT_TRUE(smp.Text->ends_with(", n = ")) << smp.Text->substr(smp.Text->size() - 64);
    EXPECT_EQ(smp.Text->size(), limit - 3);
  }
}

// A statement past the parser's bound comes hidden by the parser, its
// placeholders where its literals were and no secret word left: the
// sample's cut still never ends inside one (it would read as a literal the
// statement never held), nor past the limit. Each INSERT has its first
// line padded so that the limit falls that many bytes into a placeholder.
TEST_F(SlowLogPathTest, AStatementPastTheParsersBoundIsCutBeforeAPlaceholder) {
  const size_t limit = static_cast<size_t>(framework.qa.maxSampleLength);
  const std::string row = "('a literal of its own'),";
  const std::string hiddenRow = "('<secret>'),\n";
  const size_t intos[] = {3, 8, 9};  // ...('<se, ...('<secret, ...('<secret>
  std::vector<std::string> statements;
  for (size_t into : intos) {
    // Names of letters: the digests read digits in names as numbers.
    std::string head = "INSERT INTO t" + std::string(1, static_cast<char>('a' + into)) + " VALUES";
    // The placeholders start a line break and a '(' after the head, then a
    // row's length apart.
    head.append((limit - into - head.size() - 2) % hiddenRow.size(), ' ');
    std::string st = head;
    while (st.size() <= parser::kMaxTextBytes + parser::kMaxTextBytes / 10) st += "\n" + row;
    statements.push_back(st + "\n('last')");
  }
  runLog(entries(statements));
  const auto sent = samples();
  ASSERT_EQ(sent.size(), std::size(intos));
  for (const auto& smp : sent) {
    ASSERT_TRUE(smp.Text);
    SCOPED_TRACE(smp.Text->substr(0, 16));
    EXPECT_TRUE(smp.Truncated);
    EXPECT_EQ(smp.Text->find("a literal"), std::string::npos);
    EXPECT_TRUE(smp.Text->ends_with(hiddenRow + "(")) << smp.Text->substr(smp.Text->size() - 32);
    const size_t into = static_cast<size_t>((*smp.Text)[13] - 'a');
    EXPECT_EQ(smp.Text->size(), limit - into);
  }
}

// A statement whose end the agent never read (a line the reader cut to
// 64 KiB, lines past the parser's 1 MiB) may hold its secret word in what
// was left out: its sample loses its literals, numbers and comments as one
// with the word would, and is marked truncated. A whole text keeps its
// literals.
TEST_F(SlowLogPathTest, ATextWhoseEndWasNeverReadIsHiddenAsASecretsText) {
  const std::string longLine = "SELECT 'cut-a' AS a, '" + std::string(70000, 'b') + "' AS b, 'cut-b' AS password";
  std::string longStatement = "SELECT 'cut-c' AS c, 7700123 AS n,\n'";
  for (int i = 0; i < 1100; ++i) longStatement += std::string(999, 'd') + "\n";
  longStatement += "' AS b, 'cut-d' AS password";
  // A cut costs its own text only: the entry after it keeps its literals.
  const std::string afterCut = "SELECT 'after-f' AS f, 8 AS n FROM t";
  const std::string whole = "SELECT 'whole-e' AS e, 7 AS n FROM t";
  runFile(entries({longLine, longStatement, afterCut, whole}));
  std::map<std::string, api_client::QuerySample> byStart;
  for (auto& smp : samples()) byStart[smp.Text->substr(0, 22)] = smp;
  ASSERT_EQ(byStart.size(), 4u);
  ASSERT_TRUE(byStart.contains(afterCut.substr(0, 22)));
  EXPECT_EQ(*byStart.at(afterCut.substr(0, 22)).Text, afterCut);
  EXPECT_FALSE(byStart.at(afterCut.substr(0, 22)).Truncated);
  for (const auto& [start, smp] : byStart) {
    EXPECT_THAT(*smp.Text, Not(HasSubstr("cut-")));
    EXPECT_THAT(*smp.Text, Not(HasSubstr("7700123")));
  }
  ASSERT_TRUE(byStart.contains("SELECT '<secret>' AS a"));
  ASSERT_TRUE(byStart.contains("SELECT '<secret>' AS c"));
  ASSERT_TRUE(byStart.contains(whole.substr(0, 22)));
  // The line's literal runs on to where the reader cut it.
  EXPECT_EQ(*byStart.at("SELECT '<secret>' AS a").Text, "SELECT '<secret>' AS a, '<secret>'");
  EXPECT_TRUE(byStart.at("SELECT '<secret>' AS a").Truncated);
  EXPECT_TRUE(byStart.at("SELECT '<secret>' AS c").Text->starts_with("SELECT '<secret>' AS c, '<secret>' AS n,\n"));
  EXPECT_TRUE(byStart.at("SELECT '<secret>' AS c").Truncated);
  EXPECT_EQ(*byStart.at(whole.substr(0, 22)).Text, whole);
  EXPECT_FALSE(byStart.at(whole.substr(0, 22)).Truncated);
}

// A log MariaDB wrote for statements whose literals, quoted names,
// comments and names hold lines like the log's own (the parser's forms
// test), through the whole path: no sample, query-log row or digest holds
// a canary of a statement with a secret word, but for what of a literal or
// a stored program's body that holds whole entries reads as statements of
// their own (those count, with their own headers' times).
TEST_F(SlowLogPathTest, LinesLikeTheLogsOwnStayInTheirStatements) {
  auto sink = std::make_shared<logtest::CaptureSink>(logtest::TextOnly);
  logtest::SinkScope logs(sink, log::LogLevel::kDebug);
  const std::string queryLog =
      ::testing::TempDir() + "/slowlog_forms_queries." + std::to_string(::getpid()) + ".csv";
  std::remove(queryLog.c_str());
  framework.qa.queryLog = queryLog;
  const std::string log = readTestdata("mariadb_forms.log");
  runFile(log);
  std::vector<std::string> sent;
  for (auto& smp : samples()) sent.push_back(*smp.Text);
  ASSERT_FALSE(sent.empty());
  digestsSent();
  {
    std::lock_guard lock(api.mu);
    sent.insert(sent.end(), api.digests.begin(), api.digests.end());
  }
  std::ifstream in(queryLog);
  const std::string rows((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(queryLog.c_str());
  EXPECT_THAT(rows, HasSubstr("'<secret>' AS password"));  // written, as a sample goes
  sent.push_back(rows);
  // Those entries' texts and digests, which go as written but for a value
  // after a secret word.
  const std::string residual[] = {"SELECT 'cnry-e1' AS a",      "SELECT 'cnry-e2' AS a", "SELECT 'cnry-e4' AS a",
                                  "cnry-k2 secret '<secret>'", "cnry-k3 words",         "cnry-k? secret ?",
                                  "cnry-k? words?"};
  for (std::string t : sent) {
    for (const std::string& r : residual) {
      for (size_t at = t.find(r); at != std::string::npos; at = t.find(r, at)) t.erase(at, r.size());
    }
    EXPECT_THAT(t, Not(HasSubstr("cnry"))) << t;
  }
  for (const std::string& l : sink->Lines()) EXPECT_THAT(l, Not(HasSubstr("cnry")));
  std::vector<int64_t> stamps;
  familyCounts(stamps);
  for (int64_t s : stamps) EXPECT_GT(s, 1700000000);
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
