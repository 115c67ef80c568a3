#include "core/telemetry/telemetry.h"

#include <gtest/gtest.h>

namespace bw::core::telemetry {
namespace {

TEST(Sample, AddReplacesAndGetFindsByName) {
  Sample s = NewSample();
  EXPECT_EQ(s.Host, 0u);
  EXPECT_EQ(s.Timestamp, ts::Ts(0));
  EXPECT_EQ(s.GetNumMetrics(), 0u);

  s.Add("mysql.status.threads_running", 3, kTypeGauge);
  s.Add("host.status.bytes_sent", 1000, kTypeDerive);
  s.Add("mysql.status.threads_running", 5, kTypeCount);
  EXPECT_EQ(s.GetNumMetrics(), 2u);

  const Specimen got = s.Get("mysql.status.threads_running");
  EXPECT_EQ(got.Name, "mysql.status.threads_running");
  EXPECT_EQ(got.Value, 5);
  EXPECT_EQ(got.Type, 'c');
  EXPECT_TRUE(s.Has("host.status.bytes_sent"));

  const Specimen missing = s.Get("no.such.metric");
  EXPECT_EQ(missing.Name, "");
  EXPECT_EQ(missing.Value, 0);
  EXPECT_EQ(missing.Type, 0);
  EXPECT_FALSE(s.Has("no.such.metric"));
}

TEST(Sample, CopiesShareThePoints) {
  Sample a = NewSample();
  a.Add("x", 1, kTypeGauge);
  Sample b = a;
  b.Add("y", 2, kTypeGauge);
  EXPECT_EQ(a.GetNumMetrics(), 2u);
  EXPECT_EQ(a.Points, b.Points);

  Sample moved = std::move(a);
  EXPECT_EQ(moved.GetNumMetrics(), 2u);
  // A moved-from sample behaves as an empty one and can be reused.
  EXPECT_EQ(a.GetNumMetrics(), 0u);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(a.GetObservations().empty());
  a.Add("z", 3, kTypeGauge);
  EXPECT_EQ(a.Get("z").Value, 3);
}

TEST(Sample, ObservationsCarryHostAndTimestamp) {
  Sample s = NewSample();
  EXPECT_TRUE(s.GetObservations().empty());
  s.Host = 7;
  s.Timestamp = ts::Ts(1500000000);
  s.Add("b.gauge", 2.5, kTypeGauge);
  s.Add("a.timing", 1e9, kTypeTiming);
  const auto obs = s.GetObservations();
  ASSERT_EQ(obs.size(), 2u);
  EXPECT_EQ(obs[0].Name, "a.timing");
  EXPECT_EQ(obs[0].Value, 1e9);
  EXPECT_EQ(obs[0].Type, 't');
  EXPECT_EQ(obs[1].Name, "b.gauge");
  EXPECT_EQ(obs[1].Value, 2.5);
  EXPECT_EQ(obs[1].Type, 'g');
  for (const auto& o : obs) {
    EXPECT_EQ(o.Host, 7u);
    EXPECT_EQ(o.Timestamp, ts::Ts(1500000000));
    EXPECT_EQ(o.Rate, 0);
  }
}

TEST(MetricNames, ScrubMetricNameComponent) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"My-DB.Name", "my_db_name"},
      {"__x", "x"},
      {"x!", "x_"},
      {"A_B", "a_b"},
      {"a?b", "a?b"},
      {"", ""},
      {"name ", "name_"},
      {"a -- b", "a_b"},
      {"-._ !", ""},
      {"caf\xC3\xA9 db", "caf_db"},  // every byte of a multi-byte character is unsafe
      {"Z09az", "z09az"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
}

TEST(MetricNames, DigestNumbers) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"tbl_2019_01", "tbl_?_?"},
      {"12", "?"},
      {"007", "?"},
      {"ver1.2.3", "ver?.?.?"},
      {"", ""},
      {"no_digits", "no_digits"},
      {"9a", "?a"},
      {"a9", "a?"},
  };
  for (const auto& c : cases) EXPECT_EQ(DigestNumbers(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace bw::core::telemetry
