/*
 * Runs the aggregator sender task against a test destination whose received text can be read back.
 * The sample queue is filled and closed before the start, and the test checks that a failed run is
 * restarted, that only the final run reports its end, and what the check-in table and the logs
 * show. A second test pins the option defaults and names.
 */
#include "metricagent/aggregator_sender.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "checkin/checkin.h"
#include "checkin/checkin_internal.h"
#include "clock/clock.h"
#include "core/aggregator/client.h"
#include "log/logtest/logtest.h"

namespace {

using bw::core::aggregator::ExitQueue;
using bw::core::aggregator::SampleQueue;
using bw::core::aggregator::TestClientCapture;
using bw::core::telemetry::Sample;
using bw::log::logtest::CaptureSink;
using bw::log::logtest::SinkScope;
using bw::log::logtest::TextOnly;

// One metric, valued 1, with the given one-byte type and a fixed timestamp of 100.
Sample sample(std::string name, uint8_t type) {
  Sample s;
  s.Timestamp = bw::core::ts::Ts(100);
  s.Add(name, 1, type);
  return s;
}

std::string checkinStatus(const std::string& name) {
  auto table = bw::checkin::internal::Table();
  auto it = table.find(name);
  return it == table.end() ? std::string("<none>") : it->second.Status;
}

TEST(SendToAggregatorTask, RestartsAfterAFailureAndEndsWhenTheQueueCloses) {
  // The check-in table is process-wide, so it is cleared before and after the test.
  bw::checkin::internal::ResetForTesting();
  auto sink = std::make_shared<CaptureSink>(TextOnly);
  SinkScope logs(sink, bw::log::LogLevel::kInfo);
  bw::metricagent::Tasks tasks(bw::clock::Real());
  SampleQueue samples(10);
  ExitQueue exits(2);
  samples.Send(sample("bad", 'q'));  // a type the text form lacks: the sender fails
  samples.Send(sample("good", 'g'));
  // Closed before the start: after the failed run, the restarted run sends "good" and then ends
  // because the queue is closed and drained.
  samples.Close();
  ASSERT_TRUE(bw::metricagent::SendToAggregator(tasks, "bw-mysql-metrics", samples, exits,
                                                {.uris = {"STA_test_dummy"}, .binary = false}));
  // Only the run that saw the close reports an end: the failed run leaves
  // no token that would tell a shutdown the queue was drained.
  EXPECT_EQ(exits.Receive(), 1);
  tasks.StopAll();
  // The exit queue's capacity of 2 could have held a token from the failed run; an empty queue
  // shows none was sent.
  EXPECT_FALSE(exits.TryReceive());
  // Only the second run's sample arrives, after the counter of samples sent; the "bad" sample
  // never reaches the destination.
  EXPECT_EQ(TestClientCapture(), "agents.bw_mysql_metrics.metrics_sent.count 1 c\ngood 1 g\n");
  // One "Using aggregator URI" line per run, so exactly two runs took place.
  EXPECT_EQ(sink->LinesWith("Using aggregator URI STA_test_dummy").size(), 2u);
  EXPECT_EQ(checkinStatus("aggregator.SendToAggregator"), bw::checkin::kExitedOK);
  bw::checkin::internal::ResetForTesting();
}

TEST(SendToAggregatorTask, OptionDefaults) {
  bw::metricagent::AggregatorOptions o;
  // The defaults come from core::aggregator::kDefaultAddresses, in order: a local socket path
  // first, then a TCP address.
  EXPECT_THAT(o.uris, ::testing::ElementsAre("/var/run/brindlewick/bw-aggregator/ipc.tyx", "127.0.0.1:8034"));
  EXPECT_TRUE(o.binary);
  EXPECT_EQ(bw::metricagent::kAggrURIOption, "aggr-uri");
  EXPECT_EQ(bw::metricagent::kAggrBinProtoOption, "aggr-bin-proto");
}

}  // namespace
