/*
 * Checks that the pile-up fault first appears on the sixtieth high observation in a row, and that
 * one low observation restarts the count.
 */
#include "afd/detector/pile_up/pile_up.h"

#include <gtest/gtest.h>

namespace bw::afd::detector::pile_up {
namespace {

TEST(PileUpDetectorTest, SixtyObservationsOverTheThreshold) {
  Detector d;
  for (int i = 1; i < 60; ++i) ASSERT_FALSE(d.Update(0, 150)) << i;
  auto f = d.Update(0, 150);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Detector, "pile-up");
  EXPECT_EQ(f->Duration, 0);
  // 150 / 10.
  EXPECT_EQ(f->Severity, 15);
  EXPECT_EQ(f->Diagnostics, "pile-up {c: 150.000000}");
  // 100 equals the threshold and counts as over it.
  EXPECT_TRUE(d.Update(0, 100));  // every further observation over it too
}

TEST(PileUpDetectorTest, OneObservationBelowResetsTheCount) {
  Detector d;
  for (int i = 0; i < 59; ++i) d.Update(0, 150);
  // 99 resets the count, so 59 more high observations stay quiet and the 60th reports.
  EXPECT_FALSE(d.Update(0, 99));
  for (int i = 1; i < 60; ++i) ASSERT_FALSE(d.Update(0, 150)) << i;
  EXPECT_TRUE(d.Update(0, 150));
}

}  // namespace
}  // namespace bw::afd::detector::pile_up
