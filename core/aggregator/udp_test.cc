// The senders against a real UDP listener on loopback, read back by a
// decoder written from the layouts alone.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chan/task.h"
#include "clock/clock.h"
#include "core/aggregator/sender.h"
#include "core/ts/ts.h"
#include "testing/aggregator/decode.h"
#include "testing/udp/udp_listener.h"

namespace {

using namespace std::chrono_literals;
using bw::core::aggregator::ExitQueue;
using bw::core::aggregator::SampleQueue;
using bw::core::telemetry::Sample;
using bw::core::ts::Ts;
namespace decode = bw::testing::aggregator;

constexpr char kAgent[] = "bw-mysql-metrics";
constexpr char kCounter[] = "agents.bw_mysql_metrics.metrics_sent.count";
constexpr char kTypes[] = {'c', 'd', 'g', 't'};

struct Want {
  uint64_t host;
  uint32_t second;
  double value;
  char type;
};

// 40 samples of 10 points per second, as collectors put them on the queue at
// the whole second; names carry the second so each point is known.
std::vector<Sample> secondOfSamples(uint32_t second, std::map<std::string, Want>& want) {
  std::vector<Sample> out;
  for (int s = 0; s < 40; ++s) {
    Sample smp;
    smp.Host = 1000 + static_cast<uint64_t>(s % 3);  // several hosts in one second
    smp.Timestamp = Ts(second);
    for (int i = 0; i < 10; ++i) {
      std::string name = "mysql.status.t" + std::to_string(second) + ".s" + std::to_string(s) + ".p" +
                         std::to_string(i) + std::string(static_cast<size_t>(i * 7), 'x');
      double value = second * 0.5 + s * 1000.25 + i * 1e-3;
      char type = kTypes[(s + i) % 4];
      smp.Add(name, value, static_cast<uint8_t>(type));
      want[name] = {smp.Host, second, value, type};
    }
    out.push_back(std::move(smp));
  }
  return out;
}

TEST(AggregatorOverUdp, EveryBinbufDatagramDecodesAndAccountsForEveryPoint) {
  bw::testing::udp::Listener agg;
  SampleQueue samples(400);
  ExitQueue exits(1);
  bw::chan::Task sender = bw::chan::Go("sendToAggr", [&] {
    bw::core::aggregator::SendTyxsToAggregator(samples, &exits, agg.Address(), kAgent, nullptr);
  });

  // Three seconds of samples, each put on the queue just after its whole
  // second, plus one sample of an earlier second that goes at once.
  std::map<std::string, Want> want;
  uint32_t second = bw::core::ts::FromTime(std::chrono::system_clock::now()).Seconds();
  for (int k = 0; k < 3; ++k) {
    ++second;
    std::this_thread::sleep_until(Ts(second).Time() + 2ms);
    for (auto& s : secondOfSamples(second, want)) ASSERT_TRUE(samples.Send(std::move(s)));
  }
  Sample old;
  old.Host = 7;
  old.Timestamp = Ts(second - 10);
  old.Add("old.point", 42, 'g');
  want["old.point"] = {7, second - 10, 42, 'g'};
  ASSERT_TRUE(samples.Send(old));
  samples.Close();
  sender.Join();
  EXPECT_EQ(exits.TryReceive(), 1);

  // Datagrams on loopback are not lost while the listener reads them, but
  // they may still be in flight after the sender has written them.
  std::vector<bw::testing::udp::Datagram> got;
  std::map<uint32_t, size_t> observations;  // per second
  std::map<uint32_t, size_t> counted;       // per second: sent values + own count
  size_t points = 0;
  const size_t total = want.size() + 3 * 40 + 1;  // with one counter per sample
  while (points < total) {
    auto d = agg.Receive(10s);
    ASSERT_TRUE(d) << "after " << points << " points";
    std::string err;
    auto m = decode::DecodeBinbuf(d->bytes, &err);
    ASSERT_TRUE(m) << err;
    EXPECT_EQ(m->length_field, d->bytes.size());
    EXPECT_LE(d->bytes.size(), 508u);
    for (const auto& p : m->points) {
      ++points;
      ++observations[p.second];
      if (p.name == kCounter) {
        EXPECT_EQ(p.type, 'c');
        counted[p.second] += static_cast<size_t>(p.value) + 1;
        continue;
      }
      auto it = want.find(p.name);
      ASSERT_NE(it, want.end()) << "unknown or repeated point " << p.name;
      EXPECT_EQ(p.host, it->second.host) << p.name;
      EXPECT_EQ(p.second, it->second.second) << p.name;
      EXPECT_EQ(p.value, it->second.value) << p.name;
      EXPECT_EQ(p.type, it->second.type) << p.name;
      want.erase(it);
    }
  }
  EXPECT_TRUE(want.empty()) << want.size() << " points missing";
  EXPECT_FALSE(agg.Receive(100ms)) << "more datagrams than points";
  EXPECT_EQ(observations, counted);
  EXPECT_EQ(observations.size(), 4u);
}

TEST(AggregatorOverUdp, TextLinesDecode) {
  bw::testing::udp::Listener agg;
  SampleQueue samples(10);
  Sample s;
  s.Host = 0;
  s.Timestamp = Ts(100);
  s.Add("x", 2500, 't');
  s.Add("y", 0.1, 'g');
  ASSERT_TRUE(samples.Send(s));
  samples.Close();
  bw::core::aggregator::SendToAggregator(samples, nullptr, agg.Address(), kAgent, nullptr);
  auto d = agg.Receive(10s);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bytes, std::string(kCounter) + " 2 c\nx 2.5us t\ny 0.1 g\n");
  std::string err;
  auto m = decode::DecodeText(d->bytes, &err);
  ASSERT_TRUE(m) << err;
  ASSERT_EQ(m->points.size(), 3u);
  EXPECT_EQ(m->points[1].value, 2.5);
}

}  // namespace
