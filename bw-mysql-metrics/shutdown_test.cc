#include "bw-mysql-metrics/shutdown.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chan/task.h"
#include "clock/clock.h"
#include "log/logtest/logtest.h"
#include "queries/digest_queue.h"
#include "testing/fakeservices/fakeservices.h"

namespace bw::bw_mysql_metrics {
namespace {

using namespace std::chrono_literals;

struct Rig {
  Rig() : oneSecond(core::polytick::New(1s, 1s)), half(core::polytick::New(1s, 500ms)), metrics(400), samples(256) {
    ShutdownParts p;
    p.stages = &stages;
    p.oneSecondTicker = oneSecond;
    p.halfSec = half;
    p.sibling = &sibling;
    p.digestQueue = &digest;
    p.digestsSent = &digestsSent;
    p.stopCollectors = [this] { collectorsStopped.Fire(); };
    p.awaitCollectors = [this](std::chrono::nanoseconds limit) {
      awaitLimit = limit;
      return awaitCollectors ? awaitCollectors() : std::vector<std::string>{};
    };
    p.closeMetricData = [this] { metrics.Close(); };
    p.closeQuerySamples = [this] { samples.Close(); };
    hook = MakeShutdownHook(p);
  }
  ShutdownStages stages;
  std::shared_ptr<core::polytick::Ticker> oneSecond, half;
  LateCloser sibling, digest, digestsSent;
  chan::Signal collectorsStopped;
  // The collectors' end, as the hook waits for it.
  std::function<std::vector<std::string>()> awaitCollectors;
  std::chrono::nanoseconds awaitLimit{0};
  chan::Queue<int> metrics;
  chan::Queue<int> samples;
  signals::CleanupHook hook;
};

TEST(ShutdownHook, StagesOfTasksNeverStartedPassAtOnce) {
  Rig r;
  // Only main's connect call exists, and it returns when cancelled.
  chan::Task connect = chan::Go("connect", [&] {
    r.stages.cancelConnectToDB.Wait();
    r.stages.exitedConnectToDB.Fire();
  });
  signals::CleanupState state;
  EXPECT_TRUE(r.hook(signals::Signal{}, state));
  EXPECT_EQ(state.String(), kStageSendDigestsExited);
  EXPECT_TRUE(r.metrics.Closed());
  EXPECT_TRUE(r.samples.Closed());
  EXPECT_TRUE(r.oneSecond->Stopped());
  EXPECT_TRUE(r.half->Stopped());
  EXPECT_TRUE(r.collectorsStopped.Fired());
}

TEST(ShutdownHook, WaitsForProducersToStopAndTheSendersToDrain) {
  Rig r;
  std::atomic<int> drained{0};
  std::vector<int> order;
  std::mutex mu;
  auto note = [&](int step) {
    std::lock_guard lock(mu);
    order.push_back(step);
  };
  r.digest.Set([&] { note(1); });
  r.sibling.Set([&] { note(0); });
  // A producer on the ticker: it ends with its ticks, before the queue closes.
  auto sub = r.oneSecond->Subscribe("producer");
  chan::Task producer = chan::Go("producer", [&] {
    while (sub->C().Receive()) r.metrics.Send(1);
    EXPECT_TRUE(r.metrics.Send(2));  // still open: the queue closes after the ticks end
    sub->Unsubscribe();
  });
  // The aggregator sender: takes the token at start, gives it back once
  // drained.
  ASSERT_TRUE(r.stages.sendToAggrExited.Receive());
  chan::Task sender = chan::Go("sender", [&] {
    while (r.metrics.Receive()) ++drained;
    note(2);
    r.stages.sendToAggrExited.TrySend(1);
  });
  ASSERT_TRUE(r.stages.handleSamplesExited.Receive());
  chan::Task samples = chan::Go("samples", [&] {
    while (r.samples.Receive()) {
    }
    note(3);
    r.stages.handleSamplesExited.Close();
  });
  r.stages.exitedConnectToDB.Fire();

  signals::CleanupState state;
  EXPECT_TRUE(r.hook(signals::Signal{}, state));
  EXPECT_GE(drained.load(), 1);
  EXPECT_TRUE(r.metrics.Closed());
  EXPECT_EQ(r.metrics.Size(), 0u);
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.back(), 3);
}

// The collectors hand over their last after their stop (a pass under way,
// the slow log's held statement): the hook waits for their end, within its
// bound, before the digest and metric queues close, and names those that
// did not end.
TEST(ShutdownHook, WaitsForTheCollectorsToEndBeforeTheirQueuesClose) {
  auto sink = std::make_shared<log::logtest::CaptureSink>(log::logtest::TextOnly);
  log::logtest::SinkScope logs{sink, log::LogLevel::kInfo};
  Rig r;
  bool stoppedFirst = false, metricsOpen = false, ended = false;
  r.awaitCollectors = [&] {
    stoppedFirst = r.collectorsStopped.Fired();
    metricsOpen = !r.metrics.Closed();
    ended = true;
    return std::vector<std::string>{"getProcessList", "slowLogReader"};
  };
  r.digest.Set([&] { EXPECT_TRUE(ended) << "the digest queue closed first"; });
  r.stages.exitedConnectToDB.Fire();
  signals::CleanupState state;
  EXPECT_TRUE(r.hook(signals::Signal{}, state));
  EXPECT_TRUE(stoppedFirst);
  EXPECT_TRUE(metricsOpen);
  EXPECT_EQ(r.awaitLimit, kCollectorsEndLimit);
  EXPECT_TRUE(sink->Contains(std::string(kCollectorsStillRunning) + " getProcessList slowLogReader"));
}

// The digest queue on the one-second ticker, as the agent runs it: a digest
// handed over while the collectors end, after the ticks stopped, still
// reaches the API, and the hook returns only once the queue's last send is
// done.
TEST(ShutdownHook, DigestsHandedOverAsTheCollectorsEndReachTheAPI) {
  Rig r;
  testing::FakeServices api;
  auto sub = r.oneSecond->Subscribe("DigestQueue");
  auto q = queries::NewDigestQueue(2000, 20000, 0, api.Queries, sub->C(), [sub] { sub->Unsubscribe(); });
  ASSERT_TRUE(q) << q.error().Text();
  queries::DigestQueue& digests = **q;
  r.digest.Set([&] { digests.Close(); });
  r.digestsSent.Set([&] { digests.WaitEnded(1h); });
  ASSERT_EQ(digests.QueueQueryDigest({1, 0, "", "select ?"}), queries::QueueStatus::kQueued);
  r.awaitCollectors = [&] {
    EXPECT_TRUE(r.oneSecond->FinishCh().Fired());
    EXPECT_EQ(digests.QueueQueryDigest({2, 0, "", "select ? from t"}), queries::QueueStatus::kQueued);
    return std::vector<std::string>{};
  };
  r.stages.exitedConnectToDB.Fire();
  signals::CleanupState state;
  EXPECT_TRUE(r.hook(signals::Signal{}, state));
  std::vector<uint64_t> sent;
  for (const auto& batch : api.SentQueries()) {
    for (const auto& d : batch) sent.push_back(d.Id);
  }
  EXPECT_EQ(sent, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(digests.Unsent(), 0u);
}

}  // namespace
}  // namespace bw::bw_mysql_metrics
