#include "queryagent/tagrate/tagrate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "queryagent/tagrate/crc64.h"

namespace bw::queryagent::tagrate {
namespace {

TEST(Crc64, EcmaReflectedCheckValues) {
  EXPECT_EQ(Crc64(""), 0u);
  EXPECT_EQ(Crc64("123456789"), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(Crc64Update(Crc64Update(0, "1234"), "56789"), Crc64("123456789"));
}

TEST(NewDetector, SketchCapacity) {
  clock::FakeClock clk;
  EXPECT_TRUE(NewDetector(7500, 60, 10, clk));
  EXPECT_FALSE(NewDetector(1048589, 60, 10, clk));
  EXPECT_FALSE(NewDetector(10, 60, 1e7, clk));  // 2 * rate * window too large
  EXPECT_FALSE(NewDetector(10, 60, 1e300, clk));
}

// A tag seen again less than 60 s after it was last seen is not new (its
// time is refreshed all the same); 60 s or more after, it counts again.
TEST(Detector, WindowDecidesWhatIsNew) {
  clock::FakeClock clk;  // starts on a 90-second boundary
  auto d = std::move(*NewDetector(7500, 60, 10, clk));
  const core::ts::Ts b = core::ts::FromTime(clk.Now()).Add(90 * 300);
  d->AddTag("app", "x1", b);
  d->AddTag("app", "x2", b);
  d->AddTag("app", "x3", b);
  d->AddTag("app", "x1", b.Add(59));  // not new
  d->AddTag("app", "x2", b.Add(60));  // new again
  d->AddTag("app", "x1", b.Add(89));  // 30 s after its refresh: not new
  d->AddTag("probe", "p", b.Add(90 * 100));  // closes the bucket
  // 4 new tags in the 2 seconds that had new tags.
  EXPECT_DOUBLE_EQ(d->RealRate(), 2);
  EXPECT_FALSE(d->HighRate());
}

}  // namespace
}  // namespace bw::queryagent::tagrate
