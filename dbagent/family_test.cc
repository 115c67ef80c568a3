/*
 * Checks that batches reach a sample in name order, with the later point winning for equal names.
 * Also checks that histogram values land in the right padded bands, and that addSpecimens writes
 * the expected names and values, with microsecond truncation. Finally, it checks that the family
 * is reset, so a second write adds nothing until counters grow again.
 */
#include "dbagent/family.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace bw::dbagent {
namespace {

using namespace std::chrono_literals;

// Keeps the sample's own point order, so comparing vectors checks the order as well as the names.
std::vector<std::string> names(const core::telemetry::Sample& s) {
  std::vector<std::string> out;
  for (const auto& p : s.Points()) out.push_back(p.Name.String());
  return out;
}

// A batch goes into the sample whether or not it was made in name order;
// of equal names the later point stays, as with Sample::Add. SortFrom sorts
// only the tail and keeps equal names in their order.
TEST(PointBatch, OrderAndEqualNames) {
  // Each case holds two "b" points, 2 then 3, and must end as a, b, c with b = 3. In "tail
  // sorted", SortFrom(1) turns c, b, b into b, b, c and keeps 2 ahead of 3.
  const struct {
    const char* name;
    std::vector<std::pair<std::string, double>> points;
    size_t sortFrom;  // SortFrom before Into; npos: none
  } cases[] = {
      {"sorted, equal names", {{"a", 1}, {"b", 2}, {"b", 3}, {"c", 4}}, std::string::npos},
      {"unsorted, equal names", {{"c", 4}, {"b", 2}, {"a", 1}, {"b", 3}}, std::string::npos},
      {"tail sorted", {{"a", 1}, {"c", 4}, {"b", 2}, {"b", 3}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PointBatch batch;
    for (const auto& [n, v] : c.points) batch.Add(n, v, core::telemetry::kTypeCount);
    if (c.sortFrom != std::string::npos) batch.SortFrom(c.sortFrom);
    core::telemetry::Sample s;
    // A gauge "b" is put in first; afterwards b must hold the batch's value 3 as a count.
    s.Add("b", 9, core::telemetry::kTypeGauge);  // an earlier point of a batch's name is replaced
    batch.Into(s);
    EXPECT_EQ(names(s), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(s.Get("b").Value, 3);
    EXPECT_EQ(s.Get("b").Type, core::telemetry::kTypeCount);
    EXPECT_EQ(batch.Size(), 0u);
  }
}

TEST(Histogram, ThirteenPaddedBands) {
  histogram h = queryLatencyHistogram();
  ASSERT_EQ(h.Bands().size(), 13u);
  h.Inc(0.000001);  // 1 us or less: not counted
  h.Inc(0.0000011);
  h.Inc(0.002);
  h.Inc(0.002);
  h.Inc(5.0);
  h.Inc(0.0005);  // a band's own maximum belongs to it
  h.Inc(std::numeric_limits<double>::infinity());
  h.Inc(std::numeric_limits<double>::quiet_NaN());  // no band
  core::telemetry::Sample s;
  h.AddSpecimen(s);
  // Every band writes a point, zero counts included.
  ASSERT_EQ(s.GetNumMetrics(), 13u);
  EXPECT_EQ(s.Get("host.totals.queries.latency.band_0000000us_0000100us.count").Value, 1);
  EXPECT_EQ(s.Get("host.totals.queries.latency.band_0001000us_0005000us.count").Value, 2);
  EXPECT_EQ(s.Get("host.totals.queries.latency.band_0000100us_0000500us.count").Value, 1);
  EXPECT_EQ(s.Get("host.totals.queries.latency.band_1000000us_inf.count").Value, 2);
  double counted = 0;
  for (const auto& p : s.Points()) counted += p.Value;
  EXPECT_EQ(counted, 6);
  EXPECT_EQ(s.Get("host.totals.queries.latency.band_0640000us_1000000us.count").Type, 'c');
  h.Reset();
  core::telemetry::Sample z;
  h.AddSpecimen(z);
  EXPECT_EQ(z.Get("host.totals.queries.latency.band_1000000us_inf.count").Value, 0);
}

// Expected values follow from the inputs. Duration 2,002,500 ns gives 2002 and lock time 1999 ns
// gives 1. The quantile 171000 gives 171. The errors "dup", "dup", "gone" make a total of 3, which
// is also the "mysql" total. AffectedRows is 0, so it has no point.
TEST(AddSpecimens, PointsAndReset) {
  auto f = newFamily();
  f->Count = 2;
  f->Duration = 2500ns + 2ms;
  f->LockTime = 1999ns;
  f->Warnings = 3;
  f->AffectedRows = 0;
  f->ExaminedRows = 10;
  f->SlowFlag = 1;
  f->AddError("dup");
  f->AddError("dup");
  f->AddError("gone");
  f->Quantiles.Insert(171000);
  core::telemetry::Sample s;
  addSpecimens("host.totals.queries", true, *f, "mysql", s);
  // The names follow byte order, so for example ".errors.dup" comes before ".errors.tput", and
  // ".time_us" comes before ".tput".
  EXPECT_EQ(names(s), (std::vector<std::string>{
                          "host.totals.queries.errors.dup.tput",
                          "host.totals.queries.errors.gone.tput",
                          "host.totals.queries.errors.mysql.dup.tput",
                          "host.totals.queries.errors.mysql.gone.tput",
                          "host.totals.queries.errors.mysql.tput",
                          "host.totals.queries.errors.tput",
                          "host.totals.queries.lock_time_us",
                          "host.totals.queries.p99_latency_us",
                          "host.totals.queries.rows_examined.tput",
                          "host.totals.queries.slow.tput",
                          "host.totals.queries.time_us",
                          "host.totals.queries.tput",
                          "host.totals.queries.warnings.tput",
                      }));
  EXPECT_EQ(s.Get("host.totals.queries.time_us").Value, 2002);
  EXPECT_EQ(s.Get("host.totals.queries.lock_time_us").Value, 1);
  EXPECT_EQ(s.Get("host.totals.queries.p99_latency_us").Value, 171);
  EXPECT_EQ(s.Get("host.totals.queries.errors.dup.tput").Value, 2);
  EXPECT_EQ(s.Get("host.totals.queries.errors.mysql.tput").Value, 3);

  // Reset: nothing more to write.
  core::telemetry::Sample again;
  // With isTotals false the host-type points could not appear anyway; the zero count shows that
  // the previous call reset everything.
  addSpecimens("host.dbs.x", false, *f, "mysql", again);
  EXPECT_EQ(again.GetNumMetrics(), 0u);

  // Rows without counted executions still write their rows only.
  f->ExaminedRows = 4;
  core::telemetry::Sample rows;
  addSpecimens("host.dbs.x", false, *f, "mysql", rows);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"host.dbs.x.rows_examined.tput"}));
}

}  // namespace
}  // namespace bw::dbagent
