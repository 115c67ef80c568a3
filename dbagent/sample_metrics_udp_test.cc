// Query metrics end to end: executions into the query-family task, its
// samples through the aggregator sender, datagrams on a loopback UDP
// listener, read back by the wire decoder.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "chan/task.h"
#include "core/aggregator/sender.h"
#include "dbagent/sample_metrics.h"
#include "testing/aggregator/decode.h"
#include "testing/queryevent/mem_event.h"
#include "testing/udp/udp_listener.h"

namespace bw::dbagent {
namespace {

using namespace std::chrono_literals;
using testing::queryevent::MemEvent;

struct Seen {
  double value = 0;
  char type = 0;
};

class QueryMetricsUDPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sender_ = chan::Go("sendToAggregator", [this] {
      core::aggregator::SendToAggregator(metrics_, &exits_, agg_.Address(), "bw-mysql-metrics", nullptr);
    });
    task_ = chan::Go("SampleMetrics", [this](const chan::Signal& stop) {
      MetricsSettings s;
      s.hostID = 4242;
      SampleMetrics(events_, metrics_, flush_, minutes_, nullptr, nullptr, s, clk_, stop);
    });
  }
  void TearDown() override {
    events_.Close();
    task_.Join();
    metrics_.Close();
    sender_.Join();
  }
  // Every point the listener receives up to the marker point (the text
  // sender writes a sample as one or more datagrams, in queue order).
  std::map<std::string, Seen> nextSample() {
    std::map<std::string, Seen> out;
    for (;;) {
      auto d = agg_.Receive(10s);
      EXPECT_TRUE(d) << "no datagram";
      if (!d) return out;
      std::string error;
      auto m = testing::aggregator::DecodeText(d->bytes, &error);
      EXPECT_TRUE(m) << error;
      if (!m) return out;
      bool done = false;
      for (const auto& p : m->points) {
        EXPECT_EQ(p.host, 4242u);
        out[p.name] = {p.value, p.type};
        if (p.name == "test.marker") done = true;
      }
      if (done) return out;
    }
  }
  void send(MemEvent e) { ASSERT_TRUE(events_.Send({std::make_shared<MemEvent>(std::move(e))})); }
  void flush() {
    clk_.Advance(1s);
    ASSERT_TRUE(flush_.Send(clk_.Now()));
  }
  // A minute tick, which the task takes only once it is done with the flush
  // before, then a marker sample behind whatever that flush put out.
  void minuteThenMarker() {
    ASSERT_TRUE(minutes_.Send(clk_.Now()));
    core::telemetry::Sample marker;
    marker.Host = 4242;
    marker.Add("test.marker", 1, core::telemetry::kTypeGauge);
    ASSERT_TRUE(metrics_.Send(marker));
  }

  testing::udp::Listener agg_;
  clock::FakeClock clk_;
  // Unbuffered inputs: the task prefers a waiting flush to waiting events,
  // so each send completes only once the task has taken it, which keeps
  // events, flushes and ticks in the order the test sends them.
  EventBatchQueue events_{0};
  MetricQueue metrics_{400};
  TimeQueue flush_{0};
  TimeQueue minutes_{0};
  chan::Queue<int> exits_{1};
  chan::Task sender_, task_;
};

MemEvent selectOne() {
  MemEvent e;
  e.queryID = 0x1b2c3d4e5f607182ull;
  e.text = "select 1";
  e.digest = "select ?";
  e.verb = "select";
  e.duration = 171us;
  e.user = "root";
  e.origin = "localhost";
  return e;
}

TEST_F(QueryMetricsUDPTest, OneSyntheticExecution) {
  send(selectOne());
  flush();
  minuteThenMarker();
  auto points = nextSample();
  const std::string q = "host.queries.q.1b2c3d4e5f607182";
  EXPECT_EQ(points[q + ".tput"].value, 1);
  EXPECT_EQ(points[q + ".tput"].type, 'c');
  EXPECT_EQ(points[q + ".time_us"].value, 171);
  EXPECT_EQ(points[q + ".p99_latency_us"].value, 171);
  for (const char* family : {"host.users.root", "host.callers.localhost", "host.verbs.select", "host.totals.queries"}) {
    EXPECT_EQ(points[std::string(family) + ".tput"].value, 1) << family;
  }
  int bands = 0;
  for (const auto& [name, p] : points) {
    if (name.rfind("host.totals.queries.latency.band_", 0) == 0) ++bands;
    EXPECT_NE(name.rfind("host.dbs.", 0), 0u) << name;
  }
  EXPECT_EQ(bands, 13);
  EXPECT_EQ(points["host.totals.queries.latency.band_0000100us_0000500us.count"].value, 1);
  EXPECT_EQ(points["agents.bw_mysql_metrics.queries.tput"].value, 1);
  EXPECT_EQ(points["agents.bw_mysql_metrics.queries.tput"].type, 'd');
  EXPECT_EQ(points["host.totals.queries.digest_truncated.tput"].type, 'd');
}

TEST_F(QueryMetricsUDPTest, TwoFailuresWithOneErrorAndAnIdleMinute) {
  for (int i = 0; i < 2; ++i) {
    MemEvent e = selectOne();
    e.error = "Lock wait timeout exceeded";
    send(e);
  }
  flush();
  minuteThenMarker();  // the minute passes without executions after this flush
  auto points = nextSample();
  EXPECT_EQ(points["host.totals.queries.errors.mysql.tput"].value, 2);
  EXPECT_EQ(points["host.totals.queries.errors.mysql.lock_wait_timeout_exceeded.tput"].value, 2);

  // The idle minute removed the families: flushes send nothing until the
  // next execution. Only the marker (with the sender's own counter) comes.
  flush();
  flush();
  minuteThenMarker();
  points = nextSample();
  EXPECT_EQ(points.size(), 2u);
  EXPECT_EQ(points.count(core::aggregator::SentCounterName("bw-mysql-metrics")), 1u);

  MemEvent later = selectOne();
  later.queryID = 0x77;
  send(later);
  flush();
  minuteThenMarker();
  points = nextSample();
  EXPECT_EQ(points["host.queries.q.0000000000000077.tput"].value, 1);
  EXPECT_EQ(points.count("host.queries.q.1b2c3d4e5f607182.tput"), 0u);
  EXPECT_EQ(points["agents.bw_mysql_metrics.queries.tput"].value, 3);
}

}  // namespace
}  // namespace bw::dbagent
