#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <span>
#include <utility>
#include <string>
#include <vector>

#include "chan/task.h"
#include "sys/selftelemetry.h"

namespace bw::sys {
namespace {

using namespace std::chrono_literals;
using core::telemetry::Specimen;

constexpr clock::TimePoint kT0 = clock::FakeClock::kDefaultStart;

using Flat = std::map<std::string, std::pair<double, char>>;

Flat Points(std::span<const Specimen> ps) {
  Flat m;
  for (auto& p : ps) {
    EXPECT_FALSE(m.contains(p.Name.String())) << p.Name.View();  // one point per name
    m[p.Name.String()] = {p.Value, static_cast<char>(p.Type)};
  }
  return m;
}
Flat Points(std::vector<Specimen> ps) { return Points(std::span<const Specimen>(ps)); }

// The task on its own thread; each tick yields one sample, so the test
// changes the counters only between a sample and the next tick.
TEST(GetApiTrafficTest, TotalsEveryTickAndGrowthWhenThereIsSome) {
  SampleQueue samples(400);
  core::polytick::TickQueue ticks(1);
  api_client::Stats traffic;
  int oks = 0;
  chan::Task t = chan::Go("GetApiTraffic", [&] {
    GetApiTraffic(samples, 9, "bw-mysql-metrics", ticks, [&] { ++oks; }, [&] { return traffic; });
  });
  auto tick = [&](std::chrono::seconds at) {
    ticks.Send(kT0 + at);
    auto s = samples.Receive();
    EXPECT_TRUE(s);
    EXPECT_EQ(s->Host, 9u);
    EXPECT_EQ(s->Timestamp.Seconds(), 1609459200u + at.count());
    return Points(s->Points());
  };
  const std::string A = "agents.bw_mysql_metrics.api.";

  // Nothing sent yet: only the totals.
  EXPECT_EQ(tick(1s), Points({{A + "total.req_count", 0, 'd'}, {A + "total.bytes_sent", 0, 'd'}}));

  traffic = {3, 900, {{"events", 600}, {"hosts", 300}}};
  EXPECT_EQ(tick(2s), Points({{A + "total.req_count", 3, 'd'},
                              {A + "total.bytes_sent", 900, 'd'},
                              {"agents.all.api.total.bytes_sent", 900, 'c'},
                              {"agents.all.api.total.req_count", 3, 'c'},
                              {A + "events.bytes_sent", 600, 'd'},
                              {A + "hosts.bytes_sent", 300, 'd'}}));

  // No traffic: no growth points.
  EXPECT_EQ(tick(3s), Points({{A + "total.req_count", 3, 'd'},
                              {A + "total.bytes_sent", 900, 'd'},
                              {A + "events.bytes_sent", 600, 'd'},
                              {A + "hosts.bytes_sent", 300, 'd'}}));

  // A request without a body: the requests grew, the bytes did not.
  traffic = {4, 900, {{"events", 600}, {"hosts", 300}}};
  EXPECT_EQ(tick(4s).at("agents.all.api.total.req_count"), (std::pair<double, char>{1, 'c'}));
  traffic = {4, 1000, {{"events", 700}, {"hosts", 300}, {"Query-Samples", 0}}};
  Flat p = tick(5s);
  EXPECT_FALSE(p.contains("agents.all.api.total.req_count"));
  EXPECT_EQ(p.at("agents.all.api.total.bytes_sent").first, 100);
  EXPECT_EQ(p.at(A + "query_samples.bytes_sent").first, 0);
  ticks.Close();
  t.Join();
  EXPECT_EQ(oks, 5);
}

}  // namespace
}  // namespace bw::sys
