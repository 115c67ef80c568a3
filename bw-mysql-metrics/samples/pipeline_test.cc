#include "bw-mysql-metrics/samples/pipeline.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>

#include "clock/clock.h"

namespace bw::bw_mysql_metrics::samples {
namespace {

std::shared_ptr<api_client::QuerySample> sample() { return std::make_shared<api_client::QuerySample>(); }

// The "handleSamples" stage passes only once the sender has taken every
// sample, also the ones the router still held when the input closed, and
// a router run that failed does not end the sender's input.
TEST(SamplePipeline, TheStagePassesOnlyAfterTheSenderDrained) {
  for (bool explain : {true, false}) {
    AgentEnv env;
    TokenQueue stage(1);
    stage.TrySend(1);
    metricagent::Tasks tasks(clock::Real());
    std::atomic<int> sent{0};
    std::atomic<int> routerRuns{0};
    chan::Signal senderMayGo;
    Pipeline path;
    path.router = [&](const metricagent::TaskContext&, QuerySampleQueue& in, QuerySampleQueue& out) {
      if (routerRuns++ == 0) throw std::runtime_error("router failed");
      while (auto s = in.Receive()) out.Send(std::move(*s));
    };
    path.sender = [&](const metricagent::TaskContext&, QuerySampleQueue& in) {
      senderMayGo.Wait();
      while (in.Receive()) ++sent;
    };
    ASSERT_TRUE(startPipeline(tasks, env, stage, explain, path));
    for (int i = 0; i < 5; ++i) env.querySamples.Send(sample());
    env.querySamples.Close();  // the shutdown's step before the stage
    EXPECT_FALSE(stage.TryReceive()) << "token taken while the sender runs";
    senderMayGo.Fire();
    EXPECT_FALSE(stage.Receive());  // closed, not a token
    EXPECT_EQ(sent.load(), 5) << explain;
    tasks.StopAll();
  }
}

TEST(SamplePipeline, WithoutASenderNothingStartsAndTheStagePassesAtOnce) {
  AgentEnv env;
  TokenQueue stage(1);
  stage.TrySend(1);
  metricagent::Tasks tasks(clock::Real());
  EXPECT_FALSE(startPipeline(tasks, env, stage, true, {}));
  EXPECT_TRUE(tasks.Names().empty());
  EXPECT_TRUE(stage.Receive());
}

// An interrupt during start-up: the shutdown took the stage's token (and
// went on to wait for the connect call) before start-up reached the path.
TEST(SamplePipeline, AfterTheShutdownPassedTheStageNothingStarts) {
  AgentEnv env;
  TokenQueue stage(1);
  stage.TrySend(1);
  ASSERT_TRUE(stage.Receive());
  metricagent::Tasks tasks(clock::Real());
  Pipeline path;
  path.sender = [](const metricagent::TaskContext&, QuerySampleQueue& in) {
    while (in.Receive()) {
    }
  };
  EXPECT_FALSE(startPipeline(tasks, env, stage, false, path));
  EXPECT_TRUE(tasks.Names().empty());
}

TEST(SamplePipeline, WithoutARouterTheSenderReadsTheCapturedSamples) {
  AgentEnv env;
  TokenQueue stage(1);
  stage.TrySend(1);
  metricagent::Tasks tasks(clock::Real());
  std::atomic<int> sent{0};
  Pipeline path;
  path.sender = [&](const metricagent::TaskContext&, QuerySampleQueue& in) {
    while (in.Receive()) ++sent;
  };
  ASSERT_TRUE(startPipeline(tasks, env, stage, true, path));
  EXPECT_EQ(tasks.Names(), (std::vector<std::string>{kSampleSenderTask}));
  for (int i = 0; i < 3; ++i) env.querySamples.Send(sample());
  env.querySamples.Close();
  EXPECT_FALSE(stage.Receive());
  EXPECT_EQ(sent.load(), 3);
  tasks.StopAll();
}

}  // namespace
}  // namespace bw::bw_mysql_metrics::samples
