#include "bw-mysql-metrics/shutdown.h"

#include <atomic>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "chan/task.h"
#include "clock/clock.h"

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
    p.slowLog = &slowLog;
    p.stopCollectors = [this] { collectorsStopped.Fire(); };
    p.closeMetricData = [this] { metrics.Close(); };
    p.closeQuerySamples = [this] { samples.Close(); };
    hook = MakeShutdownHook(p);
  }
  ShutdownStages stages;
  std::shared_ptr<core::polytick::Ticker> oneSecond, half;
  LateCloser sibling, digest, slowLog;
  chan::Signal collectorsStopped;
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
  EXPECT_EQ(state.String(), kStageExitedConnectToDB);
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

// The slow-log capture counts its last statements after the collectors'
// stop and before the digest and metric queues close.
TEST(ShutdownHook, LetsTheSlowLogCaptureFinishBeforeItsQueuesClose) {
  Rig r;
  bool collectorsStopped = false, metricsOpen = false;
  r.slowLog.Set([&] {
    collectorsStopped = r.collectorsStopped.Fired();
    metricsOpen = !r.metrics.Closed();
  });
  r.digest.Set([&] { EXPECT_TRUE(collectorsStopped) << "the digest queue closed first"; });
  r.stages.exitedConnectToDB.Fire();
  signals::CleanupState state;
  EXPECT_TRUE(r.hook(signals::Signal{}, state));
  EXPECT_TRUE(collectorsStopped);
  EXPECT_TRUE(metricsOpen);
}

}  // namespace
}  // namespace bw::bw_mysql_metrics
