#include "core/telemetry/timeseries/deriver.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace bw::core::telemetry::timeseries {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Step {
  double value;
  uint32_t ts;
  double want_rate;
  double want_prev_val;  // the stored reading afterwards
  uint32_t want_prev_ts;
};

void run(Deriver& d, std::initializer_list<Step> steps) {
  int i = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(d.Derivative(s.value, ts::Ts(s.ts)), s.want_rate) << "step " << i;
    EXPECT_EQ(d.Add(s.value, ts::Ts(s.ts)), s.want_rate) << "step " << i;
    if (std::isnan(s.want_prev_val)) {
      EXPECT_TRUE(std::isnan(d.State().PrevVal)) << "step " << i;
    } else {
      EXPECT_EQ(d.State().PrevVal, s.want_prev_val) << "step " << i;
    }
    EXPECT_EQ(d.State().PrevTs, ts::Ts(s.want_prev_ts)) << "step " << i;
    i++;
  }
}

TEST(Deriver, RatesAcrossResetsAndRepeatedSeconds) {
  Deriver d;
  run(d, {
             {100, 1000, 0, 100, 1000},   // nothing stored yet
             {160, 1010, 6, 160, 1010},   // 60 over 10 s
             {150, 1011, 0, 150, 1011},   // counter reset: 0, but stored
             {200, 1011, 0, 200, 1011},   // same second
             {200, 1005, 0, 200, 1005},   // earlier second
             {230, 1008, 10, 230, 1008},
         });
}

TEST(Deriver, NotANumberGivesZeroAndRecovers) {
  Deriver d;
  run(d, {
             {10, 100, 0, 10, 100},
             {kNaN, 101, 0, kNaN, 101},
             {20, 102, 0, 20, 102},  // compared with a NaN reading
             {30, 104, 5, 30, 104},
             {kInf, 105, kInf, kInf, 105},
             {kInf, 106, 0, kInf, 106},  // inf - inf has no rate
         });
}

TEST(Deriver, AdvanceMovesTimeAndKeepsTheValue) {
  Deriver d;
  d.Add(100, ts::Ts(1000));
  d.Advance(ts::Ts(1010));
  EXPECT_EQ(d.CurrentTs(), ts::Ts(1010));
  EXPECT_EQ(d.State().PrevVal, 100);
  EXPECT_EQ(d.Add(150, ts::Ts(1015)), 10);

  Deriver fresh;
  fresh.Advance(ts::Ts(50));  // a second but no reading yet: value 0 is stored
  EXPECT_EQ(fresh.Add(100, ts::Ts(60)), 10);
}

}  // namespace
}  // namespace bw::core::telemetry::timeseries
