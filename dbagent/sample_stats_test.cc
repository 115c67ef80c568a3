// The sampling task: digests to the queue and the query log, samples cut to
// their length, outcomes, and what is skipped.

#include "dbagent/sample_stats.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/logtest/logtest.h"
#include "testing/fakeservices/fakeservices.h"
#include "testing/queryevent/mem_event.h"

namespace bw::dbagent {
namespace {

using namespace std::chrono_literals;
using testing::queryevent::MemEvent;

class SampleStatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto q = queries::NewDigestQueue(2000, 100, 0, api_.Queries, ticks_, nullptr);
    ASSERT_TRUE(q);
    digests_ = std::move(*q);
  }
  SampleStats make(SampleSettings s = {}, std::unique_ptr<QueryLog> log = nullptr) {
    s.hostID = 5;
    auto chain = NewSampleChain(s);
    EXPECT_TRUE(chain);
    return SampleStats(s, std::move(*chain), digests_.get(), &samples_, &outcomes_, std::move(log), clk_);
  }
  std::vector<SampleDigestState> outcomes() {
    std::vector<SampleDigestState> out;
    while (auto o = outcomes_.TryReceive()) out.push_back(*o);
    return out;
  }
  static MemEvent event(uint64_t id, size_t textLen) {
    MemEvent e;
    e.queryID = id;
    e.digest = "select ?";
    e.text = std::string(textLen, 'x');
    e.duration = 2ms;
    e.database = "db";
    e.user = "u";
    e.timestamp = clock::TimePoint(std::chrono::seconds(1700000000)) + 250ms;
    e.connectionId = "42";
    return e;
  }

  clock::FakeClock clk_;
  ::bw::testing::FakeServices api_;  // before the queue that sends to it
  core::polytick::TickQueue ticks_{1};
  std::unique_ptr<queries::DigestQueue> digests_;
  SampleQueue samples_{256};
  OutcomeQueue outcomes_{100};
};

TEST_F(SampleStatsTest, PlainSampleIsCutImportantStaysWhole) {
  auto stats = make();
  stats.Handle(event(1, 5000));
  auto s = samples_.TryReceive();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Text->size(), 4096u);
  EXPECT_TRUE((*s)->Truncated);
  EXPECT_EQ((*s)->Query, 1u);
  EXPECT_EQ((*s)->Host, 5u);
  EXPECT_EQ((*s)->Ts, 1700000000u);
  EXPECT_DOUBLE_EQ((*s)->Latency, 0.002);
  EXPECT_EQ((*s)->ConnectionId, "42");
  EXPECT_EQ(outcomes(), (std::vector{SampleDigestState::DigestQueued, SampleDigestState::SampleSent}));

  MemEvent slow = event(2, 5000);
  slow.duration = 2s;
  stats.Handle(slow);
  s = samples_.TryReceive();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Text->size(), 5000u);
  EXPECT_FALSE((*s)->Truncated);
  EXPECT_EQ(outcomes(), (std::vector{SampleDigestState::DigestQueued, SampleDigestState::SampleImportant,
                                     SampleDigestState::SampleSent}));
}

TEST_F(SampleStatsTest, DryRunQueuesNoDigestButSamples) {
  SampleSettings s;
  s.dryRun = true;
  auto stats = make(s);
  stats.Handle(event(3, 10));
  EXPECT_EQ(outcomes(), (std::vector{SampleDigestState::SampleSent}));
  EXPECT_EQ(digests_->QueueQueryDigest({3, 0, "", "select ?"}), queries::QueueStatus::kQueued);
}

TEST_F(SampleStatsTest, SkipsAndDrops) {
  auto stats = make();
  MemEvent noDigest = event(4, 10);
  noDigest.digest.clear();
  stats.Handle(noDigest);  // still sampled
  EXPECT_EQ(outcomes(), (std::vector{SampleDigestState::SampleSent}));
  stats.Handle(event(0, 10));  // skipped by the queue, never sampled
  EXPECT_TRUE(outcomes().empty());
  MemEvent blacklisted = event(6, 10);
  blacklisted.blacklisted = true;
  stats.Handle(blacklisted);
  EXPECT_TRUE(outcomes().empty());
  MemEvent cursor = event(7, 10);
  cursor.cursorOp = true;
  stats.Handle(cursor);
  EXPECT_EQ(outcomes(), (std::vector{SampleDigestState::DigestQueued, SampleDigestState::SampleDropped}));
  samples_.TryReceive();
}

TEST_F(SampleStatsTest, FullSampleQueueLosesTheSample) {
  SampleQueue full(1);
  auto chain = NewSampleChain({});
  SampleStats stats({}, std::move(*chain), nullptr, &full, &outcomes_, nullptr, clk_);
  stats.Handle(event(8, 10));
  stats.Handle(event(9, 10));
  EXPECT_EQ(outcomes(), (std::vector{SampleDigestState::SampleSent, SampleDigestState::SampleQueueFull}));
}

TEST_F(SampleStatsTest, QueryLogHasOneQuotedRowPerNewDigest) {
  char dir[] = "/tmp/querylogXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/queries.csv";
  auto log = OpenQueryLog(path);
  ASSERT_TRUE(log) << log.error().Text();
  auto stats = make({}, std::move(*log));
  MemEvent tricky = event(10, 0);
  tricky.text = "select \"a\",\n'b'\r\nfrom t";
  tricky.digest = "select ?,?";
  stats.Handle(tricky);
  stats.Handle(tricky);  // known: no second row
  stats.Handle(event(11, 3));

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(),
            "2023-11-14T22:13:20.250000000Z,10,\"select ?,?\",\"select \"\"a\"\",\n'b'\r\nfrom t\"\n"
            "2023-11-14T22:13:20.250000000Z,11,select ?,xxx\n");

  // A symbolic link is refused.
  const std::string link = std::string(dir) + "/link.csv";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_FALSE(OpenQueryLog(link));
  unlink(link.c_str());
  unlink(path.c_str());
  rmdir(dir);
}

TEST_F(SampleStatsTest, RunHandlesEventsUntilTheQueueCloses) {
  auto stats = make();
  EventQueue events(4);
  events.Send(std::make_shared<MemEvent>(event(21, 5)));
  events.Send(std::make_shared<MemEvent>(event(22, 5)));
  events.Close();
  chan::Signal stop;
  stats.Run(events, stop);
  EXPECT_EQ(samples_.Size(), 2u);
  EventQueue open(1);
  stop.Fire();
  stats.Run(open, stop);  // returns at once
}

// Events handed over together reach the digest queue and the outcome
// queue as they do one at a time: in order, across the batch limit, with
// identifiers evicted, known, skipped and refused by a full hand-over queue.
TEST(SampleStatsBatch, SameOutcomesAsOneAtATime) {
  std::vector<MemEvent> evs(3 * kEventBatch + 7);
  for (size_t i = 0; i < evs.size(); ++i) {
    evs[i].queryID = (i * 7) % 13;  // 0 among them
    evs[i].digest = i % 17 == 5 ? "" : "select ?";
    evs[i].blacklisted = i % 11 == 3;
  }
  auto run = [&](bool together) {
    clock::FakeClock clk;
    ::bw::testing::FakeServices api;
    core::polytick::TickQueue ticks(1);
    auto digests = std::move(*queries::NewDigestQueue(40, 8, 0, api.Queries, ticks, nullptr));
    OutcomeQueue outcomes(evs.size());
    SampleStats stats({}, std::move(*NewSampleChain({})), digests.get(), nullptr, &outcomes, nullptr, clk);
    if (together) {
      std::vector<const proto::query::QueryEvent*> all;
      for (const auto& e : evs) all.push_back(&e);
      stats.HandleBatch(all);
    } else {
      for (const auto& e : evs) stats.Handle(e);
    }
    std::vector<SampleDigestState> out;
    while (auto o = outcomes.TryReceive()) out.push_back(*o);
    return std::pair{out, digests->String()};
  };
  const auto one = run(false);
  EXPECT_EQ(run(true), one);
  EXPECT_NE(std::count(one.first.begin(), one.first.end(), SampleDigestState::DigestQueueFull), 0);
  EXPECT_NE(std::count(one.first.begin(), one.first.end(), SampleDigestState::DigestQueued), 0);
}

// More new digests at once than the digest queue's hand-over holds (a log
// read once, faster than the queue's ticks): the refused ones are kept and
// offered again after the sender's ticks, and FinishDigests lasts until the
// API has every one of them.
class SampleStatsKeptDigests : public ::testing::Test {
 protected:
  void SetUp() override {
    auto q = queries::NewDigestQueue(kHandOver, 1000, 0, api_.Queries, ticks_, nullptr);
    ASSERT_TRUE(q);
    digests_ = std::move(*q);
  }
  void handle(uint64_t from, uint64_t to) {
    std::vector<MemEvent> evs(to - from);
    std::vector<const proto::query::QueryEvent*> ptrs;
    for (uint64_t id = from; id < to; ++id) {
      MemEvent& e = evs[id - from];
      e.queryID = id;
      e.digest = "select " + std::to_string(id);
      ptrs.push_back(&e);
    }
    stats_.HandleBatch(ptrs);
  }
  // Returns once the sender is done with this tick (it takes the next).
  void tick() {
    ASSERT_TRUE(ticks_.Send(clock::TimePoint{}));
    ASSERT_TRUE(ticks_.Send(clock::TimePoint{}));
  }
  std::multiset<uint64_t> sentIDs() const {
    std::multiset<uint64_t> ids;
    for (const auto& put : api_.SentQueries()) {
      for (const auto& q : put) ids.insert(q.Id);
    }
    return ids;
  }
  static std::multiset<uint64_t> range(uint64_t from, uint64_t to) {
    std::multiset<uint64_t> ids;
    for (uint64_t id = from; id < to; ++id) ids.insert(id);
    return ids;
  }

  static constexpr size_t kHandOver = 8;
  clock::FakeClock clk_;
  ::bw::testing::FakeServices api_;
  core::polytick::TickQueue ticks_{0};
  std::unique_ptr<queries::DigestQueue> digests_;
  SampleStats stats_{{}, std::move(*NewSampleChain({})), nullptr, nullptr, nullptr, nullptr, clk_};
};

TEST_F(SampleStatsKeptDigests, RefusedDigestsAllReachTheAPIBeforeFinishReturns) {
  stats_ = SampleStats({}, std::move(*NewSampleChain({})), digests_.get(), nullptr, nullptr, nullptr, clk_);
  handle(1, 51);
  EXPECT_EQ(stats_.KeptDigests(), 50 - kHandOver);

  // After the sender's tick, the next batch offers the kept ones first.
  tick();
  handle(1, 2);  // known: skipped
  EXPECT_EQ(stats_.KeptDigests(), 50 - 2 * kHandOver);

  chan::Signal finished, stop;
  bool all = false;
  std::thread finisher([&] {
    all = stats_.FinishDigests(stop, std::chrono::seconds(60));
    finished.Fire();
  });
  while (!finished.Fired()) ASSERT_TRUE(ticks_.Send(clock::TimePoint{}));
  finisher.join();
  EXPECT_TRUE(all);
  EXPECT_EQ(stats_.KeptDigests(), 0u);
  EXPECT_EQ(digests_->Unsent(), 0u);
  EXPECT_EQ(sentIDs(), range(1, 51));  // each once
}

TEST_F(SampleStatsKeptDigests, FinishEndsAtOnceOnStopAndKeepsWhatIsLeft) {
  stats_ = SampleStats({}, std::move(*NewSampleChain({})), digests_.get(), nullptr, nullptr, nullptr, clk_);
  handle(1, 21);
  chan::Signal stop;
  stop.Fire();
  EXPECT_FALSE(stats_.FinishDigests(stop, std::chrono::hours(1)));  // no tick ever comes
  EXPECT_EQ(stats_.KeptDigests(), 20 - kHandOver);
  EXPECT_EQ(digests_->Unsent(), kHandOver);
}

// At the shutdown what the queue took is not left behind (its last send
// comes after the shutdown waited for this task): nothing is reported lost.
TEST_F(SampleStatsKeptDigests, AtStopWhatTheQueueTookIsNotReportedLost) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs{sink, log::LogLevel::kInfo};
  stats_ = SampleStats({}, std::move(*NewSampleChain({})), digests_.get(), nullptr, nullptr, nullptr, clk_);
  handle(1, 1 + kHandOver);
  chan::Signal stop;
  stop.Fire();
  EXPECT_TRUE(stats_.FinishDigests(stop, std::chrono::hours(1)));
  EXPECT_EQ(digests_->Unsent(), kHandOver);
  EXPECT_FALSE(sink->Contains("not yet sent")) << sink->Text();
  digests_->CloseAndWait();
  EXPECT_EQ(sentIDs(), range(1, 1 + kHandOver));
}

// A log followed as it is written may then stay quiet: the running task
// offers the kept digests again after each send of the queue, without
// waiting for another event.
TEST_F(SampleStatsKeptDigests, RunOffersTheKeptAgainWithoutNewEvents) {
  stats_ = SampleStats({}, std::move(*NewSampleChain({})), digests_.get(), nullptr, nullptr, nullptr, clk_);
  EventQueue events(64);
  for (uint64_t id = 1; id <= 50; ++id) {
    auto e = std::make_shared<MemEvent>();
    e->queryID = id;
    e->digest = "select " + std::to_string(id);
    ASSERT_TRUE(events.TrySend(std::move(e)));
  }
  chan::Signal stop;
  std::thread running([&] { stats_.Run(events, stop); });
  // The task has taken every event once the queue holds what it accepted.
  while (events.Size() != 0 || digests_->Unsent() != kHandOver) std::this_thread::yield();
  // Each send makes room for kHandOver more: a few sends take them all;
  // without the offers between events, no number of sends would.
  for (int sends = 0; sends < 10000 && sentIDs() != range(1, 51); ++sends) tick();
  events.Close();
  running.join();
  EXPECT_EQ(sentIDs(), range(1, 51));
}

TEST_F(SampleStatsKeptDigests, KeepsAtMostTheBound) {
  stats_ = SampleStats({}, std::move(*NewSampleChain({})), digests_.get(), nullptr, nullptr, nullptr, clk_);
  handle(1, 1 + kHandOver + kMaxKeptDigests + 5);
  EXPECT_EQ(stats_.KeptDigests(), kMaxKeptDigests);
  // A dry run keeps nothing and has nothing to wait for.
  SampleSettings dry;
  dry.dryRun = true;
  stats_ = SampleStats(dry, std::move(*NewSampleChain({})), digests_.get(), nullptr, nullptr, nullptr, clk_);
  handle(100000, 100010);
  EXPECT_EQ(stats_.KeptDigests(), 0u);
  chan::Signal stop;
  EXPECT_TRUE(stats_.FinishDigests(stop, std::chrono::hours(1)));
}

TEST(CSVField, Quoting) {
  EXPECT_EQ(CSVField("plain text"), "plain text");
  EXPECT_EQ(CSVField("a,b"), "\"a,b\"");
  EXPECT_EQ(CSVField("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(CSVField("line\nbreak"), "\"line\nbreak\"");
  EXPECT_EQ(CSVField(""), "");
}

}  // namespace
}  // namespace bw::dbagent
