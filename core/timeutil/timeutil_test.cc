/*
 * Checks FloatSeconds on the epoch, a millisecond fraction, one nanosecond past a second, and a
 * time before the epoch.
 */
#include "core/timeutil/timeutil.h"

#include <gtest/gtest.h>

namespace bw::core::timeutil {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(TimeUtil, FloatSeconds) {
  struct Case {
    system_clock::duration since_epoch;
    double want;
  } cases[] = {
      {seconds(0), 0.0},
      {seconds(1500000000) + milliseconds(250), 1500000000.25},
      {seconds(1) + nanoseconds(1), 1.000000001},
      {nanoseconds(-500000000), -0.5},
  };
  for (const auto& c : cases) {
    // EXPECT_DOUBLE_EQ allows a few units of rounding, which the sum of whole seconds and a
    // fraction may need.
    EXPECT_DOUBLE_EQ(FloatSeconds(system_clock::time_point(c.since_epoch)), c.want);
  }
}

}  // namespace
}  // namespace bw::core::timeutil
