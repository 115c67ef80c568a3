/*
 * Builds the tag detector and feeds it. Each tag is hashed as name, "=", value into a sketch key,
 * and only tags not seen within the window reach the rate detector.
 */
#include "queryagent/tagrate/tagrate.h"

#include <algorithm>

#include "queryagent/tagrate/crc64.h"

namespace bw::queryagent::tagrate {

Result<std::unique_ptr<Detector>> NewDetector(int64_t slots, uint32_t window, double rate,
                                              const clock::Clock& clk) {
  const double wanted = 2 * rate * window;
  // A rate too large for any sketch fails below like an oversized slot count.
  const int64_t fromRate = wanted < 9e18 ? static_cast<int64_t>(wanted) : INT64_MAX;
  auto sketch = core::stats::sketch::lastseen32p::NewSketch(std::max(slots, fromRate));
  if (!sketch) return Fail(sketch.error());
  return std::make_unique<Detector>(std::move(*sketch), ratedetector::New(rate, clk), window);
}

void Detector::AddTag(std::string_view name, std::string_view value, core::ts::Ts ts) {
  uint64_t key = Crc64Update(0, name);
  key = Crc64Update(key, "=");
  key = Crc64Update(key, value);
  const auto [last, certainty] = sketch_->LookupAndUpdate(key, ts.Seconds());
  // The lookup has already stored ts. With window 60, a tag last seen at b counts as new again at
  // b+60, because b > b is false.
  if (certainty == core::stats::sketch::SeenCertainty::kSeen &&
      last > ts.Seconds() - timeThreshold_) {
    return;
  }
  rateDetector_.Inc(ts.Time(), 1.0);
}

}  // namespace bw::queryagent::tagrate
