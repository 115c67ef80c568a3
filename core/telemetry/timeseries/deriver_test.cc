/*
 * Tests Deriver with tables of steps: each step checks the rate and then the stored reading.
 * Further tests cover Advance, the saved binary form against fixed bytes, and bad input leaving
 * the deriver unchanged.
 */
#include "core/telemetry/timeseries/deriver.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace bw::core::telemetry::timeseries {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One reading fed to the deriver, the rate expected for it, and the (PrevVal, PrevTs) expected to
// be stored afterwards.
struct Step {
  double value;
  uint32_t ts;
  double want_rate;
  double want_prev_val;  // the stored reading afterwards
  uint32_t want_prev_ts;
};

// Derivative is called before Add with the same input, and both must give want_rate. This also
// shows that Derivative leaves the state alone.
void run(Deriver& d, std::initializer_list<Step> steps) {
  int i = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(d.Derivative(s.value, ts::Ts(s.ts)), s.want_rate) << "step " << i;
    EXPECT_EQ(d.Add(s.value, ts::Ts(s.ts)), s.want_rate) << "step " << i;
    // NaN never compares equal, so a NaN expected value is checked with isnan instead.
    if (std::isnan(s.want_prev_val)) {
      EXPECT_TRUE(std::isnan(d.State().PrevVal)) << "step " << i;
    } else {
      EXPECT_EQ(d.State().PrevVal, s.want_prev_val) << "step " << i;
    }
    EXPECT_EQ(d.State().PrevTs, ts::Ts(s.want_prev_ts)) << "step " << i;
    i++;
  }
}

// Step 2 is (160 - 100) / (1010 - 1000) = 6. The earlier-second step gives 0 but still stores
// 1005, so the last step is (230 - 200) / (1008 - 1005) = 10.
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

// After a NaN, 20 >= NaN is false, so the rate is 0. Then (30 - 20) / 2 = 5, and (inf - 30) / 1 =
// inf. The last step computes inf - inf, which is NaN and is turned into 0.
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

// After the Advance the rate is (150 - 100) / (1015 - 1010) = 10. A fresh deriver moved to second
// 50 keeps value 0, so the next rate is 100 / 10.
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

// Turns each pair of hex digits into one byte; an odd trailing digit is dropped.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The saved form of a deriver holding (150, 1011), as the sibling agents'
// own encoder writes it.
constexpr char kSaved150At1011[] =
    "26ff810301010b446572697665725772617001ff8200010101075072697661746501ff8400000033ff830301010e446572697665"
    "725072697661746501ff8400010201075072657656616c010800010650726576547301060000000eff820101fdc0624001fe03f3"
    "0000";

// Checks two things: the saved bytes must match the fixed encoding exactly, and the restored
// deriver must go on like the original. Here both compute (250 - 150) / (1021 - 1011) = 10.
TEST(Deriver, BinaryFormMatchesThePeersAndContinuesWhereItStopped) {
  Deriver d;
  d.Add(100, ts::Ts(1000));
  d.Add(150, ts::Ts(1011));
  auto saved = d.MarshalBinary();
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, unhex(kSaved150At1011));

  Deriver restored;
  ASSERT_TRUE(restored.UnmarshalBinary(*saved));
  EXPECT_EQ(restored.State().PrevVal, 150);
  EXPECT_EQ(restored.CurrentTs(), ts::Ts(1011));
  EXPECT_EQ(restored.Add(250, ts::Ts(1021)), d.Add(250, ts::Ts(1021)));

  // The zero state saves as (0, 0), and restoring it overwrites the (1, 1) reading held by back.
  Deriver zero;  // a fresh deriver survives the trip as a fresh one
  Deriver back;
  back.Add(1, ts::Ts(1));
  ASSERT_TRUE(back.UnmarshalBinary(zero.MarshalBinary().value()));
  EXPECT_EQ(back.CurrentTs(), ts::Ts(0));
  EXPECT_EQ(back.State().PrevVal, 0);
}

// Each case must fail: empty input, a cut-off tail, type descriptions with no value, and a short
// hand-made message. Each time the deriver must still hold (7, 70).
TEST(Deriver, BadBinaryFormLeavesTheDeriverUnchanged) {
  const std::string saved = unhex(kSaved150At1011);
  const std::string cases[] = {
      "",
      saved.substr(0, saved.size() - 3),
      saved.substr(0, 0x27),  // descriptions without the value
      std::string("\x05\xff\x82\x01\x01\x00", 6),
  };
  for (const std::string& c : cases) {
    Deriver d;
    d.Add(7, ts::Ts(70));
    EXPECT_FALSE(d.UnmarshalBinary(c));
    EXPECT_EQ(d.State().PrevVal, 7);
    EXPECT_EQ(d.CurrentTs(), ts::Ts(70));
  }
}

}  // namespace
}  // namespace bw::core::telemetry::timeseries
