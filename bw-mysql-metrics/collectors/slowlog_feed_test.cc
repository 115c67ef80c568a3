#include "bw-mysql-metrics/collectors/slowlog_feed.h"

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/digest/mysql/mysql.h"
#include "core/ident/ident.h"
#include "log/logtest/logtest.h"
#include "queries/digest_queue.h"

namespace bw::bw_mysql_metrics::collectors {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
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

  std::shared_ptr<logtest::CaptureSink> sink_ = std::make_shared<logtest::CaptureSink>(logtest::TextOnly);
  logtest::SinkScope logs_{sink_, log::LogLevel::kInfo};
  clock::FakeClock clock_;
  dbagent::TimeQueue flush_{100};
  dbagent::EventQueue metrics_{100};
  dbagent::EventQueue stats_{2};
  std::shared_ptr<checkin::State> checkin_ = checkin::Start("slowLogFeedTest");
  const clock::TimePoint t0_ = clock::FakeClock::kDefaultStart;
};

// The log's own clock: a flush only when an entry's second is later than
// the last one, stamped with that entry's completion time; an entry of an
// earlier second is counted all the same. Metrics see every event, the
// sampling queue only what fits.
TEST_F(SlowLogFeedTest, FlushesFollowTheLogsSeconds) {
  SlowLogFeed feed(flush_, metrics_, stats_, nullptr, *checkin_, clock_);
  feed.Handle(eventAt(t0_ + milliseconds(100)));
  feed.Handle(eventAt(t0_ + milliseconds(900)));
  EXPECT_THAT(flushes(), ::testing::IsEmpty());
  feed.Handle(eventAt(t0_ + milliseconds(1200)));
  EXPECT_THAT(flushes(), ElementsAre(t0_ + milliseconds(1200)));
  EXPECT_EQ(checkin_->Get(), "OK");
  feed.Handle(eventAt(t0_ + milliseconds(500)));
  EXPECT_THAT(flushes(), ::testing::IsEmpty());
  EXPECT_EQ(checkin_->Get(), "Error");
  EXPECT_TRUE(sink_->Contains("sampleMetricsSL: ts decreased from 1609459201 to 1609459200"));
  feed.End();
  EXPECT_THAT(flushes(), ElementsAre(t0_ + seconds(2)));
  EXPECT_EQ(metrics_.Size(), 4u);
  EXPECT_EQ(stats_.Size(), 2u);  // the rest dropped, for sampling only
}

// A log more than a minute behind asks the download to jump to its end on
// every tenth distinct wall-clock second of lag.
TEST_F(SlowLogFeedTest, ALaggingLogAsksForAResetEveryTenthSecond) {
  SlowLogResetQueue reset(1);
  SlowLogFeed feed(flush_, metrics_, stats_, &reset, *checkin_, clock_);
  clock_.Advance(minutes(5));
  feed.Handle(eventAt(t0_));
  for (int i = 1; i <= 9; ++i) {
    clock_.Advance(seconds(1));
    feed.Handle(eventAt(t0_ + seconds(i)));
    feed.Handle(eventAt(t0_ + seconds(i)));  // the same wall second: not counted again
  }
  EXPECT_FALSE(reset.TryReceive().has_value());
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
    for (const auto& x : q) ids.insert(x.Id);
    return api_client::ApiResponse{200, "200 OK", {}};
  }
  Result<api_client::ApiResponse> AddSamples(const std::vector<api_client::QuerySample>&) override {
    return api_client::ApiResponse{200, "200 OK", {}};
  }
  std::mutex mu;
  std::set<uint64_t> ids;  // guarded by mu
};

uint64_t idOf(std::string text) { return core::ident::IDFromBytes(core::digest::mysql::Digest(std::move(text)).Digest); }

// The whole feed over a MySQL 5.7 log: every statement counted in its
// query family (the last second flushed at the end), sampled once, its
// digest queued; then the feed says it is done.
TEST(SlowLogPathTest, ALogBecomesFamiliesSamplesAndDigests) {
  clock::FakeClock clk(clock::TimePoint(seconds(1700043900)));
  AgentEnv env;
  RecordingQueries api;
  core::polytick::TickQueue digestTicks(1);
  chan::Signal digestsSent;
  auto digests = queries::NewDigestQueue(2000, 100, 0, api, digestTicks, [&] { digestsSent.Fire(); });
  ASSERT_TRUE(digests);
  // Joined first, before what its tasks use.
  metricagent::Tasks tasks(clk);

  env.clock = &clk;
  env.tasks = &tasks;
  env.hostID = 7;
  env.digestQueue = digests->get();
  sys::SampleQueue& metricData = env.metricData;
  QuerySampleQueue& samples = env.querySamples;
  auto lines = std::make_shared<parser::LineQueue>(kSlowLogLineCapacity);
  auto done = startMonitoringSlowLog(env, lines, nullptr);
  std::string text = readTestdata("mysql57.log");
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines->Send(l);
  lines->Close();
  done->Wait();

  std::map<std::string, double> tput;
  std::vector<int64_t> stamps;
  while (auto s = metricData.TryReceive()) {
    stamps.push_back(s->Timestamp.Seconds());
    for (const auto& sp : s->Points()) {
      const std::string name = sp.Name.String();
      // host.queries.q.<16 hex digits>.tput
      if (name.starts_with("host.queries.q.") && name.size() == 36 && name.ends_with(".tput")) tput[name] += sp.Value;
    }
  }
  char name[64];
  auto family = [&](const char* text) {
    std::snprintf(name, sizeof name, "host.queries.q.%016llx.tput", static_cast<unsigned long long>(idOf(text)));
    return std::string(name);
  };
  EXPECT_EQ(tput[family("select 1")], 1);
  EXPECT_EQ(tput[family("SELECT id, total\nFROM orders\nWHERE customer_id = 42")], 1);
  EXPECT_EQ(tput[family("select * from carts")], 1);
  double total = 0;
  for (const auto& [n, v] : tput) total += v;
  EXPECT_EQ(total, 5);
  // Stamped with the log's seconds: 45 -> 46, 46 -> 47, 47 -> 49, and the end.
  EXPECT_THAT(stamps, ElementsAre(1700043826, 1700043827, 1700043829, 1700043830));

  std::set<uint64_t> sampled;
  while (auto s = samples.TryReceive()) sampled.insert((*s)->Query);
  EXPECT_EQ(sampled.size(), 5u);
  (*digests)->Close();
  digestTicks.Close();
  digestsSent.Wait();
  std::lock_guard lock(api.mu);
  EXPECT_EQ(api.ids, sampled);
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::collectors
